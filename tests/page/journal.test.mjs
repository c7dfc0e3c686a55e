// The journal view in a real browser against the real program: the history's filters, option
// lists, sort and counters over a small seeded journal, the clip address, the counters strip, and
// the CSV import from the import card (UTF-8 and Windows-1251 files, a refused file).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, openPage } from "./harness.mjs";
import { importCsv, roundTripsCsv, putReview, stateTrades, journalProblems } from "./seed.mjs";

// Six round trips over three days; TQBR files a symbol under MOEX, the USDT ones are crypto.
// Fees are 0, so BTCUSDT breaks even exactly; SBER and LKOH tie on PnL.
const TRIPS = [
  { symbol: "SBER", side: "BUY", qty: 10, entry: 250, exit: 251, at: "2024-03-04T10:00:00", exitAt: "2024-03-04T10:01:00", venue: "TQBR" },
  { symbol: "LKOH", side: "BUY", qty: 1, entry: 7000, exit: 7010, at: "2024-03-04T12:00:00", exitAt: "2024-03-04T12:00:15", venue: "TQBR" },
  { symbol: "GAZP", side: "SELL", qty: 10, entry: 160, exit: 161, at: "2024-03-05T11:00:00", exitAt: "2024-03-05T11:00:30", venue: "TQBR" },
  { symbol: "BTCUSDT", side: "BUY", qty: 0.01, entry: 60000, exit: 60000, at: "2024-03-05T12:00:00", exitAt: "2024-03-05T12:01:30" },
  { symbol: "ETHUSDT", side: "SELL", qty: 0.5, entry: 3000, exit: 2990, at: "2024-03-06T09:00:00", exitAt: "2024-03-06T09:00:45" },
  { symbol: "AFLT", side: "BUY", qty: 100, entry: 50, exit: 49.97, at: "2024-03-06T15:00:00", exitAt: "2024-03-06T15:02:00", venue: "TQBR" },
];
const NEWEST_FIRST = ["AFLT", "ETHUSDT", "BTCUSDT", "GAZP", "LKOH", "SBER"];

const REVIEWS = {
  GAZP: { pattern: "Ложный пробой", notes: "Пропустил откат у плотности", tags: "утро" },
  SBER: { pattern: "Импульс" },
  ETHUSDT: { pattern: "Импульс" },
  AFLT: { pattern: "breakout" },
};

const FILTER_IDS = ["q", "venue", "symbol", "direction", "videoFilter", "resultFilter", "session", "patternFilter", "dateFrom", "dateTo"];

let program;
let browser;
let page;
let problems;
let tradeIds = {};

// The symbols of the history rows on show, top to bottom.
function shownSymbols() {
  return page.$$eval("#rows tr", (rows) => rows.filter((row) => getComputedStyle(row).display !== "none")
    .map((row) => row.cells[1].textContent.trim()));
}

// A select's value and the text it shows.
function chosen(id) {
  return page.$eval(`#${id}`, (select) => [select.value, select.selectedOptions[0]?.textContent ?? null]);
}

function text(id) {
  return page.$eval(`#${id}`, (element) => element.textContent.trim());
}

// Waits until `found` reads `expected` (a reload or a redraw may still be on its way), then
// compares, so that a failure names what the page shows.
async function expectFound(expected) {
  await page.waitForFunction((wanted) => document.getElementById("found").textContent.trim() === wanted, expected,
    { timeout: 10000 }).catch(() => {});
  assert.equal(await text("found"), expected);
}

// Waits for the status line to read `expected`, then returns its text and classes.
async function statusLine(expected) {
  await page.waitForFunction((wanted) => document.getElementById("status").textContent === wanted, expected,
    { timeout: 10000 }).catch(() => {});
  return page.$eval("#status", (line) => ({ text: line.textContent, classes: [...line.classList] }));
}

