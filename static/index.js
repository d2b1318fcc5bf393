// Browser-side behaviour of the sheet page. htmx does every request; this
// script only keeps the state and the small interactions the markup relies on:
//   - shiftPressed: read by the column headers' hx-vals ("hide:shiftPressed")
//     when a header is clicked, so a Shift-click hides the column;
//   - dismissing the table and join dialog (#modal), whose close button
//     sends no request;
//   - revealing an extra cell's formula field for editing;
//   - sending the page's row limit, first row and sheet version with every
//     request of the sheet, keeping the row limit per sheet (a cookie the
//     page is written with), and showing the fresh grid the server answers
//     (409) when the sheet changed elsewhere since the page was loaded;
//   - keeping htmx's search for hx-on:* attributes within what it processes.
// Plain script, no build step.

// True while the Shift key is held.
var shiftPressed = false;

(function () {
  'use strict';

  // Each time htmx 1.9.5 processes an element (a swapped answer, a field the
  // grid makes), it looks for hx-on:* attributes with an XPath query that
  // starts at the document's root rather than at that element: on a grid of
  // 44,000 cells each query takes some 50 ms, paid by every swap, every cell
  // reached and every save. Asked from the element it is meant for, the
  // query finds the same new elements (the others were processed when they
  // came) and costs what the element holds. The grid's body is not searched
  // at all: nothing in its rows is written with hx-on:* (views::sheetTable,
  // checked by its tests), and the search alone took some 70 ms on a page of
  // 1,000 rows by 44 columns.
  var HX_ON_QUERY = '//*[@*[ starts-with(name(), "hx-on:") or starts-with(name(), "data-hx-on:") ]]';
  var NOTHING = {
    iterateNext: function () {
      return null;
    },
  };
  var evaluate = document.evaluate;
  if (evaluate) {
    document.evaluate = function (expression, node) {
      if (expression === HX_ON_QUERY && node) {
        var parent = node.parentElement;
        if (node.tagName === 'TBODY' && parent && parent.id === 'table') return NOTHING;
        // The grid itself (a live page's merge): all of it but the body.
        var within =
          node.id === 'table' ? '(self::* | *[not(self::tbody)]/descendant-or-self::*)' : 'descendant-or-self::*';
        return evaluate.call(document, within + expression.slice(3), node);
      }
      return evaluate.apply(document, arguments);
    };
  }

  // htmx waits 20 ms after a swap before it settles the new content (for CSS
  // transitions of its classes, which this page has none of): every grid,
  // field and answer would wait that long for its controls and listeners.
  htmx.config.defaultSettleDelay = 0;

  function trackShift(event) {
    shiftPressed = event.shiftKey;
  }
  document.addEventListener('keydown', trackShift, true);
  document.addEventListener('keyup', trackShift, true);
  // Mouse events carry the modifier state too. Capture runs before htmx's
  // own listener on the header, so the request sees the current state even
  // when Shift went down while the window had no focus.
  document.addEventListener('mousedown', trackShift, true);
  document.addEventListener('click', trackShift, true);
  // A key released in another window never reaches us.
  window.addEventListener('blur', function () {
    shiftPressed = false;
  });

  // A disabled control sends nothing, not even from its "load" trigger (the
  // reload button of a page without a sheet).
  document.addEventListener('htmx:beforeRequest', function (event) {
    if (event.detail.elt && event.detail.elt.disabled) event.preventDefault();
  });

  // --- The page's own state -------------------------------------------------

  // Each request works on the page the user sees: its row limit, and the
  // sheet version the grid was rendered at. A write the server finds stale
  // is answered 409 with the current grid.
  document.addEventListener('htmx:configRequest', function (event) {
    var params = event.detail.parameters;
    if (!params.sheet_id || params.sheet_id === '0') return;
    if (params.limit === undefined) {
      var limit = document.querySelector('#limit-row input[name=limit]');
      if (limit && /^\s*\d+\s*$/.test(limit.value)) params.limit = limit.value.trim();
    }
    if (params.version === undefined) {
      var head = document.querySelector('#table thead[data-sheet-version]');
      if (head) params.version = head.getAttribute('data-sheet-version');
    }
  });

  // --- Pages ----------------------------------------------------------------

  // Every request works on the page shown: the grid's footer carries its
  // first row, which the page buttons replace with their own. The page size
  // is the reader's choice, kept per sheet in a cookie of this browser only:
  // it changes no one else's view, and reading a sheet stays a read. The
  // server writes the kept size into the limit box of the page, so nothing
  // needs reading here before the first grid is asked for.
  document.addEventListener('htmx:configRequest', function (event) {
    var params = event.detail.parameters;
    if (!params.sheet_id || params.sheet_id === '0') return;
    if (params.offset === undefined) {
      var pager = document.querySelector('#table tfoot[data-offset]');
      if (pager) params.offset = pager.getAttribute('data-offset');
    }
  });

  // Only a size the server took is kept: one it refused would be refused
  // again on every visit.
  document.addEventListener('htmx:afterRequest', function (event) {
    var limit = event.detail.elt;
    if (!event.detail.successful || !limit || !limit.matches('#limit-row input[name=limit]')) return;
    var id = document.querySelector('input[name=sheet_id]');
    if (!id || !/^\d+$/.test(id.value)) return;
    document.cookie =
      'dbsheet_limit_' + id.value + '=' + limit.value.trim() + '; path=/; max-age=31536000; SameSite=Lax';
  });

  document.addEventListener('htmx:afterSwap', function (event) {
    if (event.detail.target && event.detail.target.id === 'table') {
      var err = document.getElementById('limit-err');
      if (err) err.textContent = '';
    }
  });

  document.addEventListener('htmx:beforeSwap', function (event) {
    if (event.detail.xhr.status === 409) {
      event.detail.shouldSwap = true;
      event.detail.isError = false;
    }
  });

  // --- Table and join dialog ----------------------------------------------

  // The toolbar swaps the dialog into #modal with outerHTML, and the dialog's
  // own requests swap their answer into its contents, so the dialog may sit
  // inside an element that is itself #modal. Replacing the outermost #modal by
  // an empty one leaves the slot as the page had it, ready to be reopened.
  function closeDialog() {
    var slot = document.getElementById('modal');
    if (!slot) return;
    var empty = document.createElement('div');
    empty.id = 'modal';
    slot.replaceWith(empty);
  }

  function dialogIsOpen() {
    var slot = document.getElementById('modal');
    return !!slot && (slot.classList.contains('modal') || slot.childElementCount > 0);
  }

  // The dialog stops the propagation of its clicks, so listen while capturing.
  document.addEventListener(
    'click',
    function (event) {
      var target = event.target;
      if (!(target instanceof Element)) return;
      var slot = document.getElementById('modal');
      if (!slot || !slot.contains(target)) return;
      // The close button, or the dark area around the box (the .modal
      // element itself, not anything inside the box).
      if (target.matches('.modal-close') || target.matches('.modal')) {
        event.preventDefault();
        closeDialog();
      }
    },
    true
  );

  // --- Help -----------------------------------------------------------------

  function closeHelp() {
    var all = document.querySelectorAll('.help-dialog');
    if (all.length === 0) return false;
    all[all.length - 1].remove();
    return true;
  }

  // --- Extra cells ----------------------------------------------------------

  function formulaField(cell) {
    return cell.querySelector('.extra-cell-formula');
  }

  function startEditing(cell) {
    var field = formulaField(cell);
    if (!field || !field.classList.contains('hide')) return;
    var value = cell.querySelector('.extra-cell-value');
    if (value) value.classList.add('hide');
    field.classList.remove('hide');
    field.focus();
    var end = field.value.length;
    field.setSelectionRange(end, end);
  }

  function stopEditing(field) {
    field.classList.add('hide');
    var cell = field.closest('.extra-cell');
    var value = cell && cell.querySelector('.extra-cell-value');
    if (value) value.classList.remove('hide');
  }

  // A plain click edits the formula. Ctrl-click (and Cmd-click) is left alone:
  // the cell's form sends it to /fill-column-down through htmx.
  document.addEventListener('click', function (event) {
    if (event.ctrlKey || event.metaKey || event.shiftKey) return;
    var target = event.target;
    if (!(target instanceof Element) || target.matches('.extra-cell-formula')) return;
    var cell = target.closest('.extra-cell');
    if (cell) startEditing(cell);
  });

  // blur does not bubble; focusout does. htmx has already seen "change" by
  // the time the field loses focus, so hiding it cancels nothing.
  document.addEventListener('focusout', function (event) {
    var target = event.target;
    if (target instanceof Element && target.matches('.extra-cell-formula')) stopEditing(target);
  });

  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape') return;
    var target = event.target;
    // Escape in a formula field gives up the edit: the stored text back, so
    // no "change" is sent; the cell stays selected (keys.js).
    if (target instanceof Element && target.matches('.extra-cell-formula')) {
      target.value = target.defaultValue;
      return;
    }
    if (closeHelp()) return;
    if (dialogIsOpen()) closeDialog();
  });
})();
