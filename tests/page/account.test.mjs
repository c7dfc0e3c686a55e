// The account card and the devices card in a real browser, against the real program talking to
// the test cloud service over TLS: the signed-out card and the line of a failed status request,
// the checks the form makes before sending anything, a registration awaiting its confirmation,
// the sign-in and the signed-in card with the use of analyses, a signed-in card that holds on while
// the service is unreachable, the device list with the ending of another computer's sessions, and
// the sign-out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, openPage, startTestCloud } from "./harness.mjs";

const COMPUTER = "PAGE-ACCOUNT-PC";
const INVITATION = "Войдите или создайте аккаунт, чтобы получить облачный разбор и поддержку.";
const EMAIL = "trader@kavrel.test";
const PASSWORD = "correct-horse-1";

let cloud;
let program;
let session;

// Console lines of answers the tests provoke on purpose: refusals (400) and the unavailable device
// list (502), and requests a test aborts.
const EXPECTED_LINE = /^Failed to load resource: (the server responded with a status of (400|502)|net::ERR_FAILED)/;
function assertNoProblems() {
  assert.deepEqual(session.problems.splice(0).filter((line) => !EXPECTED_LINE.test(line)), []);
}

function card() {
  return session.page.evaluate(() => ({
    line: $("accountState").textContent,
    bold: $("accountState").querySelector("b")?.textContent ?? null,
    form: !$("accountForm").hidden,
    logout: !$("accountLogout").hidden,
    side: [$("sidePlan").textContent, $("sideAccountText").textContent],
  }));
}

function statusLine() {
  return session.page.$eval("#status", (line) => ({ text: line.textContent, classes: [...line.classList].sort() }));
}

// Waits for the status line to show `text`, then returns it with its classes.
async function statusShows(text) {
  await session.page.waitForFunction((text) => $("status").textContent === text, text, { timeout: 15000 })
    .catch(() => {});
  return statusLine();
}

async function fillForm({ email = "", password = "", name = "", consent = false }) {
  const { page } = session;
  await page.fill("#accountEmail", email);
  await page.fill("#accountPassword", password);
  await page.fill("#accountName", name);
  await page.setChecked("#registrationConsent", consent);
}

const pressLogin = () => session.page.click('#accountForm button:text-is("Войти")');
const pressRegister = () => session.page.click('#accountForm button:text-is("Создать аккаунт")');
const pressForgot = () => session.page.click('#accountForm button:text-is("Забыли пароль?")');

// The requests to the account and analysis calls of the service (the update check aside).
async function serviceCalls() {
  return (await cloud.requests()).filter((seen) => seen.path.startsWith("/v1/"));
}

// The account requests the page sent while `action` ran.
async function accountRequests(action) {
  const sent = [];
  const onRequest = (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith("/api/account/")) sent.push(path);
  };
  session.page.on("request", onRequest);
  try {
    await action();
    await session.page.waitForTimeout(200);
  } finally {
    session.page.off("request", onRequest);
  }
  return sent;
}

before(async () => {
  cloud = await startTestCloud({ computerName: COMPUTER });
  program = await startProgram(cloud.env);
  session = await openPage(program);
  await session.page.waitForFunction(() => $("accountState").textContent !== "Проверяю подключение…");
});

after(async () => {
  await session?.browser.close();
  await program?.stop();
  await cloud?.stop();
});

test("signed out, the card invites to sign in; a failed status request shows the no-connection line", async () => {
  const { page } = session;
  assert.deepEqual(await card(), { line: INVITATION, bold: null, form: true, logout: false,
    side: ["Вход не выполнен", INVITATION] });

  await page.route("**/api/account/status", (route) => route.abort());
  try {
    await page.evaluate(() => refreshAccount());
  } finally {
    await page.unroute("**/api/account/status");
  }
  assert.deepEqual(await card(), { line: "Нет связи с сервером аккаунтов.", bold: null, form: true, logout: false,
    side: ["Статус аккаунта", "Нет связи с сервером аккаунтов."] });
  assert.equal(await page.evaluate(() => currentAccount), null);

  await page.evaluate(() => refreshAccount());
  assert.equal((await card()).line, INVITATION);
  assert.deepEqual(await serviceCalls(), [], "signed out, nothing asks the service");
  assertNoProblems();
});

