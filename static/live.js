// Live pages: the page's event stream (#live, htmx's SSE extension) says
// when someone else changed the sheet or its rows, and this script fetches
// what the page shows again and puts it in place without disturbing the
// user:
//   - "rows": the grid's page is fetched (same first row and size) and
//     merged row by row: rows that changed are replaced, rows that did not
//     are left alone (their selection kept);
//   - "sheet" and "refresh": the same, and the toolbar (name, sheet list);
//     a changed header replaces the header;
//   - "external": rows changed outside dbsheet; a hint offers a refresh
//     and the live trigger's dialog.
// The cell being typed into is never replaced or moved (moving a focused
// field blurs it, which would send its edit): when the server's value for
// it changed, its field is marked "changed elsewhere" (keys.js then saves
// over it only knowingly), and the page is fetched again once the user
// leaves it. A cell selected but not typed into takes the fresh value and
// keeps the focus. When the columns changed, the grid is replaced whole and
// the typing is carried into the same cell of the new one (keys.js park and
// restore). An open new-row form stays where it was.
// The page's own writes come back on no stream, yet other cells of the page
// may show the value written (a row joined twice) or formulas read it: after
// each, the page fetches its grid itself, fresh (GET /table), and merges it
// the same way; not after a save the database refused, which changed nothing.
// The stream reconnecting (a process stopped, the network broke) may have
// missed events: everything is fetched again then.
// Plain script, no build step.

