// Browser benchmark of the journal view: a journal of 10,000 trades (one CSV import of 20,000
// fills), opened in Debian's Chromium through the page tests' harness, then
//   (a) a keystroke in the history's search field until the table is redrawn: measured inside the
//       page around a dispatched input event (the handler redraws synchronously; a forced layout
//       is included), and end to end from the key's keydown to the next frame after it;
//   (b) a full renderAll(), with the journal as a load leaves it (a new state) and again with the
//       same state.
// Each series runs RUNS times (at least 15) and prints median and quartiles beside the targets
// (a keystroke < 100 ms, a full render < 500 ms). Nothing is asserted; a non-zero exit means the
// program or the browser could not be started.
//
// Run from the repository's root with a built program and the page tests' packages installed
// (tests/page/node_modules, which the harness imports playwright-core from):
//   KAVREL_STUDIO_BINARY=build-test/kavrel-studio node bench/page_bench.mjs
// Optional: RUNS=31, TRADES=10000. Everything is made inside a temporary installation that is
// removed at the end.
import { resolve } from "node:path";
import { importCsv, putReview } from "../tests/page/seed.mjs";

// The harness links the program into its temporary installation: it needs an absolute path.
if (process.env.KAVREL_STUDIO_BINARY) process.env.KAVREL_STUDIO_BINARY = resolve(process.env.KAVREL_STUDIO_BINARY);
const { startProgram, openPage } = await import("../tests/page/harness.mjs");

const RUNS = Math.max(15, Number(process.env.RUNS) || 21);
const TRADES = Math.max(1, Number(process.env.TRADES) || 10000);

// A deterministic pseudo-random sequence, so that every run measures the same journal.
function generator(seed) {
  let value = seed >>> 0;
  return () => {
    value = (value * 1664525 + 1013904223) >>> 0;
    return value / 4294967296;
  };
}

const MOEX = ["SBER", "GAZP", "LKOH", "ROSN", "GMKN", "NVTK", "YNDX", "MGNT", "AFLT", "VTBR"];
const CRYPTO = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "XRPUSDT", "DOGEUSDT", "ADAUSDT", "TONUSDT", "LINKUSDT", "AVAXUSDT"];

function isoLocal(ms) {
  return new Date(ms).toISOString().slice(0, 19);
}

// TRADES round trips over about two months, each symbol's trips one after another (an opening and
// a closing fill each, so 2 × TRADES fills), as one CSV export with a venue column for MOEX.
function journalCsv() {
  const random = generator(20240305);
  const symbols = [...MOEX.map((symbol) => [symbol, "TQBR"]), ...CRYPTO.map((symbol) => [symbol, ""])];
  const clock = new Map(symbols.map(([symbol]) => [symbol, Date.UTC(2024, 0, 8, 7, 0, 0)]));
  const lines = ["symbol,side,qty,price,time,fee,venue"];
  for (let index = 0; index < TRADES; index += 1) {
    const [symbol, venue] = symbols[index % symbols.length];
    const at = clock.get(symbol) + Math.floor(random() * 600 + 30) * 1000;
    const exitAt = at + Math.floor(random() * 290 + 10) * 1000;
    clock.set(symbol, exitAt);
    const base = venue ? 100 + (index % 7) * 30 : 1000 + (index % 5) * 2000;
    const entry = Number((base * (1 + (random() - 0.5) * 0.02)).toFixed(2));
    const exit = Number((entry * (1 + (random() - 0.5) * 0.004)).toFixed(2));
    const side = random() < 0.5 ? "BUY" : "SELL";
    const qty = venue ? Math.ceil(random() * 50) : Number((random() * 2 + 0.01).toFixed(3));
    lines.push(`${symbol},${side},${qty},${entry},${isoLocal(at)},0.1,${venue}`);
    lines.push(`${symbol},${side === "BUY" ? "SELL" : "BUY"},${qty},${exit},${isoLocal(exitAt)},0.1,${venue}`);
  }
  return lines.join("\n") + "\n";
}

function quantile(sorted, q) {
  const position = (sorted.length - 1) * q;
  const low = Math.floor(position);
  const high = Math.ceil(position);
  return sorted[low] + (sorted[high] - sorted[low]) * (position - low);
}

function report(name, samples, target) {
  const sorted = [...samples].sort((a, b) => a - b);
  const median = quantile(sorted, 0.5);
  const figures = [`median ${median.toFixed(1)} ms`, `q1 ${quantile(sorted, 0.25).toFixed(1)}`,
    `q3 ${quantile(sorted, 0.75).toFixed(1)}`, `min ${sorted[0].toFixed(1)}`, `max ${sorted.at(-1).toFixed(1)}`];
  const verdict = target === undefined ? "" : `   target < ${target} ms: ${median < target ? "met" : "MISSED"}`;
  console.log(`  ${name.padEnd(52)} ${figures.join(", ")} (n=${samples.length})${verdict}`);
}

// In the page: sets the search field from `from` to `to` (the first untimed), timing the input
// event's handler and then the layout of the redrawn table.
function timeSearch({ from, to }) {
  const shownCount = () => Number(document.getElementById("found").textContent.match(/\d+/)?.[0]);
  const field = document.getElementById("q");
  field.value = from;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  void document.getElementById("rows").offsetHeight;
  field.value = to;
  const start = performance.now();
  field.dispatchEvent(new Event("input", { bubbles: true }));
  const handled = performance.now();
  void document.getElementById("rows").offsetHeight;
  const laidOut = performance.now();
  return { handler: handled - start, withLayout: laidOut - start, rows: shownCount() };
}

