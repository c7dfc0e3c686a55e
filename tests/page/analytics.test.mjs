// The analytics and AI trainer views in a real browser: the line chart's geometry, the venue
// comparison, instruments, curves and report tables of a journal with MOEX trades alone and then
// with crypto beside them, the dataset download, the model readiness with its training button, and
// the coach panel, both with what the program itself answers and with a fuller answer laid in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startProgram, openPage, artifactsDir } from "./harness.mjs";
import { importCsv, roundTripsCsv } from "./seed.mjs";

// MOEX wins only: SBER +20 and GAZP +1.5 roubles.
const MOEX_TRIPS = [
  { symbol: "SBER", side: "BUY", qty: 10, entry: 250, exit: 252, at: "2024-03-05T10:15:02", exitAt: "2024-03-05T10:16:40" },
  { symbol: "GAZP", side: "BUY", qty: 2, entry: 150, exit: 150.75, at: "2024-03-06T12:00:00", exitAt: "2024-03-06T12:10:00" },
];
// Crypto, one win and one short loss: BTCUSDT +0.5 and ETHUSDT −1 USDT.
const CRYPTO_TRIPS = [
  { symbol: "BTCUSDT", side: "BUY", qty: 0.01, entry: 60000, exit: 60050, at: "2024-03-05T19:00:00", exitAt: "2024-03-05T19:02:00" },
  { symbol: "ETHUSDT", side: "SELL", qty: 0.5, entry: 3000, exit: 3002, at: "2024-03-06T21:30:00", exitAt: "2024-03-06T21:31:00" },
];
const MOEX_TILE = ["MOEX", "21.50 RUB", "Движение 65.00 bps · WR 100.00%", "PF 999.00 · DD 0.00 · n=2"];
const CRYPTO_TILE = ["CRYPTO", "-0.500000 USDT", "Движение 0.83 bps · WR 50.00%", "PF 0.50 · DD 1.00 · n=2"];
const REPORTS = ["daily", "sessions", "directions", "hours", "setups"];

// Routes of features that this build may not serve yet; the page must live with their 404s.
const LATER_ROUTE = /^\/api\/(account\/|update\/|recording\/(start|stop)$|model\/|support$|clips\/)/;
const failedLine = (status, reason) => `Failed to load resource: the server responded with a status of ${status} (${reason})`;
const NOT_FOUND_LINE = failedLine(404, "Not Found");

let program;
let session;
const notFound = [];

// Every console or page error since the last check is a fault, except the browser's own line for
// a 404 of a route the program does not serve yet, and the lines a test names for answers it
// produced itself.
function assertNoProblems(allowed = []) {
  const problems = session.problems.splice(0);
  const answered = notFound.splice(0);
  assert.deepEqual(problems.filter((line) => line !== NOT_FOUND_LINE && !allowed.includes(line)), []);
  for (const path of answered) assert.match(path, LATER_ROUTE, `a 404 for ${path}`);
}

// Runs `action` and waits until a load has replaced the state and drawn it (a load replaces the
// state whole and draws it in the same task).
async function afterReload(page, action) {
  await page.evaluate(() => { window.stateBeforeAction = state; });
  await action();
  await page.waitForFunction(() => state !== window.stateBeforeAction);
}

// Presses "Обновить данные" and waits until the journal of `count` trades is drawn.
async function refresh(page, count) {
  await afterReload(page, () => page.getByRole("button", { name: "Обновить данные" }).click());
  assert.equal(await page.evaluate(() => state.summary.count), count);
}

async function showView(page, view) {
  await page.click(`.nav-item[data-view="${view}"]`);
  await page.waitForFunction((id) => getComputedStyle(document.getElementById(id)).display !== "none", "view-" + view);
}

// The journal state exactly as the program answers it now.
const serverState = (page) => page.evaluate(async () => (await fetch("/api/state?period=all")).json());

