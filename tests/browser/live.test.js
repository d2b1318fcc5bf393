// Live pages across two processes: one database, server A and server B,
// a page on each showing the same sheet. What is changed through A shows on
// B's page without a reload (a cell, a new row, the sheet's name, a
// formula), a cell being typed into on B is left alone, and a restart of
// PostgreSQL ends in a full refresh of B's page, after which edits through A
// reach B again. The restart is real: this journey runs on a throwaway
// cluster of its own (see cluster.js), never on the shared one. Where none
// can be had (not root, no postgres user, no initdb) it runs on the shared
// cluster and ends the listening sessions instead, and says so.
'use strict';

// A database of its own: node runs test files in parallel processes.
process.env.DBSHEET_BROWSER_DB = (process.env.DBSHEET_BROWSER_DB || 'dbsheet_browser') + '_live';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const path = require('node:path');

const C = require('./cluster');
const H = require('./harness');
const S = require('./sheet');

// Changes must show within a second; the bound leaves room for a loaded
// test machine, and the time each one took is printed.
const SHOWS_WITHIN = 5000;

let serverA;
let serverB;
let browser;
let pageA;
let pageB;
let sheet;
// The private cluster, or null when the restart is only simulated.
let cluster = null;

before(async () => {
  const why = C.unavailable();
  if (why) {
    console.log(`# live: no private cluster (${why}): the restart is simulated by ending the listening sessions`);
  } else {
    cluster = C.startCluster(path.join(H.ROOT, 'build', 'browser-pg'));
    // The harness, psql and both servers follow these; this file runs in a
    // process of its own, so no other journey sees them.
    process.env.DBSHEET_PGHOST = cluster.host;
    process.env.DBSHEET_PGPORT = cluster.port;
    process.env.PGUSER = 'postgres';
  }
  const url = H.freshDatabase();
  serverA = await H.startServer(url, { logName: 'server-a.log' });
  serverB = await H.startServer(url, { args: [], logName: 'server-b.log' });
  browser = await H.startBrowser();
  await browser.context.addInitScript(() => {
    window.__sseOpened = 0;
    document.addEventListener('htmx:sseOpen', () => window.__sseOpened++);
  });
  sheet = await newSheet('test.orders');
  pageA = await H.newPage(browser.context);
  pageB = await H.newPage(browser.context);
  for (const [page, server] of [
    [pageA, serverA],
    [pageB, serverB],
  ]) {
    await S.openSheet(page, server.base, sheet);
    await page.waitForFunction(() => window.__sseOpened > 0);
  }
});

after(async () => {
  if (browser) await browser.stop();
  if (serverA) await serverA.stop();
  if (serverB) await serverB.stop();
  if (cluster) cluster.stop();
});

function step(name, body) {
  test(name, async () => {
    try {
      await body();
    } catch (err) {
      for (const [label, page] of [
        ['A', pageA],
        ['B', pageB],
      ]) {
        await H.saveArtifacts(page, `live ${name} page ${label}`);
      }
      err.message += `\n(pages kept under ${H.ARTIFACTS}; logs ${serverA.logPath}, ${serverB.logPath})`;
      throw err;
    }
    assert.ok(serverA.alive() && serverB.alive(), 'both servers still run');
  });
}

// A new sheet of `table`, made through server A; its id.
async function newSheet(table) {
  const res = await fetch(serverA.base + '/modal', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ table_name: table }).toString(),
  });
  assert.equal(res.status, 200);
  return H.sqlValue('SELECT max(id) FROM gridmeta.sheets');
}

// A page of its own on sheet `id` through `server`, listening.
async function livePage(server, id) {
  const page = await H.newPage(browser.context);
  await S.openSheet(page, server.base, id);
  await page.waitForFunction(() => window.__sseOpened > 0);
  return page;
}

// Waits until `probe` (run in page B) returns true; returns the milliseconds it took.
async function showsOnB(what, probe, arg) {
  const start = Date.now();
  await pageB.waitForFunction(probe, arg, { timeout: SHOWS_WITHIN }).catch((e) => {
    throw new Error(`${what} did not show on page B within ${SHOWS_WITHIN} ms: ${e.message}`);
  });
  const took = Date.now() - start;
  console.log(`# live: ${what} showed on B after ${took} ms`);
  return took;
}

