// The shell of the page in a real browser: served through the launch link under the
// content-security policy, assembled once into a sidebar with four views, navigation, the narrow
// layout, the number formats every view uses, and the shutdown with its confirmation and refusal.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgram, openPage } from "./harness.mjs";

const VIEWS = [
  { view: "overview", icon: "⌂", label: "Обзор и запись", title: "Обзор и запись",
    subtitle: "Управляйте записью экранов и контролируйте готовность рабочей сессии." },
  { view: "journal", icon: "▤", label: "Журнал сделок", title: "Журнал сделок",
    subtitle: "Исполнения CScalp, точные таймкоды, видео и разметка каждой сделки." },
  { view: "analytics", icon: "⌁", label: "Аналитика", title: "Аналитика",
    subtitle: "Результаты без смешения валют, срезы по режимам и динамика торговых сессий." },
  { view: "ai", icon: "✦", label: "AI-тренер", title: "AI-тренер",
    subtitle: "Выводы по вашим данным с указанием выборки, оснований и уверенности." },
];
const FULL_ACTIONS = ["Написать в поддержку", "Обновить данные", "Закрыть программу"];
const SHORT_ACTIONS = ["Поддержка", "Обновить", "Закрыть"];

// Routes of features that this build may not serve yet; the page must live with their 404s.
const LATER_ROUTE = /^\/api\/(account\/|update\/|recording\/(start|stop)$|model\/|support$|clips\/)/;
const NOT_FOUND_LINE = "Failed to load resource: the server responded with a status of 404 (Not Found)";

let program;
let session;
const notFound = [];

// The promise's value, or `otherwise` when it has not settled within `ms`; the timer does not
// outlive the wait.
async function within(promise, ms, otherwise) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(otherwise), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Every console or page error since the last check is a fault, except the browser's own line for
// a 404, and the lines a test names for answers it produced itself. Every 404 answer the page got
// must come from a route the program does not serve yet. (A console line and the answer event it
// belongs to may arrive on either side of a check, so lines and answers are not paired.)
let answered404 = 0;
function assertNoProblems(allowed = []) {
  const problems = session.problems.splice(0);
  const answered = notFound.splice(0);
  answered404 += answered.length;
  assert.deepEqual(problems.filter((line) => line !== NOT_FOUND_LINE && !allowed.includes(line)), []);
  if (problems.includes(NOT_FOUND_LINE)) assert.ok(answered404 > 0, "a 404 line without any 404 answer");
  for (const path of answered) assert.match(path, LATER_ROUTE, `a 404 for ${path}`);
}

async function waitForFirstLoad(page) {
  await page.waitForFunction(() => state.summary && state.summary.count !== undefined);
}

before(async () => {
  program = await startProgram();
  session = await openPage(program);
  session.page.on("response", (response) => {
    if (response.status() === 404) notFound.push(new URL(response.url()).pathname);
  });
  // Read again with the 404 watch in place from the first request on.
  session.problems.length = 0;
  await session.page.reload();
  await waitForFirstLoad(session.page);
});

after(async () => {
  await session?.browser.close();
  await program?.stop();
});

test("the page is served with its version and logo, under the policy, living with later routes' 404s", async () => {
  const { page } = session;
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.title(), "Kavrel Studio");
  assert.equal(await page.getAttribute("html", "lang"), "ru");
  const served = await page.evaluate(async () => (await fetch("/")).text());
  assert.ok(!served.includes("__APP_VERSION__"), "the version placeholder is replaced");
  assert.ok(served.includes("DESKTOP · v3.2.8"));
  assert.equal(await page.textContent(".app-sidebar .side-brand small"), "DESKTOP · v3.2.8");
  const logo = await page.$eval(".side-brand img", (image) => ({
    src: image.getAttribute("src"), alt: image.getAttribute("alt"), loaded: image.complete && image.naturalWidth > 0,
    width: image.getBoundingClientRect().width, height: image.getBoundingClientRect().height,
  }));
  assert.deepEqual(logo, { src: "/assets/kavrel-logo.png", alt: "", loaded: true, width: 50, height: 46 });
  // The update check runs 1.5 s after start; its answer must not break the page either.
  await page.waitForTimeout(2000);
  const drawn = await page.$$eval("#metrics .metric", (tiles) => tiles.length);
  assert.ok(drawn > 0, "the first load drew the metrics strip");
  assertNoProblems();
});

