// The page's other uses of the maker's cloud, in a real browser against the real program talking
// to the test cloud service over TLS: the support dialog (its length check, the sending state, a
// ticket with and without diagnostics, the close 2.6 s after a success, refusals), the training of
// the personal model (the button enabled by the readiness the service reports, a training run
// and refused ones), and the update banner (no newer version, an available update, an installer
// that fails its digest, and an install that hands over to the installer and ends the program).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, openPage, startTestCloud, readFile } from "./harness.mjs";
import { importCsv, roundTripsCsv, putReview, stateTrades } from "./seed.mjs";

const EMAIL = "cloud-trader@kavrel.test";
const GENERIC_FAILURE = "Операция не выполнена. Подробности сохранены локально.";

let cloud;
let program;
let session;
let markerDir;

// Console lines of the refusals the tests provoke (the program answers them with 400).
const EXPECTED_LINE = /^Failed to load resource: the server responded with a status of 400/;
function assertNoProblems(allowed = []) {
  assert.deepEqual(session.problems.splice(0).filter((line) => !EXPECTED_LINE.test(line) && !allowed.includes(line)), []);
}

async function waitFor(predicate, arg) {
  await session.page.waitForFunction(predicate, arg, { timeout: 15000, polling: 50 });
}

function statusLine() {
  return session.page.$eval("#status", (line) => ({ text: line.textContent, classes: [...line.classList].sort() }));
}

// The requests the page sends to `path` while it is watched; `stop()` ends the watch.
function watchRequests(path) {
  const seen = [];
  const onRequest = (request) => {
    if (new URL(request.url()).pathname === path) seen.push({ method: request.method(), at: Date.now() });
  };
  session.page.on("request", onRequest);
  return { seen, stop: () => session.page.off("request", onRequest) };
}

before(async () => {
  cloud = await startTestCloud({ computerName: "PAGE-CLOUD-PC" });
  await cloud.control("config", { min_trades: 3, min_reviewed: 1 });
  markerDir = await mkdtemp(join(tmpdir(), "kavrel-installer-"));
  program = await startProgram(cloud.env);
  session = await openPage(program);
  await waitFor(() => $("accountState").textContent !== "Проверяю подключение…");
});

