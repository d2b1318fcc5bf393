// The user journeys through the sheet page, in a real Chromium against the
// real server and a fresh database holding the example tables. Each journey
// checks what the user sees and what the database holds afterwards.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const H = require('./harness');
const S = require('./sheet');

const ORDERS = 'test.orders';
const CUSTOMERS = 'test.customers';
const ORDERS_TO_CUSTOMERS = 'test.orders.customer_id->test.customers.id';

let server;
let browser;

before(async () => {
  const url = H.freshDatabase();
  server = await H.startServer(url);
  browser = await H.startBrowser();
});

after(async () => {
  if (browser) await browser.stop();
  if (server) await server.stop();
});

// One journey: a fresh page; on failure a screenshot and the page's HTML are
// kept under the artifacts folder, named after the journey.
function journey(name, body) {
  test(name, async () => {
    const page = await H.newPage(browser.context);
    try {
      await body(page);
    } catch (err) {
      const saved = await H.saveArtifacts(page, name);
      err.message += `\n(page kept in ${saved}.png/.html; server log ${server.logPath})`;
      throw err;
    } finally {
      await page.close();
    }
    assert.ok(server.alive(), 'the server is still running');
  });
}

const num = (text) => Number(text);
const sortedNumbers = (list, dir) => [...list].sort((a, b) => (dir === 'asc' ? a - b : b - a));

// ---------------------------------------------------------------------------

journey('1. a new sheet of orders joined to their customers, reopened and renamed', async (page) => {
  const base = server.base;
  await page.goto(base + '/');
  // A page without a sheet: nothing to reload or name yet; the start panel
  // says how to make a sheet, and what needs a table says so.
  assert.equal(await page.locator('input[name=sheet_id]').inputValue(), '0');
  assert.ok(await page.locator('#toolbar button[hx-get="/table"]').isDisabled());
  assert.ok(await page.locator('#toolbar input[name=name]').isDisabled());
  assert.match(await page.locator('#start').textContent(), /No sheet is open/);
  const insertRow = await S.menuItem(page, 'Insert', 'Row');
  assert.equal(await insertRow.getAttribute('aria-disabled'), 'true');
  assert.equal(await insertRow.getAttribute('hx-get'), null, 'a disabled entry sends nothing');
  await S.awayFromMenus(page);

  const sheetsBefore = Number(H.sqlValue('SELECT count(*) FROM gridmeta.sheets'));
  await S.menu(page, 'Open', '+ New', '/modal');
  const dialog = page.locator('.modal.is-active');
  await dialog.waitFor();
  const tableSelect = page.locator('select[name=table_name]');
  const tableOptions = await tableSelect.locator('option').allTextContents();
  for (const t of [CUSTOMERS, ORDERS, 'test.products', 'test.order_products']) {
    assert.ok(tableOptions.includes(t), `the Tables select offers ${t}: ${tableOptions}`);
  }

  await H.htmx(page, '/modal', () => tableSelect.selectOption(ORDERS));
  // Choosing the base table saved the sheet.
  assert.equal(Number(H.sqlValue('SELECT count(*) FROM gridmeta.sheets')), sheetsBefore + 1, 'one sheet saved');
  const [id, schema, table] = H.sql(`SELECT id, schemaname, tablename FROM gridmeta.sheets ORDER BY id DESC LIMIT 1`)[0];
  assert.deepEqual([schema, table], ['test', 'orders']);
  assert.equal(await page.locator('select[name=table_name]').inputValue(), ORDERS);

  await H.htmx(page, '/modal', () => page.getByRole('button', { name: '+ Join' }).click());
  const fkey = page.locator('select[name="fkey-0"]');
  assert.equal(await fkey.inputValue(), '', 'a new join shows "None"');
  await H.htmx(page, '/modal', () => fkey.selectOption({ label: ORDERS_TO_CUSTOMERS }));
  assert.equal(
    await page.locator('select[name="fkey-0"] option:checked').textContent(),
    ORDERS_TO_CUSTOMERS
  );
  await H.shot(page, 'dialog with a join');
  assert.deepEqual(H.sql(`SELECT array_to_string(tablenames, ',') FROM gridmeta.sheets WHERE id = ${id}`), [
    [`${ORDERS},${CUSTOMERS}`],
  ]);

  await Promise.all([
    page.waitForURL(new RegExp(`[?&]sheet_id=${id}$`)),
    page.locator('#modal a', { hasText: S.exact('Ok') }).click(),
  ]);
  await S.waitForGrid(page);

  const expectGrid = async () => {
    const grid = await S.readGrid(page);
    assert.deepEqual(grid.groups, [
      { name: ORDERS, span: 4 },
      { name: CUSTOMERS, span: 2 },
    ]);
    assert.deepEqual(
      grid.headers.map((h) => `${h.table}.${h.name}`),
      ['id', 'total', 'status', 'customer_id'].map((c) => `${ORDERS}.${c}`).concat(
        ['id', 'name'].map((c) => `${CUSTOMERS}.${c}`)
      )
    );
    const want = H.sql(
      `SELECT o.id, o.customer_id, c.id, c.name FROM test.orders o JOIN test.customers c ON c.id = o.customer_id ORDER BY o.id`
    );
    const seen = grid.rows
      .map((r) => [r[0], r[3], r[4], r[5]])
      .sort((a, b) => num(a[0]) - num(b[0]));
    assert.deepEqual(seen, want, 'every order beside its own customer');
    return grid;
  };
  await expectGrid();
  await H.saveArtifacts(page, 'sheet of orders with customers');

  // "Tables & Joins" shows the sheet's choices again; the close button
  // dismisses the dialog without a request.
  await S.menu(page, 'Edit', 'Tables & Joins', '/modal');
  assert.equal(await page.locator('select[name=table_name]').inputValue(), ORDERS);
  assert.equal(
    await page.locator('select[name="fkey-0"] option:checked').textContent(),
    ORDERS_TO_CUSTOMERS
  );
  await page.locator('.modal-close').click();
  await S.until('the dialog to close', async () => (await page.locator('.modal.is-active').count()) === 0);
  // Opened again, Escape dismisses it too.
  await S.menu(page, 'Edit', 'Tables & Joins', '/modal');
  await page.locator('.modal.is-active').waitFor();
  await page.keyboard.press('Escape');
  await S.until('the dialog to close', async () => (await page.locator('.modal.is-active').count()) === 0);

  // Reopen from "Open" on a page without a sheet.
  await page.goto(base + '/');
  const entry = await S.menuItem(page, 'Open', `Untitled Sheet — ${ORDERS} - ${id}`);
  await Promise.all([page.waitForURL(new RegExp(`[?&]sheet_id=${id}$`)), entry.click()]);
  await S.waitForGrid(page);
  await expectGrid();
  const active = await S.menuItem(page, 'Open', `Untitled Sheet — ${ORDERS} - ${id}`);
  assert.match(await active.getAttribute('class'), /\bis-active\b/);

  // Rename through the name field; a name with markup characters.
  const nameField = page.locator('#toolbar input[name=name]');
  assert.equal(await nameField.inputValue(), 'Untitled Sheet');
  const newName = 'Orders & <customers>';
  await nameField.fill(newName);
  await H.htmx(page, '/set-name', () => nameField.press('Tab'));
  assert.equal(H.sqlValue(`SELECT name FROM gridmeta.sheets WHERE id = ${id}`), newName);
  // The toolbar names the sheet anew at once: the Open menu, and the
  // question Delete asks.
  await S.menuItem(page, 'Open', `${newName} — ${ORDERS} - ${id}`);
  await S.awayFromMenus(page);
  assert.match(await page.locator('#delete-sheet').getAttribute('hx-confirm'), /“Orders & <customers>”/);
  assert.equal(await nameField.inputValue(), newName, 'the field keeps what was typed');

  await S.reload(page);
  assert.equal(await page.locator('#toolbar input[name=name]').inputValue(), newName);
  await S.menuItem(page, 'Open', `${newName} — ${ORDERS} - ${id}`);
  await expectGrid();
  H.assertNoProblems(page);
});

// ---------------------------------------------------------------------------

