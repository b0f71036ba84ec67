// Shared set-up of the page's browser tests: a small server for ui/ that sends the same
// completed content security policy as the shell, Debian's chromium driven by
// playwright-core, a fake bridge object that records the page's calls and answers from a
// table, a controlled clock and a fixed time zone.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../..");
export const UI_DIR = path.join(ROOT, "ui");
export const ARTIFACTS = path.join(ROOT, "build", "page-artifacts");
export const CHROMIUM = process.env.PELMAR_CHROMIUM || "/usr/bin/chromium";
export const TIME_ZONE = "Europe/Helsinki";

const MEDIA_TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// The configured policy; the shell adds the script digests and a style nonce to it.
export const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; " +
  "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const STYLE_NONCE_TOKEN = "__PELMAR_STYLE_NONCE__";

export function scriptDigest(file) {
  const bytes = fs.readFileSync(path.join(UI_DIR, file));
  return "'sha256-" + crypto.createHash("sha256").update(bytes).digest("base64") + "'";
}

// Every script of ui/ in the order the packer lists their digests: the development bridge,
// the controller, then the controller's modules by path.
export function scriptFiles() {
  const rank = (f) => (f === "dev-bridge.js" ? 0 : f === "app.js" ? 1 : 2);
  return fs.readdirSync(UI_DIR, { recursive: true })
    .map((f) => f.split(path.sep).join("/"))
    .filter((f) => f.endsWith(".js"))
    .sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
}

export function completedPolicy(nonce, { connectSelf = false } = {}) {
  const digests = scriptFiles().map(scriptDigest).join(" ");
  return BASE_POLICY
    .replace("style-src 'self' 'unsafe-inline'", `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`)
    .replace("script-src 'self'", `script-src 'self' ${digests}`)
    .replace("connect-src ipc: http://ipc.localhost",
      connectSelf ? "connect-src 'self' ipc: http://ipc.localhost" : "connect-src ipc: http://ipc.localhost");
}

