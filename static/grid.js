// The grid's cells carry their values and nothing else (src/views/sheet.cpp):
// a page of 1,000 rows by 44 columns costs a browser far less when its 44,000
// cells are spans than when each is a field with its own htmx attributes.
// This script makes what a cell needs when the user reaches it:
//   - control(td): the editing field of a database cell, made the first time
//     it is asked for (a click, a key that moves onto the cell, F2) and kept
//     until the grid is replaced. It is the markup the server answers a
//     saved cell with (views::tableCell): an input named "value" that posts
//     /set-cell on change with the cell's table, column and row and the
//     row's key fields; or, for a cell holding a preview of a long value, a
//     read-only field. Its table and column come from the header above the
//     cell (data-table, data-col), its row from the tr's data-row. A key
//     cell, a read-only column and an extra cell get none. The new field's
//     cell is announced with a bubbling "grid:control" event, for the
//     scripts that dress it (cells.js). A one-line field cannot hold a
//     line break (a browser drops them from its value), so a value with
//     line breaks shows them as "↵" and is marked data-lines: it is never
//     sent as the field shows it, only replaced by what the user types
//     over it (the whole-value editor edits it with its lines);
//   - what the scripts ask of a field: the text it stands for (stored), whether
//     it holds typing not yet saved (typed), putting the stored text back
//     (revert), and which row a cell is in across grids (rowKey);
//   - a click on a key cell asks for the new-row form under its row (the
//     grid's own style sheet makes key columns look like links);
//   - a long grid is drawn a part at a time (drawFirst, drawInParts,
//     showRow).
// Plain script, no build step; loaded before keys.js, cells.js, values.js.
(function () {
  'use strict';

  function header(td) {
    var row = document.getElementById('header-row');
    return row ? row.cells[td.cellIndex] || null : null;
  }

  function cellOf(el) {
    return el instanceof Element ? el.closest('#table tbody tr.body-row > td') : null;
  }

  // A string inside a selector's quotes.
  function quoted(text) {
    return '"' + text.replace(/["\\]/g, '\\$&') + '"';
  }

  function keyColumn(th) {
    return th.classList.contains('is-pkey') && !th.hasAttribute('data-read-only');
  }

  function control(td) {
    if (!td) return null;
    var made = td.querySelector(':scope > input[name=value], :scope > input.cell-preview');
    if (made) return made;
    var th = header(td);
    var value = td.firstElementChild;
    if (!th || !th.hasAttribute('data-col') || th.hasAttribute('data-read-only')) return null;
    if (th.classList.contains('is-pkey') || !value || value.tagName !== 'SPAN') return null;
    var table = th.getAttribute('data-table');
    var col = th.getAttribute('data-col');
    var row = td.parentElement.getAttribute('data-row');
    var input = document.createElement('input');
    var preview = td.classList.contains('preview');
    if (preview) {
      input.className = 'cell-preview';
      input.readOnly = true;
      input.setAttribute('data-table-name', table);
      input.setAttribute('data-col-name', col);
      input.title =
        th.getAttribute('data-type') === 'bytea'
          ? 'Binary data: F2 or a double click opens it'
          : 'A long value, shown in part: F2 or a double click opens it whole';
    } else {
      input.name = 'value';
      input.setAttribute('hx-post', '/set-cell');
      input.setAttribute('hx-target', 'this');
      input.setAttribute('hx-swap', 'outerHTML');
      input.setAttribute('hx-vals', JSON.stringify({ table_name: table, col_name: col, row: Number(row) }));
      input.setAttribute(
        'hx-include',
        '[name=sheet_id],tr[data-row=' + quoted(row) + '] [data-table=' + quoted(table) + '][name^=pk-]'
      );
      input.placeholder = td.classList.contains('is-null') ? 'NULL' : '';
    }
    // The attribute, not the property: it is what Esc and undo go back to.
    input.setAttribute('value', value.textContent);
    input.size = 1;
    fit(input);
    value.classList.add('width-control');
    td.classList.add('has-field');
    value.after(input);
    if (!preview) htmx.process(input);
    td.dispatchEvent(new CustomEvent('grid:control', { bubbles: true }));
    return input;
  }

  var LINE_BREAK = /\r\n|\r|\n/g;

  // A field whose stored text (its value attribute) holds line breaks shows
  // them as "↵": its own value would silently lose them.
  function fit(input) {
    var text = input.getAttribute('value') || '';
    input.removeAttribute('data-typed');
    if (!/[\r\n]/.test(text)) return input.removeAttribute('data-lines');
    input.setAttribute('data-lines', '');
    input.value = text.replace(LINE_BREAK, ' \u21b5 ');
  }

  // The stored text a value field stands for.
  function stored(input) {
    return input.getAttribute('value') || '';
  }

  // Whether `field` (a value field, the control standing in for one, a
  // formula field) holds typing not yet saved. A value shown on one line
  // is typed once the user typed over it (the input event marks it).
  function typed(field) {
    if (!field || field.tagName === 'SELECT') return false;
    if (field.hasAttribute('data-lines')) return field.hasAttribute('data-typed');
    return field.value !== field.defaultValue;
  }

  // Puts the stored text back in `field`, as it was shown.
  function revert(field) {
    if (!field) return;
    field.value = field.defaultValue;
    if (field.hasAttribute('data-lines')) fit(field);
  }

  document.addEventListener('input', function (event) {
    var field = event.target;
    if (field instanceof HTMLInputElement && field.hasAttribute('data-lines')) field.setAttribute('data-typed', '');
  });

  // Which row of the sheet a body row shows, the same in a grid fetched
  // again: its key fields, or its position where it has none.
  function rowKey(tr) {
    if (tr.id) return '#' + tr.id;
    var keys = tr.querySelectorAll('input[name^="pk-"]');
    if (keys.length === 0) return 'row ' + tr.getAttribute('data-row');
    var parts = [];
    keys.forEach(function (k) {
      parts.push(k.name + '=' + k.value);
    });
    return parts.join('\u0000');
  }

  window.dbsheetGrid = {
    control: control,
    header: header,
    cellOf: cellOf,
    answered: answered,
    showRow: showRow,
    stored: stored,
    typed: typed,
    revert: revert,
    rowKey: rowKey,
  };

  // A grid of many rows is drawn a part at a time. Chromium spends some
  // 20 microseconds of style and layout on each cell, so a page of 1,000
  // rows by 44 columns took seconds before its first row showed. When a grid
  // is swapped in, the rows the view needs (down to where the view ends,
  // counted at a row's least height, and one more) are drawn at once
  // (each costs that first frame some 2.5 ms at 44 columns); the others are
  // in the page but not displayed (class is-later) and are shown a batch a
  // frame, so the page answers clicks and keys in between. So with a wide
  // grid's columns right of the view: they are shown in the first batch,
  // before more rows. Every row and cell is in the document from the start:
  // what reads the grid (copy, live merges, the scripts' cell lookups) sees
  // all of it. A cell reached before its row is shown shows its row and
  // those above it, and every column, at once (showRow).
  // The view's rows are counted from the top of the grid, its header
  // included, at their least height: the rows drawn fill it with a row to
  // spare.
  var FIRST_ROWS = 1;
  // A batch is about this many cells: 100 rows of 44 columns, or 880 of 5.
  var BATCH_CELLS = 4400;
  var laterScheduled = false;

  function laterRows() {
    return document.querySelectorAll('#table tbody > tr.is-later');
  }

  function showBatch() {
    laterScheduled = false;
    // The columns first, in a frame of their own: the first rows complete.
    if (showColumns()) {
      if (laterRows().length) scheduleLater();
      return;
    }
    var rows = laterRows();
    var batch = rows.length ? Math.max(20, Math.floor(BATCH_CELLS / Math.max(1, rows[0].cells.length))) : 0;
    for (var i = 0; i < rows.length && i < batch; i++) rows[i].classList.remove('is-later');
    if (rows.length > batch) scheduleLater();
  }

  // A frame is drawn between two batches.
  function scheduleLater() {
    if (laterScheduled) return;
    laterScheduled = true;
    requestAnimationFrame(function () {
      setTimeout(showBatch, 0);
    });
  }

  // Keeps the rows of a grid just put in `table` undrawn from where a view
  // scrolled down to `scrolledTo` pixels would end, and a row more, and
  // its columns from where the view ends sideways (`scrolledRight` pixels
  // from the grid's left edge; 0: every column drawn). It must run before
  // anything makes the browser lay the grid out. True when rows or columns
  // were kept for later.
  function drawFirst(table, scrolledTo, scrolledRight) {
    var rows = table.querySelectorAll(':scope > tbody > tr.body-row');
    var first = Math.ceil(scrolledTo / rowPx) + FIRST_ROWS;
    for (var i = first; i < rows.length; i++) rows[i].classList.add('is-later');
    var later = rows.length > first;
    var longest = longestValues(table);
    var columns = scrolledRight && longest ? columnsInView(table, longest, scrolledRight) : 0;
    var held = later || columns > 0;
    holdWidths(table, held && longest ? longest : []);
    holdColumns(table, columns);
    return held;
  }

  // The characters of each database column's longest value, as the server
  // writes them on the body (data-longest), or null.
  function longestValues(table) {
    var body = table.querySelector(':scope > tbody[data-longest]');
    return body ? body.getAttribute('data-longest').split(',').map(Number) : null;
  }

  // How many columns from the left may show in a view ending `right` pixels
  // from the grid's left edge, 0 for all. A column is at least as wide as
  // its held width (holdWidths) and a cell's least width, here counted with
  // a character at most its real width: so a column counted out starts past
  // the view's end, whatever its real width.
  function columnsInView(table, longest, right) {
    var head = table.querySelector(':scope > thead > tr#header-row');
    if (!head) return 0;
    var x = 0;
    for (var k = 0; k < head.cells.length; k++) {
      if (x > right) return k + 1;
      var chars = longest[k] || 0;
      x += Math.max(px.cellMin, Math.min(chars * px.ch + 2 * px.pad, px.cellMax)) + 1;
    }
    return 0;
  }

  // This script's style sheet of that class in the grid: `rules`, or none
  // when empty. Each also has the class "held", which tells them from the
  // style sheet the server sends with the grid (live.js keeps them apart).
  function gridStyle(table, className, rules) {
    var sheet = table.querySelector(':scope > style.' + className);
    if (!rules) {
      if (sheet) sheet.remove();
      return;
    }
    if (!sheet) {
      sheet = document.createElement('style');
      sheet.className = 'held ' + className;
      table.appendChild(sheet);
    }
    sheet.textContent = rules;
  }

  // Columns from the `from`th on are kept undrawn, 0: none.
  function holdColumns(table, from) {
    var cells = '#header-row > th:nth-child(n+' + from + '), #table tbody > tr.body-row > td:nth-child(n+' + from + ')';
    gridStyle(table, 'later-columns', from ? cells + ' { display: none; }' : '');
  }

  function showColumns() {
    var sheet = document.querySelector('#table > style.later-columns');
    if (!sheet) return false;
    sheet.remove();
    return true;
  }

  // A row drawn later can widen its columns, shifting what the user looks
  // at. So the longest value of each column, which the server writes on the
  // body (data-longest: characters per database column, in order), sets
  // that column's least width now, a character a digit's width (the ch
  // unit): text of digits and small letters then fits, and a column does not
  // move as its rows come. It is capped at the widest a value makes its
  // column (--cell-max), as a least width would win over that greatest one.
  // Reading the values from the cells instead took some 70 ms on a page of
  // 1,000 rows by 44 columns. A grid drawn whole needs no holding (`longest`
  // empty); one whose columns come later is held so that columnsInView's
  // count holds.
  function holdWidths(table, longest) {
    var rules = [];
    longest.forEach(function (n, k) {
      if (n > 3) {
        rules.push(
          '#table tbody > tr.body-row > td:nth-child(' + (k + 1) + ') > span:first-child' +
            ' { min-width: min(calc(' + n + 'ch + 2 * var(--cell-pad)), var(--cell-max)); }'
        );
      }
    });
    gridStyle(table, 'held-widths', rules.join('\n'));
  }

  // For a grid put in without htmx (a live page's fresh grid): its first
  // rows now, the others a batch a frame from the next frame on.
  function drawInParts(table, scrolledTo) {
    if (drawFirst(table, scrolledTo)) scheduleLater();
  }
  window.dbsheetGrid.drawInParts = drawInParts;

  // Shows `tr`, and every row above it, and every column, now.
  function showRow(tr) {
    showColumns();
    if (!tr || !tr.classList.contains('is-later')) return;
    var rows = laterRows();
    for (var i = 0; i < rows.length; i++) {
      rows[i].classList.remove('is-later');
      if (rows[i] === tr) break;
    }
  }

  // Before a grid is swapped in: the scroll is read (after the swap, reading
  // it would make the browser lay out the whole new grid first), and the old
  // grid's body goes. htmx 1.9.5 cleans up what it replaces element by
  // element, dispatching an event for each: 88,000 of them for a page of
  // 1,000 rows by 44 columns, over a second before the new grid could show.
  // A body needs none of that cleanup: htmx keeps what it set up for an
  // element on the element itself, and nothing in a body polls or listens
  // elsewhere. On the window, so that every other listener has had its say
  // on whether the answer is swapped.
  var scrolledTo = 0;
  var scrolledRight = 0;
  // The least height of a row in pixels (--row-height, in rem), and what
  // columnsInView counts with, read as a grid comes, before it is in the
  // page: read with a new grid in the page they would have the browser work
  // out the style of every cell first. A character is counted at a digit's
  // width in the grid's font (the ch unit the held widths use), measured
  // once a page; until it can be, at 0.4 of the font size, less than a digit
  // of any common font.
  var rowPx = 20;
  var px = { ch: 5, pad: 6, cellMin: 48, cellMax: 448 };
  function readSizes() {
    var root = getComputedStyle(document.documentElement);
    var rem = parseFloat(root.fontSize);
    var rems = function (name) {
      return parseFloat(root.getPropertyValue(name)) * rem;
    };
    var row = rems('--row-height');
    if (row >= 10) rowPx = row;
    var table = document.getElementById('table');
    var font = table ? getComputedStyle(table) : null;
    var ch = (table && charWidth(table, font)) || 0.4 * parseFloat(font ? font.fontSize : NaN);
    var sizes = { ch: ch, pad: rems('--cell-pad'), cellMin: 3 * rem, cellMax: rems('--cell-max') };
    var known = Object.keys(sizes).every(function (name) {
      return sizes[name] >= 0;
    });
    if (known) px = sizes;
  }
  // The width of a digit in `table`'s font (computed style `font`), 0 when
  // the grid is not displayed: a probe beside the grid, measured the first
  // time a grid comes, before it is in the page.
  var digitPx = 0;
  function charWidth(table, font) {
    if (digitPx) return digitPx;
    var probe = document.createElement('span');
    probe.style.cssText = 'position: absolute; visibility: hidden; width: 100ch';
    probe.style.fontFamily = font.fontFamily;
    probe.style.fontSize = font.fontSize;
    table.before(probe);
    digitPx = probe.getBoundingClientRect().width / 100;
    probe.remove();
    return digitPx;
  }
  window.addEventListener('htmx:beforeSwap', function (event) {
    var target = event.detail.target;
    if (!event.detail.shouldSwap || !target || target.id !== 'table') return;
    var scroller = target.closest('.scrollable');
    scrolledTo = scroller ? scroller.scrollTop + scroller.clientHeight : 0;
    scrolledRight = scroller ? scroller.scrollLeft + scroller.clientWidth : 0;
    readSizes();
    var body = target.querySelector(':scope > tbody');
    if (body) body.remove();
  });
  document.addEventListener('htmx:afterSwap', function (event) {
    var target = event.detail.target;
    if (target && target.id === 'table') drawFirst(target, scrolledTo, scrolledRight);
  });
  // The batches start once htmx has settled the grid: the first rows are
  // drawn and the page answers before the rest is drawn.
  document.addEventListener('htmx:afterSettle', function (event) {
    var held = ':scope > tbody > tr.is-later, :scope > style.later-columns';
    if (event.target.id === 'table' && event.target.querySelector(held)) scheduleLater();
  });

  // A saved cell's answer replaced its field; the span under it still
  // sizes the column, now by the stored text.
  // The swap replaces the field: its cell is found before.
  var swapping = null;
  document.addEventListener('htmx:beforeSwap', function (event) {
    swapping = cellOf(event.detail.target);
  });
  document.addEventListener('htmx:afterSwap', function () {
    var td = swapping;
    swapping = null;
    if (td) answered(td);
  });

  // A cell whose field the server's answer replaced: the answer may be a
  // preview where a short value was, or the other way round.
  function answered(td) {
    var field = td.querySelector(':scope > input[name=value], :scope > input.cell-preview');
    var span = field && td.querySelector(':scope > span.width-control');
    if (!span) return;
    span.textContent = stored(field);
    if (field.name === 'value') fit(field);
    td.classList.toggle('preview', field.classList.contains('cell-preview'));
  }

  // A click on a key cell inserts the new-row form right after its row, the
  // key's table given and the row's key fields of that table sent along.
  document.addEventListener('click', function (event) {
    var td = cellOf(event.target);
    var th = td && header(td);
    if (!th || !keyColumn(th)) return;
    var tr = td.parentElement;
    var table = th.getAttribute('data-table');
    var sheet = document.querySelector('input[name=sheet_id]');
    var values = { table_name: table };
    if (sheet) values.sheet_id = sheet.value;
    tr.querySelectorAll('input[name^="pk-"]').forEach(function (key) {
      if (key.getAttribute('data-table') === table) values[key.name] = key.value;
    });
    htmx.ajax('GET', '/new-row', { source: td, target: tr, swap: 'afterend', values: values });
  });
})();
