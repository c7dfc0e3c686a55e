// The page tests' harness: the real kavrel-studio started in a throw-away installation (as the
// whole-program tests do), and Debian's Chromium driven by playwright-core opening its launch link.
import { spawn, execFileSync } from "node:child_process";
import { mkdtemp, mkdir, writeFile, symlink, rm, readFile, chmod } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const binary = process.env.KAVREL_STUDIO_BINARY;
if (!binary) throw new Error("KAVREL_STUDIO_BINARY is not set");

// The Chromium on PATH, or the one CHROMIUM names.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

// A port that was free a moment ago.
async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Lines of a sanitizer report, which fail a test wherever they appear.
const sanitizerReport = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/;

// kavrel-studio in TMP/app with LOCALAPPDATA=TMP/local, HOME=TMP/home and a browser opener stub.
export async function startProgram() {
  const root = await mkdtemp(join(tmpdir(), "kavrel-page-"));
  for (const folder of ["app", "local", "home", "bin"]) await mkdir(join(root, folder));
  await symlink(binary, join(root, "app", "kavrel-studio"));
  const opener = join(root, "bin", "xdg-open");
  await writeFile(opener, "#!/bin/sh\nexit 0\n");
  await chmod(opener, 0o755);
  const port = await freePort();
  const env = { ...process.env, LOCALAPPDATA: join(root, "local"), HOME: join(root, "home"),
    KVR_PORT: String(port), PATH: `${join(root, "bin")}:${process.env.PATH}`, TZ: "Europe/Moscow" };
  delete env.DISPLAY;
  const child = spawn(join(root, "app", "kavrel-studio"), [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const link = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no launch link within 20 s:\n${stdout}\n${stderr}`)), 20000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      const found = stdout.match(/^Kavrel Studio [^:]+: (http:\/\/\S+)$/m);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    exited.then((status) => reject(new Error(`the program ended (${JSON.stringify(status)}):\n${stderr}`)));
  });
  return {
    root, port, link, exited,
    dataDir: join(root, "local", "Kavrel", "data"),
    stderr: () => stderr,
    // Ends the program if it still runs, checks its stderr and removes the installation.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        let timer;
        await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(resolve, 10000); })]);
        clearTimeout(timer);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
      await exited;
      await rm(root, { recursive: true, force: true });
      if (sanitizerReport.test(stderr)) throw new Error(`the program reported a sanitizer error:\n${stderr}`);
    },
  };
}

// Chromium with one page at the size of the desktop window, opened through the launch link, which
// sets the session cookie and leads to "/". Console errors and page errors are collected.
export async function openPage(program, { width = 1440, height = 920 } = {}) {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true });
  const context = await browser.newContext({ viewport: { width, height }, locale: "ru-RU" });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => { if (message.type() === "error") problems.push(message.text()); });
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(program.link);
  return { browser, context, page, problems };
}

// Where screenshots go: KAVREL_PAGE_ARTIFACTS, else a folder in the temporary folder.
export async function artifactsDir() {
  const folder = process.env.KAVREL_PAGE_ARTIFACTS || join(tmpdir(), "kavrel-page-artifacts");
  await mkdir(folder, { recursive: true });
  return folder;
}

export { readFile };
