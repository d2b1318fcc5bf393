// What a user does on the sheet page, and what they see there, as helpers
// over a playwright page. Everything goes through the visible controls:
// menus are opened by hovering, fields are typed into, cells are clicked.
'use strict';

const { htmx, until } = require('./harness');

function exact(text) {
  return new RegExp('^\\s*' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\s*$');
}

// Waits until htmx has nothing in flight or being swapped.
async function htmxIdle(page) {
  await page.waitForFunction(
    () => !document.querySelector('.htmx-request, .htmx-swapping, .htmx-settling, .htmx-added')
  );
}

// After a full page load of a sheet: waits for the grid that the reload
// button fetches when the page has loaded.
async function waitForGrid(page) {
  await page.waitForFunction(() => (window.__htmxLog || []).some((e) => e.path === '/table'));
  await htmxIdle(page);
}

async function openSheet(page, base, id) {
  await page.goto(`${base}/?sheet_id=${id}`);
  await waitForGrid(page);
}

async function reload(page) {
  await page.reload();
  await waitForGrid(page);
}

// Hovers a toolbar menu ("Edit", "Open", "Insert") open and returns the
// locator of its entry whose text is exactly `item`.
async function menuItem(page, menu, item) {
  const dropdown = page
    .locator('#toolbar .dropdown')
    .filter({ has: page.locator('.dropdown-trigger button', { hasText: exact(menu) }) });
  await dropdown.locator('.dropdown-trigger button').hover();
  const entry = dropdown.locator('.dropdown-menu .dropdown-item').filter({ hasText: exact(item) });
  await entry.waitFor({ state: 'visible' });
  return entry;
}

// Clicks a toolbar menu entry that issues an htmx request to `path`, then
// moves the mouse off the menu so that it closes, as a user's hand would.
async function menu(page, menuName, item, path, expect = 200) {
  const entry = await menuItem(page, menuName, item);
  const status = await htmx(page, path, () => entry.click(), expect);
  await awayFromMenus(page);
  return status;
}

async function awayFromMenus(page) {
  const size = page.viewportSize();
  await page.mouse.move(size.width - 5, size.height - 5);
}

// Builds a sheet through the dialog: "Open" > "+ New", the base table, then
// for each label one "+ Join" and that key; "Ok" loads the sheet's page.
// Returns the new sheet's id.
async function createSheet(page, base, table, joinLabels = []) {
  await page.goto(base + '/');
  await menu(page, 'Open', '+ New', '/modal');
  await htmx(page, '/modal', () => page.locator('select[name=table_name]').selectOption(table));
  for (let k = 0; k < joinLabels.length; k++) {
    await htmx(page, '/modal', () => page.getByRole('button', { name: '+ Join' }).click());
    await htmx(page, '/modal', () =>
      page.locator(`select[name="fkey-${k}"]`).selectOption({ label: joinLabels[k] })
    );
  }
  const ok = page.locator('#modal a', { hasText: exact('Ok') });
  await Promise.all([page.waitForURL(/[?&]sheet_id=\d+/), ok.click()]);
  await waitForGrid(page);
  return Number(await page.locator('input[name=sheet_id]').inputValue());
}

// The grid as the user sees it: the table names over the columns, each
// column header (its table, name, sort arrow, filter state) and every body
// row's cell texts (the field's current value for an editable cell).
async function readGrid(page) {
  return page.evaluate(() => {
    const table = document.getElementById('table');
    const groups = [...table.querySelectorAll('thead > tr:first-child > th')].map((th) => ({
      name: th.textContent.trim(),
      span: th.colSpan,
    }));
    const owners = [];
    for (const g of groups) for (let n = 0; n < g.span; n++) owners.push(g.name);
    const headers = [...table.querySelectorAll('#header-row > th')].map((th, k) => {
      const extra = th.querySelector('input[name=col_name]');
      if (extra) return { table: owners[k], name: extra.value, extra: true };
      const arrow = th.querySelector('.icon-container > img');
      let sort = null;
      if (arrow) sort = /arrow_upward/.test(arrow.src) ? 'up' : /arrow_downward/.test(arrow.src) ? 'down' : arrow.src;
      const filter = th.querySelector('input[name=filter]');
      return {
        table: owners[k],
        name: th.querySelector('.col-header > span').textContent,
        pkey: th.classList.contains('is-pkey'),
        sort,
        filtering: !!th.querySelector('.filter-icon.is-filtering'),
        filter: filter ? filter.value : null,
        filterError: th.querySelector('.filter-error')?.textContent ?? null,
      };
    });
    const errors = [...table.querySelectorAll('tbody > tr:not(.body-row) .has-text-danger')].map((e) =>
      e.textContent.trim()
    );
    const rows = [...table.querySelectorAll('tbody > tr.body-row')].map((tr) =>
      [...tr.children].map((td) => {
        const extra = td.querySelector('.extra-cell-value');
        if (extra) return extra.textContent;
        const input = td.querySelector('input[name=value]');
        if (input) return input.value;
        return td.textContent;
      })
    );
    const dataRows = [...table.querySelectorAll('tbody > tr.body-row')].map((tr) => tr.dataset.row);
    return { groups, headers, rows, dataRows, errors };
  });
}

// Position of a column in the grid; `table` is a full table name or
// "spreadsheet" for the extra columns.
function colIndex(grid, table, name) {
  const k = grid.headers.findIndex((h) => h.table === table && h.name === name);
  if (k < 0) {
    throw new Error(`no column ${table}.${name} in ${JSON.stringify(grid.headers.map((h) => `${h.table}.${h.name}`))}`);
  }
  return k;
}

function column(grid, table, name) {
  const k = colIndex(grid, table, name);
  return grid.rows.map((r) => r[k]);
}

// Row position whose cell in the given column reads `value`.
function rowWhere(grid, table, name, value) {
  const k = colIndex(grid, table, name);
  const r = grid.rows.findIndex((row) => row[k] === String(value));
  if (r < 0) throw new Error(`no row with ${table}.${name} = ${value}`);
  return r;
}

function cell(page, row, col) {
  return page.locator(`#table tbody > tr.body-row[data-row="${row}"] > td`).nth(col);
}

// The value field of a database cell; until the cell has one (the page
// makes it when the user reaches the cell), its value's span, whose click
// makes the field. So `.click()` works on either; read values with shown().
function field(page, row, col) {
  return cell(page, row, col).locator('input[name=value], :scope > span:first-child:not(.width-control)');
}

// The value a database cell shows: its field's, or its span's before it has one.
async function shown(page, row, col) {
  return cell(page, row, col).evaluate((td) => {
    const input = td.querySelector('input[name=value]');
    return input ? input.value : td.firstElementChild.textContent;
  });
}

function header(page, col) {
  return page.locator('#header-row > th').nth(col);
}

module.exports = {
  exact,
  htmxIdle,
  waitForGrid,
  openSheet,
  reload,
  menuItem,
  menu,
  awayFromMenus,
  createSheet,
  readGrid,
  colIndex,
  column,
  rowWhere,
  cell,
  field,
  shown,
  header,
  until,
};
