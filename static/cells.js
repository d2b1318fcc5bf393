// Editing controls that suit a column's type, read from its header's
// data-type (and an enum's data-labels): booleans get a checkbox (Space
// toggles it from the keyboard), dates, times and timestamps the browser's
// own fields, enums a select of their labels, numbers align right. A cell
// is dressed when grid.js makes its value input (the user reached it) and
// again when a save's answer replaces that input; a cell not reached shows
// its value as text, numbers aligned by the grid's own style sheet. The
// value input stays the control htmx sends (hidden behind the select or
// date-time field that stands in for it), so saving, Esc, undo and copy
// work the same for every type. Values are the database's text forms: a
// boolean is "true" or "false", a date "2024-05-31", a time "14:30:00", a
// timestamp "2024-05-31 14:30:00" (timestamptz with its offset, "+02").
(function () {
  'use strict';

  var NUMBERS = ['smallint', 'integer', 'bigint', 'numeric', 'real', 'double precision', 'money'];
  var BOOLEAN = 'boolean';
  // Whether the type's text carries a zone.
  var TIMESTAMPS = { 'timestamp without time zone': false, 'timestamp with time zone': true };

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

  // A control that stands in for the value field: the field stays, hidden,
  // the one htmx sends, and takes a value only when the user changes the
  // stand-in, so a value the stand-in cannot show exactly is never
  // rewritten by merely passing through the cell.
  function standIn(td, input, tag, className) {
    // A grid swapped in is dressed after its cell may have been focused;
    // hiding the field takes the focus away.
    var focused = document.activeElement === input;
    var control = td.querySelector('.' + className);
    if (!control) {
      control = document.createElement(tag);
      control.className = className;
      input.after(control);
    }
    input.classList.add('cell-stand-in');
    input.tabIndex = -1;
    if (focused) control.focus({ preventScroll: true });
    return control;
  }

  function option(select, value, text) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    select.appendChild(o);
  }

  // An enum's labels, and NULL where the column takes it (or holds it
  // already, as a row missing from a join shows). A label the type no
  // longer has stays choosable while the cell holds it.
  function labelSelect(td, input, labels) {
    var select = standIn(td, input, 'select', 'cell-select');
    if (!select.hasAttribute('data-wired')) {
      select.setAttribute('data-wired', '');
      select.addEventListener('change', function () {
        var field = td.querySelector('input[name=value]');
        if (!field) return;
        if (select.value === '') field.setAttribute('data-set-null', '');
        save(field, select.value);
      });
    }
    // No enum has the empty label: the empty text is NULL. (The cell's
    // is-null class is set only after a saved cell is dressed.)
    var isNull = input.value === '';
    select.textContent = '';
    if (headerOf(td).hasAttribute('data-nullable') || isNull) option(select, '', 'NULL');
    if (!isNull && labels.indexOf(input.value) < 0) option(select, input.value, input.value);
    labels.forEach(function (label) {
      option(select, label, label);
    });
    select.value = isNull ? '' : input.value;
    select.classList.toggle('is-danger', input.classList.contains('is-danger'));
  }

  // The database's text of a timestamp ("2024-05-31 14:30:00.25", with
  // "+02" or "+05:30" after it for timestamptz, in the session's time
  // zone) in the parts the browser's date-time field holds. Null for a
  // value the field would show otherwise than stored: more than
  // milliseconds, a year past 9999 or BC, infinity.
  var TIMESTAMP = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)(\.\d{1,3})?([+-]\d\d(?::\d\d){0,2})?$/;
  function timestampParts(text, zoned) {
    var m = TIMESTAMP.exec(text);
    if (!m || !!m[4] !== zoned) return null;
    return { local: m[1] + 'T' + m[2] + (m[3] || ''), fraction: !!m[3], zone: m[4] || '' };
  }

  // The field's value back in the text PostgreSQL reads: written without a
  // zone, a timestamptz is read in the session's time zone, the one shown.
  function timestampText(local) {
    var m = /^(\d{4,}-\d\d-\d\d)T(\d\d:\d\d)(:\d\d(?:\.\d+)?)?$/.exec(local);
    return m ? m[1] + ' ' + m[2] + (m[3] || ':00') : null;
  }

  function timestampField(td, input, zoned) {
    var when = standIn(td, input, 'input', 'cell-when');
    var parts = input.value === '' ? { local: '', fraction: false, zone: '' } : timestampParts(input.value, zoned);
    if (!when.hasAttribute('data-wired')) {
      when.setAttribute('data-wired', '');
      when.type = 'datetime-local';
      // Saved on leaving the field, as typed text is: the field reports a
      // change at every part typed.
      when.addEventListener('blur', function () {
        var field = td.querySelector('input[name=value]');
        if (!field || when.value === when.defaultValue) return;
        var text = timestampText(when.value);
        // A field left half filled reads as empty: it does not mean NULL
        // (Ctrl+Shift+Backspace does).
        if (text === null) {
          when.value = when.defaultValue;
          return;
        }
        save(field, text);
      });
    }
    when.step = parts.fraction ? '0.001' : '1';
    when.value = parts.local;
    // As the browser writes it back ("14:30" for "14:30:00"), so that an
    // untouched field compares equal, and Esc restores it.
    when.defaultValue = when.value;
    when.title = input.value;
    when.classList.toggle('is-danger', input.classList.contains('is-danger'));
    var zone = td.querySelector('.cell-zone');
    if (zoned && parts.zone) {
      if (!zone) {
        zone = document.createElement('span');
        zone.className = 'cell-zone';
        when.after(zone);
      }
      zone.textContent = parts.zone;
    } else if (zone) {
      zone.remove();
    }
  }

  function labelsOf(td) {
    var th = headerOf(td);
    var labels = th && th.getAttribute('data-labels');
    return labels ? JSON.parse(labels) : null;
  }

  // A value the browser's field cannot show (a time with fractions of a
  // second) keeps the text field.
  function dress(td) {
    var input = td.querySelector('input[name=value]');
    if (!input || input.hasAttribute('data-dressed')) return;
    input.setAttribute('data-dressed', '');
    var type = typeOf(td);
    var v = input.value;
    var labels;
    td.classList.toggle('is-number', NUMBERS.indexOf(type) >= 0);
    if (type === BOOLEAN) {
      checkbox(td, input);
    } else if (type === 'date' && (v === '' || /^\d{4}-\d\d-\d\d$/.test(v))) {
      input.type = 'date';
    } else if (type === 'time without time zone' && (v === '' || /^\d\d:\d\d:\d\d$/.test(v))) {
      input.type = 'time';
      input.step = '1';
    } else if (TIMESTAMPS.hasOwnProperty(type) && (v === '' || timestampParts(v, TIMESTAMPS[type]))) {
      timestampField(td, input, TIMESTAMPS[type]);
    } else if ((labels = labelsOf(td))) {
      labelSelect(td, input, labels);
    }
  }

  function cellOf(el) {
    return el instanceof Element ? el.closest('#table tbody tr.body-row > td') : null;
  }

  document.addEventListener('grid:control', function (event) {
    var td = cellOf(event.target);
    if (td) dress(td);
  });

  // A saved cell's answer.
  document.addEventListener('htmx:load', function (event) {
    var td = cellOf(event.detail.elt);
    if (td) dress(td);
  });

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