async function post(server, path, fields) {
  const res = await fetch(server.base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ sheet_id: String(sheet), ...fields }).toString(),
  });
  assert.ok(res.status < 300, `${path} answered ${res.status}`);
}

// The value shown in page's cell of `column` in the row of order `id`.
function cellValue(page, id, column) {
  return page.evaluate(
    ([id, column]) => {
      const key = document.querySelector(`#table input[name="pk-test.orders id"][value="${id}"]`);
      const tr = key && key.closest('tr');
      if (!tr) return null;
      const headers = [...document.querySelectorAll('#header-row > th')];
      const k = headers.findIndex((th) => th.querySelector('.col-header > span')?.textContent === column);
      const td = tr.children[k];
      if (!td) return null;
      // A cell the user reached has a field; any other its value in a span.
      const input = td.querySelector('input[name=value]');
      return input ? input.value : td.firstElementChild.textContent;
    },
    [id, column]
  );
}

function cellIs([id, column, want]) {
  const key = document.querySelector(`#table input[name="pk-test.orders id"][value="${id}"]`);
  const tr = key && key.closest('tr');
  if (!tr) return false;
  const headers = [...document.querySelectorAll('#header-row > th')];
  const k = headers.findIndex((th) => th.querySelector('.col-header > span')?.textContent === column);
  const td = tr.children[k];
  if (!td) return false;
  const input = td.querySelector('input[name=value]');
  return (input ? input.value : td.firstElementChild.textContent) === want;
}

// Clicks the field of `column` in the row of order `id` on `page` and types
// `value` into it; the field.
async function typeInto(page, id, column, value) {
  const grid = await S.readGrid(page);
  const row = S.rowWhere(grid, 'test.orders', 'id', id);
  const col = S.colIndex(grid, 'test.orders', column);
  const input = S.field(page, grid.dataRows[row], col);
  await input.click();
  await input.fill(value);
  return input;
}

step('an edit made on page A shows on page B', async () => {
  const input = await typeInto(pageA, 10, 'total', '321.5');
  await H.htmx(pageA, '/set-cell', () => input.press('Enter'));
  await showsOnB('the edited cell', cellIs, [10, 'total', '321.5']);
  H.assertNoProblems(pageA);
  H.assertNoProblems(pageB);
});

step('a new row, a rename and a formula made through A show on B', async () => {
  const before = (await S.readGrid(pageB)).rows.length;
  const rowsBefore = Number(H.sqlValue('SELECT count(*) FROM test.orders'));
  await post(serverA, '/add-row', {
    'column-test.orders customer_id': '1',
    'column-test.orders total': '5',
  });
  assert.equal(Number(H.sqlValue('SELECT count(*) FROM test.orders')), rowsBefore + 1, 'the row was added');
  await showsOnB('the new row', (n) => document.querySelectorAll('#table tbody > tr.body-row').length === n, before + 1);

  await post(serverA, '/set-name', { name: 'Shared orders' });
  await showsOnB('the new name', () => document.querySelector('#toolbar input[name=name]').value === 'Shared orders');

  await post(serverA, '/add-column', {});
  const col = H.sqlValue(`SELECT id FROM gridmeta.sheetcols WHERE sheet_id = ${sheet}`);
  await post(serverA, '/set-extra-cell', { col_id: col, j: '0', formula: '=6*7' });
  await showsOnB('the formula', () =>
    [...document.querySelectorAll('#table .extra-cell-value')].some((e) => e.textContent.trim() === '42')
  );
  H.assertNoProblems(pageB);
});