// What the analytics view shows, read as the trader sees it.
function readAnalytics(page) {
  return page.evaluate((reports) => {
    const lines = (element) => element.innerText.split("\n").map((l) => l.trim()).filter(Boolean);
    const table = (element) => Array.from(element.querySelectorAll("tbody tr"), (row) =>
      Array.from(row.cells, (cell) => cell.textContent.trim()));
    const performance = document.getElementById("performance");
    const notice = performance.querySelector(".notice");
    return {
      notice: notice ? { text: notice.textContent.trim(), first: performance.firstElementChild === notice } : null,
      tiles: Array.from(performance.querySelectorAll(".metric"), (tile) => ({
        lines: lines(tile), sign: ["pos", "neg"].filter((c) => tile.querySelector("b").classList.contains(c)),
      })),
      instrumentHead: Array.from(document.querySelectorAll("#instruments th"), (th) => th.textContent.trim()),
      instruments: table(document.getElementById("instruments")),
      instrumentColour: Array.from(document.querySelectorAll("#instruments tbody td"))
        .some((cell) => cell.matches(".pos, .neg") || cell.querySelector(".pos, .neg")),
      captions: Array.from(document.querySelectorAll("#equity b"), (b) => b.textContent.trim()),
      charts: Array.from(document.querySelectorAll("#equity svg"), (svg) => {
        const polyline = svg.querySelector("polyline");
        const box = svg.getBoundingClientRect();
        return {
          colour: polyline.getAttribute("stroke").toLowerCase(),
          ys: polyline.getAttribute("points").trim().split(/\s+/).map((p) => Number(p.split(",")[1])),
          height: box.height, fullWidth: Math.abs(box.width - svg.parentElement.getBoundingClientRect().width) < 1,
        };
      }),
      reports: Object.fromEntries(reports.map((id) => {
        const box = document.getElementById(id);
        const rows = Array.from(box.querySelectorAll("tbody tr"), (row) => ({
          cells: Array.from(row.cells, (cell) => cell.textContent.trim()),
          sign: ["pos", "neg"].filter((c) => row.cells[2].classList.contains(c)),
        }));
        return [id, {
          head: Array.from(box.querySelectorAll("th"), (th) => th.textContent.trim()),
          rows, empty: rows.length ? null : box.textContent.trim(),
          emptyMuted: rows.length ? null : !!box.querySelector(".muted"),
        }];
      })),
    };
  }, REPORTS);
}

// The money text of an amount in a currency, and the two-decimal figures, as the page shows them.
const moneyText = (amount, currency) => `${amount.toFixed(currency === "USDT" ? 6 : 2)} ${currency}`;
const two = (x) => (x === null || x === undefined ? "нет данных" : Number(x).toFixed(2));

// Each report table shows the server's rows in its order, money by the row's currency.
function assertReports(shown, analytics) {
  for (const id of REPORTS) {
    const rows = analytics[id];
    if (rows.length === 0) {
      assert.deepEqual(shown[id].rows, [], id);
      assert.equal(shown[id].empty, "Пока нет данных.", id);
      assert.equal(shown[id].emptyMuted, true, id);
      continue;
    }
    assert.deepEqual(shown[id].head, ["Группа", "Сделок", "PnL", "WR"], id);
    assert.deepEqual(shown[id].rows, rows.map((r) => ({
      cells: [r.key, String(r.count), moneyText(r.pnl, r.currency), two(r.win_rate) + "%"],
      sign: [r.pnl >= 0 ? "pos" : "neg"],
    })), id);
  }
}

before(async () => {
  program = await startProgram();
  session = await openPage(program);
  session.page.on("response", (response) => {
    if (response.status() === 404) notFound.push(new URL(response.url()).pathname);
  });
  await session.page.waitForFunction(() => state.summary && state.summary.count !== undefined);
  session.problems.splice(0);
});

after(async () => {
  await session?.browser.close();
  await program?.stop();
});

