// The page end to end with a real login: `pelmar-cli-test --ui` (pelmar-cli with its service
// addresses on this machine) in simulation, a fake login service, data API and times target in
// this process, and chromium driving the page. The test plays the browser's part of the login: it
// reads the authorize address the program would have opened and requests the callback itself.
// The callback listens on the fixed port 8765: run under flock /tmp/pelmar-8765.lock.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { ROOT, launchBrowser, TIME_ZONE } from "./harness.mjs";

const CLI = process.env.PELMAR_CLI_TEST || path.join(ROOT, "build", "cli", "pelmar-cli-test");
// Generous: the machine may be loaded, and the simulator adds a time only every 7 s.
const DEADLINE = 90_000;

const CLUBS = [
  { uuid: "0123abcd-4567-89ab-cdef-0123456789ab", name: "Alpha Ski", pin: "43210" },
  { uuid: "fedcba98-7654-3210-fedc-ba9876543210", name: "beta Runners", pin: "98765" },
];
const ACCESS = "access-1";

// One fake for the login site, the data API and the times target, each under its own path.
// Remembers every request it saw.
async function startFakeService() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      seen.push({ method: req.method, path: url.pathname, headers: req.headers, body });
      const send = (status, text, type = "application/json") => {
        res.writeHead(status, { "Content-Type": type });
        res.end(text);
      };
      const bearer = req.headers.authorization === "Bearer " + ACCESS;
      if (req.method === "POST" && url.pathname === "/data-api/token") {
        const form = new URLSearchParams(body);
        if (form.get("grant_type") !== "authorization_code" || form.get("code") !== "the-code" ||
            !form.get("code_verifier")) return send(400, JSON.stringify({ error: "invalid_grant" }));
        return send(200, JSON.stringify({ access_token: ACCESS, refresh_token: "refresh-1", expires_in: 3600 }));
      }
      if (req.method === "GET" && url.pathname === "/data-api/User/me") {
        if (!bearer) return send(401, "");
        return send(200, JSON.stringify({ name: "Mari Maasikas", email: "mari@example.org" }));
      }
      if (req.method === "GET" && url.pathname === "/data-api/Club") {
        if (!bearer) return send(401, "");
        const csv = "item_id,name\n" + CLUBS.map((c) => c.uuid + "," + c.name).join("\n") + "\n";
        return send(200, csv, "text/x-q7-api-list");
      }
      const club = CLUBS.find((c) => url.pathname === "/data-api/Club/" + c.uuid);
      if (req.method === "GET" && club) {
        if (!bearer) return send(401, "");
        return send(200, JSON.stringify({ name: club.name, device_pin: club.pin }));
      }
      if (req.method === "POST" && url.pathname === "/times/api/v1/records") {
        return send(200, JSON.stringify({ club_name: "from the fake" }));
      }
      send(404, "");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = "http://127.0.0.1:" + server.address().port;
  return {
    base,
    seen,
    uploads: () => seen.filter((r) => r.path === "/times/api/v1/records").map((r) => JSON.parse(r.body)),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// Starts `pelmar-cli-test --ui` against the fake; resolves with the printed address and a way to
// wait for the next address the program asks to open.
async function startCli(fake) {
  assert.ok(fs.existsSync(CLI), `${CLI} is missing: build the pelmar-cli-test target first`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "pelmar-cli-login-"));
  const child = spawn(CLI, [
    "--ui",
    "--login-site", fake.base + "/login-site",
    "--data-api", fake.base + "/data-api",
    "--web-base", fake.base + "/times",
  ], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      TZ: TIME_ZONE,
      PELMAR_SIMULATE: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const opened = [];
  const openWaiters = [];
  let first;
  const url = new Promise((resolve, reject) => { first = { resolve, reject }; });
  const timer = setTimeout(() => first.reject(new Error("pelmar-cli-test printed no address:\n" + stderr)), DEADLINE);
  lines.on("line", (line) => {
    if (line.startsWith("open-url ")) {
      opened.push(line.slice("open-url ".length));
      while (openWaiters.length) openWaiters.shift()();
    } else {
      clearTimeout(timer);
      first.resolve(line.trim());
    }
  });
  exited.then(({ code, signal }) => {
    clearTimeout(timer);
    first.reject(new Error(`pelmar-cli-test ended (${code ?? signal}) before printing its address:\n${stderr}`));
  });
  return {
    url: await url,
    stderr: () => stderr,
    // The n-th address the program asked to open (1-based), once it has asked.
    async opened(n) {
      const until = Date.now() + DEADLINE;
      while (opened.length < n) {
        if (Date.now() > until) throw new Error("pelmar-cli-test opened no address:\n" + stderr);
        await new Promise((resolve) => { openWaiters.push(resolve); setTimeout(resolve, 1000); });
      }
      return opened[n - 1];
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const end = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      return end;
    },
  };
}

// The browser's last step of the login: it follows the service's redirect to the callback.
function requestCallback(redirectUri, query) {
  const target = new URL(redirectUri);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1",
      port: Number(target.port),
      path: target.pathname + "?" + query,
      headers: { Host: target.host },
      timeout: DEADLINE,
    }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error("the callback did not answer")));
    req.on("error", reject);
    req.end();
  });
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test("log in through the page, pick a club, run the simulated modem: a time is uploaded and shows synced", async () => {
  const fake = await startFakeService();
  const cli = await startCli(fake);
  let context;
  try {
    context = await browser.newContext({ viewport: { width: 460, height: 640 }, timezoneId: TIME_ZONE, locale: "en-GB" });
    context.setDefaultTimeout(DEADLINE);
    const page = await context.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.type() + ": " + m.text()));
    page.on("pageerror", (e) => consoleLines.push("pageerror: " + e.message));
    assert.equal((await page.goto(cli.url)).status(), 200);
    await page.waitForFunction(() => window.__PELMAR__ && window.__PELMAR__.devBridge === true);
    await page.waitForFunction(() => document.querySelector("#startBtn") && window.pelmarApp && window.pelmarApp.snap);
    await page.waitForSelector("#settingsSheet.open");

    // Authorize: the program would open the login site's authorize page in a browser.
    await page.click("#authorizeBtn");
    const authorize = new URL(await cli.opened(1));
    assert.equal(authorize.origin + authorize.pathname, fake.base + "/login-site/login/authorize");
    const params = authorize.searchParams;
    assert.equal(params.get("response_type"), "code");
    assert.equal(params.get("code_challenge_method"), "S256");
    assert.equal(params.get("redirect_uri"), "http://localhost:8765/callback");
    const state = params.get("state");
    assert.ok(state, "the authorize address carries a state");
    await page.waitForSelector("#authStatus:has-text('Waiting for you to log in')");

    // A callback with another state is turned away: its code is never exchanged, the login waits on.
    const forged = await requestCallback(params.get("redirect_uri"), "code=the-code&state=not-" + state);
    assert.match(forged.body, /<title>Login expired<\/title>/);
    assert.equal(fake.seen.filter((r) => r.path === "/data-api/token").length, 0);

    // The service sends the browser back with the code and the same state.
    const back = await requestCallback(params.get("redirect_uri"),
      new URLSearchParams({ code: "the-code", state }).toString());
    assert.equal(back.status, 200);
    assert.match(back.body, /<title>Logged in<\/title>/);

    // The page's auth outcome lists the clubs; the second one is picked.
    await page.waitForSelector("#clubSelect:not([hidden])");
    const options = await page.locator("#clubSelect option").allInnerTexts();
    assert.deepEqual(options.slice(1), CLUBS.map((c) => c.name));
    await page.selectOption("#clubSelect", CLUBS[1].uuid);
    await page.waitForFunction((uuid) => window.pelmarApp.config.clubConfigured === true &&
      window.pelmarApp.config.clubUUID === uuid, CLUBS[1].uuid);

    // Port "sim", the network read from the simulated modem, then Start.
    await page.selectOption("#portSelect", { label: "Type a port name…" });
    await page.fill("#manualPortInput", "sim");
    await page.click("#manualPortUse");
    await page.waitForFunction(() => {
      const cfg = window.pelmarApp.config;
      return cfg.selectedPortPath === "sim" && cfg.modemNetwork !== null && cfg.modemNetwork !== undefined;
    });
    await page.waitForFunction(() => !document.querySelector("#startBtn").disabled);
    await page.click("#startBtn");
    await page.waitForFunction(() => window.pelmarApp.isRunning === true);

    // A simulated time appears, then shows as synced once the times target has it.
    await page.waitForSelector("#timesBody tr");
    await page.waitForSelector("#timesBody td.state-synced");
    const uploads = fake.uploads();
    assert.ok(uploads.length >= 1);
    assert.equal(uploads[0].club, CLUBS[1].uuid);
    assert.equal(uploads[0].pin, CLUBS[1].pin);
    assert.ok(uploads[0].records.length >= 1);

    // Every data request after the token carried it; the token request came once.
    assert.equal(fake.seen.filter((r) => r.path === "/data-api/token").length, 1);
    for (const r of fake.seen.filter((r) => r.path.startsWith("/data-api/") && r.path !== "/data-api/token")) {
      assert.equal(r.headers.authorization, "Bearer " + ACCESS, r.path);
    }
    const bad = consoleLines.filter((l) => /Content Security Policy|Refused to|pageerror|Uncaught/i.test(l));
    assert.deepEqual(bad, []);
  } finally {
    await context?.close();
    const end = await cli.stop();
    await fake.close();
    assert.equal(end.code, 0, "pelmar-cli-test exit after SIGTERM:\n" + cli.stderr());
  }
});