step('a cell being typed into on B is left alone and marked', async () => {
  const input = await typeInto(pageB, 11, 'total', 'typing');
  await post(serverA, '/set-cell', {
    row: '0',
    table_name: 'test.orders',
    col_name: 'total',
    value: '77',
    'pk-test.orders id': '11',
  });
  await showsOnB('the mark on the edited cell', () => !!document.querySelector('#table td.changed-elsewhere'));
  assert.equal(await input.inputValue(), 'typing', 'what the user typed stays');
  assert.ok(await input.evaluate((e) => e === document.activeElement), 'the field keeps the focus');
  // Leaving it without a change shows the value made elsewhere.
  await input.fill(await input.evaluate((e) => e.defaultValue));
  await input.press('Escape');
  await pageB.locator('#toolbar').click({ position: { x: 2, y: 2 } });
  await showsOnB('the value made elsewhere', cellIs, [11, 'total', '77']);
  assert.equal(await cellValue(pageB, 11, 'total'), '77');
});

step('typing saved over a value changed elsewhere is saved knowingly, and refused once it changed again', async () => {
  const grid = await S.readGrid(pageB);
  const row = grid.dataRows[S.rowWhere(grid, 'test.orders', 'id', 12)];
  const db = (col) => H.sqlValue(`SELECT ${col}::text FROM test.orders WHERE id = 12`);
  const td = (col) => S.cell(pageB, row, S.colIndex(grid, 'test.orders', col));
  const typeWhileAChanges = async (col, typed, theirs) => {
    const input = S.field(pageB, row, S.colIndex(grid, 'test.orders', col));
    await input.click();
    await input.fill(typed);
    await post(serverA, '/set-cell', { row: '0', table_name: 'test.orders', col_name: col, value: theirs, 'pk-test.orders id': '12' });
    await showsOnB(`the mark on ${col}`, (c) => !!document.querySelector(`#table td.changed-elsewhere input[title$="${c}"]`), theirs);
  };

  // Saved over the newer value while it is still the one stored; the cell says so.
  await typeWhileAChanges('total', '50', '77');
  await H.htmx(pageB, '/set-cell', () => pageB.keyboard.press('Enter'));
  assert.equal(db('total'), '50');
  assert.match(await td('total').locator('.cell-note').textContent(), /Saved over a newer value: "77"/);
  assert.equal(await td('total').evaluate((e) => e.classList.contains('changed-elsewhere')), false);

  // Changed once more where B did not see it: refused, the stored value shown.
  await typeWhileAChanges('status', 'mine', 'theirs');
  H.sql("UPDATE test.orders SET status = 'again' WHERE id = 12");
  await H.htmx(pageB, '/set-cell', () => pageB.keyboard.press('Enter'));
  assert.equal(db('status'), 'again');
  assert.match(await td('status').locator('.cell-refusal').textContent(), /status was changed by someone else since/);
  assert.equal(await S.shown(pageB, row, S.colIndex(grid, 'test.orders', 'status')), 'again');
});

step('a restart of PostgreSQL ends in a refresh of page B, and edits reach B again', async () => {
  const opened = await pageB.evaluate(() => window.__sseOpened);
  if (cluster) {
    const start = Date.now();
    cluster.restart();
    console.log(`# live: PostgreSQL restarted in ${Date.now() - start} ms`);
  } else {
    // What a restart does to the listening sessions.
    H.sql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'dbsheet live'"
    );
  }
  // Made while the processes may not listen yet: only the refresh brings it.
  H.sql('UPDATE test.orders SET total = 654 WHERE id = 12');
  await post(serverA, '/set-name', { name: 'After the restart' });
  await showsOnB('the name set while listening was down', () =>
    document.querySelector('#toolbar input[name=name]').value === 'After the restart'
  );
  await showsOnB('a row changed meanwhile', cellIs, [12, 'total', '654']);
  // Listening again: a later edit through A arrives by itself.
  await post(serverA, '/set-cell', {
    row: '0',
    table_name: 'test.orders',
    col_name: 'total',
    value: '88',
    'pk-test.orders id': '13',
  });
  await showsOnB('an edit made after the restart', cellIs, [13, 'total', '88']);
  assert.equal(await pageB.evaluate(() => window.__sseOpened), opened, 'the page stream itself stayed open');
  H.assertNoProblems(pageB);
});