test("the line chart places points evenly between x 10 and 590 with zero always in range", async () => {
  const noise = 1000;
  const cases = [
    { name: "5, 8, 3", key: "equity", colour: "#58dda0", values: [5, 8, 3],
      points: [[10, 65], [300, 20], [590, 95]], zero: 140, label: "max 8.00 · min 0.00" },
    { name: "one point", key: "equity", colour: "#58dda0", values: [7],
      points: [[10, 20]], zero: 140, label: "max 7.00 · min 0.00" },
    { name: "all negative", key: "drawdown", colour: "#ff7f90", values: [-2, -6],
      points: [[10, 60], [590, 140]], zero: 20, label: "max 0.00 · min -6.00" },
    { name: "all zero", key: "drawdown", colour: "#ff7f90", values: [0, 0],
      points: [[10, 140], [590, 140]], zero: 140, label: "max 0.00 · min 0.00" },
    { name: "no points", key: "equity", colour: "#58dda0", values: [], nothing: true },
  ];
  const drawn = await session.page.evaluate(({ cases, noise }) => cases.map(({ key, colour, values }) => {
    // The other key carries a large value that must not enter the drawing.
    const other = key === "equity" ? "drawdown" : "equity";
    const points = values.map((v, i) => ({ time: `2024-03-05T10:0${i}:00`, [key]: v, [other]: noise }));
    const drawing = chart(points, key, colour);
    const box = document.createElement("div");
    if (typeof drawing === "string") box.innerHTML = drawing;
    else if (drawing) box.append(drawing);
    const svg = box.querySelector("svg");
    if (!svg) return { html: box.innerHTML.trim() };
    const line = svg.querySelector("line");
    const polyline = svg.querySelector("polyline");
    const text = svg.querySelector("text");
    const attrs = (element, names) => Object.fromEntries(names.map((n) => [n, element.getAttribute(n)]));
    return {
      viewBox: svg.getAttribute("viewBox"),
      lines: svg.querySelectorAll("line").length,
      zero: { ...attrs(line, ["x1", "y1", "x2", "y2"]), stroke: line.getAttribute("stroke").toLowerCase() },
      polylines: svg.querySelectorAll("polyline").length,
      points: polyline.getAttribute("points").trim().split(/\s+/).map((p) => p.split(",").map(Number)),
      stroke: polyline.getAttribute("stroke").toLowerCase(),
      fill: polyline.getAttribute("fill"), width: polyline.getAttribute("stroke-width"),
      label: { content: text.textContent, ...attrs(text, ["x", "y"]), fill: text.getAttribute("fill").toLowerCase() },
    };
  }), { cases, noise });

  const near = (a, b) => Math.abs(a - b) < 0.01;
  cases.forEach((c, i) => {
    const seen = drawn[i];
    if (c.nothing) {
      assert.deepEqual(seen, { html: "" }, c.name);
      return;
    }
    assert.equal(seen.viewBox, "0 0 600 155", c.name);
    assert.equal(seen.lines, 1, c.name);
    assert.ok(near(+seen.zero.x1, 10) && near(+seen.zero.x2, 590) && near(+seen.zero.y1, c.zero) && near(+seen.zero.y2, c.zero),
      `${c.name}: zero line ${JSON.stringify(seen.zero)}`);
    assert.equal(seen.zero.stroke, "#425574", c.name);
    assert.equal(seen.polylines, 1, c.name);
    assert.equal(seen.points.length, c.points.length, c.name);
    seen.points.forEach(([x, y], j) => assert.ok(near(x, c.points[j][0]) && near(y, c.points[j][1]),
      `${c.name}: point ${j} at ${x},${y}, expected ${c.points[j]}`));
    assert.deepEqual({ stroke: seen.stroke, fill: seen.fill, width: seen.width },
      { stroke: c.colour, fill: "none", width: "3" }, c.name);
    assert.deepEqual(seen.label, { content: c.label, x: "12", y: "16", fill: "#91a7c6" }, c.name);
  });
  assertNoProblems();
});

test("a journal with MOEX trades alone shows one tile, one pair of curves and no currency warning", async () => {
  const { page } = session;
  await importCsv(page, roundTripsCsv(MOEX_TRIPS), "MOEX CSV");
  await refresh(page, 2);
  await showView(page, "analytics");
  const { analytics } = await serverState(page);
  const shown = await readAnalytics(page);

  assert.equal(shown.notice, null);
  assert.deepEqual(shown.tiles, [{ lines: MOEX_TILE, sign: ["pos"] }]);
  assert.deepEqual(shown.instrumentHead, ["Инструмент", "Рынок", "Сделок", "PnL", "WR", "bps"]);
  assert.deepEqual(shown.instruments, [
    ["SBER", "MOEX", "1", "20.00 RUB", "100.00%", "80.00"],
    ["GAZP", "MOEX", "1", "1.50 RUB", "100.00%", "50.00"],
  ]);
  assert.equal(shown.instrumentColour, false, "instrument amounts carry no colour");
  assert.deepEqual(shown.captions, ["MOEX: результат (RUB)", "MOEX: просадка (RUB)"]);
  // Equity 20 then 21.5 rises to the top; the drawdown stays 0 on the zero line.
  assert.deepEqual(shown.charts.map((c) => c.colour), ["#58dda0", "#ff7f90"]);
  assert.equal(shown.charts[0].ys.length, 2);
  assert.ok(Math.abs(shown.charts[0].ys[1] - 20) < 0.01, JSON.stringify(shown.charts[0]));
  assert.deepEqual(shown.charts[1].ys, [140, 140]);
  for (const c of shown.charts) assert.ok(c.height === 165 && c.fullWidth, JSON.stringify(c));
  assert.equal(shown.reports.setups.empty, "Пока нет данных.");
  assertReports(shown.reports, analytics);
  assertNoProblems();
});

