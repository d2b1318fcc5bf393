// The grid's keyboard, block selection, copy and paste, and undo. Plain
// script beside index.js; htmx still sends every request.
//
// A cell is a <td> of a body row. Its control is the value input of a
// database cell (made by grid.js when the cell is first reached), the
// formula field of an extra cell, or (a key cell, which is not edited in
// place, and a read-only one) the cell itself. The caret decides: arrow keys
// move to the next cell when the caret is at that edge of the text (up and
// down always), Enter saves and moves down, Tab right, Shift the other way,
// Esc puts the stored value back. Shift with a click or an arrow spans a
// rectangle from the focused cell; Ctrl/Cmd+C copies it as tab-separated
// text, and tab-separated text pasted into a cell fills the block from
// there (POST /paste, all or nothing). Ctrl/Cmd+Z and Ctrl/Cmd+Shift+Z undo
// and redo this page's edits (of values and of formulas) and pastes by
// sending the previous texts with the ones the page expects to find, so
// someone else's change is refused rather than overwritten. A select or a
// date-time field standing in for a value input (cells.js) is the cell's
// control: arrows leave a select at once.
//
// Cell texts: an empty cell is NULL and `""` the empty text, as the server
// reads them (Ctrl+Shift+Backspace empties a cell to NULL). A cell that holds
// only a preview of a long or binary value (.cell-preview) has no text here:
// it is not copied, and a paste or edit that replaced one cannot be undone
// from the page, so that a preview is never written back as a value.
(function () {
  'use strict';

  var HISTORY = 50;

  // --- Addressing ---------------------------------------------------------

  // The one place that knows how a cell tells its position: the page row
  // the server numbered it with, and its column among the row's cells.
  function coords(td) {
    return { row: Number(td.parentElement.getAttribute('data-row')), col: td.cellIndex };
  }

  function cellAt(row, col) {
    var tr = document.querySelector('#table tbody tr.body-row[data-row="' + row + '"]');
    return tr && col >= 0 && col < tr.cells.length ? tr.cells[col] : null;
  }

  function cellOf(el) {
    if (!(el instanceof Element)) return null;
    var td = el.closest('#table tbody tr.body-row > td');
    return td;
  }

  function valueInput(td) {
    return td.querySelector('input[name=value]');
  }
  // The value input, made if the cell has none yet.
  function control(td) {
    return window.dbsheetGrid.control(td);
  }
  function formulaInput(td) {
    return td.querySelector('.extra-cell-formula');
  }
  // The select or date-time field cells.js puts in front of a value input.
  function standIn(td) {
    return td.querySelector('.cell-select, .cell-when');
  }

  // The text a cell stands for, as it is copied and as /paste reads it;
  // null for a preview, which stands for a value the page does not hold.
  function cellText(td) {
    if (td.classList.contains('preview') || td.querySelector('.cell-preview')) return null;
    var input = valueInput(td);
    var formula = formulaInput(td);
    if (formula) return formula.value;
    // A cell not reached yet holds its value in its span.
    var value = input ? input.value : td.firstElementChild ? td.firstElementChild.textContent : '';
    if (value === '' && !td.classList.contains('is-null')) return '""';
    return value;
  }

  // --- Focus and moving ---------------------------------------------------

  var current = null; // the focused cell
  var anchor = null; // the selection's fixed corner {row, col}
  var corner = null; // its moving corner

  function reveal(td) {
    window.dbsheetGrid.showRow(td.parentElement);
    var head = document.querySelector('#table thead');
    var table = document.getElementById('table');
    if (head && table) table.style.setProperty('--head-height', head.offsetHeight + 'px');
    td.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // caretAt: 'end' or 'start' of the text.
  function focusCell(td, caretAt) {
    if (!td) return;
    window.dbsheetGrid.showRow(td.parentElement);
    control(td);
    var formula = formulaInput(td);
    var input = standIn(td) || valueInput(td);
    if (formula) {
      var form = formula.closest('.extra-cell');
      var shown = form && form.querySelector('.extra-cell-value');
      if (shown) shown.classList.add('hide');
      formula.classList.remove('hide');
      input = formula;
    }
    if (input) {
      input.focus({ preventScroll: true });
      var at = caretAt === 'start' ? 0 : input.value.length;
      try {
        input.setSelectionRange(at, at);
      } catch (e) {
        /* not a text control */
      }
    } else {
      td.tabIndex = -1;
      td.focus({ preventScroll: true });
    }
    reveal(td);
  }

  // False when there is no cell that way.
  function move(td, dRow, dCol, extend) {
    var from = coords(td);
    var base = extend && corner ? corner : from;
    var target = cellAt(base.row + dRow, base.col + dCol);
    if (!target) return false;
    if (extend) {
      if (!anchor) anchor = from;
      corner = coords(target);
      paintSelection();
      reveal(target);
      return;
    }
    focusCell(target, dCol < 0 ? 'end' : dCol > 0 ? 'start' : 'end');
    return true;
  }

  function atStart(input) {
    return !input || (input.selectionStart === 0 && input.selectionEnd === 0);
  }
  function atEnd(input) {
    if (!input) return true;
    var n = input.value.length;
    return input.selectionStart === n && input.selectionEnd === n;
  }

  // --- Selection ----------------------------------------------------------

  function rect() {
    var a = anchor || (current && coords(current));
    var b = corner || a;
    if (!a) return null;
    return {
      top: Math.min(a.row, b.row),
      left: Math.min(a.col, b.col),
      bottom: Math.max(a.row, b.row),
      right: Math.max(a.col, b.col),
    };
  }

  function clearSelection() {
    anchor = corner = null;
    paintSelection();
  }

  function paintSelection() {
    document.querySelectorAll('#table td.is-selected').forEach(function (td) {
      td.classList.remove('is-selected');
    });
    if (!anchor || !corner) return;
    var r = rect();
    for (var row = r.top; row <= r.bottom; row++) {
      for (var col = r.left; col <= r.right; col++) {
        var td = cellAt(row, col);
        if (td) td.classList.add('is-selected');
      }
    }
  }

  // --- Tab-separated text -------------------------------------------------

  // As the server reads it: quoted fields may hold tabs, newlines and
  // doubled quotes; the last newline ends the last row.
  function parseTsv(text) {
    var rows = [];
    if (text === '') return rows;
    var row = [];
    var field = '';
    var i = 0;
    var start = true;
    while (i < text.length) {
      var c = text[i];
      if (start && c === '"') {
        var j = i + 1;
        var quoted = '';
        var closed = false;
        while (j < text.length) {
          if (text[j] === '"') {
            if (text[j + 1] === '"') {
              quoted += '"';
              j += 2;
              continue;
            }
            closed = true;
            j++;
            break;
          }
          quoted += text[j++];
        }
        if (closed) {
          field += quoted;
          i = j;
          start = false;
          continue;
        }
      }
      start = false;
      if (c === '\t') {
        row.push(field);
        field = '';
        start = true;
        i++;
      } else if (c === '\n' || c === '\r') {
        row.push(field);
        rows.push(row);
        row = [];
        field = '';
        start = true;
        i += c === '\r' && text[i + 1] === '\n' ? 2 : 1;
        if (i === text.length) return rows;
      } else {
        field += c;
        i++;
      }
    }
    row.push(field);
    rows.push(row);
    return rows;
  }

  function formatTsv(rows) {
    return rows
      .map(function (row) {
        return row
          .map(function (f) {
            return /[\t\n\r]/.test(f) || f[0] === '"' ? '"' + f.replace(/"/g, '""') + '"' : f;
          })
          .join('\t');
      })
      .join('\n');
  }

  // The texts the page shows in a block shaped like `shape` from (row, col).
  function readBlock(row, col, shape) {
    return shape.map(function (fields, i) {
      return fields.map(function (_, f) {
        var td = cellAt(row + i, col + f);
        return td ? cellText(td) : '';
      });
    });
  }

  function holdsPreview(rows) {
    return rows.some(function (fields) {
      return fields.indexOf(null) >= 0;
    });
  }

  // --- Messages -----------------------------------------------------------

  function say(html) {
    var box = document.getElementById('sheet-message');
    if (!box) {
      box = document.createElement('div');
      box.id = 'sheet-message';
      box.setAttribute('role', 'alert');
      var table = document.getElementById('table');
      if (!table) return;
      table.parentElement.insertBefore(box, table);
    }
    box.innerHTML = html;
  }

  function plain(text) {
    var span = document.createElement('span');
    span.textContent = text;
    return span.outerHTML;
  }

  // --- Writing blocks, undo -----------------------------------------------

  var done = [];
  var undone = [];

  function remember(entry) {
    done.push(entry);
    if (done.length > HISTORY) done.shift();
    undone = [];
  }

  var pending = null; // the /paste in flight: where, and whether it went through

  // Sends a block to /paste; resolves with true when it was written.
  function sendBlock(row, col, text, expected) {
    // The newline ends the block's one row even when its one field is
    // empty (a cell that held NULL, or no formula): "" alone is no block.
    var values = { row: String(row), col: String(col), text: text + '\n' };
    if (expected !== undefined) values.expected = expected + '\n';
    pending = { row: row, col: col, ok: false };
    var mine = pending;
    return htmx
      .ajax('POST', '/paste', {
        source: '#table',
        target: '#table',
        swap: 'innerHTML',
        values: values,
      })
      .then(function () {
        pending = null;
        if (mine.ok) focusCell(cellAt(row, col));
        return mine.ok;
      });
  }

  function paste(td, text) {
    var block = parseTsv(text);
    if (block.length === 0) return;
    var r = rect() || coords(td);
    var at = { row: r.top, col: r.left };
    var before = readBlock(at.row, at.col, block);
    sendBlock(at.row, at.col, text).then(function (ok) {
      if (!ok) return;
      clearSelection();
      var after = readBlock(at.row, at.col, block);
      if (holdsPreview(before) || holdsPreview(after)) {
        remember({ lost: true });
        return;
      }
      remember({ row: at.row, col: at.col, before: formatTsv(before), after: formatTsv(after) });
    });
  }

  function undo(redo) {
    var from = redo ? undone : done;
    var to = redo ? done : undone;
    var entry = from.pop();
    if (!entry) {
      say(plain(redo ? 'Nothing to redo on this page' : 'Nothing to undo on this page'));
      return;
    }
    if (entry.lost) {
      say(plain('A long value was changed here, which the page cannot put back: nothing to ' + (redo ? 'redo' : 'undo')));
      return;
    }
    var text = redo ? entry.after : entry.before;
    var expected = redo ? entry.before : entry.after;
    sendBlock(entry.row, entry.col, text, expected).then(function (ok) {
      // A refused undo stays where it was, to be tried again after a reload.
      (ok ? to : from).push(entry);
    });
  }

  document.addEventListener('htmx:beforeSwap', function (event) {
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (path !== '/paste') return;
    var status = event.detail.xhr.status;
    if (status === 200 && pending) pending.ok = true;
    if (status === 400) {
      event.detail.shouldSwap = false;
      event.detail.isError = false;
      say(event.detail.xhr.responseText);
    } else {
      say('');
    }
  });

  // A single cell's edit: what it held before is its default value; what it
  // holds after is read from the cell the server answered. A formula typed
  // into an extra cell is one too; its undo sends the formula back.
  var editing = null;
  document.addEventListener('htmx:beforeRequest', function (event) {
    var elt = event.detail.elt;
    if (elt instanceof Element && elt.matches('#table .extra-cell-formula')) {
      var cell = cellOf(elt);
      if (cell) editing = { at: coords(cell), before: elt.defaultValue, formula: true };
      return;
    }
    if (!(elt instanceof Element) || !elt.matches('#table input[name=value]')) return;
    // Nothing typed, or typing taken back with Esc: nothing to save.
    if (elt.value === elt.defaultValue && !elt.hasAttribute('data-set-null')) {
      event.preventDefault();
      return;
    }
    var td = cellOf(elt);
    if (!td) return;
    var before = elt.defaultValue === '' && !td.classList.contains('is-null') ? '""' : elt.defaultValue;
    editing = { at: coords(td), before: before, value: elt.value, focused: document.activeElement === elt };
  });

  document.addEventListener('htmx:afterSwap', function (event) {
    var e = editing;
    if (e && e.formula && event.detail.requestConfig && event.detail.requestConfig.path === '/set-extra-cell') {
      editing = null;
      var cell = event.detail.xhr.status === 200 && cellAt(e.at.row, e.at.col);
      var formula = cell && formulaInput(cell);
      if (formula && formula.value !== e.before) {
        remember({ row: e.at.row, col: e.at.col, before: formatTsv([[e.before]]), after: formatTsv([[formula.value]]) });
      }
    }
    if (e && !e.formula && event.detail.requestConfig && event.detail.requestConfig.path === '/set-cell') {
      editing = null;
      var td = cellAt(e.at.row, e.at.col);
      // The answer replaced the control: a cell saved by a key that does
      // not move on (Ctrl+Shift+Backspace) keeps the focus.
      if (td && e.focused && !cellOf(document.activeElement)) focusCell(td);
      if (td && !td.querySelector('.cell-refusal')) {
        td.classList.toggle('is-null', e.value === '');
        var after = cellText(td);
        if (after === null) {
          remember({ lost: true });
        } else if (after !== e.before) {
          remember({ row: e.at.row, col: e.at.col, before: formatTsv([[e.before]]), after: formatTsv([[after]]) });
        }
      }
    }
    markNulls();
  });

  function markNulls() {
    document.querySelectorAll('#table tbody td input[name=value]').forEach(function (input) {
      input.placeholder = input.closest('td').classList.contains('is-null') ? 'NULL' : '';
    });
  }
  document.addEventListener('htmx:load', markNulls);

  // --- Events -------------------------------------------------------------

  document.addEventListener('focusin', function (event) {
    var td = cellOf(event.target);
    if (!td) return;
    current = td;
    // A refusal stays until the cell is edited again.
    var gone = td.querySelector('.cell-refusal');
    if (gone && event.target.matches('input, select')) gone.remove();
  });

  document.addEventListener(
    'click',
    function (event) {
      var td = cellOf(event.target);
      if (!td) return;
      if (event.shiftKey && current) {
        // Shift-click spans a block; it does not open the new-row form of
        // a key cell nor edit a formula.
        event.stopPropagation();
        event.preventDefault();
        anchor = anchor || coords(current);
        corner = coords(td);
        paintSelection();
        return;
      }
      clearSelection();
      if (!valueInput(td) && !formulaInput(td)) focusCell(td);
    },
    true
  );

  function modKey(event) {
    return event.ctrlKey || event.metaKey;
  }

  document.addEventListener('keydown', function (event) {
    var td = cellOf(event.target);
    // With no field focused (after a paste, say), undo still applies.
    if (!td && event.target === document.body && modKey(event) && /^[zZy]$/.test(event.key)) {
      event.preventDefault();
      undo(event.key === 'y' || event.shiftKey);
      return;
    }
    if (!td) return;
    var input = event.target.matches('input') ? event.target : null;
    var key = event.key;
    var shift = event.shiftKey;

    if (modKey(event) && (key === 'z' || key === 'Z' || key === 'y')) {
      // Typing not yet saved is the browser's to undo.
      if (input && input.value !== input.defaultValue) return;
      event.preventDefault();
      undo(key === 'y' || shift);
      return;
    }
    // From the value field or the control standing in for it.
    var field = control(td);
    if (field && !field.matches('input[name=value]')) field = null;
    if (modKey(event) && shift && key === 'Backspace' && field && (input || event.target.matches('select'))) {
      event.preventDefault();
      if (input && input !== field) input.value = input.defaultValue;
      field.value = '';
      field.setAttribute('data-set-null', '');
      field.dispatchEvent(new Event('change', { bubbles: true }));
      return;
    }
    if (modKey(event) || event.altKey) return;

    switch (key) {
      case 'ArrowUp':
      case 'ArrowDown':
        event.preventDefault();
        move(td, key === 'ArrowUp' ? -1 : 1, 0, shift);
        if (!shift) clearSelection();
        return;
      case 'ArrowLeft':
      case 'ArrowRight': {
        var left = key === 'ArrowLeft';
        var edge = shift
          ? corner || (left ? input && input.selectionStart === 0 : input && input.selectionEnd === input.value.length) || !input
          : left
            ? atStart(input)
            : atEnd(input);
        if (!edge) return;
        event.preventDefault();
        move(td, 0, left ? -1 : 1, shift);
        if (!shift) clearSelection();
        return;
      }
      case 'Enter':
        event.preventDefault();
        clearSelection();
        // Past the last row the edit is still saved: leaving the field does it.
        if (!move(td, shift ? -1 : 1, 0, false) && input) input.blur();
        return;
      case 'Tab':
        clearSelection();
        // Past the last column the browser moves on, as it would anyway.
        if (cellAt(coords(td).row, coords(td).col + (shift ? -1 : 1))) {
          event.preventDefault();
          move(td, 0, shift ? -1 : 1, false);
        }
        return;
      case 'Escape':
        if (input) {
          event.stopPropagation();
          input.value = input.defaultValue;
        }
        clearSelection();
        return;
    }
  });

  document.addEventListener('copy', function (event) {
    var td = cellOf(event.target) || current;
    if (!td || !document.contains(td)) return;
    var input = event.target instanceof HTMLInputElement ? event.target : null;
    var many = anchor && corner && (anchor.row !== corner.row || anchor.col !== corner.col);
    // Selected text inside one cell copies as the browser does.
    if (!many && input && input.name === 'value' && input.selectionStart !== input.selectionEnd) return;
    var r = rect();
    var rows = [];
    for (var row = r.top; row <= r.bottom; row++) {
      var fields = [];
      for (var col = r.left; col <= r.right; col++) {
        var cell = cellAt(row, col);
        fields.push(cell ? cellText(cell) : '');
      }
      rows.push(fields);
    }
    event.preventDefault();
    if (holdsPreview(rows)) {
      say(plain('A long value is shown in part and cannot be copied from the grid: open it (F2) to copy it whole'));
      return;
    }
    event.clipboardData.setData('text/plain', formatTsv(rows));
  });

  document.addEventListener('paste', function (event) {
    var td = cellOf(event.target);
    if (!td) return;
    var text = event.clipboardData.getData('text/plain');
    var many = anchor && corner && (anchor.row !== corner.row || anchor.col !== corner.col);
    // One plain value goes into the text as typing would; a select or a
    // date-time field takes no text, and a preview stands for a value the
    // page does not hold: those go to the server as a block.
    var typed = !event.target.matches('.cell-select, .cell-when') && !td.classList.contains('preview');
    if (typed && !many && !/[\t\n\r]/.test(text.replace(/\r?\n$/, ''))) return;
    event.preventDefault();
    var input = event.target.matches('input') ? event.target : null;
    if (input) input.value = input.defaultValue;
    paste(td, text);
  });
})();
