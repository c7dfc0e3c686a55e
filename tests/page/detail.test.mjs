// The trade detail in a real browser against the real program: a trade without a recording, the
// player of a recorded trade and its seek to ten seconds before the entry, the snapshot captions,
// the single-monitor downloads, and the review form with its save.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, openPage } from "./harness.mjs";
import {
  importCsv, roundTripsCsv, putReview, stateTrades, uploadVideo, makeTestVideo, setVideoSettings,
  addSnapshots, journalProblems,
} from "./seed.mjs";

// A 180-second video started at 10:00:00: SBER enters 4 s into it, BTCUSDT 95 s, GAZP after its end.
const VIDEO_START = "2024-03-05T10:00:00";
const TRIPS = [
  { symbol: "SBER", side: "BUY", qty: 10, entry: 250, exit: 251, at: "2024-03-05T10:00:04", exitAt: "2024-03-05T10:00:20", venue: "TQBR" },
  { symbol: "BTCUSDT", side: "SELL", qty: 0.01, entry: 60000, exit: 59900, at: "2024-03-05T10:01:35", exitAt: "2024-03-05T10:01:50" },
  { symbol: "GAZP", side: "BUY", qty: 10, entry: 160, exit: 161, at: "2024-03-05T12:00:00", exitAt: "2024-03-05T12:01:00", venue: "TQBR" },
];
const MONITORS = [
  { id: 1, name: "DISPLAY1 · график", x: 0, y: 0, width: 80, height: 90, source_width: 80, source_height: 90 },
  { id: 3, name: "<i>Стакан</i>", x: 80, y: 0, width: 80, height: 90, source_width: 80, source_height: 90 },
];
const PATTERNS = ["Проедание плотности", "Отскок от плотности", "Импульс", "Ложный пробой", "Вход в пустой стакан", "Другое"];

let program;
let browser;
let page;
let problems;
let videoId;
const ids = {};

// Every position the page gives a media element, raw as assigned (the element itself clamps a
// negative one to 0), with the time since the last click; the test's own positioning bypasses it.
function recordSeeks() {
  const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
  window.__seeks = [];
  window.__clickAt = 0;
  document.addEventListener("click", () => { window.__clickAt = performance.now(); }, true);
  Object.defineProperty(HTMLMediaElement.prototype, "currentTime", {
    configurable: true,
    get() { return position.get.call(this); },
    set(value) {
      window.__seeks.push({ value, after: performance.now() - window.__clickAt });
      position.set.call(this, value);
    },
  });
  window.__placePlayer = (value) => position.set.call(document.getElementById("player"), value);
}

async function openTrade(symbol) {
  await page.evaluate(() => { window.__seeks = []; });
  await page.locator("#rows tr", { hasText: symbol }).click();
  await page.waitForFunction((wanted) => document.querySelector("#detail h3")?.textContent.startsWith(wanted), symbol);
}

function detailText() {
  return page.$eval("#detail", (detail) => detail.innerText.replace(/[ \t]+/g, " "));
}

function buttonsInDetail() {
  return page.$$eval("#detail button", (buttons) => buttons.map((button) => button.textContent.trim()));
}

// The player once it has the video's metadata and is where `position` says.
async function playerAt(position) {
  await page.waitForFunction((wanted) => {
    const player = document.getElementById("player");
    return player && player.readyState >= 1 && Math.abs(player.currentTime - wanted) < 0.01;
  }, position, { timeout: 10000 }).catch(() => {});
  return page.$eval("#player", (player) => ({
    readyState: player.readyState, duration: player.duration, currentTime: player.currentTime,
    source: new URL(player.currentSrc || player.querySelector("source")?.src || player.src).pathname,
  }));
}

async function waitForSeek() {
  await page.waitForFunction(() => window.__seeks.length > 0, null, { timeout: 5000 }).catch(() => {});
  return page.evaluate(() => window.__seeks);
}

async function statusLine(expected) {
  await page.waitForFunction((wanted) => document.getElementById("status").textContent === wanted, expected,
    { timeout: 10000 }).catch(() => {});
  return page.$eval("#status", (line) => ({ text: line.textContent, classes: [...line.classList] }));
}

