// Money in the page, against the real program in Chromium:
//   - the formatting of prices, points and trade results (a table of cases);
//   - a day of rouble, USDT and futures trades: every total per currency, never added up, and the
//     trades in points left out with a visible count;
//   - a MOEX futures trade without a point value shown in points, then in roubles once the trader
//     sets the value in the trade detail, and back after the value is removed; refused inputs;
//     a value read from ISS, overridden by the trader's and returned to;
//   - prices in the trade detail as traded: the tick's decimals, else the stored digits;
//   - the import's count of fills the journal already held, after a CSV and a CScalp import;
//   - screenshots of the journal and the trade detail at 1440 and 800 px wide.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startProgram, openPage, artifactsDir } from "./harness.mjs";
import { importCsv, roundTripsCsv, stateTrades, journalSql, journalProblems } from "./seed.mjs";

// One day of four trades. SBER: +15 RUB. BRF5 (a MOEX futures contract, RFUD files it under
// MOEX): +2.5 points, fees 2 × 1.5 RUB. 1000PEPEUSDT: +0.0808 USDT at sub-cent prices. ETHUSDT
// short: +2 USDT, entered after PEPE on the same day.
const TRIPS = [
  { symbol: "SBER", side: "BUY", qty: 10, entry: 250, exit: 251.5, at: "2024-03-05T10:00:00", exitAt: "2024-03-05T10:01:00", venue: "TQBR" },
  { symbol: "BRF5", side: "BUY", qty: 2, entry: 74.5, exit: 75.75, at: "2024-03-05T11:00:00", exitAt: "2024-03-05T11:05:00", venue: "RFUD", fee: 1.5 },
  { symbol: "1000PEPEUSDT", side: "BUY", qty: 1000, entry: 0.0071192, exit: 0.0072, at: "2024-03-05T12:00:00", exitAt: "2024-03-05T12:03:00" },
  { symbol: "ETHUSDT", side: "SELL", qty: 0.5, entry: 3000, exit: 2996, at: "2024-03-05T13:00:00", exitAt: "2024-03-05T13:01:00" },
];
const POINTS_NOTE = "не учтено сделок в пунктах: 1";

let program;
let browser;
let page;
let problems;

const oneLine = (text) => text.replace(/\s+/g, " ").trim();

async function showView(view) {
  await page.click(`.nav-item[data-view="${view}"]`);
  await page.waitForFunction((id) => getComputedStyle(document.getElementById(id)).display !== "none", "view-" + view);
}

// Waits until the detail shows the trade `symbol` with `pnl` in its PnL tile, so that a reload on
// its way has been drawn; a failure is left to the comparisons that follow.
async function detailShows(symbol, pnl) {
  await page.waitForFunction(({ symbol, pnl }) => {
    const heading = document.querySelector("#detail h3");
    const tile = document.querySelectorAll("#detail .metric b")[2];
    return heading && heading.textContent.startsWith(symbol + " ") && tile && tile.textContent === pnl;
  }, { symbol, pnl }, { timeout: 10000 }).catch(() => {});
}

// Opens a trade's detail from its history row in the journal view.
async function openTrade(symbol, pnl) {
  await showView("journal");
  await page.locator("#rows tr", { hasText: symbol }).first().click();
  await detailShows(symbol, pnl);
}

// The detail's tiles, each "caption value[ note]", and its whole text on one line.
async function detail() {
  return page.$eval("#detail", (box) => ({
    tiles: Array.from(box.querySelectorAll(".metric"), (tile) => tile.innerText.replace(/\s+/g, " ").trim()),
    pnlClass: box.querySelectorAll(".metric b")[2]?.className ?? null,
    text: box.innerText.replace(/\s+/g, " ").trim(),
  }));
}

// The history row of a symbol: its PnL cell's text and class.
function historyPnl(symbol) {
  return page.$$eval("#rows tr", (rows, wanted) => {
    const row = rows.find((r) => r.cells[1].textContent.trim() === wanted);
    return row ? { text: row.cells[6].textContent.trim(), cls: row.cells[6].className } : null;
  }, symbol);
}

function moneyTiles() {
  return page.$$eval("#moneyTotals > *", (tiles) => tiles.map((tile) => tile.innerText.replace(/\s+/g, " ").trim()));
}

async function statusLine(id, expected) {
  await page.waitForFunction(({ id, wanted }) => document.getElementById(id)?.textContent === wanted,
    { id, wanted: expected }, { timeout: 10000 }).catch(() => {});
  return page.$eval(`#${id}`, (line) => ({ text: line.textContent, classes: [...line.classList] }));
}