journey('2. sorting, hiding and filtering columns from their headers', async (page) => {
  const id = await S.createSheet(page, server.base, ORDERS);
  const prefOf = (col) =>
    H.sql(
      `SELECT hide, sorton, ascending, filter FROM gridmeta.column_prefs WHERE sheet_id = ${id} AND tablename = '${ORDERS}' AND columnname = ${H.quote(col)}`
    )[0];
  const headerNamed = async (name) => S.header(page, S.colIndex(await S.readGrid(page), ORDERS, name));
  const clickHeader = async (name, modifiers) => {
    const th = await headerNamed(name);
    return H.htmx(page, '/set-column-prefs', () => th.locator('.col-header > span').click({ modifiers }));
  };
  const totals = async () => S.column(await S.readGrid(page), ORDERS, 'total').map(num);
  // Without a sort the rows come in key order.
  const dbTotals = H.sql('SELECT total FROM test.orders ORDER BY id').map((r) => num(r[0]));

  let grid = await S.readGrid(page);
  assert.ok(grid.headers.every((h) => h.sort === null), 'no arrows at first');

  // First click: descending, downward arrow.
  await clickHeader('total');
  grid = await S.readGrid(page);
  assert.equal(grid.headers[S.colIndex(grid, ORDERS, 'total')].sort, 'down');
  assert.deepEqual(await totals(), sortedNumbers(dbTotals, 'desc'));
  assert.deepEqual(prefOf('total'), ['f', 't', 'f', '']);

  // Second click: ascending, upward arrow.
  await clickHeader('total');
  grid = await S.readGrid(page);
  assert.equal(grid.headers[S.colIndex(grid, ORDERS, 'total')].sort, 'up');
  assert.deepEqual(await totals(), sortedNumbers(dbTotals, 'asc'));
  assert.deepEqual(prefOf('total'), ['f', 't', 't', '']);

  // Third click: unsorted again, no arrow, the table's own order.
  await clickHeader('total');
  grid = await S.readGrid(page);
  assert.ok(grid.headers.every((h) => h.sort === null), 'no arrow after the third click');
  assert.deepEqual(await totals(), dbTotals);
  assert.deepEqual(prefOf('total'), ['f', 'f', 'f', '']);

  // Shift-click hides the column; "Show All Columns" brings it back.
  await clickHeader('status', ['Shift']);
  grid = await S.readGrid(page);
  assert.deepEqual(grid.headers.map((h) => h.name), ['id', 'total', 'customer_id']);
  assert.deepEqual(grid.groups, [{ name: ORDERS, span: 3 }]);
  assert.ok(grid.rows.every((r) => r.length === 3), 'rows lose the hidden cells');
  assert.equal(prefOf('status')[0], 't');

  await S.menu(page, 'Edit', 'Show All Columns', '/unhide-columns');
  grid = await S.readGrid(page);
  assert.deepEqual(grid.headers.map((h) => h.name), ['id', 'total', 'status', 'customer_id']);
  assert.equal(prefOf('status')[0], 'f');
  assert.deepEqual(
    S.column(grid, ORDERS, 'status').sort(),
    H.sql('SELECT status FROM test.orders').map((r) => r[0]).sort()
  );

  // A plain click after the Shift-click sorts and hides nothing.
  await clickHeader('id');
  grid = await S.readGrid(page);
  assert.equal(grid.headers.length, 4, 'no column hidden');
  assert.equal(grid.headers[S.colIndex(grid, ORDERS, 'id')].sort, 'down');
  assert.deepEqual(S.column(grid, ORDERS, 'id').map(num), sortedNumbers(S.column(grid, ORDERS, 'id').map(num), 'desc'));

  // A filter typed into the header's menu, opened by hovering its icon.
  const typeFilter = async (text) => {
    const th = await headerNamed('total');
    await th.locator('img.filter-icon').hover();
    const field = th.locator('input[name=filter]');
    await field.waitFor({ state: 'visible' });
    // The whole field is on screen, so the user sees what they type.
    const box = await field.boundingBox();
    const view = page.viewportSize();
    assert.ok(
      box.x >= 0 && box.y >= 0 && box.x + box.width <= view.width && box.y + box.height <= view.height,
      `the filter field lies inside the window: ${JSON.stringify(box)}`
    );
    await field.fill(text);
    await H.shot(page, 'filter menu ' + text);
    return H.htmx(page, '/set-column-prefs', () => field.press('Enter'));
  };
  await typeFilter('>100');
  grid = await S.readGrid(page);
  const wantIds = H.sql('SELECT id FROM test.orders WHERE total > 100 ORDER BY id').map((r) => r[0]);
  assert.deepEqual(S.column(grid, ORDERS, 'id').sort((a, b) => a - b), wantIds);
  const totalHeader = grid.headers[S.colIndex(grid, ORDERS, 'total')];
  assert.ok(totalHeader.filtering, 'the filter icon marks the filtered column');
  assert.equal(totalHeader.filter, '>100');
  assert.equal(prefOf('total')[3], '>100');
  await H.shot(page, 'filtered by total');

  // A filter the server cannot use is explained under that filter, the
  // header kept; the grid's line names the column.
  await typeFilter('about 100');
  grid = await S.readGrid(page);
  assert.deepEqual(grid.errors, ['The filter on total was refused.']);
  const refused = grid.headers[S.colIndex(grid, ORDERS, 'total')];
  assert.equal(refused.filterError, 'total is a number: about 100 cannot be compared');
  assert.ok(
    await page.locator('#header-row .filter-error').isVisible(),
    'the message shows without hovering'
  );
  await H.shot(page, 'refused filter');

  await S.menu(page, 'Edit', 'Clear All Filters', '/clear-filters');
  grid = await S.readGrid(page);
  assert.deepEqual(grid.errors, []);
  assert.equal(grid.rows.length, dbTotals.length, 'every row is back');
  assert.ok(grid.headers.every((h) => !h.filtering && h.filter === ''));
  assert.deepEqual(
    H.sql(`SELECT DISTINCT filter FROM gridmeta.column_prefs WHERE sheet_id = ${id}`),
    [['']]
  );

  // The row limit below the grid.
  const limit = page.locator('#limit-row input[name=limit]');
  assert.equal(await limit.inputValue(), '100');
  await limit.fill('5');
  await H.htmx(page, '/table', () => limit.press('Enter'));
  grid = await S.readGrid(page);
  assert.equal(grid.rows.length, 5, 'five rows shown');
  H.assertNoProblems(page);
});

// ---------------------------------------------------------------------------

journey('3. editing cells in place, kept after a reload; refused edits put back with the reason', async (page) => {
  await S.createSheet(page, server.base, ORDERS, [ORDERS_TO_CUSTOMERS]);
  const order = 3;
  const customer = H.sqlValue(`SELECT customer_id FROM test.orders WHERE id = ${order}`);
  const oldTotal = H.sqlValue(`SELECT total FROM test.orders WHERE id = ${order}`);

  // The editing field of a column in the row of the order.
  const field = async (table, col) => {
    const grid = await S.readGrid(page);
    const r = grid.dataRows[S.rowWhere(grid, ORDERS, 'id', order)];
    return S.field(page, r, S.colIndex(grid, table, col));
  };
  // Typing a value over the cell's, sent by `key`; the empty value with
  // Delete, which empties the selected cell and saves it at once (so no
  // key is pressed after it: the save went out with the Delete).
  const edit = async (table, col, value, key = 'Tab', expect = 200) => {
    const input = await field(table, col);
    // A click makes the cell's field.
    await input.click();
    if (value === '') {
      await H.htmx(page, '/set-cell', () => input.press('Delete'), expect);
    } else {
      await input.fill(value);
      await H.htmx(page, '/set-cell', () => input.press(key), expect);
    }
    const after = await field(table, col);
    return {
      value: await after.inputValue(),
      cls: (await after.getAttribute('class')) || '',
      title: await after.getAttribute('title'),
    };
  };

  // A value of the base table, sent with Tab.
  let res = await edit(ORDERS, 'status', 'returned');
  assert.deepEqual(res, { value: 'returned', cls: '', title: null });
  assert.equal(H.sqlValue(`SELECT status FROM test.orders WHERE id = ${order}`), 'returned');

  // A value of the joined table, sent with Enter: the customer row changes.
  res = await edit(CUSTOMERS, 'name', 'Beatrix', 'Enter');
  assert.deepEqual(res, { value: 'Beatrix', cls: '', title: null });
  assert.equal(H.sqlValue(`SELECT name FROM test.customers WHERE id = ${customer}`), 'Beatrix');

  await S.reload(page);
  let grid = await S.readGrid(page);
  let r = S.rowWhere(grid, ORDERS, 'id', order);
  assert.equal(grid.rows[r][S.colIndex(grid, ORDERS, 'status')], 'returned');
  // Every order of that customer shows the new name.
  const ofCustomer = grid.rows.filter((row) => row[S.colIndex(grid, ORDERS, 'customer_id')] === customer);
  assert.ok(ofCustomer.length >= 2, 'the customer has several orders');
  assert.ok(ofCustomer.every((row) => row[S.colIndex(grid, CUSTOMERS, 'name')] === 'Beatrix'));

  // Letters into the numeric total: refused, the cell put back to what is
  // stored, the reason beside it in plain words (the database's own text
  // on hover), nothing stored.
  const reason = async (table, col) => {
    const input = await field(table, col);
    const span = input.locator('xpath=following-sibling::span[contains(@class,"cell-refusal")]');
    return { text: (await span.textContent()).trim(), title: await span.getAttribute('title') };
  };
  res = await edit(ORDERS, 'total', 'lots');
  assert.deepEqual(res, { value: oldTotal, cls: '', title: null });
  let why = await reason(ORDERS, 'total');
  assert.equal(why.text, 'total must be a number');
  assert.match(why.title, /invalid input syntax for type numeric/);
  await H.shot(page, 'refused cell edit');
  assert.equal(H.sqlValue(`SELECT total FROM test.orders WHERE id = ${order}`), oldTotal);

  // A customer that does not exist: the foreign key refuses it.
  res = await edit(ORDERS, 'customer_id', '99999');
  assert.equal(res.value, customer);
  why = await reason(ORDERS, 'customer_id');
  assert.equal(why.text, 'customer_id 99999 does not exist in test.customers');
  assert.match(why.title, /foreign key/);
  assert.equal(H.sqlValue(`SELECT customer_id FROM test.orders WHERE id = ${order}`), customer);

  // Clearing the NOT NULL customer_id: refused as well.
  res = await edit(ORDERS, 'customer_id', '');
  assert.equal(res.value, customer);
  why = await reason(ORDERS, 'customer_id');
  assert.equal(why.text, 'customer_id cannot be empty');
  assert.match(why.title, /null value in column "customer_id"/);
  assert.equal(H.sqlValue(`SELECT customer_id FROM test.orders WHERE id = ${order}`), customer);

  // Regression: a refused cell corrected at once, before a fetch of the
  // grid after the refusal could land (the grid's fetches are held back),
  // saves the correction; the refusal stays until the cell is reached again.
  const other = H.sqlValue(`SELECT min(id) FROM test.customers WHERE id <> ${customer}`);
  const gridFetch = (url) => url.pathname === '/table';
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let holding = 0;
  await page.route(gridFetch, async (route) => {
    holding++;
    await held;
    await route.continue();
    holding--;
  });
  res = await edit(ORDERS, 'customer_id', '99999');
  assert.equal(res.value, customer);
  assert.equal((await reason(ORDERS, 'customer_id')).text, 'customer_id 99999 does not exist in test.customers');
  res = await edit(ORDERS, 'customer_id', other);
  assert.deepEqual(res, { value: other, cls: '', title: null });
  assert.equal(H.sqlValue(`SELECT customer_id FROM test.orders WHERE id = ${order}`), other);
  assert.equal(await (await field(ORDERS, 'customer_id')).locator('xpath=following-sibling::span').count(), 0);
  release();
  await H.until('the held fetches let through', () => holding === 0);
  await page.unroute(gridFetch);

  // The same with the grid fetched again in between (after a save of
  // another cell): the merged row keeps the refusal, and the cell saves.
  const gridFetches = new Set();
  page.on('request', (req) => new URL(req.url()).pathname === '/table' && gridFetches.add(req));
  page.on('requestfinished', (req) => gridFetches.delete(req));
  page.on('requestfailed', (req) => gridFetches.delete(req));
  const merges = () => page.evaluate(() => window.__gridMerges);
  await page.evaluate(() => {
    window.__gridMerges = 0;
    document.addEventListener('htmx:load', (e) => {
      if (e.target.id === 'table') window.__gridMerges++;
    });
  });
  res = await edit(ORDERS, 'customer_id', '99999');
  assert.equal(res.value, other);
  const mergedBefore = await merges();
  res = await edit(ORDERS, 'total', '15.75');
  assert.deepEqual(res, { value: '15.75', cls: '', title: null });
  await H.until('the grid fetched after the save to be merged', async () => (await merges()) > mergedBefore);
  assert.equal((await reason(ORDERS, 'customer_id')).text, 'customer_id 99999 does not exist in test.customers');
  res = await edit(ORDERS, 'customer_id', customer);
  assert.deepEqual(res, { value: customer, cls: '', title: null });
  assert.equal(H.sqlValue(`SELECT customer_id FROM test.orders WHERE id = ${order}`), customer);

  // A refusal stays when the grid has no focus: leaving the cell for the
  // page around it sends the value; the refused answer is all that changes.
  const customerField = await field(ORDERS, 'customer_id');
  await customerField.click();
  await customerField.fill('99999');
  await H.htmx(page, '/set-cell', () => customerField.evaluate((el) => el.blur()));
  // A fetch of the grid would have started by now, and is let finish.
  await page.waitForTimeout(300);
  await H.until('no grid fetch in flight', () => gridFetches.size === 0);
  await S.htmxIdle(page);
  assert.equal((await reason(ORDERS, 'customer_id')).text, 'customer_id 99999 does not exist in test.customers');

  // A correct edit after a refused one clears the mark.
  res = await edit(ORDERS, 'total', '16.50');
  assert.deepEqual(res, { value: '16.50', cls: '', title: null });
  assert.equal(H.sqlValue(`SELECT total FROM test.orders WHERE id = ${order}`), '16.50');

  // Clearing a nullable cell stores NULL, shown as an empty grey cell.
  // Delete saves where the cell stays, still selected.
  res = await edit(ORDERS, 'status', '');
  assert.deepEqual(res, { value: '', cls: 'cell-ready', title: null });
  assert.equal(H.sqlValue(`SELECT status FROM test.orders WHERE id = ${order}`), null);

  // Regression: a save the server failed (5xx) left the cell looking saved.
  // It keeps what was typed, marked unsaved, and the message bar says so;
  // the next save that goes through clears the mark.
  await page.route('**/set-cell', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'failed' }));
  res = await edit(ORDERS, 'total', '17.25', 'Tab', 500);
  assert.equal(res.value, '17.25');
  assert.match(res.cls, /\bis-unsaved\b/);
  assert.match(res.title, /^Not saved: the server failed \(error 500\)/);
  assert.match(await page.locator('#sheet-message').textContent(), /^The value typed was not saved: the server failed/);
  assert.ok(await page.locator('#sheet-message').isVisible());
  await page.unroute('**/set-cell');
  assert.equal(H.sqlValue(`SELECT total FROM test.orders WHERE id = ${order}`), '16.50');
  res = await edit(ORDERS, 'total', '17.50');
  assert.deepEqual(res, { value: '17.50', cls: '', title: null });
  res = await edit(ORDERS, 'total', '16.50');
  assert.deepEqual(res, { value: '16.50', cls: '', title: null });

  await S.reload(page);
  grid = await S.readGrid(page);
  r = S.rowWhere(grid, ORDERS, 'id', order);
  assert.equal(grid.rows[r][S.colIndex(grid, ORDERS, 'total')], '16.50');
  assert.equal(grid.rows[r][S.colIndex(grid, ORDERS, 'customer_id')], customer);
  assert.equal(grid.rows[r][S.colIndex(grid, ORDERS, 'status')], '');
  const statusCell = S.cell(page, grid.dataRows[r], S.colIndex(grid, ORDERS, 'status'));
  assert.match((await statusCell.getAttribute('class')) || '', /\bis-null\b/);
  H.assertNoProblems(page, [], ['HTTP 500: POST /set-cell']);
});

