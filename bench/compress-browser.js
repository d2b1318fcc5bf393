// How long a grid of 1,000 rows takes to appear in Chromium, on loopback
// and over links throttled with Chromium's own network emulation (CDP
// Network.emulateNetworkConditions), for each server given; run by
// bench/compress (BENCH_BROWSER=1), which starts the servers and makes the
// sheets.
//
//   node bench/compress-browser.js ROUNDS label=http://host:port/?sheet_id=N ...
//
// A run opens the page (cache off), waits for its first grid (100 rows),
// then types 1000 into "Rows per page" as a user does and times from the
// change to the answer's last byte (resource timing) and to the 1,000th row
// being in the table and a frame drawn. Pages of the servers alternate
// within each round. Prints a Markdown table of medians, with the coding and
// the bytes the grid answer came in.
'use strict';

const path = require('node:path');
const { chromium } = require(
  require.resolve('playwright-core', { paths: [path.join(__dirname, '..', 'tests', 'browser')] }),
);

const ROUNDS = Number(process.argv[2] || 5);
const SERVERS = process.argv.slice(3).map((arg) => {
  const eq = arg.indexOf('=');
  return { label: arg.slice(0, eq), url: arg.slice(eq + 1) };
});
// bytes per second; latency is added to each request's round trip.
const LINKS = [
  { name: 'loopback', conditions: null },
  {
    name: '20 Mbit/s',
    conditions: { latency: 0, downloadThroughput: 20e6 / 8, uploadThroughput: 20e6 / 8 },
  },
  {
    name: '20 Mbit/s, 40 ms RTT',
    conditions: { latency: 40, downloadThroughput: 20e6 / 8, uploadThroughput: 20e6 / 8 },
  },
];

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

async function oneLoad(browser, server, link) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  if (link.conditions) {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, ...link.conditions });
  }
  // The grid answer's coding and size as they came over the wire.
  const grids = new Map();
  cdp.on('Network.responseReceived', (e) => {
    if (e.response.url.includes('/table')) {
      const h = e.response.headers;
      grids.set(e.requestId, { coding: h['content-encoding'] || h['Content-Encoding'] || '-' });
    }
  });
  cdp.on('Network.loadingFinished', (e) => {
    if (grids.has(e.requestId)) grids.get(e.requestId).bytes = e.encodedDataLength;
  });
  const t0 = Date.now();
  await page.goto(server.url, { timeout: 180000 });
  await page.waitForFunction(() => document.querySelectorAll('#table tbody tr').length >= 100, null, {
    timeout: 180000,
  });
  const firstGrid = Date.now() - t0;
  grids.clear();
  // The answer's last byte (resource timing) and the grid on screen, both
  // from the change.
  const { ms, answered } = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const input = document.querySelector('input[name=limit]');
        input.value = '1000';
        const start = performance.now();
        input.dispatchEvent(new Event('change', { bubbles: true }));
        const poll = () => {
          if (document.querySelectorAll('#table tbody tr').length >= 1000) {
            requestAnimationFrame(() => {
              const end = performance.now();
              const entry = performance
                .getEntriesByType('resource')
                .filter((e) => e.name.includes('/table') && e.startTime >= start)
                .pop();
              resolve({ ms: end - start, answered: entry ? entry.responseEnd - start : NaN });
            });
          } else {
            requestAnimationFrame(poll);
          }
        };
        poll();
      }),
  );
  const grid = [...grids.values()].pop() || {};
  await context.close();
  return { ms, answered, firstGrid, coding: grid.coding, bytes: grid.bytes };
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.DBSHEET_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'],
  });
  const results = new Map();
  for (let r = 0; r < ROUNDS; r++) {
    for (const link of LINKS) {
      for (const server of SERVERS) {
        const key = `${server.label}|${link.name}`;
        if (!results.has(key)) results.set(key, []);
        results.get(key).push(await oneLoad(browser, server, link));
      }
    }
  }
  await browser.close();
  console.log(
    '| binary | link | grid answer coding | KB on the wire | 1,000-row answer received, ms | 1,000-row grid appears, ms | first page with 100 rows, ms |',
  );
  console.log('| --- | --- | --- | --- | --- | --- | --- |');
  for (const [key, runs] of results) {
    const [label, link] = key.split('|');
    const last = runs[runs.length - 1];
    console.log(
      `| ${label} | ${link} | ${last.coding} | ${(median(runs.map((x) => x.bytes)) / 1000).toFixed(1)} | ` +
        `${median(runs.map((x) => x.answered)).toFixed(0)} | ${median(runs.map((x) => x.ms)).toFixed(0)} | ` +
        `${median(runs.map((x) => x.firstGrid)).toFixed(0)} |`,
    );
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
