// The whole value of a cell. F2 or a double click on a cell that cannot be
// edited in its one-line field (a long, JSON, binary or many-line value, an
// enum's select), F2 on a cell being edited, or Alt+Enter in a value's
// field (a new line, as in a spreadsheet) opens it in an editor the server
// renders (GET /cell): a text area with the whole value (JSON laid out on
// lines), or for binary data its size, a download and a file upload. What
// was typed in the field goes into the text area. Save (Ctrl+Enter)
// writes it back (POST /save-cell) with the md5 of what was opened, so that
// a change someone else made meanwhile is refused, not overwritten; Esc or
// Cancel closes it. The grid only holds previews of long values
// (.cell-preview); this is how they are read and written whole.
(function () {
  'use strict';

  var OPENED_BY_DOUBLE_CLICK = ['json', 'jsonb', 'bytea'];
  var open = null; // the cell being edited: {row, col, text}

  function cellOf(el) {
    return el instanceof Element ? el.closest('#table tbody tr.body-row > td') : null;
  }

  function cellAt(row, col) {
    var tr = document.querySelector('#table tbody tr.body-row[data-row="' + row + '"]');
    return tr && col < tr.cells.length ? tr.cells[col] : null;
  }

  // The cell's field (grid.js makes it if the cell has none yet); null for
  // a cell that has none: a key, a read-only column, an extra cell.
  function control(td) {
    return td ? window.dbsheetGrid.control(td) : null;
  }

  function typeOf(td) {
    var row = document.getElementById('header-row');
    var th = row && row.cells[td.cellIndex];
    return th ? th.getAttribute('data-type') || '' : '';
  }

  function sheetId() {
    var id = document.querySelector('input[name=sheet_id]');
    return id ? id.value : '';
  }

  // Where the cell's value lives: its table and column (the header's),
  // grid row and the row's key fields.
  function address(td) {
    if (!control(td)) return null;
    var th = window.dbsheetGrid.header(td);
    var table = th.getAttribute('data-table');
    var col = th.getAttribute('data-col');
    var values = { sheet_id: sheetId(), table_name: table, col_name: col, row: td.parentElement.getAttribute('data-row') };
    td.parentElement.querySelectorAll('input[name^="pk-"]').forEach(function (key) {
      if (key.getAttribute('data-table') === table) values[key.name] = key.value;
    });
    return values;
  }

  function slot() {
    var s = document.getElementById('cell-editor-slot');
    if (!s) {
      s = document.createElement('div');
      s.id = 'cell-editor-slot';
      document.body.appendChild(s);
    }
    return s;
  }

  function editor() {
    return document.getElementById('cell-editor');
  }

  function close() {
    var td = open && cellAt(open.row, open.col);
    open = null;
    slot().innerHTML = '';
    if (td && document.contains(td)) window.dbsheetKeys.focus(td);
  }

  function showError(html) {
    var box = document.querySelector('#cell-editor .cell-editor-error');
    if (box) box.innerHTML = html;
  }

  function formValues() {
    var values = { sheet_id: sheetId() };
    new FormData(document.getElementById('cell-editor-form')).forEach(function (v, k) {
      if (typeof v === 'string') values[k] = v;
    });
    return values;
  }

  // `typed`: the text to edit instead of the stored one (the field's
  // typing), the caret at `caret`; the field gives it up once the editor
  // holds it.
  function openEditor(td, typed, caret) {
    var values = address(td);
    if (!values) return;
    open = { row: values.row, col: td.cellIndex };
    htmx.ajax('GET', '/cell', { target: slot(), swap: 'innerHTML', values: values }).then(function () {
      var text = document.querySelector('#cell-editor .cell-editor-text');
      if (!text) return;
      open.text = text.value;
      var at = 0;
      if (typed !== undefined) {
        text.value = typed;
        at = caret === undefined ? typed.length : caret;
        window.dbsheetGrid.revert(control(td));
      }
      text.focus();
      text.setSelectionRange(at, at);
      if (!at) text.scrollTop = 0;
    });
  }

  // Whether a cell's value is edited here only: its field cannot hold it.
  function wholeOnly(td) {
    var field = control(td);
    return (
      td.classList.contains('preview') ||
      OPENED_BY_DOUBLE_CLICK.indexOf(typeOf(td)) >= 0 ||
      (!!field && field.hasAttribute('data-lines') && !field.hasAttribute('data-typed'))
    );
  }

  function save() {
    var text = document.querySelector('#cell-editor .cell-editor-text');
    if (!open || !text) return;
    if (text.value === open.text) return close();
    var td = cellAt(open.row, open.col);
    var field = control(td);
    if (!field) return close();
    htmx.ajax('POST', '/save-cell', { target: field, swap: 'outerHTML', values: formValues() });
  }

  function download() {
    var params = new URLSearchParams(formValues());
    window.location.href = '/cell-download?' + params.toString();
  }

  function upload() {
    var form = document.getElementById('cell-editor-form');
    var file = form && form.querySelector('input[type=file]');
    if (!file || !file.files.length) return showError('Choose a file to upload.');
    var body = new FormData(form);
    body.append('sheet_id', sheetId());
    var head = document.querySelector('#table thead[data-sheet-version]');
    if (head) body.append('version', head.getAttribute('data-sheet-version'));
    var td = cellAt(open.row, open.col);
    fetch('/cell-upload', { method: 'POST', body: body })
      .then(function (res) {
        return res.text().then(function (html) {
          return { status: res.status, html: html };
        });
      })
      .then(function (answer) {
        if (answer.status === 200 && control(td)) {
          control(td).outerHTML = answer.html;
          td.classList.remove('is-null');
          window.dbsheetGrid.answered(td);
          htmx.process(td);
          close();
          // Other cells showing the value, and formulas reading it, catch up.
          if (window.dbsheetLive) window.dbsheetLive.refresh();
        } else if (answer.status === 409) {
          var table = document.getElementById('table');
          table.innerHTML = answer.html;
          htmx.process(table);
          close();
        } else {
          showError(answer.status === 413 ? 'The file is too large to upload.' : answer.html);
        }
      });
  }

  // For keys.js: Home or End on a many-line value edits it here.
  window.dbsheetValues = { open: openEditor };

  document.addEventListener('htmx:beforeSwap', function (event) {
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    var status = event.detail.xhr.status;
    if (path === '/cell' && status === 400) {
      // The cell cannot be opened: say why in place of the editor.
      event.detail.shouldSwap = true;
      event.detail.isError = false;
      event.detail.serverResponse =
        '<div class="modal is-active" id="cell-editor"><div class="modal-background" data-close></div>' +
        '<div class="modal-content"><div class="notification">' + event.detail.xhr.responseText +
        '<button class="delete" data-close></button></div></div></div>';
    }
    if (path !== '/save-cell') return;
    if (status === 400) {
      event.detail.shouldSwap = false;
      event.detail.isError = false;
      showError(event.detail.xhr.responseText);
    }
  });

  document.addEventListener('htmx:afterSwap', function (event) {
    var path = event.detail.requestConfig && event.detail.requestConfig.path;
    if (path !== '/save-cell' || !open) return;
    var status = event.detail.xhr.status;
    if (status === 200) {
      var td = cellAt(open.row, open.col);
      var text = document.querySelector('#cell-editor .cell-editor-text');
      if (td && text) td.classList.toggle('is-null', text.value === '');
    }
    if (status === 200 || status === 409) close();
  });

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!(target instanceof Element) || !target.closest('#cell-editor')) return;
    if (target.closest('[data-close]')) close();
    else if (target.closest('.cell-editor-save')) save();
    else if (target.closest('.cell-editor-download')) download();
    else if (target.closest('.cell-editor-upload')) upload();
  });

  // Before keys.js, which edits the other cells in place.
  document.addEventListener(
    'dblclick',
    function (event) {
      var td = cellOf(event.target);
      if (!td || !control(td) || !wholeOnly(td)) return;
      event.preventDefault();
      openEditor(td);
    },
    true
  );

  document.addEventListener(
    'keydown',
    function (event) {
      if (editor()) {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          close();
        } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          save();
        }
        return;
      }
      if (event.ctrlKey || event.metaKey) return;
      var td = cellOf(event.target);
      var field = td && control(td);
      if (!field) return;
      var el = event.target;
      // What the field holds: its typing, or the stored text.
      var typing = window.dbsheetGrid.typed(el) ? el.value : undefined;
      if (event.key === 'Enter' && event.altKey && el === field && field.name === 'value') {
        event.preventDefault();
        var text = typing !== undefined ? typing : window.dbsheetGrid.stored(field);
        var at = typing !== undefined && !el.classList.contains('cell-ready') ? el.selectionStart : text.length;
        openEditor(td, text.slice(0, at) + '\n' + text.slice(at), at + 1);
        return;
      }
      if (event.key !== 'F2' || event.altKey) return;
      // A cell being edited, or one whose field cannot hold its value; the
      // others keys.js edits in place.
      var editing = el.tagName !== 'TD' && !el.classList.contains('cell-ready');
      if (!editing && !wholeOnly(td) && el.tagName !== 'SELECT') return;
      event.preventDefault();
      openEditor(td, el === field ? typing : undefined);
    },
    true
  );
})();