step('a change made outside dbsheet brings the hint, and its button the rows', async () => {
  const products = await newSheet('test.products');
  const page = await livePage(serverB, products);
  try {
    // The counters are read every 5 s; the first reading is the baseline.
    await new Promise((r) => setTimeout(r, 6000));
    H.sql("UPDATE test.products SET name = 'Changed in psql' WHERE id = 1");
    const hint = page.locator('#live-hint');
    await hint.waitFor({ timeout: 25000 });
    assert.match(await hint.textContent(), /changed outside dbsheet/);
    // Nothing was fetched meanwhile: the hint only offers it.
    const names = () =>
      page.evaluate(() => [...document.querySelectorAll('#table tbody td > span')].map((e) => e.textContent));
    assert.ok(!(await names()).includes('Changed in psql'));
    await hint.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#table tbody td > span')].some((e) => e.textContent === 'Changed in psql')
    );
    assert.equal(await hint.count(), 0, 'the hint is gone');
    H.assertNoProblems(page);
  } finally {
    await page.close();
  }
});

step('the live trigger, added from the menu, shows outside changes by themselves', async () => {
  const products = H.sqlValue("SELECT max(id) FROM gridmeta.sheets WHERE schemaname = 'test' AND tablename = 'products'");
  const page = await livePage(serverB, products);
  try {
    await S.menu(page, 'Edit', 'Show Outside Changes Live', '/live-trigger');
    const dialog = page.locator('#live-trigger');
    assert.match(await dialog.textContent(), /test\.products: not installed/);
    assert.equal(H.sqlValue("SELECT count(*) FROM pg_trigger WHERE tgname = 'dbsheet_live'"), '0', 'nothing before the button');
    await H.htmx(page, '/live-trigger', () => dialog.getByRole('button', { name: 'Add the trigger' }).click());
    assert.match(await page.locator('#live-trigger').textContent(), /Added\./);
    assert.match(await page.locator('#live-note').textContent(), /test\.products show live/);
    await page.locator('#modal .modal-close').click();

    H.sql("UPDATE test.products SET name = 'Live from psql' WHERE id = 2");
    const start = Date.now();
    await page.waitForFunction(
      // A cell nobody reached shows its value in a span, not a field.
      () => [...document.querySelectorAll('#table tbody td > span')].some((e) => e.textContent === 'Live from psql'),
      null,
      { timeout: SHOWS_WITHIN }
    );
    console.log(`# live: an outside change showed after ${Date.now() - start} ms`);
    assert.equal(await page.locator('#live-hint').count(), 0, 'no hint: it came by itself');

    // Removing asks first.
    await S.menu(page, 'Edit', 'Show Outside Changes Live', '/live-trigger');
    page.once('dialog', (d) => d.accept());
    await H.htmx(page, '/live-trigger', () => page.getByRole('button', { name: 'Remove the trigger' }).click());
    assert.match(await page.locator('#live-trigger').textContent(), /Removed\./);
    assert.equal(H.sqlValue("SELECT count(*) FROM pg_trigger WHERE tgname = 'dbsheet_live'"), '0');
    assert.equal((await page.locator('#live-note').textContent()).trim(), '');
    H.assertNoProblems(page);
  } finally {
    await page.close();
  }
});