// In the page: a full render, with a new state object (as after a load) or the same one.
function timeRender(fresh) {
  if (fresh) state = { ...state, trades: state.trades.map((trade) => ({ ...trade })) };
  const start = performance.now();
  renderAll();
  void document.body.offsetHeight;
  return performance.now() - start;
}

async function main() {
  const program = await startProgram();
  const { browser, page } = await openPage(program);
  try {
    console.log(`Journal view benchmark: ${TRADES} trades, ${RUNS} runs per series`);
    const started = performance.now();
    const imported = await importCsv(page, journalCsv(), "CScalp CSV");
    console.log(`  import of ${2 * TRADES} fills: ${imported.trades} trades in ${((performance.now() - started) / 1000).toFixed(1)} s`);

    // Reviews on every twentieth trade, so that the search also runs through notes and tags.
    const ids = await page.evaluate(async () => (await (await fetch("/api/state")).json()).trades.map((t) => t.id));
    const reviewed = ids.filter((_, index) => index % 20 === 0);
    for (let index = 0; index < reviewed.length; index += 25) {
      await Promise.all(reviewed.slice(index, index + 25).map((id, offset) => putReview(page, id, {
        pattern: ["Импульс", "Ложный пробой", "Отскок от плотности"][offset % 3], setup_quality: 1 + (offset % 5),
        execution_quality: 3, emotion: "спокойствие", tags: "пробой, утро", mistake: "поздний вход",
        notes: `разбор ${index + offset}: вход у плотности, выход по плану`,
      })));
    }

    await page.getByRole("button", { name: /Журнал сделок/ }).click();
    const loads = [];
    let answerBytes = 0;
    for (let run = 0; run < 5; run += 1) {
      loads.push(await page.evaluate(async () => {
        const start = performance.now();
        await load();
        void document.body.offsetHeight;
        return performance.now() - start;
      }));
    }
    answerBytes = await page.evaluate(async () => (await (await fetch("/api/state")).text()).length);
    const found = await page.$eval("#found", (element) => element.textContent);
    console.log(`  state answer: ${(answerBytes / 1048576).toFixed(1)} MiB of text; ${found}; ${reviewed.length} reviews`);

    console.log("(a) keystroke in the search field → redrawn table");
    const narrow = [];
    const narrowLayout = [];
    const widen = [];
    const widenLayout = [];
    let narrowRows = 0;
    let widenRows = 0;
    for (let run = 0; run < RUNS; run += 1) {
      const toOne = await page.evaluate(timeSearch, { from: "", to: "sber" });
      narrow.push(toOne.handler);
      narrowLayout.push(toOne.withLayout);
      narrowRows = toOne.rows;
      const toAll = await page.evaluate(timeSearch, { from: "sber", to: "" });
      widen.push(toAll.handler);
      widenLayout.push(toAll.withLayout);
      widenRows = toAll.rows;
    }
    report(`in page, all → "sber" (${narrowRows} rows), handler`, narrow, 100);
    report(`in page, all → "sber", handler + layout`, narrowLayout, 100);
    report(`in page, "sber" → all (${widenRows} rows), handler`, widen, 100);
    report(`in page, "sber" → all, handler + layout`, widenLayout, 100);

    // End to end: keydown in the page to the first frame after it (a frame, then a task after it).
    await page.$eval("#q", (field) => {
      field.value = "";
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.addEventListener("keydown", (event) => { window.__keyAt = performance.now(); }, true);
    });
    await page.focus("#q");
    const frameAfterKey = () => page.evaluate(() => new Promise((resolve) => {
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - window.__keyAt), 0));
    }));
    const toNone = [];
    const toAll = [];
    let rowsNone = 0;
    for (let run = 0; run < RUNS; run += 1) {
      await page.keyboard.press("~");
      toNone.push(await frameAfterKey());
      rowsNone = await page.$eval("#found", (found) => Number(found.textContent.match(/\d+/)?.[0]));
      await page.keyboard.press("Backspace");
      toAll.push(await frameAfterKey());
    }
    const rowsAfter = await page.$eval("#found", (found) => Number(found.textContent.match(/\d+/)?.[0]));
    report(`keyboard, all → "~" (${rowsNone} rows), key to next frame`, toNone, 100);
    report(`keyboard, "~" → all (${rowsAfter} rows), key to next frame`, toAll, 100);

    // Where a keystroke's time goes: the filtering and sorting pass alone, without the redraw.
    const filtering = [];
    for (let run = 0; run < RUNS; run += 1) {
      filtering.push(await page.evaluate((query) => {
        if (typeof filtered !== "function") return null;
        document.getElementById("q").value = query;
        const start = performance.now();
        filtered();
        return performance.now() - start;
      }, run % 2 ? "sber" : "~"));
    }
    await page.$eval("#q", (field) => { field.value = ""; field.dispatchEvent(new Event("input", { bubbles: true })); });
    if (!filtering.includes(null)) report("filtered() alone (no redraw)", filtering);

    console.log("(b) renderAll()");
    const cold = [];
    const warm = [];
    for (let run = 0; run < RUNS; run += 1) {
      cold.push(await page.evaluate(timeRender, true));
      warm.push(await page.evaluate(timeRender, false));
    }
    report("new state (as after a load), with layout", cold, 500);
    report("same state again, with layout", warm, 500);
    report("load(): GET /api/state, parse and render (5 runs)", loads);
  } finally {
    await browser.close();
    await program.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
