// Editing controls that suit a column's type, read from its header's
// data-type (and an enum's data-labels): booleans get a checkbox (Space
// toggles it from the keyboard), dates, times and timestamps the browser's
// own fields (saved when the user leaves the cell, or presses Enter), enums
// a select of their labels, numbers align right. A cell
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

  // Date and time fields, by column type: the browser's field (type), the
  // stored text in the parts that field holds (parts: null for a value it
  // would show otherwise than stored), and the field's value back in the
  // text PostgreSQL reads (text: null for a field left half filled). A
  // timestamp's text is "2024-05-31 14:30:00.25", with "+02" or "+05:30"
  // after it for timestamptz, in the session's time zone.
  var TIMESTAMP = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d)(\.\d{1,3})?([+-]\d\d(?::\d\d){0,2})?$/;
  function timestampParts(zoned) {
    return function (text) {
      var m = TIMESTAMP.exec(text);
      if (!m || !!m[4] !== zoned) return null;
      return { local: m[1] + 'T' + m[2] + (m[3] || ''), fraction: !!m[3], zone: m[4] || '' };
    };
  }
  function timestampText(local) {
    var m = /^(\d{4,}-\d\d-\d\d)T(\d\d:\d\d)(:\d\d(?:\.\d+)?)?$/.exec(local);
    return m ? m[1] + ' ' + m[2] + (m[3] || ':00') : null;
  }
  var WHEN = {
    date: {
      type: 'date',
      // Years 1 to 9999: a year past it, or BC, keeps the text field.
      parts: function (text) {
        return /^\d{4}-\d\d-\d\d$/.test(text) ? { local: text } : null;
      },
      text: function (local) {
        return /^\d{4,}-\d\d-\d\d$/.test(local) ? local : null;
      },
    },
    'time without time zone': {
      type: 'time',
      // 24:00:00, a time PostgreSQL has and the field has not, keeps the text field.
      parts: function (text) {
        return /^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$/.test(text) ? { local: text } : null;
      },
      text: function (local) {
        var m = /^(\d\d:\d\d)(:\d\d)?$/.exec(local);
        return m ? m[1] + (m[2] || ':00') : null;
      },
    },
    'timestamp without time zone': { type: 'datetime-local', parts: timestampParts(false), text: timestampText },
    'timestamp with time zone': { type: 'datetime-local', parts: timestampParts(true), text: timestampText, zoned: true },
  };

  // Saves what the user put in the date or time field standing in for the
  // value field: on leaving the cell, or on Enter where the cell stays
  // (keys.js), never as the user types, since the field reports a change
  // at every part typed (a "2" typed into the month saved February).
  function saveWhen(td, when) {
    var field = td.querySelector('input[name=value]');
    var kind = WHEN[typeOf(td)];
    if (!field || !kind || when.value === when.defaultValue) return;
    var text = kind.text(when.value);
    // A field left half filled reads as empty: it does not mean NULL
    // (Ctrl+Shift+Backspace and Delete do).
    if (text === null) {
      when.value = when.defaultValue;
      return;
    }
    // What was sent: leaving the cell after Enter sends nothing more.
    when.defaultValue = when.value;
    // The offset shown is kept where it is still right for the new time
    // (the server checks it): in the hour a clock goes back, 02:30+02 and
    // 02:30+01 are both on it, and the time alone would be read as one of
    // them, not always the one the user saw.
    var zone = td.querySelector('.cell-zone');
    if (kind.zoned && zone) field.setAttribute('data-offset', zone.textContent);
    save(field, text);
  }

  function whenField(td, input, kind) {
    var when = standIn(td, input, 'input', 'cell-when');
    var parts = input.value === '' ? { local: '', fraction: false, zone: '' } : kind.parts(input.value);
    if (!when.hasAttribute('data-wired')) {
      when.setAttribute('data-wired', '');
      when.type = kind.type;
      when.addEventListener('blur', function () {
        saveWhen(td, when);
      });
    }
    if (kind.type !== 'date') when.step = parts.fraction ? '0.001' : '1';
    when.value = parts.local;
    // As the browser writes it back ("14:30" for "14:30:00"), so that an
    // untouched field compares equal, and Esc restores it.
    when.defaultValue = when.value;
    when.title = input.value;
    when.classList.toggle('is-danger', input.classList.contains('is-danger'));
    var zone = td.querySelector('.cell-zone');
    if (kind.zoned && parts.zone) {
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
  // second, a date BC) keeps the text field.
  function dress(td) {
    var input = td.querySelector('input[name=value]');
    if (!input || input.hasAttribute('data-dressed')) return;
    input.setAttribute('data-dressed', '');
    var type = typeOf(td);
    var v = input.value;
    var labels;
    td.classList.toggle('is-number', NUMBERS.indexOf(type) >= 0);
    td.classList.toggle('is-boolean', type === BOOLEAN);
    if (type === BOOLEAN) {
      checkbox(td, input);
    } else if (WHEN.hasOwnProperty(type) && (v === '' || WHEN[type].parts(v))) {
      whenField(td, input, WHEN[type]);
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

  // The shown offset of a timestamptz goes with its save (saveWhen).
  document.addEventListener('htmx:configRequest', function (event) {
    var field = event.detail.elt;
    if (!(field instanceof Element) || !field.hasAttribute('data-offset')) return;
    event.detail.parameters.offset = field.getAttribute('data-offset');
    field.removeAttribute('data-offset');
  });

  // For keys.js: Enter on a cell that stays (the last row) saves its date
  // or time field as leaving it would.
  window.dbsheetCells = {
    commit: function (td) {
      var when = td.querySelector('.cell-when');
      if (when) saveWhen(td, when);
    },
  };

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