// ---------------------------------------------------------------------------

journey('4. inserting rows: a new order with a new customer, an order for a clicked customer, a refused row', async (page) => {
  await S.createSheet(page, server.base, ORDERS, [ORDERS_TO_CUSTOMERS]);
  const count = (t) => num(H.sqlValue(`SELECT count(*) FROM ${t}`));
  const customersBefore = count('test.customers');
  const ordersBefore = count('test.orders');
  const formField = (table, col) => page.locator(`#new-row input[name="column-${table} ${col}"]`);
  const add = (expect = 200) =>
    H.htmx(
      page,
      '/add-row',
      () => page.locator('#new-row-err-container button', { hasText: S.exact('Add') }).click(),
      expect
    );

  // Insert > Row: a form of inputs at the top of the grid.
  await S.menu(page, 'Insert', 'Row', '/new-row');
  assert.equal(await page.locator('#table tbody > tr').first().getAttribute('id'), 'new-row');
  assert.equal(await page.locator('#new-row input').count(), 6, 'one field per visible column');
  await formField(ORDERS, 'total').fill('77.70');
  await formField(ORDERS, 'status').fill('j4 new');
  await formField(CUSTOMERS, 'name').fill('Quentin');
  await H.shot(page, 'new row form');
  assert.equal(await add(), 200);
  assert.equal(await page.locator('#new-row').count(), 0, 'the form is gone with the new grid');
  // The grid says where the row went, marks it and brings it into view.
  assert.match(await page.locator('#sheet-message').textContent(), /^The new row was added: it is row \d+ of the sheet\.$/);
  assert.ok(await page.locator('#sheet-message').isVisible(), 'the message is in view');
  const added = page.locator('#table tbody > tr.body-row.is-added');
  assert.equal(await added.count(), 1, 'the added row is marked');
  assert.ok(await added.isVisible(), 'the added row is in view');
  assert.equal(count('test.customers'), customersBefore + 1);
  assert.equal(count('test.orders'), ordersBefore + 1);
  assert.deepEqual(
    H.sql(
      `SELECT o.total, c.name FROM test.orders o JOIN test.customers c ON c.id = o.customer_id WHERE o.status = 'j4 new'`
    ),
    [['77.70', 'Quentin']],
    'the new order belongs to the new customer'
  );
  let grid = await S.readGrid(page);
  let r = S.rowWhere(grid, ORDERS, 'status', 'j4 new');
  assert.equal(grid.rows[r][S.colIndex(grid, CUSTOMERS, 'name')], 'Quentin');

  // A click on a customer's key cell opens the form right under its row,
  // showing that customer; the new order is linked to it.
  const order = 4;
  const customer = H.sqlValue(`SELECT customer_id FROM test.orders WHERE id = ${order}`);
  const customerName = H.sqlValue(`SELECT name FROM test.customers WHERE id = ${customer}`);
  r = grid.dataRows[S.rowWhere(grid, ORDERS, 'id', order)];
  const keyCell = S.cell(page, r, S.colIndex(grid, CUSTOMERS, 'id'));
  assert.equal(await keyCell.textContent(), customer);
  await H.htmx(page, '/new-row', () => keyCell.click());
  assert.equal(
    await page.locator(`#table tbody > tr[data-row="${r}"] + tr`).getAttribute('id'),
    'new-row',
    'the form sits right under the clicked row'
  );
  assert.deepEqual(await page.locator('#new-row td > span').allTextContents(), [customer, customerName]);
  assert.equal(await page.locator('#new-row input').count(), 4, 'fields for the order only');
  await H.shot(page, 'new row form under a customer');
  await formField(ORDERS, 'total').fill('55.50');
  await formField(ORDERS, 'status').fill('j4 linked');
  assert.equal(await add(), 200);
  assert.deepEqual(H.sql(`SELECT customer_id, total FROM test.orders WHERE status = 'j4 linked'`), [
    [customer, '55.50'],
  ]);
  assert.equal(count('test.customers'), customersBefore + 1, 'no customer was added');

  // One form at a time: Insert > Row again while the form holds input
  // keeps that form and its input, and says why. Cancel closes it.
  await S.menu(page, 'Insert', 'Row', '/new-row');
  await formField(ORDERS, 'status').fill('j4 kept');
  await (await S.menuItem(page, 'Insert', 'Row')).click();
  await S.awayFromMenus(page);
  await S.until('the refusal of a second form', async () =>
    /A new row is being filled in already/.test(await page.locator('#sheet-message').textContent())
  );
  assert.equal(await page.locator('#new-row').count(), 1, 'one form');
  assert.equal(await formField(ORDERS, 'status').inputValue(), 'j4 kept', 'its input kept');
  await page.locator('#new-row-err-container .new-row-cancel').click();
  assert.equal(await page.locator('#new-row, #new-row-err-container').count(), 0, 'Cancel closes the form');
  // An empty form is replaced by the next; Esc closes it.
  await S.menu(page, 'Insert', 'Row', '/new-row');
  await S.menu(page, 'Insert', 'Row', '/new-row');
  assert.equal(await page.locator('#new-row').count(), 1, 'still one form');
  await formField(ORDERS, 'total').press('Escape');
  assert.equal(await page.locator('#new-row').count(), 0, 'Esc closes an empty form');

  // A refused row: the message appears in the form in plain words, the
  // field refused marked; nothing is kept, not even the customer inserted
  // before the refused order. Enter in a field adds.
  await S.menu(page, 'Insert', 'Row', '/new-row');
  await formField(ORDERS, 'total').fill('not-a-number');
  await formField(ORDERS, 'status').fill('j4 refused');
  await formField(CUSTOMERS, 'name').fill('Rollback');
  assert.equal(await H.htmx(page, '/add-row', () => formField(CUSTOMERS, 'name').press('Enter'), 400), 400);
  const err = page.locator('#new-row-err');
  await S.until('the error message', async () => (await err.textContent()).trim() !== '');
  assert.equal((await err.textContent()).trim(), 'total must be a number');
  assert.match(await err.locator('.has-text-danger').getAttribute('title'), /numeric/i, "the database's words on hover");
  await H.shot(page, 'refused new row');
  assert.ok(await err.locator('.has-text-danger').isVisible(), 'the message is shown in red');
  assert.match(await formField(ORDERS, 'total').getAttribute('class'), /\bis-danger\b/, 'the refused field is marked');
  assert.equal(await formField(ORDERS, 'total').inputValue(), 'not-a-number', 'typed values stay');
  assert.equal(count('test.orders'), ordersBefore + 2);
  assert.equal(H.sqlValue(`SELECT count(*) FROM test.customers WHERE name = 'Rollback'`), '0');
  // Esc on a form with input asks first; declined, the form stays.
  let asked = null;
  page.once('dialog', (dialog) => {
    asked = dialog.message();
    dialog.dismiss();
  });
  await formField(ORDERS, 'total').press('Escape');
  assert.match(asked || '', /^Give up the new row/);
  assert.equal(await formField(ORDERS, 'status').inputValue(), 'j4 refused', 'kept when declined');
  H.assertNoProblems(page, ['HTTP 400: POST /add-row']);
});

// ---------------------------------------------------------------------------