after(async () => {
  await session?.browser.close();
  await program?.stop();
  await cloud?.stop();
  if (markerDir) await rm(markerDir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------------------------
// Support dialog.

function dialog() {
  return session.page.evaluate(() => ({
    open: $("supportDialog").open,
    result: { text: $("supportResult").textContent, classes: [...$("supportResult").classList].sort() },
    message: $("supportMessage").value,
    send: { disabled: $("supportSend").disabled, text: $("supportSend").textContent },
  }));
}

async function openSupport() {
  await session.page.click('.top-actions button:text-is("Написать в поддержку")');
  await waitFor(() => $("supportDialog").open);
}

test("the support dialog checks the length, refuses without an account and sends a ticket with diagnostics", async () => {
  const { page } = session;
  const address = await page.textContent("#supportDialog .support-email");
  assert.match(address, /^[^_\s]+@[^\s]+$/, "the support address is filled in");
  await openSupport();
  assert.deepEqual(await dialog(), { open: true, result: { text: "", classes: ["muted", "status"] }, message: "",
    send: { disabled: false, text: "Отправить" } });
  assert.deepEqual(await page.evaluate(() => ({
    subjects: [...$("supportSubject").options].map((o) => o.value), diagnostics: $("supportDiagnostics").checked,
    placeholder: $("supportMessage").placeholder, limit: $("supportMessage").maxLength })),
  { subjects: ["Проблема с записью", "Импорт сделок CScalp", "Нарезка видео", "Другое"], diagnostics: true,
    placeholder: "Что произошло и что вы ожидали увидеть?", limit: 5000 });

  const sent = watchRequests("/api/support");
  await page.fill("#supportMessage", "   123456789  \n");
  await page.click("#supportSend");
  assert.deepEqual((await dialog()).result,
    { text: "Опишите проблему хотя бы в нескольких словах.", classes: ["neg", "status"] });
  await page.waitForTimeout(200);
  assert.deepEqual(sent.seen, [], "nine characters are not sent");

  // Ten characters are sent; signed out, the program refuses them itself.
  await page.fill("#supportMessage", " 0123456789 ");
  await page.click("#supportSend");
  await waitFor(() => $("supportResult").classList.contains("neg") && $("supportResult").textContent.includes("войдите"));
  sent.stop();
  assert.deepEqual(await dialog(), { open: true,
    result: { text: `Сначала войдите в аккаунт. Можно написать напрямую: ${address}`, classes: ["neg", "status"] },
    message: " 0123456789 ", send: { disabled: false, text: "Отправить" } });
  assert.equal(sent.seen.length, 1);
  assert.deepEqual(await cloud.tickets(), []);

  // Signed in through the program's own route; the card follows at the next refresh.
  const registered = await page.evaluate(async (email) => (await fetch("/api/account/register", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password: "correct-horse-2", name: "", accepted_offer: true, accepted_privacy: true }),
  })).json(), EMAIL);
  assert.equal(registered.authenticated, true, JSON.stringify(registered));
  await page.evaluate(() => refreshAccount());

  // The request is held in the browser so that the sending state can be seen.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/support", async (route) => { await held; await route.continue(); });
  await page.click("#supportSend");
  await waitFor(() => $("supportSend").disabled);
  assert.deepEqual(await dialog(), { open: true, result: { text: "Отправляю обращение…", classes: ["muted", "status"] },
    message: " 0123456789 ", send: { disabled: true, text: "Отправляю…" } });
  release();
  await waitFor(() => $("supportResult").classList.contains("pos"));
  const shownAt = Date.now();
  await page.unroute("**/api/support");
  assert.deepEqual(await dialog(), { open: true, result: { text: "Обращение отправлено. Номер: KVR-0001", classes: ["pos", "status"] },
    message: "", send: { disabled: false, text: "Отправить" } });
  await waitFor(() => !$("supportDialog").open);
  const closedAfter = Date.now() - shownAt;
  assert.ok(closedAfter > 2300 && closedAfter < 3400, `closed ${closedAfter} ms after the success`);

  const [ticket] = await cloud.tickets();
  assert.deepEqual(Object.keys(ticket), ["subject", "message", "app_version", "diagnostics"]);
  assert.deepEqual([ticket.subject, ticket.message, ticket.app_version], ["Проблема с записью", "0123456789", "3.2.8"]);
  assert.equal(typeof ticket.diagnostics, "object");
  assert.notEqual(ticket.diagnostics, null);
  assertNoProblems();
});

test("a ticket without diagnostics, a ticket kept but not delivered, and a refusal that keeps the dialog open", async () => {
  const { page } = session;
  const address = await page.textContent("#supportDialog .support-email");
  // Opening again starts afresh, also after a cancelled message.
  await openSupport();
  await page.fill("#supportMessage", "черновик сообщения");
  await page.click('#supportDialog button:text-is("Отмена")');
  assert.equal((await dialog()).open, false);
  await openSupport();
  assert.deepEqual(await dialog(), { open: true, result: { text: "", classes: ["muted", "status"] }, message: "",
    send: { disabled: false, text: "Отправить" } });

  await cloud.control("config", { ticket_delivered: false });
  await page.selectOption("#supportSubject", "Нарезка видео");
  await page.setChecked("#supportDiagnostics", false);
  await page.fill("#supportMessage", "Клип сделки не создаётся");
  await page.click("#supportSend");
  await waitFor(() => $("supportResult").classList.contains("pos"));
  assert.equal((await dialog()).result.text, "Обращение принято и сохранено. Номер: KVR-0002");
  const tickets = await cloud.tickets();
  assert.deepEqual(tickets[1], { subject: "Нарезка видео", message: "Клип сделки не создаётся", app_version: "3.2.8" });
  await waitFor(() => !$("supportDialog").open);

  await cloud.control("override", { path: "/v1/support/tickets", status: 422, body: { error: "Слишком длинное обращение" } });
  await openSupport();
  await page.fill("#supportMessage", "Запись останавливается сама");
  await page.click("#supportSend");
  await waitFor(() => $("supportResult").classList.contains("neg"));
  await page.waitForTimeout(2800);
  assert.deepEqual(await dialog(), { open: true,
    result: { text: `Слишком длинное обращение. Можно написать напрямую: ${address}`, classes: ["neg", "status"] },
    message: "Запись останавливается сама", send: { disabled: false, text: "Отправить" } });

  // A request that never reaches the program shows the page's own words, not the browser's.
  await page.route("**/api/support", (route) => route.abort());
  await page.click("#supportSend");
  await waitFor(() => $("supportResult").textContent.startsWith("Не удалось"));
  await page.unroute("**/api/support");
  assert.deepEqual((await dialog()).result,
    { text: `Не удалось отправить обращение. Можно написать напрямую: ${address}`, classes: ["neg", "status"] });
  await page.click('#supportDialog button:text-is("Отмена")');
  // The aborted request is reported on the console.
  assertNoProblems([...session.problems.filter((line) => line.includes("ERR_FAILED"))]);
});