test("the shell is assembled once into a sidebar, a top bar and four views holding their cards", async () => {
  const { page } = session;
  const again = await page.evaluate(() => {
    const before = document.body.innerHTML;
    setupStudioLayout();
    return { same: document.body.innerHTML === before };
  });
  assert.deepEqual(again, { same: true }, "a second assembly changes nothing");

  const shell = await page.evaluate(() => {
    const wrap = document.querySelector(".wrap");
    const text = (element) => (element ? element.textContent.replace(/\s+/g, " ").trim() : null);
    const label = (child) => {
      if (child.classList.contains("view-head")) return "head";
      if (child.id) return "#" + child.id;
      for (const name of ["overview-account-grid", "record", "history", "journal-tools"]) {
        if (child.classList.contains(name)) return name;
      }
      if (child.classList.contains("grid")) {
        return "grid:" + Array.from(child.querySelectorAll("h2"), (h) => text(h)).join("|");
      }
      return text(child.querySelector("h2"));
    };
    const main = document.querySelector(".app-main");
    return {
      marker: wrap.hasAttribute("data-redesigned"),
      wrapChildren: Array.from(wrap.children).filter((c) => c.tagName !== "SCRIPT").map((c) => c.className),
      sidebars: document.querySelectorAll(".app-sidebar").length,
      brandTitle: text(document.querySelector(".side-brand b")),
      groupLabel: text(document.querySelector(".side-nav .side-label")),
      nav: Array.from(document.querySelectorAll(".app-sidebar .side-nav .nav-item"), (b) => ({
        view: b.dataset.view, text: b.textContent.replace(/\s+/g, ""), active: b.classList.contains("active"),
      })),
      account: ["sidePlan", "sideAccountText"].map((id) => !!document.querySelector(`.side-account #${id}`)),
      topbar: [text(document.querySelector(".app-topbar")).startsWith("Kavrel Studio"),
        text(document.querySelector(".app-topbar small"))],
      actions: Array.from(document.querySelectorAll(".app-topbar .top-actions button"), (b) => ({
        text: text(b), short: b.dataset.short, stop: b.classList.contains("stop"),
      })),
      mainOrder: Array.from(main.children, (c) => c.id || c.className),
      oldHeader: !!document.querySelector(".old-header"),
      views: Array.from(document.querySelectorAll(".app-content > .app-view"), (v) => ({
        id: v.id, active: v.classList.contains("active"),
        head: Array.from(v.firstElementChild.children, (c) => text(c)),
        kickerCase: getComputedStyle(v.firstElementChild.firstElementChild).textTransform,
        children: Array.from(v.children, label),
      })),
      accountGrid: Array.from(document.querySelectorAll(".overview-account-grid > *"), (c) => c.id),
      statusIn: document.getElementById("status").closest(".app-view").id,
      statusInRecordCard: !!document.getElementById("status").closest(".card.record"),
      analyticsClass: document.getElementById("view-analytics").classList.contains("analytics-grid"),
    };
  });

  assert.equal(shell.marker, true);
  assert.deepEqual(shell.wrapChildren, ["app-sidebar", "app-main"]);
  assert.equal(shell.sidebars, 1);
  assert.equal(shell.brandTitle, "Kavrel Studio");
  assert.equal(shell.groupLabel, "Рабочая область");
  assert.deepEqual(shell.nav, VIEWS.map(({ view, icon, label }) => ({
    view, text: (icon + label).replace(/\s+/g, ""), active: view === "overview" })));
  assert.deepEqual(shell.account, [true, true]);
  assert.deepEqual(shell.topbar, [true, "запись → исполнения CScalp → история и видео каждой сделки"]);
  assert.deepEqual(shell.actions, FULL_ACTIONS.map((text, i) => ({ text, short: SHORT_ACTIONS[i], stop: i === 2 })));
  assert.deepEqual(shell.mainOrder, ["app-topbar", "updateBanner", "supportDialog", "app-content"]);
  assert.equal(shell.oldHeader, false);
  assert.deepEqual(shell.views.map(({ id, active, head, kickerCase }) => ({ id, active, head, kickerCase })),
    VIEWS.map(({ view, title, subtitle }) => ({
      id: "view-" + view, active: view === "overview", head: ["Kavrel", title, subtitle], kickerCase: "uppercase" })));
  assert.deepEqual(shell.views.map((v) => v.children), [
    ["head", "overview-account-grid", "record"],
    ["head", "Журнал исполнений", "#metrics", "#moneyTotals", "history", "journal-tools"],
    ["head", "MOEX и крипта", "Кривая результата и просадка",
      "grid:По дням|По торговым сессиям|Long / Short|По часам входа", "По размеченным сетапам"],
    ["head", "grid:Готовность персональной модели|Персональный тренер"],
  ]);
  assert.deepEqual(shell.accountGrid, ["accountCard", "devicesCard"]);
  assert.equal(shell.statusIn, "view-overview");
  assert.equal(shell.statusInRecordCard, true);
  assert.equal(shell.analyticsClass, true);
  assertNoProblems();
});