journey('5. extra columns: formulas, a refused formula, fill-down, rename, delete; help', async (page) => {
  const id = await S.createSheet(page, server.base, ORDERS);
  const stored = () =>
    H.sql(
      `SELECT c.i, c.colname, s.j, s.formula FROM gridmeta.sheetcols c LEFT JOIN gridmeta.sheetcells s ON s.sheetcol_id = c.id WHERE c.sheet_id = ${id} ORDER BY c.i, s.j`
    );

  await S.menu(page, 'Insert', 'Column', '/add-column');
  await S.menu(page, 'Insert', 'Column', '/add-column');
  let grid = await S.readGrid(page);
  assert.deepEqual(
    grid.headers.filter((h) => h.extra).map((h) => h.name),
    ['A', 'B']
  );
  assert.deepEqual(grid.groups[grid.groups.length - 1], { name: 'spreadsheet', span: 2 });
  assert.deepEqual(stored(), [
    ['0', 'A', null, null],
    ['1', 'B', null, null],
  ]);

  const colA = S.colIndex(grid, 'spreadsheet', 'A');
  const totals = S.column(grid, ORDERS, 'total').map(num);
  const extraCell = (row, col) => S.cell(page, row, col);
  const formulaField = (row, col) => extraCell(row, col).locator('input[name=formula]');

  // Reveal the formula field by clicking the cell, type, press Enter.
  const enterFormula = async (row, col, text, key = 'Enter', expect = 200) => {
    await extraCell(row, col).locator('.extra-cell').click();
    const f = formulaField(row, col);
    await S.until('the formula field to be shown', () => f.isVisible());
    await f.fill(text);
    return H.htmx(page, '/set-extra-cell', () => f.press(key), expect);
  };

  assert.equal(await formulaField(0, colA).isVisible(), false, 'the formula field starts hidden');
  assert.equal(await enterFormula(0, colA, '=total1*2'), 200);
  assert.equal(num(await extraCell(0, colA).locator('.extra-cell-value').textContent()), totals[0] * 2);
  assert.deepEqual(stored()[0], ['0', 'A', '0', '=total1*2']);

  // A formula the engine refuses: its message under the cell, the stored
  // formula kept.
  assert.equal(await enterFormula(0, colA, '=1+', 'Enter', 400), 400);
  const error = extraCell(0, colA).locator('.has-text-danger');
  await S.until('the formula error to show', () => error.isVisible());
  assert.match(await error.textContent(), /missing second operand/);
  await H.shot(page, 'refused formula');
  assert.deepEqual(stored()[0], ['0', 'A', '0', '=total1*2']);

  await S.reload(page);
  assert.equal(num(await extraCell(0, colA).locator('.extra-cell-value').textContent()), totals[0] * 2);
  assert.equal(await formulaField(0, colA).inputValue(), '=total1*2');

  // Ctrl-click fills the formula down, each row referring to its own total.
  await H.htmx(page, '/fill-column-down', () =>
    extraCell(0, colA).locator('.extra-cell').click({ modifiers: ['Control'] })
  );
  grid = await S.readGrid(page);
  const rowsShown = grid.rows.length;
  assert.deepEqual(
    grid.rows.map((row) => num(row[colA])),
    S.column(grid, ORDERS, 'total').map((t) => num(t) * 2)
  );
  await H.shot(page, 'formula filled down');
  const cellsA = stored().filter((row) => row[1] === 'A');
  assert.deepEqual(
    cellsA.map((row) => [row[2], row[3]]),
    Array.from({ length: rowsShown }, (_, k) => [String(k), `=total${k + 1}*2`])
  );

  // A fill-down that would replace formulas asks first: declined, nothing
  // is sent; accepted, the fill goes through.
  const requests = () => page.evaluate(() => window.__htmxLog.length);
  const ctrlClick = (row, col) => extraCell(row, col).locator('.extra-cell').click({ modifiers: ['Control'] });
  let asked = null;
  page.once('dialog', (dialog) => {
    asked = dialog.message();
    dialog.dismiss();
  });
  let before = await requests();
  await ctrlClick(0, colA);
  await S.until('the fill-down question', async () => asked !== null);
  assert.match(asked, new RegExp(`^Fill =total1\\*2 down from A1 to A${rowsShown}\\? This replaces what ${rowsShown - 1} cells below hold`));
  await page.waitForTimeout(200);
  assert.equal(await requests(), before, 'declined: nothing sent');
  page.once('dialog', (dialog) => dialog.accept());
  await H.htmx(page, '/fill-column-down', () => ctrlClick(0, colA));

  // Regression: a Ctrl+click on an empty cell filled the emptiness down,
  // wiping the cells below. It sends nothing and says why.
  before = await requests();
  await ctrlClick(0, S.colIndex(grid, 'spreadsheet', 'B'));
  await S.until('the message', async () => /^Nothing to fill down: B1 holds no formula/.test(await page.locator('#sheet-message').textContent()));
  await page.waitForTimeout(200);
  assert.equal(await requests(), before, 'an empty cell fills nothing');
  assert.equal(stored().filter((row) => row[1] === 'A').length, rowsShown, 'the formulas below stay');

  // Escape in a formula field gives up the edit: nothing is sent, the
  // stored formula is back and the cell stays selected; leaving it shows
  // its value.
  const sent = await page.evaluate(() => window.__htmxLog.length);
  await extraCell(1, colA).locator('.extra-cell').click();
  await S.until('the formula field to be shown', () => formulaField(1, colA).isVisible());
  await formulaField(1, colA).fill('=999');
  await page.keyboard.press('Escape');
  assert.equal(await formulaField(1, colA).inputValue(), '=total2*2');
  assert.ok(await formulaField(1, colA).evaluate((f) => f === document.activeElement), 'the cell stays selected');
  await page.keyboard.press('ArrowDown');
  await S.until('the formula field to hide', async () => !(await formulaField(1, colA).isVisible()));
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__htmxLog.length), sent, 'no request after Escape');
  assert.equal(num(await extraCell(1, colA).locator('.extra-cell-value').textContent()), num(grid.rows[1][colA]));

  // B refers to A; Tab sends the formula too.
  const colB = S.colIndex(grid, 'spreadsheet', 'B');
  assert.equal(await enterFormula(1, colB, '=A2+1', 'Tab'), 200);
  assert.equal(
    num(await extraCell(1, colB).locator('.extra-cell-value').textContent()),
    num(grid.rows[1][colA]) + 1
  );

  // Rename B through its header field.
  const nameB = S.header(page, colB).locator('input[name=col_name]');
  await nameB.fill('Plus');
  await H.htmx(page, '/rename-column', () => nameB.press('Tab'), 204);
  assert.deepEqual(
    H.sql(`SELECT i, colname FROM gridmeta.sheetcols WHERE sheet_id = ${id} ORDER BY i`),
    [
      ['0', 'A'],
      ['1', 'Plus'],
    ]
  );
  await S.reload(page);
  grid = await S.readGrid(page);
  assert.deepEqual(
    grid.headers.filter((h) => h.extra).map((h) => h.name),
    ['A', 'Plus']
  );

  // Regression: a Shift+click on the header deleted the column at once. It
  // deletes nothing now; the column's delete button asks first, naming it.
  before = await requests();
  await S.header(page, colB).click({ modifiers: ['Shift'] });
  await page.waitForTimeout(200);
  assert.equal(await requests(), before, 'a Shift+click sends nothing');
  const deleteB = S.header(page, colB).locator('button.extra-col-delete');
  asked = null;
  page.once('dialog', (dialog) => {
    asked = dialog.message();
    dialog.dismiss();
  });
  await deleteB.click();
  await S.until('the delete question', async () => asked !== null);
  assert.equal(asked, 'Delete the column Plus and the formulas in it? This cannot be undone.');
  await page.waitForTimeout(200);
  assert.equal(await requests(), before, 'declined: nothing sent');
  // Accepted, the column goes; A keeps its cells.
  page.once('dialog', (dialog) => dialog.accept());
  await H.htmx(page, '/delete-column', () => deleteB.click());
  grid = await S.readGrid(page);
  assert.deepEqual(
    grid.headers.filter((h) => h.extra).map((h) => h.name),
    ['A']
  );
  assert.deepEqual(grid.groups[grid.groups.length - 1], { name: 'spreadsheet', span: 1 });
  assert.deepEqual(
    H.sql(`SELECT i, colname FROM gridmeta.sheetcols WHERE sheet_id = ${id}`),
    [['0', 'A']]
  );
  assert.equal(stored().length, rowsShown);

  // Regression: after the page's own edit, the formulas reading the value
  // kept showing the old one until a reload.
  const cTotal = S.colIndex(grid, ORDERS, 'total');
  const formulaShows = async (want) =>
    S.until(`A3 to show ${want}`, async () => num(await extraCell(2, colA).locator('.extra-cell-value').textContent()) === want);
  const setTotal = async (value) => {
    await S.field(page, grid.dataRows[2], cTotal).click();
    await page.keyboard.type(value);
    await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  };
  const total3 = grid.rows[2][cTotal];
  await setTotal('10');
  await formulaShows(20);
  await setTotal(total3);
  await formulaShows(num(total3) * 2);

  // Help opens over the page and closes with its own button, or Escape.
  const help = page.locator('.help-dialog');
  await H.htmx(page, '/static/help.html', () => page.locator('#toolbar button', { hasText: S.exact('Help') }).click());
  await help.waitFor({ state: 'visible' });
  assert.match(await help.textContent(), /Help/);
  await H.shot(page, 'help');
  await help.getByRole('button', { name: 'Close', exact: true }).click();
  await help.waitFor({ state: 'detached' });
  await H.htmx(page, '/static/help.html', () => page.locator('#toolbar button', { hasText: S.exact('Help') }).click());
  await help.waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await help.waitFor({ state: 'detached' });

  H.assertNoProblems(page, ['HTTP 400: POST /set-extra-cell']);
});

journey('6. a page older than its sheet: a change made elsewhere refuses the edit and shows the sheet as it is', async (page) => {
  const base = server.base;
  const id = await S.createSheet(page, base, ORDERS);
  await S.menu(page, 'Insert', 'Column', '/add-column');
  let grid = await S.readGrid(page);
  const colA = S.colIndex(grid, 'spreadsheet', 'A');
  // A live page would show the change at once (live.test.js); this one has
  // not heard of it yet, as when a write goes out before the event arrives.
  // Without its stream element the SSE extension drops what comes.
  await page.evaluate(() => document.getElementById('live').remove());

  // Someone else, on another page, adds a column and deletes A.
  const other = async (path, fields) => {
    const r = await fetch(base + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ sheet_id: String(id), ...fields }).toString(),
    });
    assert.equal(r.status, 200, `${path} from the other page`);
  };
  const colIdA = H.sqlValue(`SELECT id FROM gridmeta.sheetcols WHERE sheet_id = ${id}`);
  await other('/add-column', {});
  await other('/delete-column', { col_id: colIdA });

  // This page still shows A; a formula typed into it is refused, nothing is
  // stored, and the grid now shows the sheet as it is, with a word why.
  const cellA = S.cell(page, 0, colA);
  await cellA.locator('.extra-cell').click();
  const field = cellA.locator('input[name=formula]');
  await S.until('the formula field to be shown', () => field.isVisible());
  await field.fill('=1+1');
  assert.equal(await H.htmx(page, '/set-extra-cell', () => field.press('Enter'), 409), 409);
  await H.shot(page, 'stale page refused');
  grid = await S.readGrid(page);
  assert.deepEqual(
    grid.headers.filter((h) => h.extra).map((h) => h.name),
    ['B']
  );
  assert.match(await page.locator('#table .has-text-danger').first().textContent(), /changed elsewhere/);
  const cells = () =>
    H.sql(
      'SELECT c.formula FROM gridmeta.sheetcells c JOIN gridmeta.sheetcols s ON s.id = c.sheetcol_id ' +
        `WHERE s.sheet_id = ${id}`
    );
  assert.deepEqual(cells(), []);

  // On the fresh grid the same edit goes through.
  const colB = S.colIndex(grid, 'spreadsheet', 'B');
  const cellB = S.cell(page, 0, colB);
  await cellB.locator('.extra-cell').click();
  const fieldB = cellB.locator('input[name=formula]');
  await S.until('the formula field to be shown', () => fieldB.isVisible());
  await fieldB.fill('=1+1');
  assert.equal(await H.htmx(page, '/set-extra-cell', () => fieldB.press('Enter')), 200);
  assert.equal((await cellB.locator('.extra-cell-value').textContent()).trim(), '2');
  assert.deepEqual(cells(), [['=1+1']]);

  H.assertNoProblems(page, ['HTTP 409: POST /set-extra-cell']);
});

journey('7. Export downloads every row of the sheet as CSV, and the page stays', async (page) => {
  const base = server.base;
  const id = await S.createSheet(page, base, ORDERS, [ORDERS_TO_CUSTOMERS]);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#toolbar a', { hasText: S.exact('Export') }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'Untitled Sheet.csv');
  const text = require('node:fs').readFileSync(await download.path(), 'utf8');
  const lines = text.split('\r\n');
  assert.equal(lines[0], 'orders.id,orders.total,orders.status,orders.customer_id,customers.id,customers.name');
  // Every row, not only the page's: a header, the rows, and nothing after the last CRLF.
  assert.equal(lines.pop(), '');
  assert.equal(lines.length - 1, Number(H.sqlValue('SELECT count(*) FROM test.orders')));
  assert.equal(await page.locator('input[name=sheet_id]').inputValue(), String(id));
  H.assertNoProblems(page);
});

