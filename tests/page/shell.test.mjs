// The page in a real browser: served through the launch link under the content-security policy,
// with its logo, and the shutdown that ends the program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startProgram, openPage, artifactsDir } from "./harness.mjs";

test("the launch link opens the page with its logo and nothing the policy blocks", async () => {
  const program = await startProgram();
  const { browser, page, problems } = await openPage(program);
  try {
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await page.title(), "Kavrel Studio");
    assert.equal(await page.getAttribute("html", "lang"), "ru");
    const logoWidth = await page.$eval("img[src='/assets/kavrel-logo.png']", (image) => image.naturalWidth);
    assert.ok(logoWidth > 0, "the logo loaded");
    await page.screenshot({ path: join(await artifactsDir(), "page-shell.png") });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await program.stop();
  }
});

test("the shutdown button ends the program", async () => {
  const program = await startProgram();
  const { browser, page, problems } = await openPage(program);
  try {
    await page.click("#shutdown");
    await page.waitForFunction(() => document.getElementById("status").textContent.includes("завершает работу"));
    const status = await Promise.race([program.exited, new Promise((resolve) => setTimeout(() => resolve(null), 10000))]);
    assert.deepEqual(status, { code: 0, signal: null });
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    await program.stop();
  }
});
