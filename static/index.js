// Browser-side behaviour of the sheet page. htmx does every request; this
// script only keeps the state and the small interactions the markup relies on:
//   - shiftPressed: read by the column headers' hx-vals ("hide:shiftPressed")
//     when a header is clicked, so a Shift-click hides the column;
//   - dismissing the table and join dialog (#modal), whose close button
//     sends no request;
//   - revealing an extra cell's formula field for editing;
//   - sending the page's row limit, first row and sheet version with every
//     request of the sheet, keeping the row limit per sheet (a cookie the
//     page is written with) and the page shown in the address, and showing
//     the fresh grid the server answers (409) when the sheet changed
//     elsewhere since the page was loaded;
//   - saying what an action did or why it failed in the message bar
//     (#sheet-message, in view whatever the grid's scroll), where nothing
//     nearer the control says it;
//   - asking before a gesture that destroys work: deleting an extra column,
//     a fill-down over filled cells;
//   - the new-row form: one at a time, Enter adds, Esc and Cancel close it,
//     a checkbox for a yes/no column, the form and what it added in view;
//   - Share, which copies the sheet's address;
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
      var offset = shownOffset();
      if (offset !== null) params.offset = offset;
    }
  });

  // The first row of the page shown: the grid's footer says it; before the
  // first grid came (or when it failed), the page the address named.
  function shownOffset() {
    var pager = document.querySelector('#table tfoot[data-offset]');
    if (pager) return pager.getAttribute('data-offset');
    var table = document.getElementById('table');
    return table && table.hasAttribute('data-offset') ? table.getAttribute('data-offset') : null;
  }

  // The address names the page shown, so that a reload (or a bookmark)
  // comes back to it; replaced, not pushed: Back leaves the sheet, as it
  // did. Opening the sheet from the toolbar starts at its first page.
  function keepPageInAddress() {
    var pager = document.querySelector('#table tfoot[data-offset]');
    var id = document.querySelector('input[name=sheet_id]');
    if (!pager || !id || id.value === '0') return;
    var offset = pager.getAttribute('data-offset');
    var address = '/?sheet_id=' + encodeURIComponent(id.value) + (offset !== '0' ? '&offset=' + offset : '');
    if (location.pathname + location.search !== address) history.replaceState(history.state, '', address);
  }

  // A grid of another page starts at its first row: the view goes back to
  // the top (before grid.js reads where the view is, to draw that first).
  document.addEventListener('htmx:beforeSwap', function (event) {
    var target = event.detail.target;
    if (!event.detail.shouldSwap || !target || target.id !== 'table') return;
    var asked = event.detail.requestConfig && event.detail.requestConfig.parameters;
    var shown = shownOffset();
    if (!asked || asked.offset === undefined || shown === null || String(asked.offset) === shown) return;
    var scroller = target.closest('.scrollable');
    if (scroller) scroller.scrollTop = 0;
  });

  document.addEventListener('htmx:afterSwap', function (event) {
    var target = event.detail.target;
    if (!target || target.id !== 'table') return;
    keepPageInAddress();
    // The page the address named has served the first grid.
    if (target.querySelector('tfoot[data-offset]')) target.removeAttribute('data-offset');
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

  // A server whose database connections are all in use answers 503 with a
  // plain sentence and Retry-After: the sentence shows in a note until a
  // request goes through again. The grid shown stays as it was.
  document.addEventListener('htmx:responseError', function (event) {
    var xhr = event.detail.xhr;
    if (xhr.status !== 503 || !xhr.getResponseHeader('Retry-After')) return;
    var note = document.getElementById('busy-note');
    if (!note) {
      note = document.createElement('div');
      note.id = 'busy-note';
      note.className = 'notification is-danger is-light';
      document.body.appendChild(note);
    }
    note.textContent = xhr.responseText.trim();
  });
  document.addEventListener('htmx:afterRequest', function (event) {
    var note = document.getElementById('busy-note');
    if (note && event.detail.successful) note.remove();
  });

  document.addEventListener('htmx:beforeSwap', function (event) {
    if (event.detail.xhr.status === 409) {
      event.detail.shouldSwap = true;
      event.detail.isError = false;
    }
  });

  // --- Messages -------------------------------------------------------------

  // The message bar (#sheet-message, outside the scrolling grid) says what an
  // action did or why it failed; keys.js writes its messages there too. A
  // message stays until the next action, or until closed.
  function say(html, success) {
    var box = document.getElementById('sheet-message');
    if (!box) return;
    box.innerHTML = html;
    box.classList.toggle('is-success', !!success);
  }

  function plain(text) {
    var span = document.createElement('span');
    span.textContent = text;
    return span.outerHTML;
  }

  window.dbsheetSay = say;

  // What the page asks on its own (live pages) is no action of the user's.
  function byUser(elt) {
    return elt instanceof Element && !elt.closest('#live');
  }

  document.addEventListener('htmx:beforeRequest', function (event) {
    if (!event.defaultPrevented && byUser(event.detail.elt)) say('');
  });

  document.addEventListener('click', function (event) {
    if (event.target instanceof Element && event.target.closest('#message-bar > .delete')) say('');
  });

  // A failure that nothing nearer the control took up: the grid's fields,
  // the new-row form, the limit box and the editors show their own.
  // A cell's value the server did not take (it failed, or did not answer)
  // stays as typed, marked unsaved until a save of it goes through (the
  // answer replaces the field). Before, it looked saved.
  function markUnsaved(elt, why) {
    if (!(elt instanceof HTMLInputElement) || elt.name !== 'value' || !elt.closest('#table td')) return false;
    elt.classList.add('is-danger', 'is-unsaved');
    elt.title = 'Not saved: ' + why;
    // A select or date field stands in for the hidden input (cells.js).
    var standIn = elt.closest('td').querySelector('.cell-select, .cell-when');
    if (standIn) standIn.classList.add('is-danger');
    return true;
  }

  // Typed back to what is stored, nothing is sent (keys.js) and nothing is
  // left unsaved.
  document.addEventListener('change', function (event) {
    var elt = event.target;
    if (!(elt instanceof HTMLInputElement) || !elt.classList.contains('is-unsaved') || elt.value !== elt.defaultValue) return;
    elt.classList.remove('is-danger', 'is-unsaved');
    elt.removeAttribute('title');
    var standIn = elt.closest('td') && elt.closest('td').querySelector('.cell-select, .cell-when');
    if (standIn) standIn.classList.remove('is-danger');
  });

  document.addEventListener('htmx:responseError', function (event) {
    if (!byUser(event.detail.elt)) return;
    var xhr = event.detail.xhr;
    if (xhr.status === 401) return; // htmx follows HX-Redirect to the sign-in page
    if (xhr.status >= 500 && markUnsaved(event.detail.elt, 'the server failed (error ' + xhr.status + ')')) {
      return say(plain('The value typed was not saved: the server failed (error ' + xhr.status + '). The cell keeps it, marked; change it to try again.'));
    }
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (xhr.status < 500 && /^text\/html/.test(type) && xhr.responseText) return say(xhr.responseText);
    if (xhr.status < 500) return say(plain('This was refused: ' + (xhr.responseText || 'error ' + xhr.status).trim()));
    say(plain('This could not be done: the server failed (error ' + xhr.status + '). Its log says why.'));
  });

  document.addEventListener('htmx:sendError', function (event) {
    if (!byUser(event.detail.elt)) return;
    if (markUnsaved(event.detail.elt, 'the server did not answer')) {
      return say(plain('The value typed was not saved: the server did not answer. The cell keeps it, marked; change it to try again.'));
    }
    say(plain('This could not be done: the server did not answer. Try again once it is running.'));
  });

  document.addEventListener('htmx:targetError', function (event) {
    if (byUser(event.detail.elt)) say(plain('This cannot be done on this page: reload it and try again.'));
  });

  // --- Gestures that destroy work ---------------------------------------------

  // The stored formula of an extra cell (its field's text), and where it is.
  function extraCellOf(form) {
    var td = form.closest('td');
    var field = form.querySelector('.extra-cell-formula');
    var place = JSON.parse(form.getAttribute('hx-vals') || '{}');
    return td && field ? { td: td, formula: field.value, j: place.j } : null;
  }

  function extraColumnName(cellIndex) {
    var row = document.getElementById('header-row');
    var th = row && row.cells[cellIndex];
    var name = th && th.querySelector('input[name=col_name]');
    return name ? name.value : '';
  }

  // What a fill-down from `form` would overwrite: the cells below it on the
  // page (the fill stops at the page's end) whose formulas it replaces.
  function fillQuestion(form) {
    var cell = extraCellOf(form);
    if (!cell) return true;
    var name = extraColumnName(cell.td.cellIndex);
    if (cell.formula === '') {
      say(plain('Nothing to fill down: ' + name + (cell.j + 1) + ' holds no formula. Ctrl+click a cell with a formula to copy it to the cells below.'));
      return null;
    }
    var replaced = 0;
    var last = cell.j;
    for (var tr = cell.td.parentElement.nextElementSibling; tr; tr = tr.nextElementSibling) {
      if (!tr.classList.contains('body-row')) continue;
      var below = tr.cells[cell.td.cellIndex];
      var other = below && below.querySelector('form.extra-cell');
      var them = other && extraCellOf(other);
      if (!them) continue;
      last = them.j;
      if (them.formula !== '') replaced++;
    }
    if (last === cell.j) {
      say(plain('Nothing to fill down: ' + name + (cell.j + 1) + ' is the last row of this page.'));
      return null;
    }
    if (replaced === 0) return true;
    return (
      'Fill ' + cell.formula + ' down from ' + name + (cell.j + 1) + ' to ' + name + (last + 1) + '? This replaces what ' +
      (replaced === 1 ? '1 cell below holds' : replaced + ' cells below hold') + ', and cannot be undone.'
    );
  }

  document.addEventListener('htmx:confirm', function (event) {
    var path = event.detail.path;
    var question;
    if (path === '/fill-column-down') {
      question = fillQuestion(event.detail.elt);
      if (question === true) return;
    } else if (path === '/delete-column') {
      var th = event.detail.elt.closest('th');
      question =
        'Delete the column ' + (th ? extraColumnName(th.cellIndex) : '') + ' and the formulas in it? This cannot be undone.';
    } else {
      return;
    }
    event.preventDefault();
    if (question && window.confirm(question)) event.detail.issueRequest(true);
  });

  // --- The new-row form -------------------------------------------------------

  // The form's two rows: its fields and, under them, Add, Cancel and the
  // message. One form at a time: a second one would send its fields with
  // the first's under the same names.
  function newRowForm() {
    var fields = document.getElementById('new-row');
    var buttons = document.getElementById('new-row-err-container');
    return fields ? { fields: fields, buttons: buttons } : null;
  }

  function typedInto(form) {
    return Array.prototype.some.call(form.fields.querySelectorAll('input[name], select[name]'), function (f) {
      return f.value !== '';
    });
  }

  function firstField(form) {
    return form.fields.querySelector('input:not([type=hidden]), select');
  }

  function closeNewRow() {
    var form = newRowForm();
    if (!form) return;
    form.fields.remove();
    if (form.buttons) form.buttons.remove();
  }

  // Brings a new form into view (it opens at the top of the grid, or under
  // the clicked row) with its first field focused.
  function showNewRow(form) {
    form.fields.querySelectorAll('.new-row-check').forEach(function (box) {
      box.indeterminate = true;
    });
    var scroller = form.fields.closest('.scrollable');
    var head = document.querySelector('#table thead');
    if (scroller) {
      var view = scroller.getBoundingClientRect();
      var top = form.fields.getBoundingClientRect().top - (head ? head.getBoundingClientRect().height : 0);
      var bottom = (form.buttons || form.fields).getBoundingClientRect().bottom;
      if (top < view.top) scroller.scrollTop += top - view.top;
      else if (bottom > view.bottom) scroller.scrollTop += bottom - view.bottom;
    }
    var first = firstField(form);
    if (first) {
      first.focus({ preventScroll: true });
      first.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
  }

  document.addEventListener('htmx:beforeRequest', function (event) {
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (path !== '/new-row') return;
    var form = newRowForm();
    if (!form) return;
    if (typedInto(form)) {
      event.preventDefault();
      say(plain('A new row is being filled in already: add it or cancel it first.'));
      showNewRow(form);
      return;
    }
    closeNewRow();
  });

  document.addEventListener('htmx:afterSwap', function (event) {
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    var form = newRowForm();
    if (path === '/new-row' && form) showNewRow(form);
    if (path === '/add-row' && event.detail.xhr.status === 400 && form) {
      // The field whose value was refused, marked and focused to mend.
      var said = document.querySelector('#new-row-err [data-field]');
      form.fields.querySelectorAll('.is-danger').forEach(function (f) {
        f.classList.remove('is-danger');
      });
      var name = said && said.getAttribute('data-field');
      var field = name && form.fields.querySelector('[name="' + name.replace(/["\\]/g, '\\$&') + '"]');
      if (field) {
        if (field.type === 'hidden' && field.previousElementSibling) field = field.previousElementSibling;
        field.classList.add('is-danger');
        field.focus();
      }
    }
  });

  document.addEventListener('change', function (event) {
    var box = event.target;
    if (!(box instanceof HTMLInputElement) || !box.matches('#new-row .new-row-check')) return;
    var value = box.nextElementSibling;
    if (value) value.value = box.checked ? 'true' : 'false';
  });

  document.addEventListener('click', function (event) {
    if (event.target instanceof Element && event.target.closest('#new-row-err-container .new-row-cancel')) closeNewRow();
  });

  document.addEventListener('keydown', function (event) {
    var target = event.target;
    if (!(target instanceof Element) || !target.closest('#new-row')) return;
    var form = newRowForm();
    if (event.key === 'Enter' && !event.shiftKey && !event.ctrlKey && !event.metaKey && !event.altKey) {
      var add = form.buttons && form.buttons.querySelector('button[hx-post="/add-row"]');
      if (!add) return;
      event.preventDefault();
      add.click();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (!typedInto(form) || window.confirm('Give up the new row and what is typed into it?')) closeNewRow();
    }
  });

  // --- What an action added, in view -------------------------------------------

  // A grid answered to an action carries what to say about it, and the page
  // row of what it added (views: caption.sheet-said; an added row).
  document.addEventListener('htmx:afterSwap', function (event) {
    var target = event.detail.target;
    if (!target || target.id !== 'table') return;
    var said = target.querySelector(':scope > caption.sheet-said');
    if (said) {
      said.remove();
      say(plain(said.textContent), true);
      var row = said.getAttribute('data-row');
      var tr = row !== null && target.querySelector('tbody > tr.body-row[data-row="' + row + '"]');
      if (tr) showAdded(tr);
    }
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (path === '/add-column' && event.detail.xhr.status === 200) {
      var heads = target.querySelectorAll('#header-row > th[data-col-id]');
      var name = heads.length && heads[heads.length - 1].querySelector('input[name=col_name]');
      if (name) {
        name.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        name.focus({ preventScroll: true });
        name.select();
      }
    }
  });

  // The added row, drawn, marked, in view and its first cell focused.
  function showAdded(tr) {
    window.dbsheetGrid.showRow(tr);
    tr.classList.add('is-added');
    var cells = tr.cells;
    for (var i = 0; i < cells.length; i++) {
      var field = window.dbsheetGrid.control(cells[i]);
      if (field) {
        field.focus({ preventScroll: true });
        break;
      }
    }
    var scroller = tr.closest('.scrollable');
    var head = document.querySelector('#table thead');
    if (!scroller) return;
    var view = scroller.getBoundingClientRect();
    var box = tr.getBoundingClientRect();
    var top = view.top + (head ? head.getBoundingClientRect().height : 0);
    if (box.top < top) scroller.scrollTop += box.top - top;
    else if (box.bottom > view.bottom) scroller.scrollTop += box.bottom - view.bottom;
    scroller.scrollLeft = 0;
  }

  // --- Share ----------------------------------------------------------------

  // Sheets are shared by everyone who uses this dbsheet: the address is all
  // another user needs (they see what their own role may read).
  document.addEventListener('click', function (event) {
    if (!(event.target instanceof Element) || !event.target.closest('#toolbar #share')) return;
    var id = document.querySelector('input[name=sheet_id]');
    if (!id || id.value === '0') return;
    var address = location.origin + '/?sheet_id=' + encodeURIComponent(id.value);
    var told = function (copied) {
      say(
        plain(
          (copied ? 'The address of this sheet is copied: ' : 'The address of this sheet: ') +
            address +
            '. Everyone who uses this dbsheet can open the sheet with it.'
        ),
        true
      );
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(address).then(
        function () {
          told(true);
        },
        function () {
          told(false);
        }
      );
    } else {
      told(false);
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