describe("money in the page", () => {
  before(async () => {
    program = await startProgram();
    ({ browser, page } = await openPage(program));
    problems = journalProblems(page);
    await page.reload();
    await importCsv(page, roundTripsCsv(TRIPS));
    await page.evaluate(() => load());
    await showView("journal");
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 4);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test("prices, points and trade results are written as the trader reads them", async () => {
    const cases = [
      ["priceText", [0.0071192, {}], "0.0071192"],
      ["priceText", [0.0072, { tick_size: null }], "0.0072"],
      ["priceText", [250.5, {}], "250.5"],
      ["priceText", [60000, {}], "60000"],
      ["priceText", [0.0000001, {}], "0.0000001"], // never an exponent
      ["priceText", [0.1 + 0.2, {}], "0.3"], // no binary noise
      ["priceText", [250, { tick_size: 0.01 }], "250.00"],
      ["priceText", [0.0072, { tick_size: 0.0000001 }], "0.0072000"],
      ["priceText", [125375, { tick_size: 5 }], "125375"],
      ["priceText", [74.5, { tick_size: 0.25 }], "74.50"],
      ["priceText", [74.5, { tick_size: 0 }], "74.5"], // a zero tick is no tick
      ["priceText", [null, {}], "нет данных"],
      ["money", [{ moex_futures: true, pnl_money: null, money_currency: null, gross_pnl: 12.5, net_pnl: 9.5, currency: "RUB" }], "+12.5 пт"],
      ["money", [{ moex_futures: true, pnl_money: null, money_currency: null, gross_pnl: (75.5 - 75.75) * 3, net_pnl: -1, currency: "RUB" }], "-0.75 пт"],
      ["money", [{ moex_futures: true, pnl_money: 122, money_currency: "RUB", gross_pnl: 12.5, net_pnl: 9.5, currency: "RUB" }], "122.00 RUB"],
      ["money", [{ moex_futures: false, pnl_money: 0.0808, money_currency: "USDT", net_pnl: 0.0808, currency: "USDT" }], "0.080800 USDT"],
      ["money", [{ moex_futures: false, pnl_money: 3, money_currency: null, net_pnl: 3, currency: "UNKNOWN" }], "3.00 UNKNOWN"],
    ];
    const shown = await page.evaluate((cases) => cases.map(([name, args]) => window[name](...args)), cases);
    assert.deepEqual(shown, cases.map(([, , expected]) => expected));
  });

  test("a day of roubles, USDT and a futures trade in points shows every total per currency", async () => {
    const trades = Object.fromEntries((await stateTrades(page)).map((t) => [t.symbol, t]));
    assert.deepEqual([trades.BRF5.moex_futures, trades.BRF5.pnl_money, trades.BRF5.money_currency], [true, null, null]);
    await page.evaluate(() => load());

    assert.deepEqual(await moneyTiles(), ["Результат, RUB 15.00 RUB " + POINTS_NOTE, "Результат, USDT 2.080800 USDT"]);
    const rows = [["SBER", "15.00 RUB", "pos"], ["BRF5", "+2.5 пт", "pos"], ["1000PEPEUSDT", "0.080800 USDT", "pos"],
      ["ETHUSDT", "2.000000 USDT", "pos"]];
    for (const [symbol, text, cls] of rows) assert.deepEqual(await historyPnl(symbol), { text, cls }, symbol);

    // No sum of roubles and USDT anywhere: neither the server's mixed total nor one of results.
    const mixed = [(await page.evaluate(() => state.summary.pnl)), 15 + 2.0808, 15 + 2.0808 - 0.5];
    const journal = await page.$eval("#view-journal", (view) => view.innerText);
    await showView("analytics");
    const analytics = await page.$eval("#view-analytics", (view) => view.innerText);
    for (const amount of mixed) {
      for (const text of [amount.toFixed(2), amount.toFixed(6)]) {
        assert.ok(!journal.includes(text) && !analytics.includes(text), `a mixed total ${text} is shown`);
      }
    }

    // The reports: the futures trade is left out of the rouble figures and counted beside them.
    const performance = await page.$$eval("#performance .metric", (tiles) => tiles.map((tile) =>
      tile.innerText.split("\n").map((line) => line.trim()).filter(Boolean)));
    const byVenue = Object.fromEntries(performance.map((lines) => [lines[0], lines]));
    assert.equal(byVenue.MOEX[1], "15.00 RUB");
    assert.ok(byVenue.MOEX.includes(POINTS_NOTE), JSON.stringify(byVenue.MOEX));
    assert.equal(byVenue.CRYPTO[1], "2.080800 USDT");
    assert.ok(!byVenue.CRYPTO.some((line) => line.includes("в пунктах")), JSON.stringify(byVenue.CRYPTO));
    const cells = (id) => page.$$eval(`#${id} tbody tr`, (list) => Object.fromEntries(list.map((row) =>
      [row.cells[0].textContent.trim(), Array.from(row.cells, (cell) => cell.innerText.replace(/\s+/g, " ").trim())])));
    const instruments = await cells("instruments");
    assert.equal(instruments.BRF5[3], "— " + POINTS_NOTE, "an instrument of trades in points has no money");
    assert.equal(instruments.SBER[3], "15.00 RUB");
    const daily = await cells("daily");
    assert.deepEqual([daily["2024-03-05 · MOEX"][2], daily["2024-03-05 · CRYPTO"][2]], ["15.00 RUB " + POINTS_NOTE, "2.080800 USDT"]);
    assert.equal((await cells("hours"))["11:00 · MOEX"][2], "— " + POINTS_NOTE, "a line of trades in points only has no money");
    const captions = await page.$$eval("#equity .grid > div", (boxes) => boxes.map((box) =>
      Array.from(box.querySelectorAll("p, .points-note"), (line) => line.textContent.trim()).join(" ")));
    assert.deepEqual(captions.slice(0, 2), ["MOEX: результат (RUB) " + POINTS_NOTE, "MOEX: просадка (RUB) " + POINTS_NOTE]);
    await showView("journal");

    // The day's result before a trade is money of that trade's currency only.
    const before = [["SBER", "15.00 RUB", "0.00 RUB"], ["BRF5", "+2.5 пт", "15.00 RUB"], ["1000PEPEUSDT", "0.080800 USDT", "0.000000 USDT"],
      ["ETHUSDT", "2.000000 USDT", "0.080800 USDT"]];
    for (const [symbol, pnl, prior] of before) {
      await openTrade(symbol, pnl);
      const { text } = await detail();
      assert.ok(text.includes(`PnL до входа: ${prior} ·`), `${symbol}: ${text}`);
    }
    assert.deepEqual(problems, []);
  });

  test("a futures trade is in points until the trader sets its point value, then in roubles", async () => {
    await openTrade("BRF5", "+2.5 пт");
    let shown = await detail();
    assert.deepEqual(shown.tiles.slice(0, 3), ["Вход 74.5", "Выход 75.75", "PnL +2.5 пт стоимость пункта неизвестна"]);
    assert.equal(shown.pnlClass, "pos");
    assert.ok(!shown.tiles[2].includes("RUB"), shown.tiles[2]);
    assert.ok(shown.text.includes("Стоимость пункта Неизвестна: результат сделки показан в пунктах и не входит в денежные итоги."), shown.text);
    assert.equal(await page.$("#resetPointValue"), null, "nothing of the trader's to remove");

    // 2.5 points × 10 RUB − 3 RUB of fees.
    await page.fill("#pointValueInput", "10");
    const [sent] = await Promise.all([
      page.waitForRequest((r) => r.method() === "PUT" && new URL(r.url()).pathname === "/api/point-values/BRF5"),
      page.click("#savePointValue"),
    ]);
    assert.deepEqual(JSON.parse(sent.postData()), { point_value: 10 });
    await detailShows("BRF5", "22.00 RUB");
    shown = await detail();
    assert.deepEqual(shown.tiles[2], "PnL 22.00 RUB");
    assert.ok(shown.text.includes("Стоимость пункта 10 RUB за пункт · задана вами"), shown.text);
    assert.deepEqual(await statusLine("pointValueStatus", "Стоимость пункта сохранена"),
      { text: "Стоимость пункта сохранена", classes: ["status", "pos"] });
    assert.equal(await page.$eval("#pointValueInput", (input) => input.value), "10");
    assert.deepEqual(await historyPnl("BRF5"), { text: "22.00 RUB", cls: "pos" });
    assert.deepEqual(await moneyTiles(), ["Результат, RUB 37.00 RUB", "Результат, USDT 2.080800 USDT"]);
    await showView("analytics");
    assert.ok(!(await page.$eval("#view-analytics", (view) => view.innerText)).includes("в пунктах"));
    await showView("journal");

    // Removing the trader's value (the exchange gave none) brings the points back.
    const [removed] = await Promise.all([
      page.waitForRequest((r) => r.method() === "PUT" && new URL(r.url()).pathname === "/api/point-values/BRF5"),
      page.getByRole("button", { name: "Удалить своё значение", exact: true }).click(),
    ]);
    assert.deepEqual(JSON.parse(removed.postData()), { point_value: null });
    await detailShows("BRF5", "+2.5 пт");
    assert.equal((await detail()).tiles[2], "PnL +2.5 пт стоимость пункта неизвестна");
    assert.deepEqual(await moneyTiles(), ["Результат, RUB 15.00 RUB " + POINTS_NOTE, "Результат, USDT 2.080800 USDT"]);
    assert.deepEqual(problems, []);
  });

  test("a point value that is not a positive number is refused in the page, a comma is a decimal point", async () => {
    await openTrade("BRF5", "+2.5 пт");
    const puts = [];
    const onRequest = (r) => { if (r.method() === "PUT") puts.push(r.postData()); };
    page.on("request", onRequest);
    try {
      for (const typed of ["", "-5", "0", "abc", "1e999", "10 RUB"]) {
        await page.fill("#pointValueInput", typed);
        await page.click("#savePointValue");
        const line = await statusLine("pointValueStatus", "Стоимость пункта должна быть положительным числом");
        assert.deepEqual(line, { text: "Стоимость пункта должна быть положительным числом", classes: ["status", "neg"] }, typed);
        await page.$eval("#pointValueStatus", (status) => { status.textContent = ""; });
      }
      assert.deepEqual(puts, [], "nothing refused is sent");

      await page.fill("#pointValueInput", " 12,5 ");
      await page.click("#savePointValue");
      await detailShows("BRF5", "28.25 RUB"); // 2.5 × 12.5 − 3
      assert.deepEqual(puts.map((body) => JSON.parse(body)), [{ point_value: 12.5 }]);
    } finally {
      page.off("request", onRequest);
    }
    await page.click("#resetPointValue");
    await detailShows("BRF5", "+2.5 пт");

    // What the server refuses shows in its own words.
    await page.route("**/api/point-values/**", (route) => route.fulfill({ status: 400, contentType: "application/json",
      body: JSON.stringify({ error: "Стоимость пункта должна быть положительным числом" }) }));
    try {
      await page.fill("#pointValueInput", "7");
      await page.click("#savePointValue");
      assert.equal((await statusLine("pointValueStatus", "Стоимость пункта должна быть положительным числом")).text,
        "Стоимость пункта должна быть положительным числом");
    } finally {
      await page.unroute("**/api/point-values/**");
    }
    assert.deepEqual(problems.splice(0),
      ["Failed to load resource: the server responded with a status of 400 (Bad Request): /api/point-values/BRF5"]);
  });

  test("a point value read from ISS shows its date; the trader's own wins over it until it is reset", async () => {
    // As the exchange's reading stores it: 7.5 RUB a step of 0.01, so 750 RUB a point.
    await journalSql(program, "INSERT INTO point_values (symbol, min_step, step_price, point_value, read_at) " +
      "VALUES ('BRF5', 0.01, 7.5, 750, '2024-03-05T09:30:00') ON CONFLICT (symbol) DO UPDATE SET " +
      "min_step = excluded.min_step, step_price = excluded.step_price, point_value = excluded.point_value, read_at = excluded.read_at;");
    try {
      await page.evaluate(() => load());
      await openTrade("BRF5", "1872.00 RUB"); // 2.5 × 750 − 3
      assert.ok((await detail()).text.includes("Стоимость пункта 750 RUB за пункт · по данным ISS от 2024-03-05 09:30"));
      assert.equal(await page.$("#resetPointValue"), null, "the exchange's value is not the trader's to remove");

      await page.fill("#pointValueInput", "10");
      await page.click("#savePointValue");
      await detailShows("BRF5", "22.00 RUB");
      assert.ok((await detail()).text.includes("10 RUB за пункт · задана вами · по ISS 750 RUB"));
      await page.getByRole("button", { name: "Вернуть значение ISS", exact: true }).click();
      await detailShows("BRF5", "1872.00 RUB");
      assert.ok((await detail()).text.includes("750 RUB за пункт · по данным ISS от 2024-03-05 09:30"));
      assert.equal(await statusLine("pointValueStatus", "Своя стоимость пункта удалена").then((line) => line.text),
        "Своя стоимость пункта удалена");
    } finally {
      await journalSql(program, "UPDATE point_values SET min_step = NULL, step_price = NULL, point_value = NULL, " +
        "read_at = NULL, trader_value = NULL WHERE symbol = 'BRF5';");
      await page.evaluate(() => load());
    }
    assert.deepEqual(problems, []);
  });

  test("the trade detail shows prices as traded: the tick's decimals, else every stored digit", async () => {
    await openTrade("1000PEPEUSDT", "0.080800 USDT");
    assert.deepEqual((await detail()).tiles, ["Вход 0.0071192", "Выход 0.0072", "PnL 0.080800 USDT", "Удержание 180.00 с"]);
    await journalSql(program, "UPDATE instrument_profiles SET tick_size = 0.0000001 WHERE symbol = '1000PEPEUSDT';" +
      "UPDATE instrument_profiles SET tick_size = 0.01 WHERE symbol = 'SBER';");
    await page.evaluate(() => load());
    await page.waitForFunction(() => state.trades.find((t) => t.symbol === "SBER")?.profile?.tick_size === 0.01);
    const cases = [
      ["1000PEPEUSDT", "0.080800 USDT", ["Вход 0.0071192", "Выход 0.0072000"]],
      ["SBER", "15.00 RUB", ["Вход 250.00", "Выход 251.50"]],
      ["ETHUSDT", "2.000000 USDT", ["Вход 3000", "Выход 2996"]],
    ];
    for (const [symbol, pnl, prices] of cases) {
      await openTrade(symbol, pnl);
      assert.deepEqual((await detail()).tiles.slice(0, 2), prices, symbol);
    }
    assert.deepEqual(problems, []);
  });

  test("an import says how many of its fills the journal held already", async () => {
    const file = { name: "gazp.csv", mimeType: "text/csv", buffer: Buffer.from(roundTripsCsv([
      { symbol: "GAZP", side: "BUY", qty: 10, entry: 160, exit: 161, at: "2024-03-06T11:00:00", exitAt: "2024-03-06T11:00:30", venue: "TQBR" },
    ])) };
    const cases = [
      "Готово: новых исполнений 2, сделок 5",
      "Готово: новых исполнений 0, сделок 5; 2 исполнений уже были в журнале",
    ];
    for (const expected of cases) {
      await page.evaluate(() => setStatus("—"));
      await page.setInputFiles("#csvFile", file);
      await page.click("#csvImport");
      assert.deepEqual(await statusLine("status", expected), { text: expected, classes: ["status", "pos"] });
    }

    // The CScalp import's line the same way, with the answers laid in.
    const answers = [
      [{ executions_found: 5, executions_added: 2, trades: 3, duplicates: 3 }, "Готово: исполнений 5, новых 2, сделок 3; 3 исполнений уже были в журнале"],
      [{ executions_found: 2, executions_added: 2, trades: 3, duplicates: 0 }, "Готово: исполнений 2, новых 2, сделок 3"],
    ];
    for (const [answer, expected] of answers) {
      await page.route("**/api/import-cscalp", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }));
      try {
        await page.evaluate(() => setStatus("—"));
        await page.getByRole("button", { name: "Импортировать новые сделки CScalp", exact: true }).click();
        assert.equal((await statusLine("status", expected)).text, expected);
      } finally {
        await page.unroute("**/api/import-cscalp");
      }
    }
    assert.deepEqual(problems, []);
  });

  test("screenshots of the journal and the trade detail at 1440 and 800 px wide", async () => {
    const folder = await artifactsDir();
    const setPointValue = (value) => page.evaluate(async (value) => {
      await request("/api/point-values/BRF5", { method: "PUT", body: { point_value: value } });
      await load();
    }, value);
    // The futures trade in points, then in roubles at 10 RUB a point, and the sub-cent prices.
    const shots = [["BRF5", "points", "+2.5 пт", null], ["BRF5", "roubles", "22.00 RUB", 10],
      ["1000PEPEUSDT", "prices", "0.080800 USDT", null]];
    for (const [symbol, name, pnl, pointValue] of shots) {
      await setPointValue(pointValue);
      for (const width of [1440, 800]) {
        await page.setViewportSize({ width, height: 920 });
        await openTrade(symbol, pnl);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: join(folder, `money-journal-${name}-${width}.png`) });
        await page.locator("#detail").screenshot({ path: join(folder, `money-detail-${name}-${width}.png`) });
        const overflow = await page.$eval("#detail", (box) => box.scrollWidth - box.clientWidth);
        assert.ok(overflow <= 1, `${name} at ${width} px: the detail is ${overflow} px too wide`);
      }
    }
    await page.setViewportSize({ width: 1440, height: 920 });
    assert.deepEqual(problems, []);
  });
});