// ---------------------------------------------------------------------------

journey('8. pages: next, previous and first; a sort keeps the page; the page size kept; counting', async (page) => {
  await S.createSheet(page, server.base, ORDERS);
  const ids = H.sql('SELECT id FROM test.orders ORDER BY id').map((r) => r[0]);
  const keys = async () => (await S.readGrid(page)).rows.map((r) => r[0].trim());
  const range = async () => (await page.locator('#pager .pager-range').textContent()).trim();
  const button = (name) => page.locator(`#pager .pager-${name}`);

  const limit = page.locator('#limit-row input[name=limit]');
  await limit.fill('5');
  await H.htmx(page, '/table', () => limit.press('Enter'));
  assert.deepEqual(await keys(), ids.slice(0, 5));
  // A sheet this small is counted with the page.
  assert.equal(await range(), `Rows 1–5 of ${ids.length}`);
  assert.ok(await button('previous').isDisabled(), 'no page before the first');

  await H.htmx(page, '/table', () => button('next').click());
  assert.deepEqual(await keys(), ids.slice(5, 10));
  assert.match(await range(), /^Rows 6–10 /);
  await H.shot(page, 'second page');
  // The address names the page shown, so that a reload comes back to it.
  assert.match(page.url(), /[?&]offset=5$/);
  await S.reload(page);
  assert.deepEqual(await keys(), ids.slice(5, 10), 'a reload stays on the page');

  // Sorting from the second page stays on it: rows 6 to 10 of the new order.
  const clickId = async () => {
    const th = S.header(page, S.colIndex(await S.readGrid(page), ORDERS, 'id'));
    return H.htmx(page, '/set-column-prefs', () => th.locator('.col-header > span').click());
  };
  await clickId();
  const descending = [...ids].sort((a, b) => Number(b) - Number(a));
  assert.deepEqual(await keys(), descending.slice(5, 10));
  await clickId();
  await clickId();
  assert.deepEqual(await keys(), ids.slice(5, 10), 'unsorted again, same page');

  // Next until the last page, which knows the total; then back to the first.
  while (!(await button('next').isDisabled())) {
    await H.htmx(page, '/table', () => button('next').click());
  }
  const lastStart = Math.floor((ids.length - 1) / 5) * 5;
  assert.deepEqual(await keys(), ids.slice(lastStart));
  assert.equal(await range(), `Rows ${lastStart + 1}–${ids.length} of ${ids.length}`);
  await H.htmx(page, '/table', () => button('previous').click());
  assert.deepEqual(await keys(), ids.slice(lastStart - 5, lastStart));
  await H.htmx(page, '/table', () => button('first').click());
  assert.deepEqual(await keys(), ids.slice(0, 5));
  assert.doesNotMatch(page.url(), /offset=/);

  // A reload keeps the page size chosen for the sheet.
  await S.reload(page);
  assert.equal(await limit.inputValue(), '5');
  assert.deepEqual(await keys(), ids.slice(0, 5));

  // A size the page cannot use is refused in words; the grid stays.
  await limit.fill('abc');
  assert.equal(await H.htmx(page, '/table', () => limit.press('Enter'), 400), 400);
  assert.match(await page.locator('#limit-err').textContent(), /whole number from 1 to 10000/);
  assert.deepEqual(await keys(), ids.slice(0, 5));
  const refused = page.problems.filter((p) => p.startsWith('HTTP 400: GET /table?limit=abc&'));
  assert.equal(refused.length, 1, JSON.stringify(page.problems));

  // A large table shows the planner's estimate; the exact count on request.
  H.sql('CREATE SCHEMA IF NOT EXISTS pages; CREATE TABLE pages.big AS SELECT generate_series(1, 20000) AS id; ANALYZE pages.big');
  await S.createSheet(page, server.base, 'pages.big');
  assert.equal(await range(), 'Rows 1–100 of about 20,000');
  // The count comes back as the footer with the number in its range: the
  // estimate and the button go.
  await H.htmx(page, '/count?part=pager', () => button('count').click());
  assert.equal(await range(), 'Rows 1–100 of 20,000');
  assert.equal(await button('count').count(), 0, 'nothing left to count');
  H.assertNoProblems(page, refused);
});

// ---------------------------------------------------------------------------

journey('9. deleting a sheet: the confirmation accepted, the sheet and its extra columns are gone, another sheet shows', async (page) => {
  const base = server.base;
  const kept = await S.createSheet(page, base, CUSTOMERS);
  const id = await S.createSheet(page, base, ORDERS);
  await S.menu(page, 'Insert', 'Column', '/add-column');
  assert.equal(Number(H.sqlValue(`SELECT count(*) FROM gridmeta.sheetcols WHERE sheet_id = ${id}`)), 1);

  let asked = null;
  page.once('dialog', (dialog) => {
    asked = dialog.message();
    dialog.accept();
  });
  const remove = page.locator('#toolbar button', { hasText: S.exact('Delete') });
  await Promise.all([page.waitForURL((url) => !url.search.endsWith(`sheet_id=${id}`)), remove.click()]);
  await S.waitForGrid(page);
  assert.match(asked || '', /^Delete the sheet “Untitled Sheet”/);
  assert.equal(Number(H.sqlValue(`SELECT count(*) FROM gridmeta.sheets WHERE id = ${id}`)), 0);
  assert.equal(Number(H.sqlValue(`SELECT count(*) FROM gridmeta.sheetcols WHERE sheet_id = ${id}`)), 0);
  const first = Number(H.sqlValue('SELECT min(id) FROM gridmeta.sheets'));
  assert.ok(first <= kept, 'the sheet kept is still there');
  assert.equal(await page.locator('input[name=sheet_id]').inputValue(), String(first));
  const entries = await page.locator('#toolbar .dropdown-item').allTextContents();
  assert.ok(!entries.some((e) => e.trim().endsWith(` - ${id}`)), `no entry for the deleted sheet: ${entries}`);
  // htmx follows the answer's HX-Redirect from the request's load handler;
  // when the next page commits before Chromium has marked the POST
  // finished, the POST is reported aborted although its 204 arrived (about
  // one run in eight on a busy machine). The sheet's being gone is checked
  // above.
  H.assertNoProblems(page, [], ['request failed: POST /delete-sheet (net::ERR_ABORTED)']);
});

// ---------------------------------------------------------------------------