test("MOEX and crypto side by side: a warning first, amounts in their own currencies, never added", async () => {
  const { page } = session;
  await importCsv(page, roundTripsCsv(CRYPTO_TRIPS), "Binance CSV");
  await refresh(page, 4);
  const { performance, instruments, analytics } = await serverState(page);
  const shown = await readAnalytics(page);

  assert.deepEqual(shown.notice, { text: performance.warning, first: true });
  assert.ok(performance.warning, "the program warns when the currencies differ");
  assert.deepEqual(shown.tiles, [{ lines: MOEX_TILE, sign: ["pos"] }, { lines: CRYPTO_TILE, sign: ["neg"] }]);
  assert.deepEqual(shown.instruments.map((row) => row[0]), instruments.map((i) => i.symbol), "the server's order");
  assert.deepEqual(Object.fromEntries(shown.instruments.map((row) => [row[0], row.slice(1)])), {
    SBER: ["MOEX", "1", "20.00 RUB", "100.00%", "80.00"],
    GAZP: ["MOEX", "1", "1.50 RUB", "100.00%", "50.00"],
    BTCUSDT: ["CRYPTO", "1", "0.500000 USDT", "100.00%", "8.33"],
    ETHUSDT: ["CRYPTO", "1", "-1.000000 USDT", "0.00%", "-6.67"],
  });
  assert.deepEqual(shown.captions, ["MOEX: результат (RUB)", "MOEX: просадка (RUB)",
    "CRYPTO: результат (USDT)", "CRYPTO: просадка (USDT)"]);
  // Crypto equity 0.5 then −0.5 falls from the top to the bottom; its drawdown 0 then 1 rises.
  assert.deepEqual(shown.charts.slice(2).map((c) => ({ colour: c.colour, ys: c.ys })),
    [{ colour: "#58dda0", ys: [20, 140] }, { colour: "#ff7f90", ys: [140, 20] }]);
  assertReports(shown.reports, analytics);
  const directions = Object.fromEntries(shown.reports.directions.rows.map((r) => [r.cells[0], r.cells[2]]));
  assert.deepEqual(directions, { "CRYPTO · LONG": "0.500000 USDT", "CRYPTO · SHORT": "-1.000000 USDT", "MOEX · LONG": "21.50 RUB" });
  assert.equal(shown.reports.setups.empty, "Пока нет данных.", "no trade has a reviewed setup");
  assertNoProblems();
});

test("the dataset button downloads the personal dataset as kvr-personal-dataset.csv", async () => {
  const { page } = session;
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "Скачать датасет CSV" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "kvr-personal-dataset.csv");
  assert.equal(new URL(download.url()).pathname, "/api/dataset.csv");
  assert.equal(await download.failure(), null);
  assert.equal(await page.locator(".app-sidebar").count(), 1, "the page stays");
  assertNoProblems();
});