(function () {
  'use strict';

  var wanted = null; // 'rows' or 'sheet': what the next fetch must cover
  var own = false; // the next fetch follows a write of this page's
  var running = false;
  var inFlight = 0; // htmx requests of the page itself, sent and not yet done
  var afterBlur = null; // a fetch put off while the user edits
  var lost = false;

  // The page's name for itself: its own writes come back on no stream.
  var pageId = (function () {
    var bytes = new Uint8Array(8);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map
      .call(bytes, function (b) {
        return ('0' + b.toString(16)).slice(-2);
      })
      .join('');
  })();
  var makeSource = htmx.createEventSource;
  if (makeSource) {
    htmx.createEventSource = function (url) {
      return makeSource(url + (url.indexOf('?') < 0 ? '?' : '&') + 'live_page=' + pageId);
    };
  }
  document.addEventListener('htmx:configRequest', function (event) {
    event.detail.parameters.live_page = pageId;
  });

  function sheetId() {
    var input = document.querySelector('input[name=sheet_id]');
    return input ? input.value : '0';
  }

  document.addEventListener('htmx:sseError', function () {
    lost = true;
  });
  document.addEventListener('htmx:sseOpen', function () {
    if (!lost) return;
    lost = false;
    want('sheet');
  });
  document.addEventListener('sse:change', function (event) {
    var what = event.detail && event.detail.data;
    if (what === 'external') return showHint('Rows of this sheet were changed outside dbsheet.', true);
    want(what === 'rows' ? 'rows' : 'sheet');
  });

  // The page's own requests win: a fetch made while one runs could put back
  // the page the user just left.
  // Counted from beforeSend: a request another listener cancelled before
  // it went out never ends, and would hold every refresh back.
  // By request: htmx may report the end of one twice.
  // Its end is heard on the request itself as well: htmx tells of it on the
  // element that sent it, and an element the page has let go meanwhile (a
  // field whose grid was reloaded under it) tells the document nothing.
  var sent = new Set();
  // The page's own writes whose answers show only the cell written.
  var OWN_WRITES = ['/set-cell', '/set-extra-cell', '/save-cell', '/rename-column'];
  function ended(xhr, path) {
    if (!sent.delete(xhr)) return;
    inFlight = sent.size;
    // Not a 409, whose answer is the fresh grid (index.js has it swapped).
    var status = xhr.status;
    if ((status === 200 || status === 204) && OWN_WRITES.indexOf(path) >= 0 && !refused(xhr)) ownWrite();
    if (inFlight === 0 && wanted && !running) setTimeout(run, 0);
  }
  document.addEventListener('htmx:beforeSend', function (event) {
    var xhr = event.detail.xhr;
    if (sent.has(xhr)) return;
    sent.add(xhr);
    inFlight = sent.size;
    var path = event.detail.pathInfo && event.detail.pathInfo.requestPath;
    xhr.addEventListener('loadend', function () {
      ended(xhr, path);
    });
  });
  document.addEventListener('htmx:afterRequest', function (event) {
    ended(event.detail.xhr, event.detail.pathInfo && event.detail.pathInfo.requestPath);
  });

  // A save the database refused changed nothing: its answer puts the cell
  // back with the reason beside it, and a fresh grid would show nothing new
  // (with no cell focused it would replace the grid, the reason with it).
  function refused(xhr) {
    return /<span class="cell-refusal\b/.test(xhr.responseText || '');
  }

  function ownWrite() {
    own = true;
    if (wanted !== 'sheet') wanted = 'rows';
  }
  // For a write made without htmx (a file upload).
  window.dbsheetLive = {
    refresh: function () {
      ownWrite();
      if (!running && inFlight === 0) run();
    },
  };

  document.addEventListener('focusout', function (event) {
    var table = document.getElementById('table');
    if (!afterBlur || !table || !table.contains(event.target)) return;
    var kind = afterBlur;
    afterBlur = null;
    // After the field's "change" has gone out (htmx sends it first).
    setTimeout(function () {
      want(kind);
    }, 0);
  });

  function want(kind) {
    if (wanted !== 'sheet') wanted = kind;
    if (!running && inFlight === 0) run();
  }

  function run() {
    var kind = wanted;
    var fresh = own;
    wanted = null;
    own = false;
    if (!kind || sheetId() === '0') return;
    running = true;
    var jobs = [loadGrid(fresh)];
    if (kind === 'sheet') jobs.push(loadToolbar());
    Promise.all(jobs)
      .catch(function () {})
      .then(function () {
        running = false;
        if (wanted && inFlight === 0) run();
      });
  }

  // `fresh`: after a write of this page's, which the process may not have
  // heard of yet, so a render shared with other pages could predate it.
  function loadGrid(fresh) {
    var params = new URLSearchParams({ sheet_id: sheetId() });
    var limit = document.querySelector('#limit-row input[name=limit]');
    if (limit && /^\s*\d+\s*$/.test(limit.value)) params.set('limit', limit.value.trim());
    var pager = document.querySelector('#table tfoot[data-offset]');
    if (pager) params.set('offset', pager.getAttribute('data-offset'));
    var asked = params.toString();
    // /live-table: the pages of a process told of one change share one render.
    return fetch((fresh ? '/table?' : '/live-table?') + asked, { headers: { 'HX-Request': 'true' } })
      .then(function (res) {
        return res.ok ? res.text() : null;
      })
      .then(function (html) {
        if (html === null) return;
        // The user moved to another page meanwhile: that page is what counts.
        if (inFlight > 0) return want('rows');
        var pagerNow = document.querySelector('#table tfoot[data-offset]');
        var offsetNow = pagerNow ? pagerNow.getAttribute('data-offset') : null;
        if (pager && offsetNow !== pager.getAttribute('data-offset')) return;
        mergeGrid(html);
      });
  }

  function loadToolbar() {
    return fetch('/?sheet_id=' + encodeURIComponent(sheetId()))
      .then(function (res) {
        return res.ok ? res.text() : null;
      })
      .then(function (html) {
        if (html === null) return;
        var page = new DOMParser().parseFromString(html, 'text/html');
        var fresh = page.getElementById('toolbar');
        var old = document.getElementById('toolbar');
        var id = page.querySelector('input[name=sheet_id]');
        if (id && id.value === '0') showHint('This sheet was deleted elsewhere.');
        if (!fresh || !old) return;
        var groups = Array.prototype.slice.call(fresh.children);
        groups.forEach(function (group, i) {
          var current = old.children[i];
          if (current && current.contains(document.activeElement)) return;
          // htmx leaves an empty class on an element it sent a request from.
          if (current && current.outerHTML.replace(/ class=""/g, '') === group.outerHTML) return;
          var node = document.importNode(group, true);
          // The page is loaded: a "load" trigger (the reload button's) would
          // fetch the grid anew, over a field being typed into.
          node.querySelectorAll('[hx-trigger]').forEach(function (el) {
            var triggers = el.getAttribute('hx-trigger').split(',').filter(function (t) {
              return t.trim() !== 'load';
            });
            if (triggers.length) el.setAttribute('hx-trigger', triggers.join(','));
            else el.removeAttribute('hx-trigger');
          });
          if (current) current.replaceWith(node);
          else old.appendChild(node);
          htmx.process(node);
        });
      });
  }

  // --- Merging a fresh grid into the one shown ------------------------------

  function rowKey(tr) {
    return window.dbsheetGrid.rowKey(tr);
  }

  // What a cell shows, without the classes and marks the page adds
  // (selection, type, a field made, changed elsewhere).
  // A database cell the user reached holds its field beside its value span
  // (grid.js): the span's text is the value stored, the field may hold typing.
  function cellText(td) {
    var span = td.querySelector(':scope > span');
    return (
      (span ? span.textContent : td.innerHTML) +
      '\u0000' +
      (td.className || '')
        .replace(/\b(is-selected|is-number|is-boolean|has-field|has-note|changed-elsewhere)\b/g, '')
        .replace(/\s+/g, ' ')
        .trim()
    );
  }

  // What a formula cell holds: its formula and what it shows.
  function formulaOf(td) {
    var formula = td.querySelector('.extra-cell-formula');
    var shown = td.querySelector('.extra-cell-value');
    return formula ? formula.defaultValue + '\u0000' + (shown ? shown.textContent + shown.title : '') : null;
  }

  // Whether the fresh cell `next` shows otherwise than `td`.
  function cellChanged(td, next) {
    var formula = formulaOf(td);
    return formula !== null ? formula !== formulaOf(next) : cellText(td) !== cellText(next);
  }

  function sameCells(a, b) {
    if (a.children.length !== b.children.length) return false;
    for (var i = 0; i < a.children.length; i++) {
      if (cellChanged(a.children[i], b.children[i])) return false;
    }
    return true;
  }

  // Keeps the selection of an old row on the row that replaces it.
  function carrySelection(from, to) {
    for (var i = 0; i < from.children.length && i < to.children.length; i++) {
      if (from.children[i].classList.contains('is-selected')) to.children[i].classList.add('is-selected');
    }
  }

  // The row being edited stays; its other cells take the fresh ones. The
  // focused cell, typed into, is left alone and marked when its value
  // changed; selected only, it takes the fresh value and keeps the focus.
  function mergeEditedRow(old, fresh, focused) {
    for (var i = 0; i < old.children.length && i < fresh.children.length; i++) {
      var td = old.children[i];
      var next = fresh.children[i];
      if (!cellChanged(td, next)) continue;
      var focusedHere = td.contains(focused);
      if (focusedHere && window.dbsheetGrid.typed(focused)) {
        markChanged(td, next);
        afterBlur = afterBlur || 'rows';
        continue;
      }
      var node = document.importNode(next, true);
      if (td.classList.contains('is-selected')) node.classList.add('is-selected');
      td.replaceWith(node);
      if (focusedHere) window.dbsheetKeys.focus(node);
    }
  }

  // The typed-into cell `td` whose fresh copy `next` holds another value.
  function markChanged(td, next) {
    var formula = next.querySelector('.extra-cell-formula');
    var value = next.querySelector(':scope > span');
    if (formula) {
      // Only its value changed (what it reads did): nothing is written over.
      var mine = td.querySelector('.extra-cell-formula');
      if (mine && mine.defaultValue !== formula.defaultValue) {
        window.dbsheetKeys.markChanged(td, formula.defaultValue, formula.defaultValue);
      }
    } else if (value) {
      var text = value.textContent;
      var newer = text === '' && !next.classList.contains('is-null') ? '""' : text;
      // A preview stands for a value the page does not hold: not written over knowingly.
      if (!next.classList.contains('preview')) window.dbsheetKeys.markChanged(td, newer, text);
    }
  }

  function mergeBody(oldBody, freshBody, focused, layoutChanged) {
    var oldRows = Array.prototype.slice.call(oldBody.children);
    var byKey = {};
    oldRows.forEach(function (tr) {
      byKey[rowKey(tr)] = tr;
    });
    var anchor = null; // the row holding the focused field: never moved
    oldRows.forEach(function (tr) {
      if (focused && tr.contains(focused)) anchor = tr;
    });
    var rows = [];
    Array.prototype.slice.call(freshBody.children).forEach(function (fresh) {
      var key = rowKey(fresh);
      var old = byKey[key];
      if (old && old === anchor) {
        if (!layoutChanged) mergeEditedRow(old, fresh, focused);
        else afterBlur = 'sheet';
        rows.push(old);
        delete byKey[key];
      } else if (old && sameCells(old, fresh)) {
        rows.push(old);
        delete byKey[key];
      } else {
        var node = document.importNode(fresh, true);
        if (old) carrySelection(old, node);
        rows.push(node);
        if (old) delete byKey[key];
      }
    });
    // An open new-row form and a row being edited that has left the page
    // stay where they were.
    oldRows.forEach(function (tr, i) {
      var keep = tr === anchor || tr.id === 'new-row' || tr.id === 'new-row-err-container';
      if (!keep || rows.indexOf(tr) >= 0) return;
      if (tr === anchor) {
        tr.classList.add('changed-elsewhere');
        afterBlur = 'rows';
      }
      rows.splice(Math.min(i, rows.length), 0, tr);
    });
    var placed = anchor && rows.indexOf(anchor) >= 0 ? anchor : null;
    oldRows.forEach(function (tr) {
      if (tr !== placed) tr.remove();
    });
    var at = placed ? rows.indexOf(placed) : rows.length;
    for (var i = 0; i < at; i++) oldBody.insertBefore(rows[i], placed);
    var after = placed;
    for (var j = at + 1; j < rows.length; j++) {
      if (after) after.after(rows[j]);
      else oldBody.appendChild(rows[j]);
      after = rows[j];
    }
    rows.forEach(function (tr) {
      if (tr !== anchor) htmx.process(tr);
    });
  }

  function mergeGrid(html) {
    var table = document.getElementById('table');
    if (!table) return;
    var fresh = document.createElement('table');
    fresh.innerHTML = html;
    var scroller = table.closest('.scrollable');
    var top = scroller ? scroller.scrollTop : 0;
    var left = scroller ? scroller.scrollLeft : 0;
    var view = scroller ? scroller.clientHeight : 0;
    var focused = document.activeElement;
    if (!focused || focused === table || !table.contains(focused)) focused = null;
    var oldHead = table.querySelector(':scope > thead');
    var freshHead = fresh.querySelector(':scope > thead');
    var layoutChanged =
      !oldHead ||
      !freshHead ||
      oldHead.getAttribute('data-sheet-version') !== freshHead.getAttribute('data-sheet-version') ||
      columnsOf(oldHead) !== columnsOf(freshHead);
    var oldBody = table.querySelector(':scope > tbody');
    var freshBody = fresh.querySelector(':scope > tbody');
    // Columns came or went: the rows cannot be merged cell by cell. What is
    // typed goes into the same cell of the fresh grid.
    var parked = null;
    if (layoutChanged && focused && oldBody && oldBody.contains(focused)) {
      parked = window.dbsheetKeys.park();
      focused = null;
    }
    if (!oldBody || !freshBody || (!focused && !table.querySelector('#new-row'))) {
      if (!focused) {
        // Nothing to keep: the fresh grid as it came, selection carried.
        var selected = Array.prototype.map.call(table.querySelectorAll('td.is-selected'), function (td) {
          var tr = td.closest('tr');
          return [rowKey(tr), Array.prototype.indexOf.call(tr.children, td)];
        });
        table.innerHTML = html;
        // A long grid: the rows in view now, the others a batch a frame.
        window.dbsheetGrid.drawInParts(table, top + view);
        selected.forEach(function (s) {
          table.querySelectorAll('tbody > tr').forEach(function (tr) {
            if (rowKey(tr) === s[0] && tr.children[s[1]]) tr.children[s[1]].classList.add('is-selected');
          });
        });
        settle(table, scroller, top, left);
        window.dbsheetKeys.restore(parked);
        return;
      }
    }
    // The grid's own style sheet (its number and key columns) goes with it;
    // grid.js's sheets (class held) for rows and columns not drawn yet stay.
    var own = 'style:not(.held)';
    var oldStyle = table.querySelector(':scope > ' + own);
    if (oldStyle && !fresh.querySelector(':scope > style')) oldStyle.remove();
    ['thead', 'tfoot', own].forEach(function (tag) {
      var old = table.querySelector(':scope > ' + tag);
      var next = fresh.querySelector(':scope > ' + tag);
      if (!next) return;
      if (old && old.contains(focused)) {
        afterBlur = 'sheet';
        return;
      }
      if (old && old.outerHTML === next.outerHTML) return;
      var node = document.importNode(next, true);
      if (old) old.replaceWith(node);
      else table.appendChild(node);
      htmx.process(node);
    });
    if (oldBody && freshBody) mergeBody(oldBody, freshBody, focused, layoutChanged);
    settle(table, scroller, top, left);
    window.dbsheetKeys.restore(parked);
  }

  // The columns a header shows, by table and name (an extra column by id).
  function columnsOf(head) {
    return Array.prototype.map
      .call(head.querySelectorAll('#header-row > th'), function (th) {
        return th.getAttribute('data-col-id') || th.getAttribute('data-table') + '.' + th.getAttribute('data-col');
      })
      .join('\u0000');
  }

  // What htmx does after a swap, for the scripts that dress the grid
  // (cells.js, keys.js listen for htmx:load), and the scroll as it was.
  function settle(table, scroller, top, left) {
    htmx.process(table);
    htmx.trigger(table, 'htmx:load', { elt: table });
    if (scroller) {
      scroller.scrollTop = top;
      scroller.scrollLeft = left;
    }
  }

  // --- The hint for what cannot be merged ----------------------------------

  // `offerTrigger`: the hint also offers the live trigger's dialog, which
  // explains what it would install and installs nothing by itself.
  function showHint(text, offerTrigger) {
    var live = document.getElementById('live');
    if (!live) return;
    var hint = document.getElementById('live-hint');
    if (!hint) {
      hint = document.createElement('div');
      hint.id = 'live-hint';
      hint.className = 'notification is-info is-light';
      live.appendChild(hint);
    }
    hint.textContent = text + ' ';
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'button is-small';
    button.textContent = 'Refresh';
    button.addEventListener('click', function () {
      hint.remove();
      want('sheet');
    });
    hint.appendChild(button);
    if (!offerTrigger) return;
    var offer = document.createElement('button');
    offer.type = 'button';
    offer.className = 'button is-small is-text';
    offer.textContent = 'Show outside changes live\u2026';
    offer.addEventListener('click', function () {
      htmx.ajax('GET', '/live-trigger?sheet_id=' + encodeURIComponent(sheetId()), {
        target: '#modal',
        swap: 'outerHTML',
      });
    });
    hint.appendChild(offer);
  }
})();
