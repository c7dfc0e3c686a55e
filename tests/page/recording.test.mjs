// The recording card in a real browser against the real program: the monitor board drawn from the
// journal state's monitors, the start request the card sends, the live state line, and the staged
// display of a stop with its buttons and its outcome. The recording routes and the recording part
// of the journal state are answered by the test (the program runs without a display), so the card
// is seen against every state of the server; the page's clock is driven by the test.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, openPage } from "./harness.mjs";

const IDLE = {
  active: false, video_id: null, started_at: null, monitors: [], monitor_layout: [], elapsed: 0,
  disk: { free_bytes: 500e9, estimated_hours: 16.6, warning: false },
  market: { active: false, symbols: [], moex_symbols: [], connected: false, moex_connected: false,
    events: 0, moex_events: 0, error: null, moex_error: null },
};
function recordingState(changes = {}) {
  return { ...IDLE, ...changes, disk: { ...IDLE.disk, ...changes.disk }, market: { ...IDLE.market, ...changes.market } };
}
const ACTIVE = recordingState({ active: true, video_id: "a".repeat(32), started_at: "2024-03-05T10:00:00",
  monitors: [0, 1], elapsed: 3.5 });

// Two monitors side by side, the second 300 px lower, listed in the order the desktop gives them.
const TWO_MONITORS = [
  { id: 1, name: "Монитор 2", x: 1920, y: 300, width: 1920, height: 1080, primary: false },
  { id: 0, name: "Монитор 1", x: 0, y: 0, width: 1920, height: 1080, primary: true },
];

let program;
let browser;
let page;
let problems;
// What the test's server says: the recording state of the status route and of the journal state,
// and the monitors of the journal state.
let server = { recording: IDLE, monitors: TWO_MONITORS };
const startBodies = [];
let pendingStop = null;

const path = (wanted) => (url) => url.pathname === wanted;

// Advances the page's clock, firing its timers (the status poll every second among them).
async function advance(ms) {
  await page.clock.runFor(ms);
}

// Waits until the expression over the page is true, then lets the caller compare.
async function settle(predicate, arg) {
  await page.waitForFunction(predicate, arg, { timeout: 10000, polling: 50 }).catch(() => {});
}

function stateLine() {
  return page.$eval("#recState", (line) => ({
    tag: line.querySelector(".pill")?.textContent ?? null,
    tagClasses: [...(line.querySelector(".pill")?.classList ?? [])],
    text: line.textContent,
    warning: line.querySelector(".neg")?.textContent ?? null,
  }));
}

function buttons() {
  return page.evaluate(() => ({ start: $("startRec").disabled, stop: $("stopRec").disabled,
    stopText: $("stopRec").textContent }));
}

function statusLine() {
  return page.$eval("#status", (line) => ({ text: line.textContent, classes: [...line.classList],
    live: line.getAttribute("aria-live") }));
}

// The board as drawn: per card in board order, its number, its shift, its shape's size, whether
// its box is ticked and its shape faded, and its caption.
function board() {
  return page.$$eval("#monitors .monitor-card", (cards) => cards.map((card) => {
    const shape = card.querySelector(".monitor-shape");
    return {
      number: card.querySelector(".monitor-number").textContent,
      value: card.querySelector("input.screen").value,
      marginTop: card.style.marginTop,
      top: shape.getBoundingClientRect().top,
      width: parseFloat(shape.style.width),
      height: parseFloat(shape.style.height),
      checked: card.querySelector("input.screen").checked,
      faded: shape.classList.contains("off"),
      look: [getComputedStyle(shape).opacity, getComputedStyle(shape).filter, getComputedStyle(shape).boxShadow === "none"],
      name: card.querySelector(".monitor-meta").childNodes[1].textContent.trim(),
      size: card.querySelector(".monitor-meta .muted").textContent,
    };
  }));
}

// Lets the server report `recording` and waits for the poll to draw it.
async function serverReports(recording) {
  server.recording = recording;
  await advance(1000);
  await settle((active) => state.recording && state.recording.active === active, recording.active);
}