// What the AI trainer view shows, read as the trader sees it.
function readTrainer(page) {
  return page.evaluate(() => {
    const lines = (element) => element.innerText.split("\n").map((l) => l.trim()).filter(Boolean);
    const coach = document.getElementById("coach");
    const risk = coach.firstElementChild && coach.firstElementChild.matches(".card") ? coach.firstElementChild : null;
    const button = Array.from(document.querySelectorAll("#training button")).find((b) => b.textContent.trim() === "Обучить модель");
    return {
      training: lines(document.getElementById("training")),
      score: document.querySelector("#training h3")?.textContent.trim(),
      trainDisabled: button ? button.disabled : null,
      risk: risk && {
        heading: risk.querySelector("h3, h2, h4")?.textContent.trim(),
        tiles: Array.from(risk.querySelectorAll(".metric"), (tile) => lines(tile)),
        limitSize: getComputedStyle(Array.from(risk.querySelectorAll(".metric")).at(-1).querySelector("b")).fontSize,
        // The paragraphs before the component table: interpretation and warning.
        paragraphs: Array.from(risk.querySelectorAll(":scope > p"))
          .filter((p) => p.compareDocumentPosition(risk.querySelector("table")) & Node.DOCUMENT_POSITION_FOLLOWING)
          .map((p) => ({ text: p.textContent.trim(), muted: p.classList.contains("muted") })),
        head: Array.from(risk.querySelectorAll("th"), (th) => th.textContent.trim()),
        rows: Array.from(risk.querySelectorAll("tbody tr"), (row) => Array.from(row.cells, (c) => c.textContent.trim())),
        after: lines(risk).slice(lines(risk).indexOf("Интерпретация")),
      },
      rest: Array.from(coach.children).filter((child) => child !== risk).map((child) => ({
        notice: child.classList.contains("notice"), lines: lines(child),
      })),
    };
  });
}

test("the trainer shows the program's readiness and, signed out, the placeholder consilium", async () => {
  const { page } = session;
  await showView(page, "ai");
  const { training, consilium, cscalp_risk: cscalpRisk } = await serverState(page);
  assert.equal(training.ready, false);
  assert.equal(consilium.risk_profile.score, null);
  const shown = await readTrainer(page);

  assert.equal(shown.score, `${training.score}%`);
  assert.deepEqual(shown.training, [`${training.score}%`, training.message,
    ...training.checks.map((c) => `${c.ok ? "✓" : "○"} ${c.name}: ${c.value}/${c.target}`), "Обучить модель"]);
  assert.equal(shown.trainDisabled, true);

  const profile = consilium.risk_profile;
  const limit = cscalpRisk.daily_drawdown_limit
    ? `${two(cscalpRisk.daily_drawdown_limit.value)} ${cscalpRisk.daily_drawdown_limit.unit}`
    : cscalpRisk.daily_drawdown_status || "нет данных";
  assert.deepEqual(shown.risk.heading, `Риск-профиль: ${profile.role}`);
  assert.deepEqual(shown.risk.tiles, [["Индекс риска", "—/100"], ["Уверенность", String(profile.confidence)],
    ["Выборка", String(profile.sample)], ["Лимит CScalp", limit]]);
  assert.deepEqual(shown.risk.paragraphs, [{ text: profile.interpretation, muted: false }, { text: "", muted: true }]);
  assert.deepEqual(shown.risk.head, ["Компонент", "Баллы", "Основание"]);
  assert.deepEqual(shown.risk.rows, []);
  assert.deepEqual(shown.risk.after, ["Интерпретация"]);
  assert.ok(consilium.verdict, "the program explains why there is no analysis");
  assert.deepEqual(shown.rest, [
    { notice: true, lines: [consilium.disclaimer] },
    { notice: false, lines: ["Общий вердикт"] },
    { notice: false, lines: [consilium.verdict] },
  ]);
  assertNoProblems();
});

// A fuller answer than the program gives signed out: a ready model, a consilium with models, a
// scored profile with components and recommendations, a CScalp loss limit, and a venue group
// without a profit factor.
function fullerState(answer) {
  answer.performance.groups[1].profit_factor = null;
  answer.training = { score: 80, message: "Почти готово", ready: true, checks: [
    { ok: true, name: "Сделки", value: 40, target: 30 }, { ok: false, name: "Разметка", value: 2, target: 10 }] };
  answer.cscalp_risk = { daily_drawdown_limit: { value: 3, unit: "%" }, daily_drawdown_status: "найден" };
  answer.consilium = {
    disclaimer: "Только для обучения.", verdict: "Снизить объём",
    models: [
      { name: "Риск", role: "оценка риска", text: "Стоп <b>соблюдается</b>", evidence: "12 сделок", confidence: "средняя" },
      { name: "Дисциплина", role: "режим", text: "Без пауз", evidence: "журнал", confidence: "высокая" },
    ],
    risk_profile: { role: "Осторожный", score: 42, confidence: "высокая", sample: 12, interpretation: "Риск умеренный",
      warning: "Мало сделок", components: [{ name: "Просадка", points: 10, max_points: 25, evidence: "DD 1.00" }],
      recommendations: ["Держать стоп", "Не усреднять"] },
  };
  return answer;
}