journey('10. keyboard, block copy and paste, undo and redo, empty text and NULL', async (page) => {
  await S.createSheet(page, server.base, ORDERS);
  // Sorted by id (a click sorts down, the next up), so rows keep their places.
  let grid = await S.readGrid(page);
  const idHead = S.header(page, S.colIndex(grid, ORDERS, 'id')).locator('.col-header > span');
  await H.htmx(page, '/set-column-prefs', () => idHead.click());
  await H.htmx(page, '/set-column-prefs', () => idHead.click());
  grid = await S.readGrid(page);
  assert.equal(grid.headers[S.colIndex(grid, ORDERS, 'id')].sort, 'up');
  const cStatus = S.colIndex(grid, ORDERS, 'status');
  const cCust = S.colIndex(grid, ORDERS, 'customer_id');
  const cTotal = S.colIndex(grid, ORDERS, 'total');
  assert.equal(cCust, cStatus + 1, 'customer_id right of status');
  const idAt = (r) => grid.rows[r][S.colIndex(grid, ORDERS, 'id')];
  const row = (r) => Number(grid.dataRows[r]);
  const db = (r, col) => H.sqlValue(`SELECT ${col}::text FROM test.orders WHERE id = ${idAt(r)}`);
  const input = (r, c) => S.field(page, row(r), c);
  const focused = () =>
    page.evaluate(() => {
      const td = document.activeElement && document.activeElement.closest('tr.body-row > td');
      return td && { row: Number(td.parentElement.dataset.row), col: td.cellIndex };
    });
  const clipboard = (type, text) =>
    page.evaluate(
      ([type, text]) => {
        const data = new DataTransfer();
        if (text !== null) data.setData('text/plain', text);
        const event = new ClipboardEvent(type, { clipboardData: data, bubbles: true, cancelable: true });
        document.activeElement.dispatchEvent(event);
        return data.getData('text/plain');
      },
      [type, text]
    );
  const message = async () => (await page.locator('#sheet-message').textContent()).trim();

  // Arrows, Enter and Tab move between cells; Esc puts the value back.
  const status0 = db(0, 'status');
  await input(0, cStatus).click();
  await page.keyboard.press('End');
  await page.keyboard.type('-typo');
  await page.keyboard.press('Escape');
  assert.equal(await S.shown(page, row(0), cStatus), status0 || '');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focused(), { row: row(1), col: cStatus });
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await focused(), { row: row(0), col: cStatus }, 'Esc saved nothing and moving on sends nothing');
  assert.equal(db(0, 'status'), status0);
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await focused(), { row: row(0), col: cCust }, 'right at the end of the text');
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(), { row: row(0), col: cStatus });
  await page.keyboard.press('Control+A');
  await page.keyboard.type('keyed');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  assert.deepEqual(await focused(), { row: row(1), col: cStatus }, 'Enter saves and moves down');
  assert.equal(db(0, 'status'), 'keyed');

  // Shift+arrows select a block; copying gives tab-separated text.
  await page.keyboard.press('Shift+ArrowUp');
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal(await page.locator('#table td.is-selected').count(), 4);
  await H.shot(page, 'block selected');
  const copied = await clipboard('copy', null);
  assert.equal(copied, `keyed\t${db(0, 'customer_id')}\n${db(1, 'status') || ''}\t${db(1, 'customer_id')}`);

  // A 2x2 block from a spreadsheet fills two rows and two columns at once.
  const before = [db(0, 'status'), db(0, 'customer_id'), db(1, 'status'), db(1, 'customer_id')];
  const third = db(2, 'status');
  await input(0, cStatus).click();
  await H.htmx(page, '/paste', () => clipboard('paste', 'PasteA\t1\n"Paste\tC"\t2\n'));
  const pasted = ['PasteA', '1', 'Paste\tC', '2'];
  assert.deepEqual([db(0, 'status'), db(0, 'customer_id'), db(1, 'status'), db(1, 'customer_id')], pasted);
  // Regression: the newline that ends the block's last row wrote NULL into the row below.
  assert.equal(db(2, 'status'), third, 'the trailing newline adds no row');
  assert.equal(await S.shown(page, row(1), cStatus), 'Paste\tC');

  // One refused cell refuses the whole block, and says which and why.
  await input(0, cStatus).click();
  await H.htmx(page, '/paste', () => clipboard('paste', 'Kept?\t1\nNo\t99999'), 400);
  assert.match(await message(), /row \d+, customer_id: customer_id 99999 does not exist in test.customers/);
  await H.shot(page, 'refused paste');
  assert.equal(db(0, 'status'), 'PasteA');
  // A block past the last row of the page is refused, not cut.
  await input(grid.rows.length - 1, cStatus).click();
  await H.htmx(page, '/paste', () => clipboard('paste', 'a\nb'), 400);
  assert.match(await message(), /does not fit/);

  // Undo and redo the paste.
  await input(0, cStatus).click();
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'));
  assert.deepEqual([db(0, 'status'), db(0, 'customer_id'), db(1, 'status'), db(1, 'customer_id')], before);
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Shift+Z'));
  assert.deepEqual([db(0, 'status'), db(0, 'customer_id'), db(1, 'status'), db(1, 'customer_id')], pasted);
  // Someone else changes a cell of the block: the undo is refused and
  // their value stays.
  H.sql(`UPDATE test.orders SET status = 'theirs' WHERE id = ${idAt(1)}`);
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'), 400);
  assert.match(await message(), /status was changed by someone else since/);
  assert.equal(db(1, 'status'), 'theirs');
  assert.equal(db(0, 'status'), 'PasteA');

  // "" stores the empty text; Ctrl+Shift+Backspace stores NULL, shown as such.
  await S.reload(page);
  grid = await S.readGrid(page);
  await input(2, cStatus).click();
  await input(2, cStatus).fill('""');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  assert.equal(db(2, 'status'), '');
  await input(2, cStatus).click();
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Control+Shift+Backspace'));
  assert.equal(db(2, 'status'), null);
  assert.equal(await input(2, cStatus).getAttribute('placeholder'), 'NULL');
  // Undo of a single edit writes the previous value back.
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'));
  assert.equal(db(2, 'status'), '');
  // Redoing it writes NULL, a block of one empty field (once refused as
  // "nothing to paste").
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Shift+Z'));
  assert.equal(db(2, 'status'), null);

  // Delete on a selected cell empties it: NULL where the column takes it.
  await input(3, cStatus).click();
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Delete'));
  assert.equal(db(3, 'status'), null);
  assert.deepEqual(await focused(), { row: row(3), col: cStatus }, 'Delete keeps the cell');

  // Typing into the cell while its save is on the way is kept: the answer's
  // field takes it, still typed (Esc would give back the value the answer
  // stored), and Tab saves it; left meanwhile, the cell saves it at once.
  // Resolves once a /set-cell is held back; the answer waits for release().
  const holdSave = async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let sent;
    const arrived = new Promise((resolve) => (sent = resolve));
    await page.route('**/set-cell', async (route) => {
      sent();
      await held;
      await route.continue();
    });
    return { arrived, release };
  };
  let save = await holdSave();
  await input(1, cStatus).click();
  await page.keyboard.press('Delete');
  await save.arrived;
  await page.keyboard.type('meanwhile');
  await H.htmx(page, '/set-cell', async () => save.release());
  await page.unroute('**/set-cell');
  assert.equal(db(1, 'status'), null);
  assert.deepEqual(await focused(), { row: row(1), col: cStatus });
  assert.equal(await input(1, cStatus).inputValue(), 'meanwhile', 'the typing outlives the answer');
  assert.equal(await input(1, cStatus).evaluate((el) => el.defaultValue), '', 'Esc goes back to what was stored');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Tab'));
  assert.equal(db(1, 'status'), 'meanwhile');
  save = await holdSave();
  await input(0, cStatus).click();
  await page.keyboard.press('Delete');
  await save.arrived;
  await page.keyboard.type('left');
  await page.keyboard.press('Tab');
  save.release();
  await H.until('the typing saved', () => db(0, 'status') === 'left');
  await page.unroute('**/set-cell');
  assert.deepEqual(await focused(), { row: row(0), col: cCust });

  // Enter and Tab at the page's last row and column save and keep the cell.
  const last = grid.rows.length - 1;
  await input(last, cStatus).click();
  await page.keyboard.type('bottom');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  assert.equal(db(last, 'status'), 'bottom');
  assert.deepEqual(await focused(), { row: row(last), col: cStatus });
  const cLast = grid.headers.length - 1;
  await input(0, cLast).click();
  await page.keyboard.type('7');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Tab'));
  assert.deepEqual(await focused(), { row: row(0), col: cLast });
  assert.equal(await S.shown(page, row(0), cLast), '7');

  // A value of many lines shows its line breaks as "↵" in its one-line
  // field; reaching and leaving it sends nothing, copying gives it whole
  // (CRLF kept), and typing over it replaces it.
  H.sql(`UPDATE test.orders SET status = E'one\\r\\ntwo' WHERE id = ${idAt(4)}`);
  await S.reload(page);
  await input(4, cStatus).click();
  assert.equal(await input(4, cStatus).inputValue(), 'one \u21b5 two');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__htmxLog.filter((e) => e.path === '/set-cell').length), 0);
  assert.equal(db(4, 'status'), 'one\r\ntwo');
  assert.equal(await clipboard('copy', null), '"one\r\ntwo"');
  await page.keyboard.type('flat');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  assert.equal(db(4, 'status'), 'flat');

  // The focused cell is scrolled clear of the sticky header.
  await input(grid.rows.length - 1, cTotal).click();
  for (let k = 0; k < grid.rows.length - 1; k++) await page.keyboard.press('ArrowUp');
  const clear = await page.evaluate(() => {
    const td = document.activeElement.closest('td');
    return td.getBoundingClientRect().top >= document.querySelector('#table thead').getBoundingClientRect().bottom - 1;
  });
  assert.ok(clear, 'the top cell shows below the header');

  H.assertNoProblems(page, ['HTTP 400: POST /paste', 'HTTP 400: POST /paste', 'HTTP 400: POST /paste']);
});

// ---------------------------------------------------------------------------

journey('11. cells that suit their type: a checkbox, a date field, an enum\'s select, timestamps, numbers to the right', async (page) => {
  H.sql(
    'DROP SCHEMA IF EXISTS kinds CASCADE; CREATE SCHEMA kinds; ' +
      "CREATE TYPE kinds.mood AS ENUM ('glum', 'fine', 'glad'); " +
      'CREATE TABLE kinds.thing (id INT PRIMARY KEY, done BOOLEAN, due DATE, mood kinds.mood, ' +
      "strict kinds.mood NOT NULL DEFAULT 'glum', qty INT, note TEXT, at TIMESTAMP, atz TIMESTAMPTZ, " +
      'fine TIMESTAMP, tz TIMETZ, span INTERVAL, clock TIME); ' +
      "INSERT INTO kinds.thing VALUES (1, false, '2024-05-31', 'fine', 'glad', 3, 'x', '2024-05-31 14:30:05.25', " +
      "'2024-05-31 14:30:05', '2024-05-31 14:30:05.123456', '14:30:00+02', '1 day 02:00:00', '14:30:00'), " +
      '(2, NULL, NULL, NULL, DEFAULT, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)'
  );
  await S.createSheet(page, server.base, 'kinds.thing');
  const grid = await S.readGrid(page);
  const r1 = grid.dataRows[S.rowWhere(grid, 'kinds.thing', 'id', 1)];
  const r2 = grid.dataRows[S.rowWhere(grid, 'kinds.thing', 'id', 2)];
  const col = (name) => S.colIndex(grid, 'kinds.thing', name);
  const td = (r, name) => S.cell(page, r, col(name));
  const field = (r, name) => td(r, name).locator('input[name=value]');
  // A cell shows its value as text until the user reaches it; a click
  // makes the control of its type.
  const reach = (r, name) => td(r, name).click();
  const db = (c, id = 1) => H.sqlValue(`SELECT ${c}::text FROM kinds.thing WHERE id = ${id}`);
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const cell = el && el.closest('tr.body-row > td');
      return cell && { row: cell.parentElement.dataset.row, col: cell.cellIndex, tag: el.tagName.toLowerCase() };
    });
  const requests = () => page.evaluate(() => window.__htmxLog.length);
  const message = async () => (await page.locator('#sheet-message').textContent()).trim();
  const clipboard = (type, text) =>
    page.evaluate(
      ([type, text]) => {
        const data = new DataTransfer();
        if (text !== null) data.setData('text/plain', text);
        const event = new ClipboardEvent(type, { clipboardData: data, bubbles: true, cancelable: true });
        document.activeElement.dispatchEvent(event);
        return data.getData('text/plain');
      },
      [type, text]
    );

  // A boolean: a checkbox beside the value, and Space toggles it.
  assert.equal(await td(r1, 'done').locator('input').count(), 0, 'a cell not reached is its value only');
  await reach(r1, 'done');
  const box = td(r1, 'done').locator('input.cell-check');
  assert.equal(await box.isChecked(), false);
  await H.htmx(page, '/set-cell', () => box.click());
  assert.equal(db('done'), 'true');
  assert.equal(await td(r1, 'done').locator('input.cell-check').isChecked(), true);
  await field(r1, 'done').focus();
  await H.htmx(page, '/set-cell', () => page.keyboard.press(' '));
  assert.equal(db('done'), 'false');

  // A date: the browser's date field stands in for the value field, saved
  // when the cell is left.
  await reach(r1, 'due');
  const due = td(r1, 'due').locator('input.cell-when');
  assert.equal(await due.getAttribute('type'), 'date');
  await due.fill('2025-01-02');
  assert.equal(db('due'), '2024-05-31', 'nothing saved while the cell is edited');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Tab'));
  assert.equal(db('due'), '2025-01-02');

  // An enum: a select of its labels in their order, NULL first where the
  // column takes it.
  const select = (r, name) => td(r, name).locator('select.cell-select');
  const options = (r, name) => select(r, name).evaluate((s) => [...s.options].map((o) => [o.value, o.textContent]));
  await reach(r1, 'mood');
  await reach(r1, 'strict');
  await reach(r2, 'mood');
  assert.deepEqual(await options(r1, 'mood'), [['', 'NULL'], ['glum', 'glum'], ['fine', 'fine'], ['glad', 'glad']]);
  assert.deepEqual(await options(r1, 'strict'), [['glum', 'glum'], ['fine', 'fine'], ['glad', 'glad']]);
  assert.equal(await select(r1, 'mood').inputValue(), 'fine');
  assert.equal(await select(r2, 'mood').inputValue(), '', 'NULL chosen');
  assert.equal(await field(r1, 'mood').isVisible(), false, 'the select stands in for the value field');
  await H.shot(page, 'enum select');

  // The keyboard reaches it, a letter chooses and saves, and the arrows
  // move on rather than change it.
  await reach(r1, 'qty');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await focused(), { row: r1, col: col('mood'), tag: 'select' });
  // Typing finds the next label after the one chosen, as selects do.
  await H.htmx(page, '/set-cell', () => page.keyboard.press('g'));
  assert.equal(db('mood'), 'glad');
  assert.equal(await select(r1, 'mood').inputValue(), 'glad');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focused(), { row: r2, col: col('mood'), tag: 'select' });
  assert.equal(db('mood', 2), null);
  await page.keyboard.press('ArrowUp');
  assert.equal(db('mood'), 'glad');
  // NULL, then undone.
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Control+Shift+Backspace'));
  assert.equal(db('mood'), null);
  assert.equal(await select(r1, 'mood').inputValue(), '');
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'));
  assert.equal(db('mood'), 'glad');
  assert.equal(await select(r1, 'mood').inputValue(), 'glad');
  // Copy and paste; a word that is no label is refused in plain words.
  assert.deepEqual(await focused(), { row: r1, col: col('mood'), tag: 'select' });
  assert.equal(await clipboard('copy', null), 'glad');
  await H.htmx(page, '/paste', () => clipboard('paste', 'sad'), 400);
  assert.match(await message(), /mood must be one of its listed values/);
  assert.equal(db('mood'), 'glad');
  await H.htmx(page, '/paste', () => clipboard('paste', 'glum'));
  assert.equal(db('mood'), 'glum');
  assert.equal(await select(r1, 'mood').inputValue(), 'glum');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: r1, col: col('strict'), tag: 'select' });

  // Timestamps: the browser's date-time field, to the millisecond; a value
  // it cannot show exactly stays text; passing through changes nothing.
  const when = (r, name) => td(r, name).locator('input.cell-when');
  for (const name of ['at', 'atz', 'fine']) await reach(r1, name);
  assert.equal(await when(r1, 'at').getAttribute('type'), 'datetime-local');
  assert.equal(await when(r1, 'at').inputValue(), '2024-05-31T14:30:05.25');
  assert.equal(await field(r1, 'at').inputValue(), '2024-05-31 14:30:05.25');
  assert.equal(await when(r1, 'fine').count(), 0, 'microseconds stay text');
  assert.equal(await field(r1, 'fine').getAttribute('type'), null);
  const atz = db('atz');
  const zone = atz.slice('2024-05-31 14:30:05'.length);
  assert.match(zone, /^[+-]\d\d/, `a timestamptz's text ends in its offset: ${atz}`);
  assert.equal((await td(r1, 'atz').locator('.cell-zone').textContent()).trim(), zone, 'the zone is stated');
  await H.shot(page, 'timestamps');

  const sent = await requests();
  await reach(r1, 'note');
  for (const name of ['at', 'atz', 'fine']) {
    await page.keyboard.press('Tab');
    assert.equal((await focused()).col, col(name));
  }
  await page.keyboard.press('Tab');
  await S.htmxIdle(page);
  assert.equal(await requests(), sent, 'passing through sent nothing');
  assert.deepEqual([db('at'), db('atz'), db('fine')], ['2024-05-31 14:30:05.25', atz, '2024-05-31 14:30:05.123456']);

  // Typed part by part (month, day, year: the browser's en-US order),
  // saved on leaving with Enter; the time and its fraction stay as they were.
  await field(r1, 'note').click();
  await page.keyboard.press('Tab');
  await page.keyboard.type('06152025');
  assert.equal(await requests(), sent, 'nothing saved while typing');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  assert.equal(db('at'), '2025-06-15 14:30:05.25');
  // Esc puts the field back.
  await page.keyboard.press('ArrowUp');
  await page.keyboard.type('07');
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  await S.htmxIdle(page);
  assert.equal(db('at'), '2025-06-15 14:30:05.25');
  // A timestamptz is written in the zone it is shown in.
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), { row: r1, col: col('atz'), tag: 'input' });
  await page.keyboard.type('0530');
  // With the offset shown, which the server keeps where it is still right
  // (the hour a clock goes back holds each time twice).
  const sentTz = page.waitForRequest((req) => new URL(req.url()).pathname === '/set-cell');
  await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
  assert.equal(new URLSearchParams((await sentTz).postData()).get('offset'), zone);
  assert.equal(db('atz'), '2024-05-30 14:30:05' + zone);
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'));
  assert.equal(db('atz'), atz, 'undone');

  // Times with a zone and intervals are text; a time of day its field.
  for (const name of ['clock', 'tz', 'span']) await reach(r1, name);
  assert.equal(await td(r1, 'clock').locator('input.cell-when').getAttribute('type'), 'time');
  for (const [name, typed, stored] of [
    ['tz', '15:00:00+03', '15:00:00+03'],
    ['span', '3 days', '3 days'],
  ]) {
    assert.equal(await field(r1, name).getAttribute('type'), null, name);
    await field(r1, name).click();
    await field(r1, name).fill(typed);
    await H.htmx(page, '/set-cell', () => page.keyboard.press('Enter'));
    assert.equal(db(name), stored);
  }

  // Numbers align right, in a cell not reached too; NULL shows as such.
  const align = (locator) => locator.evaluate((e) => getComputedStyle(e).textAlign);
  assert.equal(await align(td(r2, 'qty').locator('span')), 'right');
  assert.equal(await align(td(r2, 'note').locator('span')), 'start');
  assert.equal(await td(r2, 'note').evaluate((e) => getComputedStyle(e.firstElementChild, '::before').content), '"NULL"');
  // A paste or an undo shows the grid afresh: its cells are reached again.
  for (const [r, name] of [[r2, 'note'], [r1, 'qty'], [r1, 'note']]) await reach(r, name);
  assert.equal(await field(r1, 'qty').evaluate((e) => getComputedStyle(e).textAlign), 'right');
  assert.equal(await field(r1, 'note').evaluate((e) => getComputedStyle(e).textAlign), 'start');
  assert.equal(await field(r2, 'note').getAttribute('placeholder'), 'NULL');
  assert.equal(await field(r1, 'note').getAttribute('placeholder'), '');
  await H.shot(page, 'cells by type');

  H.assertNoProblems(page, ['HTTP 400: POST /paste']);
});