describe("recording card", () => {
  before(async () => {
    program = await startProgram();
    let context;
    ({ browser, context, page, problems } = await openPage(program));
    await context.clock.install();
    await page.route(path("/api/recording/status"), (route) => route.fulfill({ json: server.recording }));
    await page.route(path("/api/state"), async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      json.recording = server.recording;
      json.monitors = server.monitors;
      await route.fulfill({ response, json });
    });
    await page.route(path("/api/recording/start"), async (route) => {
      startBodies.push(route.request().postDataJSON());
      server.recording = ACTIVE;
      await route.fulfill({ status: 201, json: ACTIVE });
    });
    await page.route(path("/api/recording/stop"), (route) => { pendingStop = route; });
    await page.reload();
    await page.waitForFunction(() => state.summary && state.summary.count !== undefined);
    // From here on the page's time moves only when a test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
    await page.getByText("Биржевые данные и визуальный контекст", { exact: true }).click();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test("the board draws each monitor where it lies, at its size, ordered by position", async () => {
    await page.evaluate((monitors) => { state.monitors = monitors; renderAll(); }, TWO_MONITORS);
    let cards = await board();
    assert.deepEqual(cards.map((card) => [card.number, card.value, card.marginTop]),
      [["1", "0", "0px"], ["2", "1", "24px"]]);
    assert.equal(cards[1].top - cards[0].top, 24);
    assert.deepEqual(cards.map((card) => [card.name, card.size]),
      [["Монитор 1", "1920×1080 · основной"], ["Монитор 2", "1920×1080"]]);
    for (const card of cards) {
      assert.ok(Math.abs(card.width - 1920 / 13) < 1e-3 && Math.abs(card.height - 1080 / 13) < 1e-3,
        `${card.width}×${card.height}`);
    }

    // Sizes held between 115 and 190 wide and 65 and 108 high; a monitor left of the primary first.
    await page.evaluate(() => {
      state.monitors = [
        { id: 0, name: "Монитор 1", x: 0, y: 0, width: 3840, height: 2160, primary: true },
        { id: 1, name: "Монитор 2", x: -1280, y: 0, width: 1280, height: 1024, primary: false },
      ];
      renderAll();
    });
    cards = await board();
    assert.deepEqual(cards.map((card) => card.number), ["2", "1"]);
    assert.equal(cards[0].width, 115);
    assert.ok(Math.abs(cards[0].height - 1024 / 13) < 1e-3, String(cards[0].height));
    assert.deepEqual([cards[1].width, cards[1].height], [190, 108]);
  });

  test("ticked boxes survive a redraw, and clearing them all ticks all again", async () => {
    await page.evaluate((monitors) => { state.monitors = monitors; renderAll(); }, TWO_MONITORS);
    assert.deepEqual((await board()).map((card) => card.checked), [true, true]);
    await page.locator("#monitors input.screen[value='0']").uncheck();
    // Faded once its short transition has run: 38 % opacity, grey, no glow.
    await settle(() => getComputedStyle(document.querySelector("#monitors .monitor-shape")).opacity === "0.38");
    let cards = await board();
    assert.deepEqual(cards.map((card) => [card.checked, card.faded, ...card.look]),
      [[false, true, "0.38", "grayscale(1)", true], [true, false, "1", "none", false]]);
    await page.evaluate(() => renderAll());
    assert.deepEqual((await board()).map((card) => [card.checked, card.faded]), [[false, true], [true, false]]);

    await page.locator("#monitors input.screen[value='1']").uncheck();
    await page.evaluate(() => load());
    await settle(() => document.querySelectorAll("#monitors input.screen:checked").length === 2);
    cards = await board();
    assert.deepEqual(cards.map((card) => [card.checked, card.faded]), [[true, false], [true, false]]);

    await page.locator("#monitors input.screen[value='0']").uncheck();
    await page.getByRole("button", { name: "Выбрать все мониторы", exact: true }).click();
    assert.deepEqual((await board()).map((card) => [card.checked, card.faded]), [[true, false], [true, false]]);
  });

  test("the start request carries the ticked monitors, the split watch lists and the horizon", async () => {
    const cases = [
      { name: "lists split at commas, semicolons and spaces", watchlist: "BTCUSDT,ETHUSDT; SOLUSDT",
        moexlist: "  SBER  gazp,,", contextAfter: "", untick: [],
        body: { monitors: [0, 1], symbols: ["BTCUSDT", "ETHUSDT", "SOLUSDT"], moex_symbols: ["SBER", "gazp"],
          context_after_sec: 60 } },
      { name: "empty lists, zero horizon, one monitor", watchlist: "", moexlist: "", contextAfter: "0",
        untick: ["0"], body: { monitors: [1], symbols: [], moex_symbols: [], context_after_sec: 60 } },
      { name: "a horizon beyond the maximum is sent as typed", watchlist: "", moexlist: "",
        contextAfter: "7000", untick: [], body: { monitors: [0, 1], symbols: [], moex_symbols: [],
          context_after_sec: 7000 } },
      { name: "a fractional horizon", watchlist: "", moexlist: "", contextAfter: "90.7", untick: [],
        body: { monitors: [0, 1], symbols: [], moex_symbols: [], context_after_sec: 90.7 } },
    ];
    for (const c of cases) {
      await serverReports(IDLE);
      await page.evaluate(() => selectAllMonitors());
      for (const id of c.untick) await page.locator(`#monitors input.screen[value='${id}']`).uncheck();
      await page.fill("#watchlist", c.watchlist);
      await page.fill("#moexlist", c.moexlist);
      await page.fill("#contextAfter", c.contextAfter);
      startBodies.length = 0;
      await page.locator("#startRec").click();
      await settle(() => document.getElementById("status").textContent === "Запись началась. Можно торговать.");
      assert.deepEqual(startBodies, [c.body], c.name);
      assert.deepEqual(await statusLine(), { text: "Запись началась. Можно торговать.", classes: ["status", "pos"],
        live: null }, c.name);
      assert.equal((await stateLine()).tag, "ИДЁТ ЗАПИСЬ", c.name);
      assert.deepEqual(await buttons(), { start: true, stop: false, stopText: "■ Завершить запись" }, c.name);
    }
  });

  test("a refused start shows the server's words and keeps the card idle", async () => {
    await serverReports(IDLE);
    await page.unroute(path("/api/recording/start"));
    await page.route(path("/api/recording/start"), (route) =>
      route.fulfill({ status: 400, json: { error: "Не выбран ни один монитор" } }));
    await page.locator("#startRec").click();
    await settle(() => document.getElementById("status").textContent === "Не выбран ни один монитор");
    assert.deepEqual(await statusLine(), { text: "Не выбран ни один монитор", classes: ["status", "neg"], live: null });
    assert.deepEqual(await buttons(), { start: false, stop: true, stopText: "■ Завершить запись" });
  });

  test("the state line follows the server, with the disk warning also when idle", async () => {
    const cases = [
      { name: "recording, Binance only", recording: recordingState({ active: true, elapsed: 12.3, market: { connected: true } }),
        tag: "ИДЁТ ЗАПИСЬ", text: "ИДЁТ ЗАПИСЬ 12.3 сек. · Binance online · MOEX нет связи", warning: null },
      { name: "recording, MOEX only, no elapsed", recording: recordingState({ active: true, elapsed: undefined,
        market: { moex_connected: true } }),
      tag: "ИДЁТ ЗАПИСЬ", text: "ИДЁТ ЗАПИСЬ 0 сек. · Binance нет связи · MOEX online", warning: null },
      { name: "recording, both online, little space", recording: recordingState({ active: true, elapsed: 7,
        market: { connected: true, moex_connected: true }, disk: { estimated_hours: 1.7, warning: true } }),
      tag: "ИДЁТ ЗАПИСЬ", text: "ИДЁТ ЗАПИСЬ 7 сек. · Binance online · MOEX online" +
        "Мало места: ориентировочно 1.7 ч. записи.", warning: "Мало места: ориентировочно 1.7 ч. записи." },
      { name: "idle, little space", recording: recordingState({ disk: { estimated_hours: 1.5, warning: true } }),
        tag: "Запись остановлена", text: "Запись остановлена" + "Мало места: ориентировочно 1.5 ч. записи.",
        warning: "Мало места: ориентировочно 1.5 ч. записи." },
      { name: "idle", recording: IDLE, tag: "Запись остановлена", text: "Запись остановлена", warning: null },
    ];
    for (const c of cases) {
      server.recording = c.recording;
      await advance(1000);
      await settle((text) => document.getElementById("recState").textContent === text, c.text);
      const line = await stateLine();
      assert.deepEqual([line.tag, line.text, line.warning], [c.tag, c.text, c.warning], c.name);
      assert.deepEqual(await buttons(), { start: c.recording.active, stop: !c.recording.active,
        stopText: "■ Завершить запись" }, c.name);
    }

    // A load draws the state without the warning; the next poll adds it.
    server.recording = recordingState({ disk: { estimated_hours: 1.5, warning: true } });
    await page.evaluate(() => load());
    await settle(() => state.recording.disk && state.recording.disk.warning === true);
    assert.equal((await stateLine()).warning, null);
    await advance(1000);
    await settle(() => document.querySelector("#recState .neg") !== null);
    assert.equal((await stateLine()).warning, "Мало места: ориентировочно 1.5 ч. записи.");
  });

  test("a stop shows its three stages while the server works, then the outcome", async () => {
    const cases = [
      { name: "saved", answer: { status: 200, json: { video_id: ACTIVE.video_id, duration: 25.5, size: 1000 } },
        after: IDLE, text: "Видео сохранено и проиндексировано: 25.50 сек.", cls: "pos" },
      { name: "refused", answer: { status: 400, json: { error: "Запись не запущена" } }, after: IDLE,
        text: "Ошибка завершения записи: Запись не запущена", cls: "neg" },
      { name: "failed without words, still recording", answer: { status: 400, json: {} }, after: ACTIVE,
        text: "Ошибка завершения записи: Не удалось завершить запись", cls: "neg" },
    ];
    for (const c of cases) {
      await serverReports(ACTIVE);
      assert.deepEqual(await buttons(), { start: true, stop: false, stopText: "■ Завершить запись" }, c.name);
      pendingStop = null;
      await page.locator("#stopRec").click();
      await settle(() => document.getElementById("stopRec").disabled);

      // Seconds 0-7 the first stage, 8-19 the second, from 20 the third; the poll, which still
      // reports the recording as running, leaves both buttons disabled.
      const stages = [[0, "Завершаю файлы записи"], [7, "Завершаю файлы записи"], [8, "Привязываю сделки к таймкодам"],
        [19, "Привязываю сделки к таймкодам"], [20, "Индексирую видео и визуальный контекст"],
        [25, "Индексирую видео и визуальный контекст"]];
      let now = 0;
      for (const [second, stage] of stages) {
        await advance((second - now) * 1000);
        now = second;
        const expected = `${stage}…Прошло ${second} сек. Не закрывайте программу — длительная запись может обрабатываться несколько минут.`;
        await settle((text) => document.getElementById("status").textContent === text, expected);
        const line = await statusLine();
        assert.deepEqual(line, { text: expected, classes: ["status"], live: "polite" }, `${c.name}, ${second} s`);
        assert.equal(await page.$eval("#status b", (bold) => bold.textContent), `${stage}…`);
        assert.deepEqual(await buttons(), { start: true, stop: true, stopText: " Обработка…" }, `${c.name}, ${second} s`);
      }
      for (let waited = 0; !pendingStop && waited < 100; waited += 1) await new Promise((resolve) => setTimeout(resolve, 50));
      assert.ok(pendingStop, "the stop request was sent");
      assert.equal(pendingStop.request().postData(), null, "the stop carries no body");

      server.recording = c.after;
      await pendingStop.fulfill(c.answer);
      await settle(() => document.getElementById("stopRec").textContent === "■ Завершить запись");
      const line = await statusLine();
      assert.deepEqual([line.text, line.classes], [c.text, ["status", c.cls]], c.name);
      assert.deepEqual(await buttons(), { start: c.after.active, stop: !c.after.active, stopText: "■ Завершить запись" },
        c.name);
      // The painter has stopped: time passing changes nothing.
      await advance(3000);
      assert.equal((await statusLine()).text, c.text, c.name);
    }
  });

  test("a stop that cannot reach the server says so", async () => {
    await serverReports(ACTIVE);
    pendingStop = null;
    await page.locator("#stopRec").click();
    await settle(() => document.getElementById("stopRec").disabled);
    for (let waited = 0; !pendingStop && waited < 100; waited += 1) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(pendingStop, "the stop request was sent");
    await pendingStop.abort("connectionreset");
    await settle(() => document.getElementById("stopRec").textContent === "■ Завершить запись");
    const line = await statusLine();
    assert.match(line.text, /^Ошибка завершения записи: \S/);
    assert.deepEqual(line.classes, ["status", "neg"]);
    assert.deepEqual(await buttons(), { start: true, stop: false, stopText: "■ Завершить запись" });
    assert.deepEqual(problems.filter((text) => !text.startsWith("Failed to load resource")), []);
  });
});