// ---------------------------------------------------------------------------------------------
// Training of the personal model.

const TRIPS = [
  { symbol: "BTCUSDT", side: "BUY", qty: 0.01, entry: 60000, exit: 60100, at: "2024-03-05T10:00:00", exitAt: "2024-03-05T10:05:00" },
  { symbol: "BTCUSDT", side: "SELL", qty: 0.01, entry: 60200, exit: 60300, at: "2024-03-05T11:00:00", exitAt: "2024-03-05T11:04:00" },
  { symbol: "ETHUSDT", side: "BUY", qty: 0.1, entry: 3000, exit: 3010, at: "2024-03-05T12:00:00", exitAt: "2024-03-05T12:03:00" },
];

function readiness() {
  return session.page.evaluate(() => ({
    score: $("training").querySelector("h3").textContent,
    message: $("training").querySelector("p").textContent,
    checks: [...$("training").querySelectorAll(".compact")].map((line) => line.textContent),
    enabled: !$("trainModel").disabled,
  }));
}

test("the training button follows the readiness the service reports; a training run is stored", async () => {
  const { page } = session;
  await page.click('.nav-item[data-view="ai"]');
  await importCsv(page, roundTripsCsv(TRIPS), "Binance CSV");
  await page.evaluate(() => load());
  assert.deepEqual(await readiness(), { score: "50%", message: "Нужно больше сделок и разметки",
    checks: ["✓ Сделок в журнале: 3/3", "○ Размеченных сделок: 0/1"], enabled: false });

  const [first] = await stateTrades(page);
  await putReview(page, first.id, { pattern: "Импульс", setup_quality: 4, execution_quality: 3,
    emotion: "", tags: "", mistake: "", notes: "" });
  await page.evaluate(() => load());
  assert.deepEqual(await readiness(), { score: "100%", message: "Данных достаточно для обучения персональной модели",
    checks: ["✓ Сделок в журнале: 3/3", "✓ Размеченных сделок: 1/1"], enabled: true });

  const loads = watchRequests("/api/state");
  await page.click("#trainModel");
  await waitFor(() => $("status").textContent.startsWith("Модель"));
  loads.stop();
  assert.deepEqual(await statusLine(), { text: "Модель: trained", classes: ["pos", "status"] });
  const trainings = (await cloud.requests()).filter((seen) => seen.path === "/v1/train");
  assert.equal(trainings.length, 1);
  const sentEntries = trainings[0].json.trades.map((trade) => trade.entry_at);
  assert.equal(sentEntries.length, 3);
  assert.deepEqual(sentEntries, [...sentEntries].sort(), "every trade, oldest first");
  await waitFor(() => state.latest_model !== null && state.latest_model !== undefined);
  assert.ok(loads.seen.length >= 1, "the state is loaded again");
  assert.deepEqual(await page.evaluate(() => [state.latest_model.status, state.latest_model.train_count]), ["trained", 3]);
  assertNoProblems();
});

test("a refused or unreadable training shows its error in the status line and reloads the state", async () => {
  const { page } = session;
  const cases = [
    { name: "limit", override: { status: 429, body: { error: "limit" } }, expected: "Лимит анализов временно исчерпан" },
    { name: "expired session", override: { status: 401, body: { error: "expired" } },
      expected: "Сессия истекла. Войдите в аккаунт снова" },
    { name: "no model id", override: { status: 200, body: { status: "trained" } }, expected: GENERIC_FAILURE },
  ];
  const model = await page.evaluate(() => state.latest_model.id);
  for (const { name, override, expected } of cases) {
    // Every answer, so that the refreshes after a 401 meet it too.
    await cloud.control("override", { path: "/v1/train", times: 0, ...override });
    await page.evaluate(() => setStatus(""));
    const loads = watchRequests("/api/state");
    await page.click("#trainModel");
    await waitFor(() => $("status").textContent !== "");
    await page.waitForTimeout(300);
    loads.stop();
    assert.deepEqual(await statusLine(), { text: expected, classes: ["neg", "status"] }, name);
    assert.ok(loads.seen.length >= 1, `${name}: the state is loaded again`);
    assert.equal(await page.evaluate(() => state.latest_model.id), model, `${name}: no new run is stored`);
    await cloud.control("override", { path: "/v1/train", clear: true });
  }
  assertNoProblems();
});