describe("trade detail", () => {
  before(async () => {
    program = await startProgram();
    ({ browser, page } = await openPage(program));
    problems = journalProblems(page);
    await page.reload();
    await page.evaluate(recordSeeks);
    videoId = await uploadVideo(page, await makeTestVideo(program.root, { seconds: 180 }), VIDEO_START, "session.mp4");
    await importCsv(page, roundTripsCsv(TRIPS));
    for (const trade of await stateTrades(page)) ids[trade.symbol] = trade.id;
    await setVideoSettings(program, videoId, { contextAfterSec: 30, monitorLayout: MONITORS });
    // Stored in another order than their positions: the state lists them by position.
    await addSnapshots(program, ids.BTCUSDT, [
      { kind: "follow_up", offset: 140 }, { kind: "before_entry", offset: 80 }, { kind: "after_exit", offset: 125 },
      { kind: "entry", offset: 95 }, { kind: "exit", offset: 110 },
    ]);
    await page.evaluate(() => load());
    await page.getByRole("button", { name: /Журнал сделок/ }).click();
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 3);
    const linked = Object.fromEntries((await stateTrades(page)).map((t) => [t.symbol, [t.video_id, t.video_entry_sec]]));
    assert.deepEqual(linked, { SBER: [videoId, 4], BTCUSDT: [videoId, 95], GAZP: [null, null] }, "the upload links the trades");
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test("a trade without a recording shows the notice and nothing of a video", async () => {
    await openTrade("GAZP");
    assert.equal(await page.$eval("#detail h3", (h) => h.textContent), "GAZP · LONG");
    const notice = await page.$eval("#detail .notice", (box) => ({
      bold: box.querySelector("b")?.textContent, text: box.innerText.replace(/\s+/g, " ").trim(),
    }));
    assert.deepEqual(notice, { bold: "Трейдер не записывал эту сделку.",
      text: "Трейдер не записывал эту сделку. В журнале есть исполнение, но в момент входа не шла запись выбранных мониторов." });
    assert.equal(await page.$("#player"), null);
    assert.equal(await page.$("#detail video, #detail img, #detail a.download-button"), null);
    const text = await detailText();
    for (const absent of ["Визуальный контекст графика", "Отдельные мониторы всей сессии:"]) assert.ok(!text.includes(absent), absent);
    assert.deepEqual(await buttonsInDetail(), ["Сохранить разбор"]);
    const tiles = await page.$$eval("#detail .metric", (list) => list.map((tile) => tile.innerText.replace(/\s+/g, " ").trim()));
    // Prices as stored when the tick is unknown: whole roubles have no decimals.
    assert.deepEqual(tiles, ["Вход 160", "Выход 161", "PnL 10.00 RUB", "Удержание 60.00 с"]);
    await page.waitForTimeout(600);
    assert.deepEqual(await page.evaluate(() => window.__seeks), [], "nothing seeks");
    assert.deepEqual(problems, []);
  });

  test("a recorded trade plays its video from ten seconds before the entry, not before 0", async () => {
    const cases = [
      { symbol: "BTCUSDT", heading: "BTCUSDT · SHORT", position: 85, line: "вход 95.00 сек. · выход 110.00 сек." },
      { symbol: "SBER", heading: "SBER · LONG", position: 0, line: "вход 4.00 сек. · выход 20.00 сек." },
    ];
    for (const c of cases) {
      await openTrade(c.symbol);
      assert.equal(await page.$eval("#detail h3", (h) => h.textContent), c.heading);
      const seeks = await waitForSeek();
      assert.equal(seeks.length, 1, `${c.symbol}: one seek after drawing`);
      assert.equal(seeks[0].value, c.position, `${c.symbol}: the position given`);
      assert.ok(seeks[0].after >= 190, `${c.symbol}: the seek waits 200 ms, came after ${seeks[0].after} ms`);
      const player = await playerAt(c.position);
      assert.equal(player.source, `/media/${videoId}`);
      assert.ok(player.readyState >= 1 && Math.abs(player.duration - 180) < 0.5, `${c.symbol}: the video plays (${JSON.stringify(player)})`);
      assert.equal(player.currentTime, c.position);
      assert.ok((await detailText()).includes(c.line), c.line);

      // Moved elsewhere, "Перейти к входу" brings it back.
      await page.evaluate(() => { window.__placePlayer(40); window.__seeks = []; });
      await page.getByRole("button", { name: "Перейти к входу", exact: true }).click();
      const again = await waitForSeek();
      assert.deepEqual(again.map((seek) => seek.value), [c.position], `${c.symbol}: the button seeks`);
      assert.equal((await playerAt(c.position)).currentTime, c.position);

      const buttons = await buttonsInDetail();
      for (const wanted of ["Перейти к входу", "Сохранить разбор", "Скачать клип сделки", "Поделиться в Telegram"]) {
        assert.ok(buttons.includes(wanted), `${c.symbol}: ${wanted}`);
      }
    }
    assert.deepEqual(problems, []);
  });

  test("the snapshots are captioned by their moment and timecode, in the order of the video", async () => {
    await openTrade("BTCUSDT");
    const text = await detailText();
    assert.ok(text.includes("Визуальный контекст графика"));
    assert.ok(text.includes("Кадры сохраняют график, стакан и соседние панели выбранных мониторов."));
    const figures = await page.$$eval("#detail figure", (list) => list.map((figure) => ({
      caption: figure.textContent.replace(/\s+/g, " ").trim(),
      image: new URL(figure.querySelector("img").src).pathname,
      lazy: figure.querySelector("img").loading,
    })));
    const snapshots = (await stateTrades(page)).find((t) => t.symbol === "BTCUSDT").snapshots;
    assert.deepEqual(figures, [
      "До входа · таймкод 80.00 сек.", "Вход · таймкод 95.00 сек.", "Выход · таймкод 110.00 сек.",
      "Через 15 сек. · таймкод 125.00 сек.", "Через 30 сек. · таймкод 140.00 сек.",
    ].map((caption, index) => ({ caption, image: snapshots[index].url, lazy: "lazy" })));

    // A recorded trade without snapshots has the player but no snapshot section.
    await openTrade("SBER");
    assert.notEqual(await page.$("#player"), null);
    assert.equal(await page.$("#detail figure, #detail img"), null);
    assert.ok(!(await detailText()).includes("Визуальный контекст графика"));
    assert.deepEqual(problems, []);
  });

  test("a recording with a monitor layout offers each monitor's file", async () => {
    await openTrade("SBER");
    assert.ok((await detailText()).includes("Отдельные мониторы всей сессии:"));
    const links = await page.$$eval("#detail a.download-button", (list) => list.map((link) => ({
      text: link.textContent.trim(), href: new URL(link.href).pathname,
    })));
    assert.deepEqual(links, MONITORS.map((monitor) => ({
      text: `Скачать ${monitor.name}`, href: `/api/videos/${videoId}/monitor/${monitor.id}`,
    })));
  });

  test("the review form shows the stored review, follows its sliders and saves what it shows", async () => {
    await putReview(page, ids.SBER, { pattern: "Импульс", setup_quality: 4, execution_quality: 2, emotion: "спокойствие",
      tags: "пробой, утро", mistake: "поздний вход", notes: "держал по плану" });
    await page.evaluate(() => load());
    await openTrade("SBER");
    const values = () => page.evaluate(() => Object.fromEntries(
      ["pattern", "setup_quality", "execution_quality", "emotion", "tags", "mistake", "notes"]
        .map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(await values(), { pattern: "Импульс", setup_quality: "4", execution_quality: "2",
      emotion: "спокойствие", tags: "пробой, утро", mistake: "поздний вход", notes: "держал по плану" });
    assert.deepEqual(await page.$$eval("#pattern option", (list) => list.map((option) => option.value)), ["", ...PATTERNS]);
    let text = await detailText();
    assert.ok(text.includes("Качество сетапа: 4/5") && text.includes("Качество исполнения: 2/5"), text);

    await page.focus("#setup_quality");
    await page.keyboard.press("ArrowRight");
    await page.focus("#execution_quality");
    await page.keyboard.press("ArrowLeft");
    text = await detailText();
    assert.ok(text.includes("Качество сетапа: 5/5") && text.includes("Качество исполнения: 1/5"), text);
    await page.selectOption("#pattern", "Ложный пробой");
    await page.fill("#notes", "вышел раньше цели");
    await page.fill("#tags", "пробой");

    // A reload of the state leaves the form as typed.
    await page.evaluate(() => load());
    assert.equal(await page.$eval("#notes", (notes) => notes.value), "вышел раньше цели");

    await page.$eval("#pattern", (select) => { select.dataset.drawnBefore = "yes"; });
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/api/reviews/${ids.SBER}`)),
      page.getByRole("button", { name: "Сохранить разбор", exact: true }).click(),
    ]);
    const sent = { pattern: "Ложный пробой", setup_quality: 5, execution_quality: 1, emotion: "спокойствие",
      tags: "пробой", mistake: "поздний вход", notes: "вышел раньше цели" };
    assert.deepEqual(JSON.parse(request.postData()), sent);
    const line = await statusLine("Разбор сохранён в датасет");
    assert.equal(line.text, "Разбор сохранён в датасет");
    assert.ok(line.classes.includes("pos"), String(line.classes));
    await page.waitForFunction(() => document.getElementById("pattern")?.dataset.drawnBefore === undefined, null,
      { timeout: 10000 }).catch(() => {});
    assert.equal(await page.$eval("#pattern", (select) => select.dataset.drawnBefore), undefined, "the form is drawn anew");
    assert.deepEqual(await values(), { ...sent, setup_quality: "5", execution_quality: "1" });
    const stored = (await stateTrades(page)).find((t) => t.symbol === "SBER").review;
    assert.deepEqual(Object.fromEntries(Object.keys(sent).map((key) => [key, stored[key]])), sent);
    assert.deepEqual(problems, []);
  });

  test("a stored pattern outside the choices shows the empty choice and is saved empty", async () => {
    await putReview(page, ids.BTCUSDT, { pattern: "Скальп по ленте", setup_quality: 3, execution_quality: 3 });
    await page.evaluate(() => load());
    await openTrade("BTCUSDT");
    assert.equal(await page.$eval("#pattern", (select) => select.value), "");
    assert.deepEqual(await page.$$eval("#pattern option", (list) => list.map((option) => option.value)), ["", ...PATTERNS]);
    await page.getByRole("button", { name: "Сохранить разбор", exact: true }).click();
    assert.equal((await statusLine("Разбор сохранён в датасет")).text, "Разбор сохранён в датасет");
    await page.waitForFunction(async (id) => {
      const answer = await (await fetch("/api/state")).json();
      return answer.trades.find((t) => t.id === id).review.pattern === "";
    }, ids.BTCUSDT, { timeout: 10000 }).catch(() => {});
    assert.equal((await stateTrades(page)).find((t) => t.symbol === "BTCUSDT").review.pattern, "");
    assert.deepEqual(problems, []);
  });

  test("a refused save shows the server's error", async () => {
    await openTrade("GAZP");
    await page.route("**/api/reviews/**", (route) => route.fulfill({ status: 400, contentType: "application/json",
      body: JSON.stringify({ error: "Операция не выполнена. Подробности сохранены локально." }) }));
    try {
      await page.getByRole("button", { name: "Сохранить разбор", exact: true }).click();
      const line = await statusLine("Операция не выполнена. Подробности сохранены локально.");
      assert.equal(line.text, "Операция не выполнена. Подробности сохранены локально.");
      assert.ok(line.classes.includes("neg"), String(line.classes));
    } finally {
      await page.unroute("**/api/reviews/**");
    }
    assert.deepEqual(problems.splice(0),
      [`Failed to load resource: the server responded with a status of 400 (Bad Request): /api/reviews/${ids.GAZP}`]);
  });
});