test("each navigation button shows exactly its view without reloading the others", async () => {
  const { page } = session;
  const kept = () => page.evaluate(() =>
    ["view-journal", "view-analytics", "view-ai"].map((id) => document.getElementById(id).innerHTML));
  const before = await kept();
  const stateRequests = [];
  const onRequest = (request) => {
    if (new URL(request.url()).pathname === "/api/state") stateRequests.push(request.url());
  };
  page.on("request", onRequest);
  try {
    for (const { view } of [...VIEWS.slice(1), VIEWS[0], VIEWS[2]]) {
      await page.evaluate(() => window.scrollTo(0, 400));
      await page.click(`.nav-item[data-view="${view}"]`);
      const shown = await page.evaluate(() => ({
        displayed: Array.from(document.querySelectorAll(".app-view"))
          .filter((v) => getComputedStyle(v).display !== "none").map((v) => v.id),
        activeViews: Array.from(document.querySelectorAll(".app-view.active"), (v) => v.id),
        activeButtons: Array.from(document.querySelectorAll(".nav-item.active"), (b) => b.dataset.view),
        scrollY: window.scrollY,
      }));
      assert.deepEqual(shown, { displayed: ["view-" + view], activeViews: ["view-" + view],
        activeButtons: [view], scrollY: 0 }, `after pressing ${view}`);
    }
  } finally {
    page.off("request", onRequest);
  }
  assert.deepEqual(stateRequests, [], "switching views loads nothing");
  assert.deepEqual(await kept(), before, "the views keep what the last render drew");
  await page.click('.nav-item[data-view="overview"]');
  assertNoProblems();
});

test("narrow windows show the short action labels and a horizontal navigation strip", async () => {
  const layout = (page) => page.evaluate(() => {
    const rect = (element) => element.getBoundingClientRect();
    const hidden = (selector) => Array.from(document.querySelectorAll(selector))
      .every((e) => getComputedStyle(e).display === "none");
    const sidebar = rect(document.querySelector(".app-sidebar"));
    const buttons = Array.from(document.querySelectorAll(".nav-item"), rect);
    return {
      actions: Array.from(document.querySelectorAll(".top-actions button"), (b) => b.textContent.trim()),
      sidebarTop: sidebar.top, sidebarWidth: sidebar.width, sidebarHeight: sidebar.height,
      mainBelowSidebar: rect(document.querySelector(".app-main")).top >= sidebar.bottom - 1,
      navInOneRow: buttons.every((b) => Math.abs(b.top - buttons[0].top) < 1),
      navLeftToRight: buttons.every((b, i) => i === 0 || b.left > buttons[i - 1].left),
      navInOneColumn: buttons.every((b) => Math.abs(b.left - buttons[0].left) < 1),
      chromeHidden: hidden(".side-brand, .side-label, .side-spacer, .side-account"),
      subtitleHidden: hidden(".app-topbar small"),
      innerWidth: window.innerWidth, innerHeight: window.innerHeight,
    };
  });
  const narrow = (seen, how) => {
    assert.deepEqual(seen.actions, SHORT_ACTIONS, how);
    assert.equal(seen.sidebarTop, 0, how);
    assert.ok(seen.sidebarWidth > seen.innerWidth - 20, `${how}: the strip spans the window`);
    assert.ok(seen.mainBelowSidebar && seen.navInOneRow && seen.navLeftToRight, `${how}: ${JSON.stringify(seen)}`);
    assert.ok(seen.chromeHidden && seen.subtitleHidden, `${how}: brand, labels, spacer, account and subtitle hide`);
  };
  const wide = (seen, how) => {
    assert.deepEqual(seen.actions, FULL_ACTIONS, how);
    assert.equal(seen.sidebarWidth, 246, how);
    assert.equal(seen.sidebarHeight, seen.innerHeight, `${how}: the sidebar is full height`);
    assert.ok(seen.navInOneColumn && !seen.mainBelowSidebar, `${how}: ${JSON.stringify(seen)}`);
    assert.ok(!seen.chromeHidden && !seen.subtitleHidden, `${how}: the brand and the subtitle show`);
  };

  // Media-query change events are dispatched while the browser renders the next frame.
  const resize = async (page, width, height) => {
    await page.setViewportSize({ width, height });
    await page.waitForFunction((width) => window.innerWidth === width, width);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  };

  const { page } = session;
  wide(await layout(page), "opened at 1440 px");
  await resize(page, 840, 900);
  narrow(await layout(page), "narrowed to 840 px");
  await resize(page, 1440, 920);
  wide(await layout(page), "widened again to 1440 px");

  const fresh = await openPage(program, { width: 840, height: 900 });
  try {
    await waitForFirstLoad(fresh.page);
    narrow(await layout(fresh.page), "opened at 840 px");
    assert.deepEqual(fresh.problems.filter((line) => line !== NOT_FOUND_LINE), []);
  } finally {
    await fresh.browser.close();
  }
  assertNoProblems();
});