// ---------------------------------------------------------------------------------------------
// Update banner. The last test ends the program.

const banner = () => session.page.evaluate(() => ({
  hidden: $("updateBanner").hidden,
  text: $("updateBanner").textContent,
  version: $("updateBanner").querySelector("b")?.textContent ?? null,
  button: $("updateBanner").querySelector("button")?.textContent ?? null,
}));

test("the banner stays hidden without a newer version and offers a newer one", async () => {
  const { page } = session;
  const checks = (await cloud.requests()).filter((seen) => seen.path === "/download/latest.json");
  assert.ok(checks.length >= 1, "the page checked for an update after its start");
  assert.equal((await banner()).hidden, true, "a failed check shows nothing");

  await cloud.control("manifest", { version: "3.2.8", installer: "#!/bin/sh\nexit 0\n" });
  await page.evaluate(() => checkUpdate());
  assert.equal((await banner()).hidden, true, "the same version is no update");

  const marker = join(markerDir, "installer-arguments");
  await cloud.control("manifest", { version: "3.2.9", installer: `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\n` });
  await page.evaluate(() => checkUpdate());
  assert.deepEqual(await banner(), { hidden: false, text: "Доступна версия 3.2.9. Установить обновление",
    version: "3.2.9", button: "Установить обновление" });
  assertNoProblems();
});

test("an installer whose digest differs is refused in the banner and nothing is started", async () => {
  const { page } = session;
  await cloud.control("override", { path: "/download/Kavrel-Setup-v3.2.9.exe", status: 200, body: "#!/bin/sh\nexit 0\n" });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/api/update/install", async (route) => { await held; await route.continue(); });
  const shutdowns = watchRequests("/api/shutdown");
  await page.click('#updateBanner button:text-is("Установить обновление")');
  await waitFor(() => $("updateBanner").textContent === "Загружаю и проверяю обновление…");
  release();
  await waitFor(() => $("updateBanner").textContent !== "Загружаю и проверяю обновление…");
  await page.unroute("**/api/update/install");
  assert.deepEqual(await banner(), { hidden: false, text: "Проверка целостности обновления не пройдена",
    version: null, button: null });
  await page.waitForTimeout(1000);
  shutdowns.stop();
  assert.deepEqual(shutdowns.seen, []);
  assert.equal((await page.evaluate(async () => (await fetch("/api/health")).json())).status, "ok");
  await assert.rejects(readFile(join(markerDir, "installer-arguments")), { code: "ENOENT" });
  assertNoProblems();
});

test("an install hands over to the installer with /SILENT and the page ends the program half a second later", async () => {
  const { page } = session;
  await page.evaluate(() => checkUpdate());
  const answers = [];
  page.on("response", (response) => {
    if (new URL(response.url()).pathname === "/api/update/install") answers.push(Date.now());
  });
  const shutdowns = watchRequests("/api/shutdown");
  await page.click('#updateBanner button:text-is("Установить обновление")');
  await waitFor(() => $("updateBanner").textContent.startsWith("Обновление"));
  assert.deepEqual(await banner(), { hidden: false, text: "Обновление загружено. Закрываю программу и запускаю установку…",
    version: null, button: null });
  let timer;
  const status = await Promise.race([program.exited,
    new Promise((resolve) => { timer = setTimeout(() => resolve(null), 10000); })]);
  clearTimeout(timer);
  shutdowns.stop();
  assert.deepEqual(status, { code: 0, signal: null });
  assert.equal(shutdowns.seen.length, 1);
  assert.equal(shutdowns.seen[0].method, "POST");
  const delay = shutdowns.seen[0].at - answers[0];
  assert.ok(delay >= 400 && delay < 1500, `the shutdown was asked for ${delay} ms after the install answer`);
  assert.equal(await readFile(join(markerDir, "installer-arguments"), "utf8"), "/SILENT\n");
  // The page's timers keep running and now meet a closed port.
  assertNoProblems(["Failed to load resource: net::ERR_CONNECTION_REFUSED",
    "Failed to load resource: net::ERR_EMPTY_RESPONSE", "Failed to load resource: net::ERR_CONNECTION_RESET"]);
});
