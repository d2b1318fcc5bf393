// Shared machinery of the browser journeys: a fresh database, the real
// server binary on a free loopback port, Debian's Chromium driven by
// playwright-core, psql for looking at the database, artifacts on failure,
// and small helpers that wait for htmx to finish what a user action started.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const ARTIFACTS = process.env.DBSHEET_ARTIFACTS || path.join(ROOT, 'build', 'browser-artifacts');
const DB_NAME = process.env.DBSHEET_BROWSER_DB || 'dbsheet_browser';
const BIN = process.env.DBSHEET_BIN || path.join(ROOT, 'build', 'dbsheet');
const CHROMIUM = process.env.DBSHEET_CHROMIUM || '/usr/bin/chromium';
const STEP_TIMEOUT = Number(process.env.DBSHEET_STEP_TIMEOUT_MS || 10000);

fs.mkdirSync(ARTIFACTS, { recursive: true });

function slug(text) {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-|-$/g, '')
    .slice(0, 80);
}

// ---- Database --------------------------------------------------------------

function pgEnv() {
  const env = { ...process.env };
  if (process.env.DBSHEET_PGHOST) env.PGHOST = process.env.DBSHEET_PGHOST;
  if (process.env.DBSHEET_PGPORT) env.PGPORT = process.env.DBSHEET_PGPORT;
  if (!env.PGHOST || !env.PGPORT) {
    throw new Error('PGHOST/PGPORT (or DBSHEET_PGHOST/DBSHEET_PGPORT) must name the cluster');
  }
  delete env.PGDATABASE;
  return env;
}

function freshDatabase() {
  const env = pgEnv();
  execFileSync('dropdb', ['--if-exists', DB_NAME], { env, stdio: 'pipe' });
  execFileSync('createdb', [DB_NAME], { env, stdio: 'pipe' });
  const host = encodeURIComponent(env.PGHOST);
  return `postgresql:///${DB_NAME}?host=${host}&port=${env.PGPORT}`;
}

// Runs one query and returns its rows as arrays of texts (NULL as null).
// Fields and records are split by control characters, so that empty texts
// and line breaks inside values survive.
function sql(statement) {
  const out = execFileSync(
    'psql',
    ['-X', '-q', '-t', '-A', '-F', '\x1f', '-R', '\x1d', '-P', 'null=\x1e', '-v', 'ON_ERROR_STOP=1', '-d', DB_NAME, '-c', statement],
    { env: pgEnv(), encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }
  );
  if (out === '') return [];
  return out
    .replace(/\n$/, '')
    .split('\x1d')
    .map((line) => line.split('\x1f').map((v) => (v === '\x1e' ? null : v)));
}

// The single value of a one-row, one-column query, or undefined.
function sqlValue(statement) {
  const rows = sql(statement);
  return rows.length ? rows[0][0] : undefined;
}