test("money shows six decimals in USDT and two otherwise; an absent number shows нет данных", async () => {
  const cases = [
    ["money", [{ net_pnl: 1.5, currency: "USDT" }], "1.500000 USDT"],
    ["money", [{ net_pnl: 1.5, currency: "RUB" }], "1.50 RUB"],
    ["money", [{ net_pnl: -0.25, currency: "USDT" }], "-0.250000 USDT"],
    ["money", [{ net_pnl: 0, currency: "RUB" }], "0.00 RUB"],
    ["money", [{ net_pnl: 12.345678, currency: "UNKNOWN" }], "12.35 UNKNOWN"],
    ["fmt", [null], "нет данных"],
    ["fmt", [undefined], "нет данных"],
    ["fmt", [0], "0.00"],
    ["fmt", [2], "2.00"],
    ["fmt", ["3.14159", 3], "3.142"],
    ["fmt", [-7.5, 0], "-8"],
  ];
  const shown = await session.page.evaluate((cases) =>
    cases.map(([name, args]) => (name === "money" ? money(...args) : fmt(...args))), cases);
  assert.deepEqual(shown, cases.map(([, , expected]) => expected));
});

// The shutdown tests come last: the final one ends the program.
async function pressClose(page, answer) {
  const dialog = new Promise((resolve) => {
    page.once("dialog", async (d) => {
      const seen = { type: d.type(), message: d.message() };
      if (answer) await d.accept(); else await d.dismiss();
      resolve(seen);
    });
  });
  await page.click(".top-actions button.stop");
  return dialog;
}

async function stillRuns(page) {
  const health = await page.evaluate(async () => (await fetch("/api/health")).json());
  assert.equal(health.status, "ok");
  const ended = await within(program.exited.then(() => true), 300, false);
  assert.equal(ended, false, "the program still runs");
}

test("the shutdown asks first; refusing the question does nothing", async () => {
  const { page } = session;
  const sent = [];
  const onRequest = (request) => { if (new URL(request.url()).pathname === "/api/shutdown") sent.push(request.method()); };
  page.on("request", onRequest);
  try {
    const dialog = await pressClose(page, false);
    assert.deepEqual(dialog, { type: "confirm",
      message: "Остановить Kavrel Studio? Страница перестанет открываться до следующего запуска EXE." });
    await page.waitForTimeout(300);
  } finally {
    page.off("request", onRequest);
  }
  assert.deepEqual(sent, []);
  assert.equal(await page.locator(".app-sidebar").count(), 1);
  await stillRuns(page);
  assertNoProblems();
});

test("a shutdown the server refuses leaves the page and shows the refusal in the status line", async () => {
  const { page } = session;
  await page.route("**/api/shutdown", (route) => route.fulfill({
    status: 500, contentType: "application/json; charset=utf-8",
    body: JSON.stringify({ error: "Не удалось завершить запись" }),
  }));
  try {
    await pressClose(page, true);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Не удалось завершить запись");
  } finally {
    await page.unroute("**/api/shutdown");
  }
  const status = await page.$eval("#status", (line) => Array.from(line.classList).sort());
  assert.deepEqual(status, ["neg", "status"]);
  assert.deepEqual(await page.$$eval(".app-view", (views) => views.length), 4);
  assert.equal(await page.locator(".app-sidebar").count(), 1);
  await stillRuns(page);
  assertNoProblems(["Failed to load resource: the server responded with a status of 500 (Internal Server Error)"]);
});

test("a confirmed shutdown leaves only the stopped card and the program ends with code 0", async () => {
  const { page } = session;
  await pressClose(page, true);
  // innerText, not textContent: the page's own script holds the words as well.
  await page.waitForFunction(() => document.body.innerText.includes("Программа остановлена"));
  const body = await page.evaluate(() => ({
    elements: Array.from(document.body.children).filter((e) => e.tagName !== "SCRIPT").length,
    cards: document.querySelectorAll(".card").length,
    heading: document.querySelector(".card :is(h1, h2, h3)")?.textContent.trim(),
    text: document.body.innerText.replace(/\s+/g, " ").trim(),
    shell: document.querySelectorAll(".app-sidebar, .app-view, #status").length,
  }));
  assert.deepEqual(body, { elements: 1, cards: 1, heading: "Программа остановлена",
    text: "Программа остановлена Для продолжения снова запустите Kavrel.exe.", shell: 0 });
  const status = await within(program.exited, 10000, null);
  assert.deepEqual(status, { code: 0, signal: null });
  // The page's timers keep running and now meet a closed port, or a server that closed while a
  // poll was on its way.
  assertNoProblems(["Failed to load resource: net::ERR_CONNECTION_REFUSED",
    "Failed to load resource: net::ERR_EMPTY_RESPONSE", "Failed to load resource: net::ERR_CONNECTION_RESET"]);
});
