// The measuring half of bench/live: see there. Node 20, no packages.
'use strict';

const fs = require('node:fs');

const [A, B, pidA, pidB, pagesArg, editsArg] = process.argv.slice(2);
const PAGES = Number(pagesArg);
// What a page fetches when told of a change: /live-table as live.js does
// (renders shared by the pages that ask alike at once), or /table (one
// render per page, as before) to compare.
const GRID = process.env.BENCH_LIVE_GRID || '/live-table';
const EDITS = Number(editsArg);

const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function post(base, path, fields) {
  const res = await fetch(base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
  const text = await res.text();
  if (res.status >= 300) throw new Error(`${path}: ${res.status} ${text.slice(0, 200)}`);
  return text;
}

// One open page: its event stream, and a grid fetch per "change" event.
function openPage(base, sheet, name, onFresh, onEvent) {
  const ctl = new AbortController();
  const ready = (async () => {
    const res = await fetch(`${base}/live?sheet_id=${sheet}&live_page=${name}`, { signal: ctl.signal });
    if (res.status !== 200) throw new Error(`/live: ${res.status}`);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let opened;
    const first = new Promise((r) => (opened = r));
    (async () => {
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) return;
        buf += decoder.decode(value, { stream: true });
        opened();
        let at;
        while ((at = buf.indexOf('\n\n')) >= 0) {
          const event = buf.slice(0, at);
          buf = buf.slice(at + 2);
          if (!/^data: /m.test(event)) continue;
          onEvent();
          const r = await fetch(`${base}${GRID}?sheet_id=${sheet}`);
          const html = await r.text();
          onFresh(html);
        }
      }
    })();
    await first;
  })();
  return { ready, close: () => ctl.abort() };
}

async function gridLoads(bases, sheet, seconds, concurrency) {
  let count = 0;
  const end = now() + seconds * 1000;
  await Promise.all(
    Array.from({ length: concurrency }, async (_, i) => {
      const base = bases[i % bases.length];
      while (now() < end) {
        const r = await fetch(`${base}/table?sheet_id=${sheet}`);
        await r.text();
        count++;
      }
    })
  );
  return count / seconds;
}

(async () => {
  const dialog = await post(A, '/modal', { table_name: 'test.orders' });
  const sheet = Number(/\{&#34;sheet_id&#34;: (\d+)/.exec(dialog)[1]);

  await gridLoads([A, B], sheet, 2, 4); // warm-up: caches, heap arenas
  const throughputNone = await gridLoads([A, B], sheet, 5, 4);
  const memBefore = [rss(pidA), rss(pidB)];

  // Each page records when it last saw the edit's marker value.
  const seen = new Map();
  const heard = new Map();
  let marker = '';
  const pages = [];
  for (let i = 0; i < PAGES; i++) {
    const base = i % 2 === 0 ? A : B;
    const page = openPage(base, sheet, `p${i}`, (html) => {
      if (marker && html.includes(`value="${marker}"`) && !seen.has(i)) seen.set(i, now());
    }, () => {
      if (marker && !heard.has(i)) heard.set(i, now());
    });
    pages.push(page);
  }
  await Promise.all(pages.map((p) => p.ready));
  await sleep(500);
  const memOpen = [rss(pidA), rss(pidB)];

  const each = [];
  const events = [];
  const all = [];
  for (let e = 0; e < EDITS; e++) {
    seen.clear();
    heard.clear();
    marker = `${1000 + e}.25`;
    // The writing page is page 0 (or 1, alternating servers): it has the edit.
    const writer = e % 2;
    await post(writer === 0 ? A : B, '/set-cell', {
      sheet_id: String(sheet),
      row: '0',
      table_name: 'test.orders',
      col_name: 'total',
      value: marker,
      'pk-test.orders id': '10',
      live_page: `p${writer}`,
    });
    const acked = now();
    const deadline = acked + 5000;
    while (seen.size < PAGES - 1 && now() < deadline) await sleep(2);
    if (seen.size < PAGES - 1) throw new Error(`edit ${e}: only ${seen.size} of ${PAGES - 1} pages saw it`);
    for (const t of seen.values()) each.push(t - acked);
    for (const t of heard.values()) events.push(t - acked);
    all.push(Math.max(...seen.values()) - acked);
    await sleep(50);
  }
  each.sort((x, y) => x - y);
  events.sort((x, y) => x - y);
  all.sort((x, y) => x - y);

  const throughputOpen = await gridLoads([A, B], sheet, 5, 4);
  for (const p of pages) p.close();

  const f = (x) => x.toFixed(1);
  console.log(`pages ${PAGES} over 2 processes, ${EDITS} edits, ${each.length} page updates, pages fetch ${GRID}`);
  console.log(`edit acknowledged -> fresh grid on a page: p50 ${f(pct(each, 50))} ms, p99 ${f(pct(each, 99))} ms, max ${f(each[each.length - 1])} ms`);
  console.log(`edit acknowledged -> event on a page: p50 ${f(pct(events, 50))} ms, p99 ${f(pct(events, 99))} ms`);
  console.log(`edit acknowledged -> fresh grid on every page: p50 ${f(pct(all, 50))} ms, p99 ${f(pct(all, 99))} ms, max ${f(all[all.length - 1])} ms`);
  const perPage = ((memOpen[0] - memBefore[0] + memOpen[1] - memBefore[1]) / PAGES).toFixed(1);
  console.log(`RSS before ${memBefore.join(' + ')} KB, with pages open ${memOpen.join(' + ')} KB: ${perPage} KB per open page`);
  console.log(`grid loads/s (4 clients, 5 s): no pages open ${f(throughputNone)}, ${PAGES} pages open (idle) ${f(throughputOpen)}`);
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