// ---------------------------------------------------------------------------

journey('12. undo and redo of formulas typed into extra cells; refused when someone changed the formula', async (page) => {
  const id = await S.createSheet(page, server.base, ORDERS);
  await S.menu(page, 'Insert', 'Column', '/add-column');
  const grid = await S.readGrid(page);
  const colA = S.colIndex(grid, 'spreadsheet', 'A');
  const row = (r) => grid.dataRows[r];
  const stored = (r) =>
    H.sqlValue(
      `SELECT s.formula FROM gridmeta.sheetcells s JOIN gridmeta.sheetcols c ON c.id = s.sheetcol_id ` +
        `WHERE c.sheet_id = ${id} AND s.j = ${r}`
    ) || '';
  const shown = (r) => S.cell(page, row(r), colA).locator('.extra-cell-value').textContent();
  const message = async () => (await page.locator('#sheet-message').textContent()).trim();
  const type = async (r, text) => {
    await S.cell(page, row(r), colA).locator('.extra-cell').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(text);
    await H.htmx(page, '/set-extra-cell', () => page.keyboard.press('Enter'));
  };

  await type(0, '=1+1');
  await type(0, '=2+2');
  assert.equal(stored(0), '=2+2');
  // Enter moved down: the next cell's field, untouched, leaves Ctrl+Z to the page.
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'));
  assert.equal(stored(0), '=1+1');
  assert.equal(await shown(0), '2');
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'));
  assert.equal(stored(0), '', 'back to no formula');
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Shift+Z'));
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Shift+Z'));
  assert.equal(stored(0), '=2+2');
  assert.equal(await shown(0), '4');

  // Someone else stores another formula there: the undo is refused and
  // their formula stays.
  H.sql(
    `UPDATE gridmeta.sheetcells SET formula = '=9' WHERE j = 0 AND sheetcol_id = ` +
      `(SELECT id FROM gridmeta.sheetcols WHERE sheet_id = ${id})`
  );
  await H.htmx(page, '/paste', () => page.keyboard.press('Control+Z'), 400);
  assert.match(await message(), /row 1, A: its formula was changed by someone else since \(it is now "=9"\)/);
  assert.equal(stored(0), '=9');

  H.assertNoProblems(page, ['HTTP 400: POST /paste']);
});