// Sets filters the way the trader does: typing into the text and date fields, choosing in selects.
async function setFilters(filters) {
  for (const [id, value] of Object.entries(filters)) {
    const tag = await page.$eval(`#${id}`, (element) => element.tagName);
    if (tag === "SELECT") await page.selectOption(`#${id}`, value);
    else await page.fill(`#${id}`, value);
  }
}

async function clearFilters() {
  await page.getByRole("button", { name: "Сбросить фильтры", exact: true }).click();
}

// No filters and all time, whatever an earlier test left behind.
async function resetView() {
  await clearFilters();
  if (await page.$eval("#period", (select) => select.value) !== "all") {
    await page.selectOption("#period", "all");
    await page.waitForFunction(() => state.period === "all");
  }
}

async function choosePeriod(period, found) {
  await page.selectOption("#period", period);
  await expectFound(found);
}

describe("journal view", () => {
  before(async () => {
    program = await startProgram();
    ({ browser, page } = await openPage(program));
    problems = journalProblems(page);
    await page.reload();
    await importCsv(page, roundTripsCsv(TRIPS));
    for (const trade of await stateTrades(page)) tradeIds[trade.symbol] = trade.id;
    for (const [symbol, review] of Object.entries(REVIEWS)) await putReview(page, tradeIds[symbol], review);
    await page.evaluate(() => load());
    await page.getByRole("button", { name: /Журнал сделок/ }).click();
    await expectFound("Найдено: 6 из 6");
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test("each filter and their combination pick the trades they name, newest first", async () => {
    const cases = [
      [{ q: "ОТКАТ у плотности" }, ["GAZP"]], // a review note, in other letter case
      [{ q: "breakout" }, ["AFLT"]], // a review pattern
      [{ q: "gazp" }, ["GAZP"]],
      [{ resultFilter: "loss" }, ["AFLT", "BTCUSDT", "GAZP"]], // break-even counts as a loss
      [{ resultFilter: "win" }, ["ETHUSDT", "LKOH", "SBER"]],
      [{ dateFrom: "2024-03-05", dateTo: "2024-03-05" }, ["BTCUSDT", "GAZP"]],
      [{ dateFrom: "2024-03-06" }, ["AFLT", "ETHUSDT"]],
      [{ dateTo: "2024-03-04" }, ["LKOH", "SBER"]],
      [{ venue: "CRYPTO" }, ["ETHUSDT", "BTCUSDT"]],
      [{ venue: "MOEX", direction: "SHORT" }, ["GAZP"]],
      [{ symbol: "LKOH" }, ["LKOH"]],
      [{ patternFilter: "Импульс" }, ["ETHUSDT", "SBER"]],
      [{ videoFilter: "no" }, NEWEST_FIRST],
      [{ videoFilter: "yes" }, []],
      [{ q: "импульс", resultFilter: "win", venue: "MOEX" }, ["SBER"]],
    ];
    for (const [filters, expected] of cases) {
      await clearFilters();
      await setFilters(filters);
      assert.deepEqual(await shownSymbols(), expected, JSON.stringify(filters));
      assert.equal(await text("found"), `Найдено: ${expected.length} из 6`, JSON.stringify(filters));
    }
    await clearFilters();
    assert.deepEqual(problems, []);
  });

  test("the rows show entry, venue, side, duration and PnL in the venue's currency", async () => {
    await clearFilters();
    const rows = await page.$$eval("#rows tr", (trs) => trs.map((tr) => ({
      cells: [...tr.cells].map((cell) => cell.textContent.trim()),
      pnlClass: tr.cells[6].className,
      symbolWeight: Number(getComputedStyle(tr.cells[1].querySelector("b, strong") ?? tr.cells[1]).fontWeight),
    })));
    const bySymbol = Object.fromEntries(rows.map((row) => [row.cells[1], row]));
    const cases = [
      ["SBER", "2024-03-04 10:00:00", "MOEX", "LONG", "60.00 с", "10.00 RUB", "pos"],
      ["ETHUSDT", "2024-03-06 09:00:00", "CRYPTO", "SHORT", "45.00 с", "5.000000 USDT", "pos"],
      ["BTCUSDT", "2024-03-05 12:00:00", "CRYPTO", "LONG", "90.00 с", "0.000000 USDT", "pos"],
      ["GAZP", "2024-03-05 11:00:00", "MOEX", "SHORT", "30.00 с", "-10.00 RUB", "neg"],
    ];
    for (const [symbol, entry, venue, side, duration, pnl, pnlClass] of cases) {
      const { cells, pnlClass: drawnClass, symbolWeight } = bySymbol[symbol];
      assert.ok(symbolWeight >= 600, `${symbol} in bold`);
      assert.deepEqual([cells[0], cells[2], cells[4], cells[5], cells[6], cells[7]],
        [entry, venue, side, duration, pnl, "Не записывалась"], symbol);
      assert.ok(cells[3].length > 0, `${symbol} shows its session`);
      assert.equal(drawnClass, pnlClass, symbol);
    }
  });

  test("the option lists are rebuilt from the trades, sorted, and fall back when a choice is gone", async () => {
    await clearFilters();
    const options = (id) => page.$$eval(`#${id} option`, (list) => list.map((option) => [option.value, option.textContent]));
    const sessions = [...new Set((await stateTrades(page)).map((trade) => trade.session).filter(Boolean))].sort();
    assert.ok(sessions.length > 0);
    assert.deepEqual(await options("symbol"), [["", "Все инструменты"],
      ...["AFLT", "BTCUSDT", "ETHUSDT", "GAZP", "LKOH", "SBER"].map((s) => [s, s])]);
    // Plain character-code order: Latin before Cyrillic, whatever the locale says.
    assert.deepEqual(await options("patternFilter"), [["", "Все сетапы"],
      ...["breakout", "Импульс", "Ложный пробой"].map((p) => [p, p])]);
    assert.deepEqual(await options("session"), [["", "Все сессии"], ...sessions.map((s) => [s, s])]);
    const fixed = {
      venue: [["", "Все рынки"], ["MOEX", "MOEX"], ["CRYPTO", "CRYPTO"]],
      direction: [["", "Long и Short"], ["LONG", "LONG"], ["SHORT", "SHORT"]],
      videoFilter: [["", "Любое видео"], ["yes", "Есть запись"], ["no", "Не записывалась"]],
      resultFilter: [["", "Любой результат"], ["win", "Прибыльные"], ["loss", "Убыточные"]],
      period: [["all", "Всё время"], ["day", "Последний день"], ["week", "7 дней"], ["month", "30 дней"]],
    };
    for (const [id, expected] of Object.entries(fixed)) assert.deepEqual(await options(id), expected, id);
    assert.equal(await page.$eval("#q", (field) => field.placeholder), "Тикер, тег, ошибка…");

    // SBER is chosen, then the last day leaves only AFLT and ETHUSDT: the choice falls back.
    await page.selectOption("#symbol", "SBER");
    assert.deepEqual(await shownSymbols(), ["SBER"]);
    await choosePeriod("day", "Найдено: 2 из 2");
    assert.deepEqual(await chosen("symbol"), ["", "Все инструменты"]);
    assert.deepEqual(await shownSymbols(), ["AFLT", "ETHUSDT"]);
    assert.deepEqual(await options("symbol"), [["", "Все инструменты"], ["AFLT", "AFLT"], ["ETHUSDT", "ETHUSDT"]]);

    // A choice that is still offered after the reload stays.
    await page.selectOption("#symbol", "ETHUSDT");
    await choosePeriod("week", "Найдено: 1 из 6");
    assert.deepEqual(await chosen("symbol"), ["ETHUSDT", "ETHUSDT"]);
    assert.deepEqual(await shownSymbols(), ["ETHUSDT"]);

    // The same after a whole redraw from a journal that no longer holds the choice.
    await page.evaluate(() => {
      state = { ...state, trades: state.trades.filter((trade) => trade.symbol !== "ETHUSDT") };
      renderAll();
    });
    assert.deepEqual(await chosen("symbol"), ["", "Все инструменты"]);
    assert.equal(await text("found"), "Найдено: 5 из 5");
    await page.evaluate(() => load());
    await choosePeriod("all", "Найдено: 6 из 6");
    assert.deepEqual(problems, []);
  });

  test("the sortable headers order the history and toggle their direction", async () => {
    await clearFilters();
    assert.deepEqual(await shownSymbols(), NEWEST_FIRST, "newest first at load");
    const steps = [
      ["PnL ↕", ["LKOH", "SBER", "ETHUSDT", "BTCUSDT", "AFLT", "GAZP"]], // largest first; the tie keeps newest first
      ["PnL ↕", ["GAZP", "AFLT", "BTCUSDT", "ETHUSDT", "LKOH", "SBER"]],
      ["Инструмент ↕", ["AFLT", "BTCUSDT", "ETHUSDT", "GAZP", "LKOH", "SBER"]],
      ["Инструмент ↕", ["SBER", "LKOH", "GAZP", "ETHUSDT", "BTCUSDT", "AFLT"]],
      ["Длительность ↕", ["LKOH", "GAZP", "ETHUSDT", "SBER", "BTCUSDT", "AFLT"]],
      ["Вход ↕", NEWEST_FIRST],
      ["Вход ↕", [...NEWEST_FIRST].reverse()],
    ];
    for (const [header, expected] of steps) {
      await page.locator("th", { hasText: header }).click();
      assert.deepEqual(await shownSymbols(), expected, header);
    }
    const sortable = await page.$$eval("th.sort", (headers) => headers.map((th) => th.textContent.trim()));
    assert.deepEqual(sortable, ["Вход ↕", "Инструмент ↕", "Длительность ↕", "PnL ↕"]);
    await page.locator("th", { hasText: "Вход ↕" }).click();
    assert.deepEqual(await shownSymbols(), NEWEST_FIRST);
    assert.deepEqual(problems, []);
  });

  test("resetting the filters keeps the period and the sort, also through a reload", async () => {
    await resetView();
    await choosePeriod("week", "Найдено: 6 из 6");
    await page.locator("th", { hasText: "PnL ↕" }).click();
    await setFilters({ q: "импульс", venue: "MOEX", resultFilter: "win", dateFrom: "2024-03-04", dateTo: "2024-03-05" });
    assert.deepEqual(await shownSymbols(), ["SBER"]);
    await clearFilters();
    const values = await page.$$eval(FILTER_IDS.map((id) => `#${id}`).join(","), (fields) => fields.map((f) => f.value));
    assert.deepEqual(values, FILTER_IDS.map(() => ""));
    assert.equal(await page.$eval("#period", (select) => select.value), "week");
    assert.equal(await text("found"), "Найдено: 6 из 6");
    const byPnl = ["LKOH", "SBER", "ETHUSDT", "BTCUSDT", "AFLT", "GAZP"];
    assert.deepEqual(await shownSymbols(), byPnl);
    await page.evaluate(() => load());
    assert.equal(await page.evaluate(() => state.period), "week");
    assert.deepEqual(await shownSymbols(), byPnl);
    await page.locator("th", { hasText: "Вход ↕" }).click();
    await choosePeriod("all", "Найдено: 6 из 6");
    assert.deepEqual(await shownSymbols(), NEWEST_FIRST);
    assert.deepEqual(problems, []);
  });

  test("the counters strip shows the period's trades by venue and with video", async () => {
    await resetView();
    const tiles = () => page.$$eval("#metrics .metric", (list) => list.map((tile) => tile.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(await tiles(), ["Сделок 6", "MOEX 4", "Крипта 2", "С записью видео 0"]);
    await choosePeriod("day", "Найдено: 2 из 2");
    assert.deepEqual(await tiles(), ["Сделок 2", "MOEX 1", "Крипта 1", "С записью видео 0"]);
    await choosePeriod("all", "Найдено: 6 из 6");
  });

  test("the clip address carries the pre-roll, and either the trade or the filled dates", async () => {
    const cases = [
      [{ pre: "", from: "", to: "" }, undefined, { pre: "0" }],
      [{ pre: "-5", from: "", to: "" }, undefined, { pre: "0" }],
      [{ pre: "20", from: "", to: "" }, undefined, { pre: "20" }],
      [{ pre: "15", from: "2024-03-05", to: "" }, undefined, { pre: "15", from: "2024-03-05" }],
      [{ pre: "15", from: "", to: "2024-03-06" }, undefined, { pre: "15", to: "2024-03-06" }],
      [{ pre: "30", from: "2024-03-04", to: "2024-03-06" }, undefined, { pre: "30", from: "2024-03-04", to: "2024-03-06" }],
      [{ pre: "20", from: "2024-03-04", to: "2024-03-06" }, "trade-7", { pre: "20", trade_id: "trade-7" }],
      [{ pre: "", from: "", to: "" }, "trade-7", { pre: "0", trade_id: "trade-7" }],
    ];
    for (const [fields, tradeId, expected] of cases) {
      const address = await page.evaluate(({ fields, tradeId }) => {
        document.getElementById("clipPre").value = fields.pre;
        document.getElementById("clipFrom").value = fields.from;
        document.getElementById("clipTo").value = fields.to;
        return tradeId === undefined ? clipUrl() : clipUrl(tradeId);
      }, { fields, tradeId });
      const url = new URL(address, "http://127.0.0.1");
      assert.equal(url.pathname, "/api/clips/export", address);
      assert.deepEqual(Object.fromEntries(url.searchParams), expected, JSON.stringify({ fields, tradeId }));
      assert.equal(url.searchParams.getAll("pre").length, 1, address);
    }
    await page.evaluate(() => { document.getElementById("clipPre").value = "15"; });
  });

  test("the import card imports a chosen CSV file under the chosen source and redraws the history", async () => {
    await resetView();
    const utf8 = Buffer.from("Инструмент,Направление,Объём,Цена,Дата\n" +
      "ROSN,Покупка,2,550.5,2024-03-07 10:00:00\nROSN,Продажа,2,551,2024-03-07 10:05:00\n", "utf8");
    const cp1251 = windows1251("Тикер;Операция;Количество;Цена;Время\r\n" +
      "MGNT;Покупка;1;5000,5;07.03.2024 11:00:00\r\nMGNT;Продажа;1;5010;07.03.2024 11:02:00\r\n");
    assert.throws(() => new TextDecoder("utf-8", { fatal: true }).decode(cp1251), "the fixture is not UTF-8");
    const cases = [
      { name: "export.csv", bytes: utf8, source: "QScalp", status: "Готово: новых исполнений 2, сделок 7", cls: "pos",
        found: "Найдено: 7 из 7", symbol: "ROSN", entryAt: "2024-03-07T10:00:00", entryPrice: 550.5 },
      { name: "сделки.csv", bytes: cp1251, source: "Биржа / брокер", status: "Готово: новых исполнений 2, сделок 8", cls: "pos",
        found: "Найдено: 8 из 8", symbol: "MGNT", entryAt: "2024-03-07T11:00:00", entryPrice: 5000.5 },
      { name: "сделки.csv", bytes: cp1251, source: "Биржа / брокер", status: "Готово: новых исполнений 0, сделок 8; 2 исполнений уже были в журнале", cls: "pos",
        found: "Найдено: 8 из 8" },
      { name: "balance.csv", bytes: Buffer.from("date,amount\n2024-03-07,5\n"), source: "CScalp CSV",
        status: "Не найдены обязательные колонки: symbol, side, qty, price. Доступны: date, amount", cls: "neg",
        found: "Найдено: 8 из 8" },
    ];
    for (const c of cases) {
      await page.evaluate(() => setStatus("—"));
      await page.setInputFiles("#csvFile", { name: c.name, mimeType: "text/csv", buffer: c.bytes });
      await page.selectOption("#csvSource", c.source);
      await page.click("#csvImport");
      const line = await statusLine(c.status);
      assert.equal(line.text, c.status, c.name);
      assert.ok(line.classes.includes(c.cls), `${c.name}: ${line.classes}`);
      await expectFound(c.found);
      if (c.cls === "neg") {
        assert.deepEqual(problems.splice(0), ["Failed to load resource: the server responded with a status of 400 (Bad Request): /api/import"]);
      }
      if (c.symbol) {
        assert.ok((await shownSymbols()).includes(c.symbol), `${c.symbol} is drawn`);
        const trade = (await stateTrades(page)).find((t) => t.symbol === c.symbol);
        assert.deepEqual([trade.source, trade.entry_at, trade.entry_price], [c.source, c.entryAt, c.entryPrice]);
      }
    }
    assert.deepEqual(problems, []);
  });

  test("a long history draws the rows in view of its box and follows the scroll, counting them all", async () => {
    await resetView();
    // 1,000 trades made from the stored ones; the server's order is newest first.
    await page.evaluate(() => {
      const model = state.trades[0];
      const trades = [];
      for (let i = 0; i < 1000; i += 1) {
        const minute = String(1000 - i).padStart(4, "0");
        trades.push({ ...model, id: `long-${i}`, symbol: i % 2 ? "ODD" : "EVEN", entry_at: `2024-04-01T${minute.slice(0, 2)}:${minute.slice(2)}:00` });
      }
      state = { ...state, trades };
      renderAll();
    });
    const drawn = () => page.$$eval("#rows tr", (rows) => rows.map((row) => row.dataset.id));
    await expectFound("Найдено: 1000 из 1000");
    const first = await drawn();
    assert.equal(first[0], "long-0");
    assert.ok(first.length < 100, `${first.length} rows drawn`);
    const heights = await page.$eval("#historyScroll", (box) => ({ scroll: box.scrollHeight, body: document.getElementById("rows").offsetHeight }));
    assert.equal(heights.body, 1000 * 50, "the body is as tall as every row");

    await page.$eval("#historyScroll", (box) => { box.scrollTop = box.scrollHeight; });
    await page.waitForFunction(() => document.querySelector("#rows tr:last-child")?.dataset.id === "long-999");
    await page.locator("#rows tr", { hasText: "EVEN" }).last().click();
    assert.equal(await page.evaluate(() => selectedId), "long-998");

    await setFilters({ q: "odd" });
    await expectFound("Найдено: 500 из 1000");
    const odd = await drawn();
    assert.ok(odd.length > 0 && odd.every((id) => Number(id.slice(5)) % 2 === 1), JSON.stringify(odd.slice(0, 5)));
    assert.equal(await page.$eval("#rows", (body) => body.offsetHeight), 500 * 50);

    await clearFilters();
    await page.evaluate(() => load());
    const stored = (await stateTrades(page)).length;
    await expectFound(`Найдено: ${stored} из ${stored}`);
    assert.deepEqual(problems, []);
  });
});

// Text in Windows-1251, the code page of Russian terminals' exports (ASCII and Cyrillic only).
function windows1251(textValue) {
  const bytes = [];
  for (const char of textValue) {
    const code = char.codePointAt(0);
    if (code < 0x80) bytes.push(code);
    else if (code >= 0x410 && code <= 0x44f) bytes.push(code - 0x410 + 0xc0);
    else if (char === "Ё") bytes.push(0xa8);
    else if (char === "ё") bytes.push(0xb8);
    else throw new Error(`no Windows-1251 byte for ${char}`);
  }
  return Buffer.from(bytes);
}