test("the form refuses a short password, a missing address and a registration without consent before sending", async () => {
  const short = "Укажите email и пароль длиной не менее 10 символов";
  const cases = [
    { name: "no e-mail", form: { password: "0123456789" }, press: pressLogin, expected: short },
    { name: "blank e-mail", form: { email: "   ", password: "0123456789", consent: true }, press: pressRegister, expected: short },
    { name: "9 characters", form: { email: EMAIL, password: "012345678" }, press: pressLogin, expected: short },
    { name: "9 characters, registering", form: { email: EMAIL, password: "012345678", consent: true }, press: pressRegister, expected: short },
    { name: "no consent", form: { email: EMAIL, password: "0123456789" }, press: pressRegister,
      expected: "Для регистрации примите оферту и политику конфиденциальности." },
    { name: "reset without e-mail", form: { password: "0123456789" }, press: pressForgot,
      expected: "Укажите email для восстановления пароля." },
  ];
  for (const { name, form, press, expected } of cases) {
    await session.page.evaluate(() => setStatus(""));
    await fillForm(form);
    const sent = await accountRequests(press);
    assert.deepEqual({ sent, status: await statusLine() }, { sent: [], status: { text: expected, classes: ["neg", "status"] } }, name);
  }
  assert.deepEqual(await serviceCalls(), [], "the service heard nothing");

  // Ten characters are enough, and signing in needs no consent: the service is asked and refuses.
  await fillForm({ email: ` ${EMAIL} `, password: "0123456789" });
  const sent = await accountRequests(pressLogin);
  assert.deepEqual(sent, ["/api/account/login"]);
  assert.deepEqual(await statusShows("Неверный email или пароль"), { text: "Неверный email или пароль", classes: ["neg", "status"] });
  assert.equal(await session.page.inputValue("#accountPassword"), "", "the password is cleared after the answer");
  const [login] = await serviceCalls();
  assert.equal(login.path, "/v1/auth/login");
  assert.deepEqual({ ...login.json, device_uid: typeof login.json.device_uid }, {
    email: EMAIL, password: "0123456789", name: "", device_uid: "string", device_name: COMPUTER,
    accepted_offer: false, accepted_privacy: false });
  assertNoProblems();
});

test("a registration awaits its confirmation: the re-send button, refusal until confirmed, then the signed-in card", async () => {
  const { page } = session;
  await cloud.control("reset");
  await cloud.control("config", { verification_required: true, email_sent: false });
  await fillForm({ email: EMAIL, password: PASSWORD, name: "Трейдер", consent: true });
  await pressRegister();
  assert.deepEqual(await statusShows("Аккаунт создан, но письмо не отправлено. Проверьте почтовые настройки сервиса."),
    { text: "Аккаунт создан, но письмо не отправлено. Проверьте почтовые настройки сервиса.", classes: ["pos", "status"] });
  assert.equal(await page.inputValue("#accountPassword"), "");
  assert.deepEqual(await card(), { line: `Ожидается подтверждение ${EMAIL} · Отправить письмо повторно`, bold: EMAIL,
    form: true, logout: false, side: ["Статус аккаунта", `Ожидается подтверждение ${EMAIL} · Отправить письмо повторно`] });
  const [registration] = await serviceCalls();
  assert.equal(registration.path, "/v1/auth/register");
  assert.deepEqual([registration.json.name, registration.json.accepted_offer, registration.json.accepted_privacy],
    ["Трейдер", true, true]);

  await cloud.control("config", { email_sent: true });
  await page.click("#resendVerification");
  assert.deepEqual(await statusShows("Новое письмо отправлено."), { text: "Новое письмо отправлено.", classes: ["pos", "status"] });
  const resend = (await serviceCalls()).at(-1);
  assert.deepEqual([resend.path, resend.json], ["/v1/auth/resend-verification", { email: EMAIL }]);

  // Unconfirmed, the sign-in is refused; the password reset goes out for the typed address.
  await fillForm({ email: EMAIL, password: PASSWORD });
  await pressLogin();
  assert.deepEqual(await statusShows("Сначала подтвердите почту по ссылке из письма"),
    { text: "Сначала подтвердите почту по ссылке из письма", classes: ["neg", "status"] });
  await pressForgot();
  assert.deepEqual(await statusShows("Если аккаунт есть, письмо отправлено"),
    { text: "Если аккаунт есть, письмо отправлено", classes: ["pos", "status"] });
  const reset = (await serviceCalls()).at(-1);
  assert.deepEqual([reset.path, reset.json], ["/v1/auth/request-password-reset", { email: EMAIL }]);

  // Confirmed, the sign-in goes through. The service sends no monthly limit at first: the card
  // shows a dash after the slash.
  await cloud.control("verify", { email: EMAIL });
  await cloud.control("config", { monthly_limit: null });
  await fillForm({ email: EMAIL, password: PASSWORD });
  await pressLogin();
  assert.deepEqual(await statusShows("Вход выполнен."), { text: "Вход выполнен.", classes: ["pos", "status"] });
  // The sign-in reloads the journal state, whose analysis counts as a use of the account.
  const analyzed = async () => (await serviceCalls()).filter((r) => r.path === "/v1/analyze").length;
  for (let waited = 0; (await analyzed()) === 0 && waited < 10000; waited += 100) await page.waitForTimeout(100);
  await page.evaluate(() => refreshAccount());
  const analyses = await analyzed();
  assert.ok(analyses >= 1, "the state after the sign-in asked for the analysis");
  const line = `${EMAIL} · анализы ${analyses}/—`;
  assert.deepEqual(await card(), { line, bold: null, form: false, logout: true, side: ["Статус аккаунта", line] });

  await cloud.control("config", { monthly_limit: 100 });
  await page.evaluate(() => refreshAccount());
  assert.equal((await card()).line, `${EMAIL} · анализы ${analyses}/100`);
  assertNoProblems();
});

