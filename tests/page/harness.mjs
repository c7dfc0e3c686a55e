// The page tests' harness: the real kavrel-studio started in a throw-away installation (as the
// whole-program tests do), and Debian's Chromium driven by playwright-core opening its launch link.
import { spawn, execFileSync } from "node:child_process";
import { mkdtemp, mkdir, writeFile, symlink, rm, readFile, chmod } from "node:fs/promises";
import { request as httpsRequest } from "node:https";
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

// A port that was free a moment ago, below the kernel's ephemeral range (32768 and up): a port
// handed out for a bind to port 0 or an outgoing connection would be taken again at once.
async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const server = createServer();
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port between 20000 and 32000 on 127.0.0.1");
}

// Lines of a sanitizer report, which fail a test wherever they appear.
const sanitizerReport = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/;

// kavrel-studio in TMP/app with LOCALAPPDATA=TMP/local, HOME=TMP/home and a browser opener stub;
// `extraEnv` adds to (or replaces in) its environment.
export async function startProgram(extraEnv = {}) {
  const root = await mkdtemp(join(tmpdir(), "kavrel-page-"));
  for (const folder of ["app", "local", "home", "bin"]) await mkdir(join(root, folder));
  await symlink(binary, join(root, "app", "kavrel-studio"));
  const opener = join(root, "bin", "xdg-open");
  await writeFile(opener, "#!/bin/sh\nexit 0\n");
  await chmod(opener, 0o755);
  const port = await freePort();
  const env = { ...process.env, LOCALAPPDATA: join(root, "local"), HOME: join(root, "home"),
    KVR_PORT: String(port), PATH: `${join(root, "bin")}:${process.env.PATH}`, TZ: "Europe/Moscow",
    // The outside services point at a loopback port where nothing listens unless a suite sets them.
    ...Object.fromEntries(["KVR_BLACKBOX_URL", "KVR_UPDATE_URL", "KVR_BINANCE_REST_URL", "KVR_MOEX_ISS_URL"]
      .map((name) => [name, "https://127.0.0.1:9"])),
    KVR_BINANCE_WS_URL: "wss://127.0.0.1:9", ...extraEnv };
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

// The test cloud service (tests/support/test_cloud.h) that KAVREL_TEST_CLOUD names, started for a
// suite: its https base `url`, the `caFile` of the authority that signed its certificate, `env`
// pointing a program at it (cloud, update host, trusted authority, computer name), and requests
// to it from the test itself: `call` of any path, `control` of its "/test/" requests,
// `requests()` and `tickets()`.
export async function startTestCloud({ computerName = "PAGE-TEST-PC" } = {}) {
  const cloudBinary = process.env.KAVREL_TEST_CLOUD;
  if (!cloudBinary) throw new Error("KAVREL_TEST_CLOUD is not set");
  const child = spawn(cloudBinary, [], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const [url, caFile] = await new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => reject(new Error(`the test cloud printed no address:\n${stderr}`)), 10000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      if (!stdout.includes("\n")) return;
      clearTimeout(timer);
      resolve(stdout.trim().split(" "));
    });
    exited.then((status) => reject(new Error(`the test cloud ended (${JSON.stringify(status)}):\n${stderr}`)));
  });
  const ca = await readFile(caFile);

  // One request; resolves to { status, body } with the body parsed when it is JSON.
  function call(method, path, body, token) {
    return new Promise((resolve, reject) => {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = `Bearer ${token}`;
      const sent = httpsRequest(url + path, { method, ca, headers }, (answer) => {
        let text = "";
        answer.setEncoding("utf8");
        answer.on("data", (chunk) => { text += chunk; });
        answer.on("end", () => {
          let parsed = text;
          try { parsed = JSON.parse(text); } catch { /* not JSON: the text as it is */ }
          resolve({ status: answer.statusCode, body: parsed });
        });
      });
      sent.on("error", reject);
      sent.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }
  async function control(name, body = {}) {
    const answer = await call("POST", "/test/" + name, body);
    if (answer.status !== 200) throw new Error(`/test/${name} refused: ${JSON.stringify(answer)}`);
    return answer.body;
  }
  return {
    url, caFile, call, control,
    env: { KVR_BLACKBOX_URL: url, KVR_UPDATE_URL: url, SSL_CERT_FILE: caFile, COMPUTERNAME: computerName },
    // The requests to the service, each { method, target, path, headers, body, json }.
    async requests() {
      const { body } = await call("GET", "/test/requests");
      return body.map((seen) => {
        let json = null;
        try { json = JSON.parse(seen.body); } catch { /* no JSON body */ }
        return { ...seen, path: seen.target.split("?")[0], json };
      });
    },
    async tickets() { return (await call("GET", "/test/tickets")).body; },
    // Ends the service by closing its standard input and checks its standard error.
    async stop() {
      child.stdin.end();
      await exited;
      if (sanitizerReport.test(stderr)) throw new Error(`the test cloud reported a sanitizer error:\n${stderr}`);
    },
  };
}

export { readFile };
