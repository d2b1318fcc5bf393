// Editing controls that suit a column's type, read from its header's
// data-type (and an enum's data-labels): booleans get a checkbox (Space
// toggles it from the keyboard), dates and times the browser's own fields,
// enums a list of their labels to choose from, numbers align right. The
// value input stays the control htmx sends, so saving, Esc, undo and copy
// work the same for every type. Values are the database's text forms: a
// boolean is "true" or "false", a date "2024-05-31", a time "14:30:00".
(function () {
  'use strict';

  var NUMBERS = ['smallint', 'integer', 'bigint', 'numeric', 'real', 'double precision', 'money'];
  var BOOLEAN = 'boolean';

  function headerOf(td) {
    var row = document.getElementById('header-row');
    return row ? row.cells[td.cellIndex] : null;
  }

  function typeOf(td) {
    var th = headerOf(td);
    return th ? th.getAttribute('data-type') || '' : '';
  }

  function save(input, value) {
    input.value = value;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function checkbox(td, input) {
    var box = td.querySelector('.cell-check');
    if (!box) {
      box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'cell-check';
      box.tabIndex = -1;
      box.addEventListener('change', function () {
        var field = td.querySelector('input[name=value]');
        if (field) save(field, box.checked ? 'true' : 'false');
      });
      // After the value field, which the grid's styles find right after the
      // cell's width-control span.
      input.after(box);
    }
    box.checked = input.value === 't' || input.value === 'true';
    box.indeterminate = input.value === '';
  }

  // One datalist per column that has labels, named by its position.
  function labelList(td) {
    var th = headerOf(td);
    var labels = th && th.getAttribute('data-labels');
    if (!labels) return null;
    var id = 'cell-labels-' + td.cellIndex;
    var list = document.getElementById(id);
    if (!list || list.getAttribute('data-labels') !== labels) {
      if (list) list.remove();
      list = document.createElement('datalist');
      list.id = id;
      list.setAttribute('data-labels', labels);
      JSON.parse(labels).forEach(function (label) {
        var option = document.createElement('option');
        option.value = label;
        list.appendChild(option);
      });
      document.body.appendChild(list);
    }
    return id;
  }

  // A value the browser's field cannot show (a time with fractions of a
  // second) keeps the text field.
  function dress(td) {
    var input = td.querySelector('input[name=value]');
    if (!input || input.hasAttribute('data-dressed')) return;
    input.setAttribute('data-dressed', '');
    var type = typeOf(td);
    var v = input.value;
    td.classList.toggle('is-number', NUMBERS.indexOf(type) >= 0);
    if (type === BOOLEAN) {
      checkbox(td, input);
    } else if (type === 'date' && (v === '' || /^\d{4}-\d\d-\d\d$/.test(v))) {
      input.type = 'date';
    } else if (type === 'time without time zone' && (v === '' || /^\d\d:\d\d:\d\d$/.test(v))) {
      input.type = 'time';
      input.step = '1';
    } else {
      var list = labelList(td);
      if (list) input.setAttribute('list', list);
    }
  }

  function dressAll() {
    document.querySelectorAll('#table tbody tr.body-row > td').forEach(dress);
  }
  document.addEventListener('htmx:load', dressAll);

  document.addEventListener('keydown', function (event) {
    if (event.key !== ' ' || event.ctrlKey || event.metaKey || event.altKey) return;
    var input = event.target;
    if (!(input instanceof HTMLInputElement) || input.name !== 'value') return;
    var td = input.closest('td');
    if (!td || typeOf(td) !== BOOLEAN) return;
    event.preventDefault();
    save(input, input.value === 't' || input.value === 'true' ? 'false' : 'true');
  });
})();