journey('12. long, JSON and binary values: previews in the grid, the whole value in an editor, refusals in words', async (page) => {
  H.sql(
    'DROP SCHEMA IF EXISTS big CASCADE; CREATE SCHEMA big; ' +
      'CREATE TABLE big.doc (id INT PRIMARY KEY, body TEXT, meta JSONB, data BYTEA); ' +
      "INSERT INTO big.doc VALUES (1, repeat('ab', 500000), '{\"a\": 1, \"b\": [1, 2]}', " +
      "decode(repeat('00ff', 500), 'hex'))"
  );
  await S.createSheet(page, server.base, 'big.doc');
  const grid = await S.readGrid(page);
  const r1 = grid.dataRows[S.rowWhere(grid, 'big.doc', 'id', 1)];
  const td = (name) => S.cell(page, r1, S.colIndex(grid, 'big.doc', name));
  const db = (col) => H.sqlValue(`SELECT ${col}::text FROM big.doc WHERE id = 1`);
  const editor = page.locator('#cell-editor');
  const text = editor.locator('textarea');
  const error = editor.locator('.cell-editor-error');

  // The grid holds the start of the long value, marked, and the binary
  // value's size; neither is, nor becomes when reached, a field that saves.
  const shown = (name) => S.shown(page, r1, S.colIndex(grid, 'big.doc', name));
  assert.match(await td('body').getAttribute('class'), /\bpreview\b/);
  assert.equal(await shown('body'), 'ab'.repeat(128) + '…');
  assert.equal(await shown('data'), '1000 bytes: 00ff00ff00ff00ff00ff00ff00ff00ff…');
  await td('body').click();
  const preview = td('body').locator('input.cell-preview');
  assert.equal(await preview.inputValue(), 'ab'.repeat(128) + '…');
  assert.equal(await td('body').locator('input[name=value]').count(), 0);

  // A double click opens the whole value; saving writes it whole.
  await H.htmx(page, '/cell', () => preview.dblclick());
  assert.equal((await text.inputValue()).length, 1000000);
  await text.fill('a short body\non two lines');
  await H.htmx(page, '/save-cell', () => editor.locator('.cell-editor-save').click());
  assert.equal(await editor.count(), 0);
  assert.equal(db('body'), 'a short body\non two lines');

  // JSON opens laid out (F2 from the cell); a fault is refused with its
  // place, and the editor stays open with the text.
  await td('meta').click();
  await H.htmx(page, '/cell', () => page.keyboard.press('F2'));
  assert.equal(await text.inputValue(), '{\n  "a": 1,\n  "b": [\n    1,\n    2\n  ]\n}');
  await text.fill('{"a": 1,\n "b": }');
  await H.htmx(page, '/save-cell', () => page.keyboard.press('Control+Enter'), 400);
  assert.equal(
    (await error.textContent()).trim(),
    'Not saved: meta must be JSON: expected a value, found "}" at line 2, column 7.'
  );
  // Someone else changes it meanwhile: the save is refused, not written over.
  H.sql(`UPDATE big.doc SET meta = '{"theirs": true}' WHERE id = 1`);
  await text.fill('{"mine": true}');
  await H.htmx(page, '/save-cell', () => editor.locator('.cell-editor-save').click(), 400);
  assert.match(await error.textContent(), /meta was changed by someone else since/);
  assert.equal(db('meta'), '{"theirs": true}');
  await page.keyboard.press('Escape');
  assert.equal(await editor.count(), 0);

  // A binary value: downloaded and replaced by a file, never shown as text.
  await H.htmx(page, '/cell', () => td('data').dblclick());
  assert.equal(await text.count(), 0);
  assert.match(await editor.locator('.cell-editor-size').textContent(), /^1000 bytes, starting 00ff/);
  await editor.locator('input[type=file]').setInputFiles({ name: 'x.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 1, 2, 255]) });
  await Promise.all([
    page.waitForResponse((res) => res.url().endsWith('/cell-upload') && res.status() === 200),
    editor.locator('.cell-editor-upload').click(),
  ]);
  await H.until('the editor to close', async () => (await editor.count()) === 0);
  assert.equal(db('data'), '\\x000102ff');
  assert.equal(await td('data').locator('input.cell-preview').inputValue(), '4 bytes: 000102ff');

  // Copying a preview is refused in words rather than copying its start.
  H.sql(`UPDATE big.doc SET body = repeat('cd', 500000) WHERE id = 1`);
  await S.reload(page);
  await td('body').click();
  await page.keyboard.press('Control+c');
  assert.match(await page.locator('#sheet-message').textContent(), /cannot be copied from the grid/);
  await H.shot(page, 'long values');
  H.assertNoProblems(page, ['HTTP 400: POST /save-cell', 'HTTP 400: POST /save-cell']);
});

// Twenty rows: a page of 100 rows of 44 columns takes Chromium longer than
// a step may on a busy machine; the HTTP test measures the 100-row page.
journey('13. a 44-column sheet with a column of 1 MB texts loads about as fast as the same sheet without it', async (page) => {
  let cols = 'id INT PRIMARY KEY';
  let values = 'g';
  for (let i = 1; i < 44; i++) {
    cols += `, c${i} ${i % 3 ? 'TEXT' : 'INT'}`;
    values += i % 3 ? `, 'value ' || g || ' of ${i}'` : `, g * ${i}`;
  }
  H.sql(
    `DROP SCHEMA IF EXISTS wide CASCADE; CREATE SCHEMA wide; CREATE TABLE wide.plain (${cols}); ` +
      `INSERT INTO wide.plain SELECT ${values} FROM generate_series(1, 20) g; ` +
      'CREATE TABLE wide.docs AS SELECT *, repeat(md5(id::text), 32768) AS doc FROM wide.plain; ' +
      'ALTER TABLE wide.docs ADD PRIMARY KEY (id)'
  );
  const plain = await S.createSheet(page, server.base, 'wide.plain');
  const docs = await S.createSheet(page, server.base, 'wide.docs');
  // The best of five grid loads each on the sheet's own page, from the
  // request to the grid swapped in and settled.
  const load = async (id) => {
    await S.openSheet(page, server.base, id);
    let best = Infinity;
    for (let i = 0; i < 5; i++) {
      const start = Date.now();
      await H.htmx(page, '/table', () =>
        page.evaluate((sheet) => {
          htmx.ajax('GET', '/table', { target: '#table', swap: 'innerHTML', values: { sheet_id: String(sheet) } });
        }, id)
      );
      best = Math.min(best, Date.now() - start);
    }
    return best;
  };
  const plainMs = await load(plain);
  const docsMs = await load(docs);
  const shown = await page.locator('#table tbody tr.body-row').count();
  assert.equal(shown, 20);
  console.log(`grid page of 20 rows in Chromium: ${plainMs} ms; with a 1 MB column: ${docsMs} ms`);
  // A shared machine's noise is larger than the target: the bound here is
  // loose, the figures go to docs/PERFORMANCE.md.
  assert.ok(docsMs <= 2 * plainMs + 100, `${docsMs} ms against ${plainMs} ms`);
  H.assertNoProblems(page);
});

// ---------------------------------------------------------------------------

// The frames asked for as a grid settles are held back until
// window.__release(), as on a machine too busy to draw them yet: what a
// long or wide grid draws in later frames stays undrawn.
async function holdFramesAfterSettle(page) {
  await page.evaluate(() => {
    const raf = window.requestAnimationFrame.bind(window);
    const held = [];
    let holding = false;
    window.addEventListener('htmx:afterSettle', () => (holding = true), true);
    window.addEventListener('htmx:afterSettle', () => (holding = false));
    window.requestAnimationFrame = (f) => (holding ? held.push(f) : raf(f));
    window.__release = () => held.splice(0).forEach((f) => raf(f));
  });
}

journey('14. a long page: the rows in view first, the rest a batch a frame; a row reached early is drawn; a sort far down keeps the place', async (page) => {
  const ROWS = 600;
  H.sql(
    'DROP SCHEMA IF EXISTS long CASCADE; CREATE SCHEMA long; ' +
      'CREATE TABLE long.items (id int PRIMARY KEY, label text, n int, note text, memo text); ' +
      `INSERT INTO long.items SELECT g, 'item ' || g, (g * 7919) % ${ROWS}, 'x' || repeat('x', g / 20), ` +
      `CASE WHEN g = ${ROWS} THEN repeat('word ', 60) END FROM generate_series(1, ${ROWS}) g`
  );
  await S.createSheet(page, server.base, 'long.items');
  await holdFramesAfterSettle(page);
  const drawn = () =>
    page.evaluate(() => [...document.querySelectorAll('#table tbody > tr.body-row')].map((tr) => !tr.classList.contains('is-later')));
  const allDrawn = async () => {
    await page.evaluate(() => window.__release());
    await page.waitForFunction(() => !document.querySelector('#table tbody > tr.is-later'));
  };

  const limit = page.locator('#limit-row input[name=limit]');
  await limit.fill(String(ROWS));
  await H.htmx(page, '/table', () => limit.press('Enter'));
  let rows = await drawn();
  assert.equal(rows.length, ROWS, 'every row is in the page');
  const first = rows.indexOf(false);
  assert.ok(first > 0 && first < ROWS / 2, `the rows in view are drawn first (${first})`);
  assert.ok(rows.slice(first).every((d) => !d), 'the others wait');
  // The view (at the bottom of the last page, where the limit box was) is full.
  const rowAt = (where) =>
    page.evaluate((where) => {
      const view = document.querySelector('.scrollable').getBoundingClientRect();
      const at = document.elementFromPoint(view.left + 20, view.top + view.height * where);
      const tr = at && at.closest('tr.body-row');
      return tr ? Number(tr.dataset.row) : null;
    }, where);
  assert.notEqual(await rowAt(0.95), null, 'rows fill the view');
  // Rows to come hold longer notes (31 characters in the last against 8 in
  // row 150): their column is as wide already, and does not move as they come.
  const widths = () =>
    page.evaluate(() => [...document.querySelectorAll('#header-row > th')].map((th) => th.getBoundingClientRect().width));
  const widthsFirst = await widths();
  // A value longer than a column shows (the last row's memo) holds it no
  // wider than a value drawn makes it: 28rem.
  const memo = S.colIndex(await S.readGrid(page), 'long.items', 'memo');
  assert.ok(widthsFirst[memo] < 28 * 16 + 40, `the memo column is ${widthsFirst[memo]} px wide`);
  // Copying or reading the grid sees every row, drawn or not.
  assert.equal((await S.readGrid(page)).rows[ROWS - 1][0].trim(), String(ROWS));

  // Down from the last row drawn: the next row is drawn and its cell focused.
  const label = S.colIndex(await S.readGrid(page), 'long.items', 'label');
  await S.field(page, first - 1, label).click();
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction((row) => document.activeElement.closest('tr')?.dataset.row === String(row), first);
  rows = await drawn();
  assert.ok(rows.slice(0, first + 1).every((d) => d), 'the reached row and those above it are drawn');
  assert.equal(await S.shown(page, first, label), `item ${first + 1}`);
  await page.keyboard.press('Escape');

  await allDrawn();
  assert.deepEqual(await widths(), widthsFirst, 'the columns kept their widths');
  await H.shot(page, 'long page drawn');

  // Far down the page, a sort: the grid comes back where the view was.
  const scroller = page.locator('.scrollable');
  await scroller.evaluate((el) => (el.scrollTop = 400 * 27));
  const top = await scroller.evaluate((el) => el.scrollTop);
  const n = S.colIndex(await S.readGrid(page), 'long.items', 'n');
  await H.htmx(page, '/set-column-prefs', () => S.header(page, n).locator('.col-header > span').click());
  assert.equal((await S.readGrid(page)).headers[n].sort, 'down');
  assert.equal(await scroller.evaluate((el) => el.scrollTop), top, 'the view stays where it was');
  const inView = await rowAt(0.95);
  assert.ok(inView !== null && inView > 350, `rows are drawn where the view is (row ${inView})`);
  await allDrawn();
  H.assertNoProblems(page);
});

journey('14a. a wide grid: the columns in view first, the others in the next frame; a cell reached early shows them', async (page) => {
  const COLS = 40;
  const cols = Array.from({ length: COLS }, (_, k) => `c${k + 1}`);
  H.sql(
    'DROP SCHEMA IF EXISTS broad CASCADE; CREATE SCHEMA broad; ' +
      `CREATE TABLE broad.items (id int PRIMARY KEY, ${cols.map((c) => `${c} text`).join(', ')}); ` +
      `INSERT INTO broad.items SELECT g, ${cols.map((c) => `'${c} row ' || lpad(g::text, 10, '0')`).join(', ')} ` +
      'FROM generate_series(1, 30) g'
  );
  await S.createSheet(page, server.base, 'broad.items');
  await holdFramesAfterSettle(page);
  await H.htmx(page, '/table', () => page.locator('#toolbar button[hx-get="/table"]').click());
  const drawn = () =>
    page.evaluate(() => [...document.querySelectorAll('#header-row > th')].map((th) => th.getBoundingClientRect().width > 0));
  const shownCols = await drawn();
  const firstHeld = shownCols.indexOf(false);
  assert.ok(firstHeld > 1, `the columns in view are drawn (${firstHeld})`);
  assert.ok(shownCols.slice(firstHeld).every((d) => !d), 'the columns right of the view wait');
  // Every cell is in the page: what reads the grid sees them all.
  const grid = await S.readGrid(page);
  assert.equal(grid.rows[29][COLS].trim(), `c${COLS} row 0000000030`);
  const widths = () =>
    page.evaluate((n) => [...document.querySelectorAll('#header-row > th')].slice(0, n).map((th) => th.getBoundingClientRect().width), firstHeld);
  const widthsFirst = await widths();

  // Tab from the last column drawn: the next one shows, its cell focused.
  await S.field(page, 0, firstHeld - 1).click();
  await page.keyboard.press('Tab');
  await page.waitForFunction((k) => document.activeElement.closest('td')?.cellIndex === k, firstHeld);
  assert.ok((await drawn()).every((d) => d), 'every column is drawn');
  const box = await page.evaluate(() => document.activeElement.closest('td').getBoundingClientRect().width);
  assert.ok(box > 0, 'the reached cell shows');
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.__release());
  assert.deepEqual(await widths(), widthsFirst, 'the columns in view kept their widths');
  // From the grid's left edge: the Tab scrolled the view sideways.
  const [heldAt, viewWidth] = await page.evaluate((k) => {
    const th = document.querySelectorAll('#header-row > th')[k];
    const left = th.getBoundingClientRect().left - document.getElementById('table').getBoundingClientRect().left;
    return [left, document.querySelector('.scrollable').clientWidth];
  }, firstHeld);
  assert.ok(heldAt >= viewWidth, `the first column held starts past the view (${heldAt} px, the view is ${viewWidth})`);
  await H.shot(page, 'wide grid drawn');
  H.assertNoProblems(page);
});