function quote(text) {
  return "'" + String(text).replace(/'/g, "''") + "'";
}

// ---- Server ------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// `options`: args (default: rebuild the example tables), the log's name
// (for a second process on the same database), and env, which adds to or
// overrides the server's environment.
async function startServer(databaseUrl, options = {}) {
  if (!fs.existsSync(BIN)) throw new Error(`server binary ${BIN} is missing: build it first`);
  const port = await freePort();
  const logPath = path.join(ARTIFACTS, options.logName || 'server.log');
  const log = fs.openSync(logPath, 'w');
  const child = spawn(BIN, options.args || ['--create-example-tables'], {
    cwd: ROOT,
    env: { ...process.env, GM_PORT: String(port), DATABASE_URL: databaseUrl, ...(options.env || {}) },
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited) {
      throw new Error(`server ended at start (${JSON.stringify(exited)}); see ${logPath}`);
    }
    try {
      const res = await fetch(base + '/static/index.js');
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGTERM');
      throw new Error(`server did not answer on ${base} within 30 s; see ${logPath}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base,
    logPath,
    alive: () => exited === null,
    async stop() {
      if (exited) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await done;
      clearTimeout(timer);
    },
  };
}

// ---- Browser -----------------------------------------------------------------

async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dbsheet-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Every page records what htmx did, so the journeys can wait for the
  // request a user action started and for its answer to be swapped in.
  await context.addInitScript(() => {
    window.__htmxLog = [];
    document.addEventListener('htmx:afterRequest', (e) => {
      const d = e.detail;
      window.__htmxLog.push({
        path: d.pathInfo && d.pathInfo.requestPath,
        status: d.xhr ? d.xhr.status : 0,
      });
    });
  });
  return {
    context,
    async stop() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page that records the HTTP errors and script errors it meets, so that a
// journey can insist that nothing failed silently along the way.
async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(`script error: ${err.message}`));
  page.on('requestfailed', (req) => {
    const where = new URL(req.url()).pathname;
    // The live event stream ends whenever the page goes away or reloads.
    if (where === '/live') return;
    page.problems.push(`request failed: ${req.method()} ${where} (${req.failure()?.errorText})`);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) {
      const url = new URL(res.url());
      const where = res.request().method() === 'GET' ? url.pathname + url.search : url.pathname;
      page.problems.push(`HTTP ${res.status()}: ${res.request().method()} ${where}`);
    }
  });
  return page;
}

// Fails when the page met problems other than the expected ones. Each
// expected entry must have happened (once per listing); tolerated entries
// may happen any number of times, or never.
function assertNoProblems(page, expected = [], tolerated = []) {
  const left = [...page.problems];
  for (const want of expected) {
    const at = left.indexOf(want);
    if (at < 0) throw new Error(`expected problem did not happen: ${want}; seen: ${JSON.stringify(page.problems)}`);
    left.splice(at, 1);
  }
  const rest = left.filter((p) => !tolerated.includes(p));
  if (rest.length) throw new Error(`unexpected problems on the page:\n  ${rest.join('\n  ')}`);
}

async function saveArtifacts(page, name) {
  const base = path.join(ARTIFACTS, slug(name));
  try {
    await page.screenshot({ path: base + '.png', fullPage: true, timeout: 5000 });
  } catch (e) {
    fs.writeFileSync(base + '.screenshot-error.txt', String(e));
  }
  try {
    fs.writeFileSync(base + '.html', await page.content());
  } catch (e) {
    fs.writeFileSync(base + '.html', `<!-- could not read the page: ${e} -->`);
  }
  return base;
}

// Extra screenshots of intermediate states, for a person to look at the
// page; kept only when DBSHEET_BROWSER_SHOTS is set.
async function shot(page, name) {
  if (process.env.DBSHEET_BROWSER_SHOTS) await saveArtifacts(page, 'shot ' + name);
}

// ---- Waiting for htmx --------------------------------------------------------

// Performs `action` and waits until htmx has finished the request to `path`
// that it started (answer received and swapped, settling over). Fails
// unless the answer had the status `expect` (a number, or null for any);
// returns the status.
async function htmx(page, path, action, expect = 200) {
  const before = await page.evaluate(() => window.__htmxLog.length);
  await action();
  const handle = await page.waitForFunction(
    ([n, p]) => {
      const hit = window.__htmxLog.slice(n).find((e) => e.path === p);
      return hit ? hit.status : false;
    },
    [before, path]
  );
  const status = await handle.jsonValue();
  await page.waitForFunction(
    () => !document.querySelector('.htmx-request, .htmx-swapping, .htmx-settling, .htmx-added')
  );
  if (expect !== null && status !== expect) {
    throw new Error(`the request to ${path} was answered with status ${status}, expected ${expect}`);
  }
  return status;
}

// Polls `probe` until it returns a truthy value; fails with `what` and the
// last value seen.
async function until(what, probe, timeout = STEP_TIMEOUT) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

module.exports = {
  ROOT,
  ARTIFACTS,
  DB_NAME,
  slug,
  freshDatabase,
  sql,
  sqlValue,
  quote,
  startServer,
  startBrowser,
  newPage,
  assertNoProblems,
  saveArtifacts,
  shot,
  htmx,
  until,
};
