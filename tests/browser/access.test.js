// The sign-in journey, in a real Chromium: a server in the sign-in mode
// connecting as a role of its own, a user role that may read one table and
// update nothing. Its own database, so that it can run beside the other
// journeys.
'use strict';

process.env.DBSHEET_BROWSER_DB = (process.env.DBSHEET_BROWSER_DB || 'dbsheet_browser') + '_access';

const { execFileSync } = require('node:child_process');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const H = require('./harness');
const S = require('./sheet');

// Roles are shared by the whole cluster: named after the database.
const SVC = H.DB_NAME + '_svc';
const READER = H.DB_NAME + '_reader';
const SVC_PASSWORD = 'svc-Tr4ck-pw';
const READER_PASSWORD = 'reader-Tr4ck-pw';

let server;
let browser;

// Roles are made by the cluster's superuser: the OS user owning it
// ("postgres" when the suite runs as root, the user itself otherwise),
// through psql and peer authentication.
function admin(statement, db = 'postgres') {
  const args = ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-d', db, '-c', 'SET client_min_messages = warning; ' + statement];
  const env = { ...process.env, PGHOST: process.env.DBSHEET_PGHOST, PGPORT: process.env.DBSHEET_PGPORT };
  if (process.getuid() === 0) {
    execFileSync('runuser', ['-u', 'postgres', '--', 'psql', ...args], { env, stdio: 'pipe' });
  } else {
    execFileSync('psql', args, { env, stdio: 'pipe' });
  }
}

function dropRoles() {
  for (const role of [READER, SVC]) {
    if (H.sqlValue(`SELECT count(*) FROM pg_roles WHERE rolname = ${H.quote(role)}`) !== '0') {
      admin(`DROP OWNED BY "${role}" CASCADE`, H.DB_NAME);
      admin(`DROP ROLE "${role}"`);
    }
  }
}

before(async () => {
  H.freshDatabase();
  dropRoles();
  admin(`CREATE ROLE "${SVC}" LOGIN PASSWORD ${H.quote(SVC_PASSWORD)}`);
  admin(`CREATE ROLE "${READER}" LOGIN PASSWORD ${H.quote(READER_PASSWORD)}`);
  admin(`GRANT "${READER}" TO "${SVC}"`);
  H.sql(`GRANT CREATE ON DATABASE "${H.DB_NAME}" TO "${SVC}"`);
  H.sql('CREATE SCHEMA shop');
  H.sql('CREATE TABLE shop.track (id int PRIMARY KEY, title text)');
  H.sql("INSERT INTO shop.track VALUES (1, 'Intro'), (2, 'Outro')");
  H.sql('CREATE TABLE shop.secret (id int PRIMARY KEY, code text)');
  H.sql(`GRANT USAGE ON SCHEMA shop TO "${READER}"`);
  H.sql(`GRANT SELECT ON shop.track TO "${READER}"`);
  const port = process.env.DBSHEET_PGPORT;
  const url = `postgresql://${SVC}:${SVC_PASSWORD}@127.0.0.1:${port}/${H.DB_NAME}`;
  server = await H.startServer(url, { env: { DBSHEET_ACCESS: 'signin' }, logName: 'server-access.log' });
  browser = await H.startBrowser();
});

after(async () => {
  if (browser) await browser.stop();
  if (server) await server.stop();
  // The server's connections are gone: roles outlive databases, so they go
  // now (the next run's dropRoles catches what a failure here leaves).
  try {
    dropRoles();
  } catch {
    // left for the next run
  }
});

test('a user signs in, sees what their role may read, cannot edit it, and signs out', async () => {
  const page = await H.newPage(browser.context);
  try {
    const base = server.base;
    // Without a session the page is the sign-in form.
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/signin');

    await page.fill('input[name=role]', READER);
    await page.fill('input[name=password]', 'not-the-password');
    await page.click('#signin button[type=submit]');
    await page.waitForSelector('#signin-message');
    assert.match(await page.locator('#signin-message').innerText(), /role or password was not accepted/);

    await page.fill('input[name=password]', READER_PASSWORD);
    await Promise.all([page.waitForURL(base + '/'), page.click('#signin button[type=submit]')]);
    assert.match(await page.locator('#signed-in').innerText(), new RegExp(READER));
    // The cookie is out of reach of scripts.
    assert.equal(await page.evaluate(() => document.cookie), '');

    // The dialog lists the table the role may read, not the other.
    await S.menu(page, 'Open', '+ New', '/modal');
    const tables = await page.locator('select[name=table_name] option').allInnerTexts();
    assert.ok(tables.some((t) => t.includes('shop.track')), JSON.stringify(tables));
    assert.ok(!tables.some((t) => t.includes('shop.secret')), JSON.stringify(tables));

    // The rows show, as text: the role may update nothing.
    const id = await S.createSheet(page, base, 'shop.track');
    assert.ok(id > 0);
    await page.waitForSelector('#table td');
    // Reaching a cell makes no field.
    await page.locator('#table tbody td', { hasText: 'Outro' }).first().click();
    assert.equal(await page.locator('#table input[name=value]').count(), 0);
    assert.match(await page.locator('#table .read-only-marker').first().innerText(), /no UPDATE privilege/);
    assert.ok((await page.locator('#table').innerText()).includes('Outro'));

    await Promise.all([page.waitForURL(base + '/signin'), page.click('#signed-in button')]);
    await page.goto(`${base}/?sheet_id=${id}`);
    assert.equal(new URL(page.url()).pathname, '/signin');
    // The wrong password's 401 is the form's answer; the start page asks
    // for a grid it does not have (400), as it does in every mode.
    H.assertNoProblems(page, [], ['HTTP 401: POST /signin']);
  } catch (err) {
    const saved = await H.saveArtifacts(page, 'sign-in journey');
    err.message += `\n(page kept in ${saved}.png/.html; server log ${server.logPath})`;
    throw err;
  } finally {
    await page.close();
  }
});