step('a long page far down takes an edit made elsewhere where its view is', async () => {
  H.sql(
    'DROP SCHEMA IF EXISTS long CASCADE; CREATE SCHEMA long; ' +
      'CREATE TABLE long.items (id int PRIMARY KEY, label text); ' +
      "INSERT INTO long.items SELECT g, 'item ' || g FROM generate_series(1, 600) g"
  );
  const long = await newSheet('long.items');
  const page = await livePage(serverB, long);
  try {
    const limit = page.locator('#limit-row input[name=limit]');
    await limit.fill('600');
    await H.htmx(page, '/table', () => limit.press('Enter'));
    await page.waitForFunction(() => !document.querySelector('#table tbody > tr.is-later'));
    // Row 450 in the middle of the view, nothing focused.
    const scroller = page.locator('.scrollable');
    await scroller.evaluate((el) => {
      const tr = document.querySelector('#table tbody > tr[data-row="449"]');
      el.scrollTop += tr.getBoundingClientRect().top - el.getBoundingClientRect().top - el.clientHeight / 2;
    });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const top = await scroller.evaluate((el) => el.scrollTop);

    await post(serverA, '/set-cell', {
      sheet_id: String(long),
      row: '449',
      table_name: 'long.items',
      col_name: 'label',
      value: 'edited on A',
      'pk-long.items id': '450',
    });
    const start = Date.now();
    await page.waitForFunction(
      () => document.querySelector('#table tbody > tr[data-row="449"] > td:nth-child(2)').textContent === 'edited on A',
      null,
      { timeout: SHOWS_WITHIN }
    );
    console.log(`# live: the edit far down a 600-row page showed after ${Date.now() - start} ms`);
    assert.equal(await scroller.evaluate((el) => el.scrollTop), top, 'the view stays where it was');
    const seen = await page.evaluate(() => {
      const view = document.querySelector('.scrollable').getBoundingClientRect();
      const tr = document.elementFromPoint(view.left + 20, view.top + view.height / 2)?.closest('tr.body-row');
      return tr ? Number(tr.dataset.row) : null;
    });
    assert.ok(seen !== null && Math.abs(seen - 449) < 5, `the edited row is in view (row ${seen})`);
    await page.waitForFunction(() => !document.querySelector('#table tbody > tr.is-later'));
    H.assertNoProblems(page);
  } finally {
    await page.close();
  }
});

step('a toolbar merged after a rename elsewhere loads no grid of its own', async () => {
  const tableLoads = [];
  const onRequest = (req) => {
    if (new URL(req.url()).pathname === '/table') tableLoads.push(req.url());
  };
  pageB.on('request', onRequest);
  try {
    await post(serverA, '/set-name', { name: 'Renamed for the toolbar' });
    // The Open menu (in the reload button's group) lists the new name.
    await showsOnB('the new name in the Open menu', () =>
      [...document.querySelectorAll('#toolbar .dropdown-item')].some((a) => a.textContent.includes('Renamed for the toolbar'))
    );
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(tableLoads, [], 'the reload button swapped in did not fire its load');
  } finally {
    pageB.off('request', onRequest);
  }
  H.assertNoProblems(pageB);
});

step('an edit whose field left the page before its answer holds no later change back', async () => {
  // The edit's answer comes late, after a reload has replaced the grid and
  // with it the field that sent the edit.
  let release;
  const held = new Promise((r) => (release = r));
  await pageB.route('**/set-cell', async (route) => {
    await held;
    await route.continue();
  });
  try {
    const input = await typeInto(pageB, 10, 'total', '14.5');
    const answered = pageB.waitForResponse('**/set-cell');
    await input.press('Enter');
    await H.htmx(pageB, '/table', () => pageB.locator('#toolbar button[hx-get="/table"]').click());
    release();
    await answered;
  } finally {
    await pageB.unroute('**/set-cell');
  }
  assert.equal(H.sqlValue('SELECT total FROM test.orders WHERE id = 10'), '14.5');
  await post(serverA, '/set-cell', {
    row: '0',
    table_name: 'test.orders',
    col_name: 'total',
    value: '99',
    'pk-test.orders id': '11',
  });
  await showsOnB('an edit made after the late answer', cellIs, [11, 'total', '99']);
});

step('a grid load the server is too busy for says so, and the grid shown stays', async () => {
  const busy = 'The server is busy: every database connection is in use. Try again in a moment.';
  const rowsBefore = (await S.readGrid(pageB)).rows.length;
  await pageB.route('**/table?*', (route) =>
    route.fulfill({ status: 503, headers: { 'Retry-After': '2' }, contentType: 'text/plain', body: busy + '\n' })
  );
  const reload = pageB.locator('#toolbar button[hx-get="/table"]');
  try {
    await H.htmx(pageB, '/table', () => reload.click(), 503);
    assert.equal(await pageB.locator('#busy-note').textContent(), busy);
    assert.equal((await S.readGrid(pageB)).rows.length, rowsBefore, 'the grid stays');
  } finally {
    await pageB.unroute('**/table?*');
  }
  await H.htmx(pageB, '/table', () => reload.click());
  assert.equal(await pageB.locator('#busy-note').count(), 0, 'the note goes once a load goes through');
});