test("while the service drops every connection the signed-in card stays as it was", async () => {
  const { page } = session;
  const before = await card();
  await cloud.control("override", { path: "/v1/account/me", drop: true, times: 0 });
  try {
    await page.evaluate(() => refreshAccount());
    assert.deepEqual(await card(), before);
    const status = await page.evaluate(async () => (await fetch("/api/account/status")).json());
    assert.deepEqual([status.authenticated, status.user.email, status.warning],
      [true, EMAIL, "Нет связи с сервером; локальный журнал продолжает работать"]);
    // A failed local request leaves the signed-in card alone too.
    await page.route("**/api/account/status", (route) => route.abort());
    await page.evaluate(() => refreshAccount());
    await page.unroute("**/api/account/status");
    assert.deepEqual(await card(), before);
  } finally {
    await cloud.control("override", { path: "/v1/account/me", clear: true });
  }
  assertNoProblems();
});

test("the device list marks this computer and ends another computer's sessions after the question", async () => {
  const { page } = session;
  const other = await cloud.call("POST", "/v1/auth/login",
    { email: EMAIL, password: PASSWORD, device_uid: "other-computer", device_name: "Ноутбук" });
  assert.equal(other.status, 200);

  await page.click("#devicesCard summary");
  assert.equal(await page.textContent("#deviceList"), "Откройте раздел, чтобы увидеть компьютеры.", "opening loads nothing");
  await page.click('#devicesCard button:text-is("Обновить список")');
  await page.waitForSelector("#deviceList .device");
  const tiles = () => page.$$eval("#deviceList .device", (tiles) => tiles.map((tile) => ({
    name: tile.querySelector("b").textContent,
    seen: tile.querySelector(".muted").textContent,
    button: tile.querySelector("button")?.textContent ?? null,
  })));
  const shown = await tiles();
  const seen = /^Последняя активность: \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}:\d{2}$/;
  assert.ok(shown.every((tile) => seen.test(tile.seen)), JSON.stringify(shown));
  assert.deepEqual(shown.map(({ name, button }) => ({ name, button })), [
    { name: `${COMPUTER} · этот компьютер`, button: null },
    { name: "Ноутбук", button: "Отключить компьютер" },
  ]);

  const answerQuestion = (accept) => new Promise((resolve) => {
    page.once("dialog", async (dialog) => {
      const message = dialog.message();
      if (accept) await dialog.accept(); else await dialog.dismiss();
      resolve(message);
    });
  });
  const revokes = async () => (await serviceCalls()).filter((r) => r.path === "/v1/account/devices/revoke");
  let question = answerQuestion(false);
  await page.click('#deviceList button:text-is("Отключить компьютер")');
  assert.equal(await question, "Завершить все сеансы на этом устройстве?");
  await page.waitForTimeout(200);
  assert.deepEqual(await revokes(), []);

  const otherId = (await cloud.call("GET", "/v1/account/devices", undefined, other.body.access_token))
    .body.devices.find((device) => device.current).id;
  question = answerQuestion(true);
  await page.click('#deviceList button:text-is("Отключить компьютер")');
  await question;
  assert.deepEqual(await statusShows("Доступ устройства завершён."), { text: "Доступ устройства завершён.", classes: ["pos", "status"] });
  await page.waitForFunction(() => document.querySelectorAll("#deviceList .device").length === 1);
  assert.deepEqual((await tiles()).map((tile) => tile.name), [`${COMPUTER} · этот компьютер`]);
  assert.deepEqual((await revokes()).map((r) => r.json), [{ device_id: otherId }]);
  assert.equal((await cloud.call("GET", "/v1/account/me", undefined, other.body.access_token)).status, 401,
    "the other computer's session has ended");

  await cloud.control("override", { path: "/v1/account/devices", status: 500, body: { error: "down" } });
  await page.click('#devicesCard button:text-is("Обновить список")');
  await page.waitForFunction(() => $("deviceList").textContent === "Список компьютеров сейчас недоступен.");
  assertNoProblems();
});

test("signing out ends the service session and shows the invitation; the device list is then empty", async () => {
  const { page } = session;
  await page.click("#accountLogout");
  assert.deepEqual(await statusShows("Вы вышли из аккаунта. Локальные записи сохранены."),
    { text: "Вы вышли из аккаунта. Локальные записи сохранены.", classes: ["muted", "status"] });
  await page.waitForFunction((text) => $("accountState").textContent === text, INVITATION);
  assert.deepEqual(await card(), { line: INVITATION, bold: null, form: true, logout: false,
    side: ["Вход не выполнен", INVITATION] });
  const logout = (await serviceCalls()).filter((r) => r.path === "/v1/auth/logout");
  assert.equal(logout.length, 1);
  assert.match(logout[0].json.refresh_token, /^rt-/);

  const before = (await serviceCalls()).length;
  await page.click('#devicesCard button:text-is("Обновить список")');
  await page.waitForFunction(() => $("deviceList").textContent === "Других подключённых компьютеров нет.");
  assert.equal((await serviceCalls()).length, before, "signed out, the list is not asked for");
  assertNoProblems();
});
