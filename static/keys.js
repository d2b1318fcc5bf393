// The grid's keyboard, block selection, copy and paste, and undo. Plain
// script beside index.js; htmx still sends every request.
//
// A cell is a <td> of a body row. Its control is the value input of a
// database cell (made by grid.js when the cell is first reached), the
// formula field of an extra cell, or (a key cell, which is not edited in
// place, and a read-only one) the cell itself. A select or a date or time
// field standing in for a value input (cells.js) is the cell's control.
//
// As in a spreadsheet, a cell reached by a click or a key is selected, not
// edited: its field has the focus with all its text selected (class
// cell-ready, the selection and caret not drawn), so typing replaces the
// value, and arrows, Page Up/Down, Ctrl+arrows (to the end of the data),
// Ctrl+Home/End, Enter and Tab move; Delete or Backspace empties the cell,
// or the block selected (one change, undone as one). F2, a double click,
// Home or End edit in place (the caret in the text): the left
// and right arrows then move the caret and leave the cell at the text's
// edge. Typing over a value makes the arrows move on, saving it; in a date
// or time field the left and right arrows then move between its parts.
// Enter saves and moves down, Tab right, Shift the other way; at the last
// row or column the cell stays, saved. Esc puts the stored value back.
// Nothing is saved but by leaving a cell, Enter, Tab, Delete, a paste or
// an undo: moving never changes a value.
//
// Shift with a click or a move spans a rectangle from the focused cell;
// Ctrl/Cmd+C copies it as tab-separated text (Ctrl/Cmd+X copies and
// empties it), and tab-separated text pasted into a cell fills the block
// from there (POST /paste, all or nothing). Ctrl/Cmd+Z and Ctrl/Cmd+Shift+Z
// undo and redo this page's edits (of values and of formulas) and pastes by
// sending the previous texts with the ones the page expects to find, so
// someone else's change is refused rather than overwritten.
//
// A grid replaced while a cell is being typed into (a live page's fresh
// columns, a grid the server sends) takes the typing along: park() empties
// the field of it before the old grid goes, so that nothing is sent, and
// restore() puts it into the same cell of the new grid, still to be saved
// or given up by the user. So does a cell's field replaced by the answer
// to its save while the user went on typing into it (carried()).
//
// Cell texts: an empty cell is NULL and `""` the empty text, as the server
// reads them (Ctrl+Shift+Backspace empties a cell to NULL). A cell that holds
// only a preview of a long or binary value (.cell-preview) has no text here:
// it is not copied, and a paste or edit that replaced one cannot be undone
// from the page, so that a preview is never written back as a value.
(function () {
  'use strict';

  var HISTORY = 50;
  var grid = window.dbsheetGrid;
  // The types whose empty value is the empty text where NULL is refused.
  var TEXTS = ['text', 'character varying', 'character'];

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

  // The page rows' first and last numbers, and the last column.
  function bounds() {
    var rows = document.querySelectorAll('#table tbody > tr.body-row');
    if (rows.length === 0) return null;
    var last = rows[rows.length - 1];
    return {
      top: Number(rows[0].getAttribute('data-row')),
      bottom: Number(last.getAttribute('data-row')),
      right: last.cells.length - 1,
    };
  }

  function cellOf(el) {
    return grid.cellOf(el);
  }

  function valueInput(td) {
    return td.querySelector('input[name=value]');
  }
  function formulaInput(td) {
    return td.querySelector('.extra-cell-formula');
  }
  // The select or date-time field cells.js puts in front of a value input.
  function standIn(td) {
    return td.querySelector('.cell-select, .cell-when');
  }

  // The control the user types into, made if the cell has none yet; null
  // for a cell that has none (a key, a read-only column).
  function fieldOf(td) {
    grid.control(td);
    return formulaInput(td) || standIn(td) || valueInput(td) || td.querySelector('input.cell-preview');
  }

  // A one-line text field the caret moves in: a value or a formula.
  function isText(el) {
    return el instanceof HTMLInputElement && (el.name === 'value' || el.name === 'formula');
  }

  // A column a value cannot be typed into: a key, a read-only column.
  function fixedColumn(td) {
    var th = grid.header(td);
    return !!th && th.hasAttribute('data-col') && (th.classList.contains('is-pkey') || th.hasAttribute('data-read-only'));
  }

  // Where a grid keeps a cell across renders: its row's key and its
  // column's table and name (or an extra column's id).
  function columnId(td) {
    var th = grid.header(td);
    if (!th) return null;
    if (th.hasAttribute('data-col-id')) return 'extra ' + th.getAttribute('data-col-id');
    return th.getAttribute('data-table') + '\u0000' + th.getAttribute('data-col');
  }

  function findCell(rowKey, colId) {
    var rows = document.querySelectorAll('#table tbody > tr.body-row');
    for (var i = 0; i < rows.length; i++) {
      if (grid.rowKey(rows[i]) !== rowKey) continue;
      for (var k = 0; k < rows[i].cells.length; k++) {
        if (columnId(rows[i].cells[k]) === colId) return rows[i].cells[k];
      }
    }
    return null;
  }

  // The text a cell stands for, as it is copied and as /paste reads it: what
  // is stored, whatever is being typed; null for a preview, which stands
  // for a value the page does not hold.
  function cellText(td) {
    if (td.classList.contains('preview') || td.querySelector('.cell-preview')) return null;
    var formula = formulaInput(td);
    if (formula) return formula.defaultValue;
    // A cell's span holds its stored value, reached or not.
    var value = td.firstElementChild ? td.firstElementChild.textContent : '';
    if (value === '' && !td.classList.contains('is-null')) return '""';
    return value;
  }

  // The text that empties a cell: NULL, or the empty text in a text column
  // that takes no NULL; an extra cell's empty formula.
  function emptyText(td) {
    var th = grid.header(td);
    if (!th || !th.hasAttribute('data-col') || th.hasAttribute('data-nullable')) return '';
    return TEXTS.indexOf(th.getAttribute('data-type')) >= 0 ? '""' : '';
  }

  // --- Focus, selecting and editing a cell --------------------------------

  var current = null; // the focused cell
  var anchor = null; // the selection's fixed corner {row, col}
  var corner = null; // its moving corner
  var inPlace = false; // the focused field is edited in place (F2), not typed over

  function reveal(td) {
    window.dbsheetGrid.showRow(td.parentElement);
    var head = document.querySelector('#table thead');
    var table = document.getElementById('table');
    if (head && table) table.style.setProperty('--head-height', head.offsetHeight + 'px');
    td.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function isReady(el) {
    return !!el && (el.tagName === 'TD' || el.tagName === 'SELECT' || el.classList.contains('cell-ready'));
  }

  // The cell's field, selected: typing replaces its text.
  function ready(field) {
    field.classList.add('cell-ready');
    inPlace = false;
    if (isText(field)) field.setSelectionRange(0, field.value.length);
  }

  // The field edited: `caret` 'start' or 'end' of the text, or left where
  // a click put it; `place`: in place (the arrows move the caret).
  function edit(field, caret, place) {
    field.classList.remove('cell-ready');
    inPlace = place;
    if (!isText(field) || !caret) return;
    var at = caret === 'start' ? 0 : field.value.length;
    field.setSelectionRange(at, at);
  }

  var focusing = null; // the field focusCell is focusing
  function focusCell(td) {
    if (!td) return;
    window.dbsheetGrid.showRow(td.parentElement);
    var field = fieldOf(td);
    if (field && field.classList.contains('extra-cell-formula')) {
      var form = field.closest('.extra-cell');
      var shown = form && form.querySelector('.extra-cell-value');
      if (shown) shown.classList.add('hide');
      field.classList.remove('hide');
    }
    if (field) {
      focusing = field;
      field.focus({ preventScroll: true });
      focusing = null;
      ready(field);
    } else {
      td.tabIndex = -1;
      td.focus({ preventScroll: true });
    }
    reveal(td);
  }

  // To {row, col} (clamped to the page), or spanning the selection there.
  function moveTo(at, extend) {
    var b = bounds();
    if (!b || !current) return;
    var target = cellAt(Math.max(b.top, Math.min(b.bottom, at.row)), Math.max(0, Math.min(b.right, at.col)));
    if (!target) return;
    if (extend) {
      if (!anchor) anchor = coords(current);
      corner = coords(target);
      paintSelection();
      reveal(target);
      return;
    }
    clearSelection();
    if (target !== current || document.activeElement === document.body) focusCell(target);
  }

  // False when there is no cell that way.
  function move(td, dRow, dCol, extend) {
    var from = extend && corner ? corner : coords(td);
    if (!cellAt(from.row + dRow, from.col + dCol)) return false;
    moveTo({ row: from.row + dRow, col: from.col + dCol }, extend);
    return true;
  }

  function blank(at) {
    var td = cellAt(at.row, at.col);
    return !td || td.classList.contains('is-null');
  }

  // Ctrl+arrow, as in a spreadsheet: from a filled cell beside a filled one
  // to the last filled cell before a gap; otherwise to the next filled
  // cell; the edge of the page when there is none.
  function jump(td, dRow, dCol, extend) {
    var at = extend && corner ? corner : coords(td);
    var step = function (c) {
      return { row: c.row + dRow, col: c.col + dCol };
    };
    if (!cellAt(step(at).row, step(at).col)) return;
    if (!blank(at) && !blank(step(at))) {
      while (cellAt(step(at).row, step(at).col) && !blank(step(at))) at = step(at);
    } else {
      at = step(at);
      while (cellAt(step(at).row, step(at).col) && blank(at)) at = step(at);
    }
    moveTo(at, extend);
  }

  // Page Up and Down: a screenful of rows, the view moving by as much so
  // that the cell keeps its place on the screen.
  function page(td, direction, extend) {
    var scroller = td.closest('.scrollable');
    var head = document.querySelector('#table thead');
    var rowPx = td.parentElement.offsetHeight || 20;
    var view = scroller ? scroller.clientHeight - (head ? head.offsetHeight : 0) : 10 * rowPx;
    var n = Math.max(1, Math.floor(view / rowPx) - 1);
    var from = extend && corner ? corner : coords(td);
    var b = bounds();
    var row = Math.max(b.top, Math.min(b.bottom, from.row + direction * n));
    var target = cellAt(row, from.col);
    var was = cellAt(from.row, from.col);
    if (!target || !was) return;
    window.dbsheetGrid.showRow(target.parentElement);
    if (scroller) scroller.scrollTop += target.getBoundingClientRect().top - was.getBoundingClientRect().top;
    moveTo({ row: row, col: from.col }, extend);
  }

  function atStart(input) {
    return input.selectionStart === 0 && input.selectionEnd === 0;
  }
  function atEnd(input) {
    var n = input.value.length;
    return input.selectionStart === n && input.selectionEnd === n;
  }

  // Saves the cell's typing where the cell stays (Enter on the last row, Tab
  // past the last column): what leaving it would have saved.
  function commit(td, field) {
    if (field && field.classList.contains('cell-when')) {
      window.dbsheetCells.commit(td);
    } else if (isText(field) && grid.typed(field)) {
      field.dispatchEvent(new Event('change', { bubbles: true }));
    }
    if (field && document.activeElement === field) ready(field);
  }

  // Puts the stored value back and selects the cell again.
  function giveUp(field) {
    if (!field || field.tagName === 'TD' || field.tagName === 'SELECT') return;
    grid.revert(field);
    ready(field);
    // What changed elsewhere meanwhile can show now.
    if (field.hasAttribute('data-newer') && window.dbsheetLive) window.dbsheetLive.refresh();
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

  function spansBlock() {
    return !!anchor && !!corner && (anchor.row !== corner.row || anchor.col !== corner.col);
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

  // The selected block's cell texts (the focused cell's alone when none is).
  function selectedTexts() {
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
    return rows;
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

  // A note beside a cell, as a refusal is shown, until the cell is reached again.
  function noteAt(td, text) {
    var note = document.createElement('span');
    note.className = 'cell-note';
    note.setAttribute('role', 'status');
    note.textContent = text;
    td.classList.add('has-note');
    td.appendChild(note);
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

  // Sends tab-separated `text`, ended by its last row's newline, to /paste;
  // resolves with true when it was written.
  function sendBlock(row, col, text, expected) {
    var values = { row: String(row), col: String(col), text: text };
    if (expected !== undefined) values.expected = expected;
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

  // A block the page built (an undo's, a redo's, the empty texts of Delete):
  // the newline ends its last row even when its one field is empty (a cell
  // that held NULL, or no formula): "" alone is no block.
  function ended(rows) {
    return formatTsv(rows) + '\n';
  }

  // Writes `rows` from the selection's top left corner as one change to undo.
  function writeBlock(at, rows, text) {
    var before = readBlock(at.row, at.col, rows);
    return sendBlock(at.row, at.col, text).then(function (ok) {
      if (!ok) return;
      clearSelection();
      var after = readBlock(at.row, at.col, rows);
      if (holdsPreview(before) || holdsPreview(after)) {
        remember({ lost: true });
        return;
      }
      remember({ row: at.row, col: at.col, before: formatTsv(before), after: formatTsv(after) });
    });
  }

  function paste(td, text) {
    var block = parseTsv(text);
    if (block.length === 0) return;
    var r = rect() || coords(td);
    // Text copied from a spreadsheet ends in a newline (CRLF or LF), which
    // ends its last row: another would add an empty row below the block.
    writeBlock({ row: r.top, col: r.left }, block, /[\r\n]$/.test(text) ? text : text + '\n');
  }

  // Delete and Backspace on a selected cell or block: each cell emptied
  // (emptyText), keys and read-only cells left as they are. A single value
  // cell is saved as typing an empty value would be, its refusal beside it.
  function empty(td) {
    var field = fieldOf(td);
    var value = valueInput(td);
    if (!spansBlock() && value) {
      var text = emptyText(td);
      if (cellText(td) === text) return;
      if (field !== value) grid.revert(field);
      field = value;
      field.value = text;
      field.setAttribute('data-set-null', '');
      field.dispatchEvent(new Event('change', { bubbles: true }));
      return;
    }
    if (!spansBlock() && field && field.classList.contains('extra-cell-formula')) {
      if (field.defaultValue === '') return;
      field.value = '';
      field.dispatchEvent(new Event('change', { bubbles: true }));
      return;
    }
    var r = rect();
    var rows = [];
    var changes = false;
    for (var row = r.top; row <= r.bottom; row++) {
      var fields = [];
      for (var col = r.left; col <= r.right; col++) {
        var cell = cellAt(row, col);
        var now = cell ? cellText(cell) : '';
        var wanted = !cell || fixedColumn(cell) ? now : emptyText(cell);
        changes = changes || wanted !== now;
        // A key or read-only cell keeps its text, which the server then skips.
        fields.push(wanted === null ? '' : wanted);
      }
      rows.push(fields);
    }
    if (changes) writeBlock({ row: r.top, col: r.left }, rows, ended(rows));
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
    sendBlock(entry.row, entry.col, text + '\n', expected + '\n').then(function (ok) {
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

  // A save's answer brings the cell's refusal, if it has one: what an earlier
  // save of the cell left beside it (the cell kept the focus since, as after
  // a refused Delete) goes, or the two would show side by side.
  // The answer replaces the field, which the user may have gone on typing
  // into while the save was on its way (the cell keeps the focus after
  // Delete, and after Enter or Tab at the last row or column): that typing
  // is carried into the answer's field (carry, below).
  var answeredCell = null;
  var typedMeanwhile = null;
  document.addEventListener('htmx:beforeSwap', function (event) {
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    var td = path === '/set-cell' && event.detail.shouldSwap && cellOf(event.detail.target);
    if (td) dropMarks(td);
    answeredCell = td || null;
    typedMeanwhile = td ? carried(event.detail.target) : null;
  });

  // What is typed in a value field whose save is being answered, beyond
  // what was sent; null when nothing is.
  function carried(field) {
    if (!field.matches('input[name=value]') || !field.hasAttribute('data-sent')) return null;
    if (field.value === field.getAttribute('data-sent') || !grid.typed(field)) return null;
    return {
      typed: field.value,
      caret: [field.selectionStart, field.selectionEnd],
      ready: isReady(field),
      inPlace: inPlace,
      focused: document.activeElement === field,
      // Leaving the cell, or Enter or Tab at the edge, asked for its save,
      // which went with the old field.
      save: document.activeElement !== field || field.hasAttribute('data-resave'),
    };
  }

  // A value field changed again while its save is in flight: htmx queues
  // that save on the field the answer replaces, so it is never sent.
  document.addEventListener('change', function (event) {
    var field = event.target;
    if (!(field instanceof HTMLInputElement) || field.name !== 'value' || !field.classList.contains('htmx-request')) return;
    // Not the change that sent the save in flight.
    if (field.value !== field.getAttribute('data-sent')) field.setAttribute('data-resave', '');
  });

  // A cell's refusal and notes, gone.
  function dropMarks(td) {
    td.querySelectorAll('.cell-refusal, .cell-note').forEach(function (gone) {
      gone.remove();
    });
  }

  // A single cell's edit: what it held before is its stored text; what it
  // holds after is read from the cell the server answered. A formula typed
  // into an extra cell is one too; its undo sends the formula back. A cell
  // marked as changed elsewhere while it was typed into (data-newer, set
  // by live.js) is written over that newer value only if it is still the
  // one stored (the server checks `expected`), and the page says so.
  var editing = null;
  document.addEventListener('htmx:beforeRequest', function (event) {
    var elt = event.detail.elt;
    if (!(elt instanceof Element)) return;
    var td = cellOf(elt);
    if (!td) return;
    var focused = !!document.activeElement && td.contains(document.activeElement);
    var newer = elt.getAttribute('data-newer');
    if (elt.matches('#table .extra-cell-formula')) {
      editing = { at: coords(td), before: newer !== null ? newer : elt.defaultValue, formula: true, focused: focused, newer: newer };
      return;
    }
    if (!elt.matches('#table input[name=value]')) return;
    // Nothing typed, or typing taken back with Esc: nothing to save. Nor
    // twice what was sent (Enter on the last row, then leaving the cell).
    if ((!grid.typed(elt) && !elt.hasAttribute('data-set-null')) || elt.getAttribute('data-sent') === elt.value) {
      event.preventDefault();
      return;
    }
    elt.setAttribute('data-sent', elt.value);
    var before = grid.stored(elt) === '' && !td.classList.contains('is-null') ? '""' : grid.stored(elt);
    if (newer !== null) before = newer;
    editing = { at: coords(td), before: before, value: elt.value, focused: focused, newer: newer };
  });

  document.addEventListener('htmx:configRequest', function (event) {
    var elt = event.detail.elt;
    if (elt instanceof Element && elt.matches('#table input[name=value][data-newer]')) {
      event.detail.parameters.expected = elt.getAttribute('data-newer');
    }
  });

  // The words for a value in a note: "empty" for NULL.
  function shownValue(text) {
    return text === '' ? 'empty' : text === '""' ? '""' : '"' + (text.length > 80 ? text.slice(0, 80) + '…' : text) + '"';
  }

  document.addEventListener('htmx:afterSwap', function (event) {
    var e = editing;
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (e && e.formula && path === '/set-extra-cell') {
      editing = null;
      var cell = event.detail.xhr.status === 200 && cellAt(e.at.row, e.at.col);
      if (cell) unmark(cell);
      var formula = cell && formulaInput(cell);
      // The answer replaced the cell: one saved by Delete keeps the focus.
      if (cell && e.focused && !cellOf(document.activeElement)) refocus(cell);
      if (formula && formula.defaultValue !== e.before) {
        remember({ row: e.at.row, col: e.at.col, before: formatTsv([[e.before]]), after: formatTsv([[formula.defaultValue]]) });
        if (e.newer !== null) noteAt(cell, 'Saved over a newer formula: ' + shownValue(e.newer) + ', entered elsewhere while you typed. Ctrl+Z puts it back.');
      }
    }
    if (e && !e.formula && path === '/set-cell') {
      editing = null;
      var td = cellAt(e.at.row, e.at.col);
      // Saved, or refused and showing what is stored: nothing to mark.
      if (td) unmark(td);
      // The answer replaced the control: a cell saved by a key that does
      // not move on (Delete, Ctrl+Shift+Backspace, Enter on the last row)
      // keeps the focus, and its refusal.
      if (td && e.focused && !cellOf(document.activeElement)) refocus(td);
      if (td && !td.querySelector('.cell-refusal')) {
        td.classList.toggle('is-null', e.value === '');
        var after = cellText(td);
        if (after === null) {
          remember({ lost: true });
        } else if (after !== e.before) {
          remember({ row: e.at.row, col: e.at.col, before: formatTsv([[e.before]]), after: formatTsv([[after]]) });
        }
        if (e.newer !== null) {
          noteAt(td, 'Saved over a newer value: ' + shownValue(e.newer) + ', saved elsewhere while you typed. Ctrl+Z puts it back.');
        }
      }
    }
    markNulls();
  });

  // After the answer's field is in (and the cell focused again, above): htmx
  // readies it at once rather than when the swap settles, some 20 ms on, so
  // that typing saved in between is sent; it gets the typing made while
  // the save was in flight, saved at once if its save was asked for
  // meanwhile (by leaving the cell, say).
  document.addEventListener('htmx:afterSwap', function (event) {
    var td = answeredCell;
    var token = typedMeanwhile;
    answeredCell = typedMeanwhile = null;
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    var field = path === '/set-cell' && td && document.contains(td) && valueInput(td);
    if (!field) return;
    htmx.process(field);
    if (!token) return;
    if (token.focused) {
      if (document.activeElement !== field) refocus(td);
      putTyping(field, token);
    } else {
      field.value = token.typed;
      if (field.hasAttribute('data-lines')) field.setAttribute('data-typed', '');
    }
    if (token.save) field.dispatchEvent(new Event('change', { bubbles: true }));
  });

  // Focuses a cell the answer to its save replaced, its refusal kept.
  var answering = false;
  function refocus(td) {
    answering = true;
    try {
      focusCell(td);
    } finally {
      answering = false;
    }
  }

  function markNulls() {
    document.querySelectorAll('#table tbody td input[name=value]').forEach(function (input) {
      input.placeholder = input.closest('td').classList.contains('is-null') ? 'NULL' : '';
    });
  }
  document.addEventListener('htmx:load', markNulls);

  // --- A grid replaced under the user's hands -------------------------------

  // The focused cell and what is typed there, the field emptied of its
  // typing so that its going sends nothing; null when no cell has the focus.
  function park() {
    var el = document.activeElement;
    var td = cellOf(el);
    if (!td) return null;
    var typing = el !== td && grid.typed(el);
    var token = {
      row: grid.rowKey(td.parentElement),
      col: columnId(td),
      stored: cellText(td),
      typed: typing ? el.value : null,
      caret: isText(el) ? [el.selectionStart, el.selectionEnd] : null,
      ready: isReady(el),
      inPlace: inPlace,
    };
    if (typing) grid.revert(el);
    return token;
  }

  // Marks the cell's field as changed elsewhere while it is typed into:
  // `newer` is the cell's new text as /paste reads it, `shown` its value.
  function markChanged(td, newer, shown) {
    td.classList.add('changed-elsewhere');
    var field = formulaInput(td) || valueInput(td);
    var title = 'Changed elsewhere to: ' + shown;
    td.title = title;
    [field, standIn(td)].forEach(function (f) {
      if (f) f.title = title;
    });
    if (field) field.setAttribute('data-newer', newer);
  }

  function unmark(td) {
    td.classList.remove('changed-elsewhere');
    td.removeAttribute('title');
  }

  // Gives a new field of a cell the typing the old one held (a token of
  // park() or carried()): still typed, its stored text what Esc puts back.
  // A browser sends no change for a value a script set, so leaving the
  // field saves it here (data-carried, the focusout handler).
  function putTyping(field, token) {
    field.value = token.typed;
    field.setAttribute('data-carried', '');
    if (field.hasAttribute('data-lines')) field.setAttribute('data-typed', '');
    edit(field, null, token.inPlace);
    if (token.ready) field.classList.add('cell-ready');
    if (token.caret && isText(field)) field.setSelectionRange(token.caret[0], token.caret[1]);
  }

  // Puts a parked cell back in focus in the grid shown now, with its typing.
  function restore(token) {
    if (!token) return;
    var td = findCell(token.row, token.col);
    if (!td) {
      if (token.typed !== null) {
        say(plain('The cell you were typing in is no longer on this page, so what you typed was not saved: ' + token.typed));
      }
      return;
    }
    focusCell(td);
    var field = document.activeElement;
    if (token.typed === null || !td.contains(field) || field === td) return;
    putTyping(field, token);
    var now = cellText(td);
    if (now !== token.stored && now !== null) {
      markChanged(td, now, td.firstElementChild ? td.firstElementChild.textContent : '');
    }
  }

  // A grid the server sends for the page (a stale page's 409, its own
  // reload) replaces the one the user may be typing in.
  var parked = null;
  document.addEventListener('htmx:beforeSwap', function (event) {
    var target = event.detail.target;
    if (event.detail.shouldSwap && target && target.id === 'table') parked = park();
  });
  document.addEventListener('htmx:afterSettle', function (event) {
    if (!parked || event.target.id !== 'table') return;
    var token = parked;
    parked = null;
    // A paste or an undo focuses its own cell.
    if (!cellOf(document.activeElement)) restore(token);
  });

  window.dbsheetKeys = { focus: focusCell, park: park, restore: restore, markChanged: markChanged };

  // --- Events -------------------------------------------------------------

  document.addEventListener('focusin', function (event) {
    var td = cellOf(event.target);
    if (!td) return;
    if (td !== current) inPlace = false;
    current = td;
    // A field focused by a script (the editor closing, a test) is selected;
    // one holding typing (the window left and come back to) is still edited.
    var el = event.target;
    if (el !== focusing && el !== td && !el.matches('.cell-check') && !grid.typed(el)) ready(el);
    // A refusal or a note stays until the cell is reached again.
    if (answering || !el.matches('input, select')) return;
    dropMarks(td);
  });

  document.addEventListener('focusout', function (event) {
    var field = event.target;
    if (!(field instanceof Element)) return;
    if (field.classList.contains('cell-ready')) field.classList.remove('cell-ready');
    // The window left, the field keeps the focus.
    if (!field.hasAttribute('data-carried') || document.activeElement === field) return;
    field.removeAttribute('data-carried');
    // Saved as typing is saved on leaving; twice is not sent (data-sent).
    if (grid.typed(field)) field.dispatchEvent(new Event('change', { bubbles: true }));
  });

  // Typing that is no key press (a paste, a word chosen by an input method)
  // replaces the selected value as a key would.
  document.addEventListener('input', function (event) {
    var field = event.target;
    if (field instanceof Element && field.classList.contains('cell-ready') && cellOf(field)) edit(field, null, false);
  });

  // A click selects a cell (a double click edits it). A checkbox is clicked
  // without taking the focus from its cell's field, so that the keys go on
  // working.
  document.addEventListener(
    'mousedown',
    function (event) {
      if (event.button !== 0) return;
      var td = cellOf(event.target);
      if (!td) return;
      var target = event.target;
      if (event.shiftKey && current) {
        event.preventDefault();
        return;
      }
      if (event.ctrlKey || event.metaKey) return;
      if (target.matches('.cell-check')) {
        event.preventDefault();
        focusCell(td);
        return;
      }
      if (target.tagName === 'SELECT') return;
      if (td === current && target === document.activeElement) {
        // A date or time field's click picks its part; a text field being
        // edited takes the caret where the click put it.
        if (target.classList.contains('cell-when')) edit(target, null, true);
        if (!isText(target) || !isReady(target)) return;
      }
      event.preventDefault();
      if (td !== current || document.activeElement !== fieldOf(td)) focusCell(td);
    },
    true
  );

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
      if (!event.ctrlKey && !event.metaKey) clearSelection();
    },
    true
  );

  // A double click edits in place, the caret at the end; the long, JSON,
  // binary and many-line values values.js opens in its editor are taken
  // before this sees them.
  document.addEventListener('dblclick', function (event) {
    var td = cellOf(event.target);
    if (!td || event.defaultPrevented) return;
    var field = fieldOf(td);
    if (!field || field.readOnly || field.tagName === 'SELECT' || field.hasAttribute('data-lines')) return;
    if (document.activeElement !== field) focusCell(td);
    edit(field, 'end', true);
  });

  function modKey(event) {
    return event.ctrlKey || event.metaKey;
  }

  var ARROWS = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };

  document.addEventListener('keydown', function (event) {
    var td = cellOf(event.target);
    // With no field focused (after a paste, say), undo still applies.
    if (!td && event.target === document.body && modKey(event) && /^[zZy]$/.test(event.key)) {
      event.preventDefault();
      undo(event.key === 'y' || event.shiftKey);
      return;
    }
    if (!td || event.defaultPrevented) return;
    var el = event.target;
    var key = event.key;
    var shift = event.shiftKey;
    var mod = modKey(event);
    var selected = isReady(el);
    var text = isText(el);

    if (mod && (key === 'z' || key === 'Z' || key === 'y')) {
      // Typing not yet saved is the browser's to undo.
      if (grid.typed(el)) return;
      event.preventDefault();
      undo(key === 'y' || shift);
      return;
    }
    // From the value field or the control standing in for it.
    var field = grid.control(td);
    if (field && !field.matches('input[name=value]')) field = null;
    if (mod && shift && key === 'Backspace' && field && el !== td && !el.matches('.cell-check')) {
      event.preventDefault();
      if (el !== field) grid.revert(el);
      field.value = '';
      field.setAttribute('data-set-null', '');
      field.dispatchEvent(new Event('change', { bubbles: true }));
      return;
    }
    if (ARROWS.hasOwnProperty(key) && !event.altKey) {
      var d = ARROWS[key];
      var across = d[1] !== 0;
      if (mod) {
        // Word by word in a text edited in place.
        if (across && text && !selected && inPlace) return;
        event.preventDefault();
        jump(td, d[0], d[1], shift);
        return;
      }
      if (across && !selected) {
        // A date or time field typed into: its own parts.
        if (!text) return;
        if (inPlace) {
          var edge = shift ? corner || (d[1] < 0 ? el.selectionStart === 0 : el.selectionEnd === el.value.length) : d[1] < 0 ? atStart(el) : atEnd(el);
          if (!edge) return;
        }
      }
      event.preventDefault();
      move(td, d[0], d[1], shift);
      return;
    }
    switch (key) {
      case 'PageUp':
      case 'PageDown':
        if (mod || event.altKey) return;
        event.preventDefault();
        page(td, key === 'PageUp' ? -1 : 1, shift);
        return;
      case 'Home':
      case 'End': {
        var b = bounds();
        if (mod && b) {
          event.preventDefault();
          moveTo(key === 'Home' ? { row: b.top, col: 0 } : { row: b.bottom, col: b.right }, shift);
          return;
        }
        if (!selected || shift) return;
        event.preventDefault();
        // The caret to that end of the text, where the text can be edited
        // in its field (a many-line one in the whole-value editor); a date
        // field's parts are not moved.
        if (text && el.hasAttribute('data-lines')) {
          var whole = grid.stored(el);
          window.dbsheetValues.open(td, whole, key === 'Home' ? 0 : whole.length);
        } else if (text) {
          edit(el, key === 'Home' ? 'start' : 'end', true);
        }
        return;
      }
      case 'Enter':
        if (event.altKey || mod) return;
        event.preventDefault();
        clearSelection();
        if (!move(td, shift ? -1 : 1, 0, false)) commit(td, el);
        return;
      case 'Tab':
        event.preventDefault();
        clearSelection();
        if (!move(td, 0, shift ? -1 : 1, false)) commit(td, el);
        return;
      case 'Escape':
        if (el !== td && (grid.typed(el) || !selected)) {
          event.stopPropagation();
          giveUp(el);
        }
        clearSelection();
        return;
      case 'Delete':
      case 'Backspace':
        if (!selected || mod || event.altKey) return;
        event.preventDefault();
        empty(td);
        return;
      case 'F2':
        if (!selected || el === td || mod || event.altKey) return;
        event.preventDefault();
        edit(el, 'end', true);
        return;
    }
    // A character typed on a selected cell replaces its value (a select
    // finds the label it starts, a checkbox's Space is cells.js's).
    if (selected && !mod && !event.altKey && (key.length === 1 || key === 'Process') && el !== td) {
      if (key === ' ' && td.classList.contains('is-boolean')) return;
      if (el.readOnly) return;
      clearSelection();
      if (el.tagName !== 'SELECT') edit(el, null, false);
    }
  });

  document.addEventListener('copy', function (event) {
    copyOrCut(event, false);
  });
  document.addEventListener('cut', function (event) {
    copyOrCut(event, true);
  });

  // The selected cells (the focused one alone) as tab-separated text; a cut
  // empties them as Delete does. Text selected in a field being edited is
  // the browser's to copy.
  function copyOrCut(event, cut) {
    var td = cellOf(event.target) || current;
    if (!td || !document.contains(td)) return;
    var el = event.target;
    if (!spansBlock() && isText(el) && !isReady(el) && el.selectionStart !== el.selectionEnd) return;
    var rows = selectedTexts();
    event.preventDefault();
    if (holdsPreview(rows)) {
      say(plain('A long value is shown in part and cannot be copied from the grid: open it (F2) to copy it whole'));
      return;
    }
    event.clipboardData.setData('text/plain', formatTsv(rows));
    if (cut) empty(td);
  }

  document.addEventListener('paste', function (event) {
    var td = cellOf(event.target);
    if (!td) return;
    var text = event.clipboardData.getData('text/plain');
    var many = spansBlock();
    // One plain value goes into the text as typing would; a select or a
    // date-time field takes no text, and a preview stands for a value the
    // page does not hold: those go to the server as a block.
    var typed = isText(event.target) && !td.classList.contains('preview');
    if (typed && !many && !/[\t\n\r]/.test(text.replace(/\r?\n$/, ''))) return;
    event.preventDefault();
    if (isText(event.target) || event.target.classList.contains('cell-when')) grid.revert(event.target);
    paste(td, text);
  });
})();
