// The whole value of a cell. F2 on a database cell, or a double click on a
// long, JSON or binary one, opens it in an editor the server renders (GET
// /cell): a text area with the whole value (JSON laid out on lines), or for
// binary data its size, a download and a file upload. Save (Ctrl+Enter)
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
    var field = control(td);
    if (field) field.focus({ preventScroll: true });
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

  function openEditor(td) {
    var values = address(td);
    if (!values) return;
    open = { row: values.row, col: td.cellIndex };
    htmx.ajax('GET', '/cell', { target: slot(), swap: 'innerHTML', values: values }).then(function () {
      var text = document.querySelector('#cell-editor .cell-editor-text');
      if (!text) return;
      open.text = text.value;
      text.focus();
      text.setSelectionRange(0, 0);
      text.scrollTop = 0;
    });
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

  document.addEventListener('dblclick', function (event) {
    var td = cellOf(event.target);
    if (!td || !control(td)) return;
    if (!td.classList.contains('preview') && OPENED_BY_DOUBLE_CLICK.indexOf(typeOf(td)) < 0) return;
    event.preventDefault();
    openEditor(td);
  });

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
      if (event.key !== 'F2' || event.ctrlKey || event.metaKey || event.altKey) return;
      var td = cellOf(event.target);
      if (!td || !control(td)) return;
      event.preventDefault();
      openEditor(td);
    },
    true
  );
})();