const isState = (url) => url.pathname === "/api/state";

test("the panels lay out a fuller answer; training reports success or failure and reloads the state", async () => {
  const { page } = session;
  await page.route(isState, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: fullerState(await response.json()) });
  });
  try {
    await refresh(page, 4);
    await showView(page, "analytics");
    const tiles = (await readAnalytics(page)).tiles;
    assert.deepEqual(tiles[1].lines[3], "PF нет данных · DD 1.00 · n=2");
    await showView(page, "ai");
    const trainer = await readTrainer(page);
    assert.deepEqual(trainer.training, ["80%", "Почти готово", "✓ Сделки: 40/30", "○ Разметка: 2/10", "Обучить модель"]);
    assert.equal(trainer.trainDisabled, false);
    assert.deepEqual(trainer.risk.heading, "Риск-профиль: Осторожный");
    assert.deepEqual(trainer.risk.tiles, [["Индекс риска", "42/100"], ["Уверенность", "высокая"], ["Выборка", "12"],
      ["Лимит CScalp", "3.00 %"]]);
    assert.equal(trainer.risk.limitSize, "14px");
    assert.deepEqual(trainer.risk.paragraphs, [{ text: "Риск умеренный", muted: false }, { text: "Мало сделок", muted: true }]);
    assert.deepEqual(trainer.risk.rows, [["Просадка", "10/25", "DD 1.00"]]);
    assert.deepEqual(trainer.risk.after, ["Интерпретация", "• Держать стоп", "• Не усреднять"]);
    assert.deepEqual(trainer.rest, [
      { notice: true, lines: ["Только для обучения."] },
      { notice: false, lines: ["Риск · оценка риска", "Стоп <b>соблюдается</b>", "Основание: 12 сделок; уверенность: средняя"] },
      { notice: false, lines: ["Дисциплина · режим", "Без пауз", "Основание: журнал; уверенность: высокая"] },
      { notice: false, lines: ["Общий вердикт"] },
      { notice: false, lines: ["Снизить объём"] },
    ]);

    const cases = [
      { name: "accepted", answer: { status: 200, json: { status: "обучена" } }, text: "Модель: обучена", cls: "pos" },
      { name: "refused", answer: { status: 400, json: { error: "Операция не выполнена. Подробности сохранены локально." } },
        text: "Операция не выполнена. Подробности сохранены локально.", cls: "neg" },
      { name: "the program's own answer, signed out", answer: null, cls: "neg" },
    ];
    for (const c of cases) {
      if (c.answer) await page.route("**/api/model/train", (route) => route.fulfill(c.answer));
      const order = [];
      const onRequest = (request) => order.push(`${request.method()} ${new URL(request.url()).pathname}`);
      page.on("request", onRequest);
      try {
        await page.evaluate(() => setStatus("", "muted"));
        await afterReload(page, () => page.getByRole("button", { name: "Обучить модель" }).click());
      } finally {
        page.off("request", onRequest);
        if (c.answer) await page.unroute("**/api/model/train");
      }
      const status = await page.$eval("#status", (line) => ({ text: line.textContent, classes: Array.from(line.classList).sort() }));
      if (c.text) assert.equal(status.text, c.text, c.name);
      assert.deepEqual(status.classes, [c.cls, "status"].sort(), c.name);
      const train = order.indexOf("POST /api/model/train");
      assert.ok(train >= 0 && order.indexOf("GET /api/state", train) > train, `${c.name}: the state is reloaded: ${order}`);
    }
  } finally {
    await page.unroute(isState);
  }
  await refresh(page, 4);
  assertNoProblems([failedLine(400, "Bad Request")]);
});

test("screenshots of the four views of a seeded journal at 1440 × 920", async () => {
  const { page } = session;
  const folder = await artifactsDir();
  await page.setViewportSize({ width: 1440, height: 920 });
  for (const view of ["overview", "journal", "analytics", "ai"]) {
    await showView(page, view);
    if (view === "journal") await page.click("#rows tr");
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(folder, `${view}.png`), fullPage: true });
  }
  assertNoProblems();
});