// Serves ui/ on 127.0.0.1 (ephemeral port). `routes` answers other paths first (the
// development bridge's endpoints in its own tests); it returns true when it answered.
export async function startServer({ routes = null, connectSelf = false } = {}) {
  const server = http.createServer(async (req, res) => {
    try {
      if (routes && (await routes(req, res))) return;
      const url = new URL(req.url, "http://127.0.0.1");
      let rel = decodeURIComponent(url.pathname);
      if (rel === "/") rel = "/index.html";
      const file = path.normalize(path.join(UI_DIR, rel));
      const ext = path.extname(file);
      if (!file.startsWith(UI_DIR + path.sep) || !MEDIA_TYPES[ext] || !fs.existsSync(file)) {
        res.writeHead(404, { "Content-Type": "text/plain" });
        res.end("not found");
        return;
      }
      let body = fs.readFileSync(file);
      const headers = { "Content-Type": MEDIA_TYPES[ext], "Cache-Control": "no-store" };
      if (ext === ".html") {
        const nonce = crypto.randomInt(1, 2 ** 47).toString();
        body = Buffer.from(body.toString("utf8").split(STYLE_NONCE_TOKEN).join(nonce));
        headers["Content-Security-Policy"] = completedPolicy(nonce, { connectSelf });
      }
      res.writeHead(200, headers);
      res.end(body);
    } catch (e) {
      res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Collects the page's console messages and script errors as "type: text" lines.
export function collectConsole(page) {
  const lines = [];
  page.on("console", (m) => lines.push(m.type() + ": " + m.text()));
  page.on("pageerror", (e) => lines.push("pageerror: " + e.message));
  return lines;
}

// Console lines that show a policy violation or a script error.
export function badConsoleLines(consoleLines) {
  return consoleLines.filter((l) => /Content Security Policy|Refused to|pageerror|Uncaught/i.test(l));
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
}

// One browser for the whole test file, and the server for ui/ unless `serve` is false; both
// start before the file's first test and close after its last. `open` is openPage on them.
export function pageSuite({ serve = true } = {}) {
  const suite = { browser: null, server: null, open: (options) => openPage(suite.browser, suite.server, options) };
  before(async () => {
    if (serve) suite.server = await startServer();
    suite.browser = await launchBrowser();
  });
  after(async () => { await suite.browser?.close(); await suite.server?.close(); });
  return suite;
}

// The fake bridge object. `table` maps a command to its answer: {result}, {error},
// {hold: true} (the reply waits for window.__fake.release), or {seq: [answers...]} whose
// last answer repeats. Calls are recorded in window.__fake.calls.
function fakeBridge(table) {
  const answers = new Map(Object.entries(table));
  const handlers = new Map();
  const calls = [];
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  function answer(cmd) {
    const a = answers.get(cmd);
    if (!a) return { error: "no answer for " + cmd };
    if (a.seq) return a.seq.length > 1 ? a.seq.shift() : a.seq[0];
    return a;
  }
  const held = [];
  window.__fake = {
    calls,
    violations,
    // Answers the oldest held call of `cmd`.
    release(cmd, a) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error("no held call of " + cmd);
      const [h] = held.splice(i, 1);
      if ("error" in a) h.reject(a.error);
      else h.resolve(a.result);
    },
    heldCount(cmd) { return held.filter((h) => h.cmd === cmd).length; },
    set(cmd, a) { answers.set(cmd, a); },
    emit(name, payload) {
      for (const h of handlers.get(name) || []) h({ payload });
    },
    count(cmd) { return calls.filter((c) => c.cmd === cmd).length; },
    listening(name) { return (handlers.get(name) || []).length; },
  };
  window.__PELMAR__ = {
    core: {
      invoke(cmd, args) {
        calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const a = answer(cmd);
        if (a.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
        return "error" in a ? Promise.reject(a.error) : Promise.resolve(a.result);
      },
    },
    event: {
      listen(name, handler) {
        calls.push({ cmd: "listen:" + name, args: null });
        if (!handlers.has(name)) handlers.set(name, []);
        handlers.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
}

// A fixed instant: Wednesday 2026-06-17 10:00:00 in Helsinki (07:00 UTC).
export const NOW = Date.UTC(2026, 5, 17, 7, 0, 0);

export const us = (t) => t * 1000;

export function record(over = {}) {
  return {
    deviceNum: 1, recordNum: 1, chnlNum: "1", enteredBib: "101",
    microseconds: us(NOW - 60000), acquired: us(NOW - 60000), recordType: "0", status: "local",
    ...over,
  };
}

export function device(over = {}) {
  return {
    deviceNum: 1, deviceID: "A1B2", lastRecord: 1, lastTime: "09:59:00.0000", lastDay: "2026-06-17",
    syncTime: null, syncAt: null, lastHeard: NOW - 1000, batteryMain: false, batteryAux: false,
    counts: { local: 0, synced: 0, skipped: 0 }, latest: null,
    ...over,
  };
}

export function snapshot(over = {}) {
  const base = {
    revision: 1, now: NOW, running: false, startedAt: null, paused: false, port: null,
    reconnecting: false, modemBusy: false, probing: false,
    config: {
      maxDevices: 9, selectedPortPath: null, manualPort: null, apiUrl: "https://tarvik.app",
      clubUUID: null, clubName: null, devicePin: null, clubConfigured: false, alwaysOnTop: false,
      lastClockSync: null, modemNetwork: null, installId: "iid", theme: "dark",
    },
    devices: [], totals: { local: 0, synced: 0, skipped: 0 }, recent: [], openDevice: null,
    deviceRecords: [], deviceRecordCount: 0,
    upload: { lastOkAt: null, lastError: null, lastErrorAt: null, retryAt: null },
    dataDir: "/home/op/.local/share/app.tarvik.pelmar",
  };
  const out = { ...base, ...over };
  out.config = { ...base.config, ...(over.config || {}) };
  return out;
}

export function defaultTable(snap = snapshot()) {
  return {
    logs: { result: [] },
    app_info: { result: { version: "0.1.0", os: "linux", arch: "x86_64", simulate: false, updates: true } },
    snapshot: { result: snap },
    list_ports: { result: [{ path: "/dev/ttyUSB0", details: ["FTDI", "FT231X"] }] },
    update_status: { result: null },
    log: { result: null },
    copy_text: { result: null },
    open_url: { result: null },
    read_modem_network: { result: 3 },
    set_port: { result: null },
    set_always_on_top: { result: null },
    set_theme: { result: null },
    set_host: { result: null },
    set_max_devices: { result: null },
    set_club: { result: null },
    start: { result: null },
    pause: { result: null },
    resume: { result: null },
    request_sync: { result: null },
    program_modem_network: { result: null },
    login_start: { result: "https://tarvik.app/oauth/authorize?client_id=pelmar&state=s1" },
    login_cancel: { result: null },
    login_forget: { result: null },
    club_pin: { result: { name: "Vasa SK", pin: "48213" } },
  };
}

// Opens the page with the fake bridge, the fixed clock and time zone; collects console
// errors. `ready` waits for start-up to reach its periodic refresh (the update status asked).
export async function openPage(browser, server, {
  table = defaultTable(), viewport = { width: 460, height: 640 }, colorScheme = "dark",
  time = NOW, ready = true, bridge = true,
} = {}) {
  const context = await browser.newContext({ viewport, colorScheme, timezoneId: TIME_ZONE, locale: "en-GB" });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const console = collectConsole(page);
  // Installed well before the instant, then paused at it: on a loaded machine real time
  // passes between the two calls, and the pause may only move forward.
  await page.clock.install({ time: time - 3600 * 1000 });
  await page.clock.pauseAt(time);
  if (bridge) await page.addInitScript(fakeBridge, table);
  await page.goto(server.url + "index.html");
  if (ready && bridge) {
    await page.waitForFunction(() => window.__fake.count("update_status") > 0, null, { polling: 20 });
    // A page that starts stopped opens its settings.
    await sheetsStill(page);
  }
  return { page, context, console };
}

export async function calls(page) {
  return page.evaluate(() => window.__fake.calls.map((c) => ({ ...c })));
}

export async function setAnswer(page, cmd, answer) {
  await page.evaluate(([c, a]) => window.__fake.set(c, a), [cmd, answer]);
}

// Sets a new snapshot answer and draws it at once, without moving the clock.
export async function showSnapshot(page, snap) {
  await setAnswer(page, "snapshot", { result: snap });
  await page.evaluate(() => window.pelmarApp.refresh());
}

// Fails when the page reported a policy violation or a script error.
export async function assertClean(page, consoleLines) {
  const violations = await page.evaluate(() => window.__fake ? window.__fake.violations : []);
  const bad = badConsoleLines(consoleLines);
  if (violations.length || bad.length) {
    throw new Error("page reported problems:\n" + violations.concat(bad).join("\n"));
  }
}

export function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// Waits until `predicate(arg)`, run in the page every 20 ms of real time, is true; fails naming
// `what` after `timeout` ms. The page's clock does not move. A click's handlers have run when the
// click returns, but what they leave to a later task (a dialog's close event, say) may not have:
// wait for its outcome with this rather than for a number of turns.
export async function until(page, predicate, arg, what, { timeout = 30000 } = {}) {
  try {
    await page.waitForFunction(predicate, arg, { polling: 20, timeout });
  } catch (e) {
    const seen = await page.evaluate(() => window.__fake ? window.__fake.calls.map((c) => c.cmd).join(" ") : "")
      .catch(() => "");
    throw new Error("waited " + timeout + " ms for " + what + ": " + e.message.split("\n")[0] +
      "\ncalls so far: " + seen);
  }
}

// Waits until no sheet is sliding in or unfolding. A click into a sheet that is still growing can
// press on one element and lift on another, and then no element gets the click.
export async function sheetsStill(page) {
  await until(page, () => [...document.querySelectorAll(".sheet")].every((s) => s.getAnimations().length === 0),
    null, "the sheets to stop moving");
}

// Waits until `cmd` has been invoked at least `n` times.
export async function waitFor(page, cmd, n = 1) {
  await until(page, ([c, k]) => window.__fake.count(c) >= k, [cmd, n], n + " call(s) of " + cmd);
}

// Waits until the page has sent `line` ("level: message") to the core's log.
export async function waitForLog(page, line) {
  await until(page, (l) => window.__fake.calls.some((c) => c.cmd === "log" && c.args &&
    c.args.level + ": " + c.args.message === l), line, "the log line \"" + line + "\"");
}

// Runs `action`, which closes the dialog `id`, and waits until the dialog's close event has been
// handled. The event comes in a task of its own after the dialog closed; the page's own handler
// was added before this one, so it and the promise chain it resumes have run when this one runs.
export async function closeDialog(page, id, action) {
  await page.evaluate((i) => {
    const dialog = document.getElementById(i);
    dialog.__closeHandled = false;
    dialog.addEventListener("close", () => { dialog.__closeHandled = true; }, { once: true });
  }, id);
  await action();
  await until(page, (i) => document.getElementById(i).__closeHandled, id, "the close of #" + id);
}

// The arguments of every invocation of `cmd`, oldest first.
export async function argsOf(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
}

// Lines the page sent to the core's log, as "level: message".
export async function pageLog(page) {
  return (await argsOf(page, "log")).map((a) => a.level + ": " + a.message);
}

// Lets the page's pending promise chains run out; the fake answers without timers, so
// this needs no clock.
export async function settle(page) {
  await page.evaluate(async () => { for (let i = 0; i < 50; i++) await Promise.resolve(); });
}
