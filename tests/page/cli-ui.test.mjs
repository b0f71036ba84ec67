// The page end to end: served by the real `pelmar-cli --ui` in simulation, driven in chromium
// through its development bridge against the real core. Needs build/cli/pelmar-cli.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { ROOT, launchBrowser, TIME_ZONE } from "./harness.mjs";

const CLI = process.env.PELMAR_CLI || path.join(ROOT, "build", "cli", "pelmar-cli");
// Generous: the machine may be loaded, and the simulator adds a time only every 7 s.
const DEADLINE = 90_000;

// Starts `pelmar-cli --ui` with its data in a fresh folder; resolves with the printed address.
async function startCli(extraEnv = {}) {
  assert.ok(fs.existsSync(CLI), `${CLI} is missing: build the pelmar-cli target first`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "pelmar-cli-ui-"));
  const child = spawn(CLI, ["--ui"], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      TZ: TIME_ZONE,
      PELMAR_SIMULATE: "1",
      ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("pelmar-cli printed no address:\n" + stderr)), DEADLINE);
    lines.once("line", (line) => { clearTimeout(timer); resolve(line.trim()); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`pelmar-cli ended (${code ?? signal}) before printing its address:\n${stderr}`));
    });
  });
  return {
    url,
    home,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const end = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      return end;
    },
  };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test("the page served by pelmar-cli --ui runs the simulated modem to a time on screen", async () => {
  const cli = await startCli();
  let context;
  try {
    assert.match(cli.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+$/);
    context = await browser.newContext({ viewport: { width: 460, height: 640 }, timezoneId: TIME_ZONE, locale: "en-GB" });
    context.setDefaultTimeout(DEADLINE);
    const page = await context.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(m.type() + ": " + m.text()));
    page.on("pageerror", (e) => consoleLines.push("pageerror: " + e.message));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__violations.push(e.violatedDirective + " " + e.blockedURI);
      });
    });

    // The printed address sets the cookie and lands on the page itself, token dropped.
    const response = await page.goto(cli.url);
    assert.equal(response.status(), 200);
    assert.equal(new URL(page.url()).search, "");
    const policy = response.headers()["content-security-policy"];
    assert.match(policy, /connect-src [^;]*'self'/);
    assert.match(policy, /style-src [^;]*'nonce-\d+'/);
    // The controller ran through the bridge against the real core.
    await page.waitForFunction(() => window.__PELMAR__ && window.__PELMAR__.devBridge === true);
    await page.waitForFunction(() => document.querySelector("#startBtn") && window.pelmarApp && window.pelmarApp.snap);

    // Uploads go nowhere real: the times target is a closed port on this machine.
    await page.evaluate(() => window.__PELMAR__.core.invoke("set_host", { url: "http://127.0.0.1:9" }));

    // Not running yet: the page opens its settings by itself.
    await page.waitForSelector("#settingsSheet.open");
    // A club entered by hand.
    await page.click("#clubMenuBtn");
    await page.click("#manualClubItem");
    await page.fill("#manualClubId", "0123abcd-4567-89ab-cdef-0123456789ab");
    await page.fill("#manualPin", "43210");
    await page.click("#manualClub button[type=submit]");
    await page.waitForFunction(() => window.pelmarApp.config.clubConfigured === true);

    // The port "sim", typed, and the network read from the simulated modem.
    await page.selectOption("#portSelect", { label: "Type a port name…" });
    await page.fill("#manualPortInput", "sim");
    await page.click("#manualPortUse");
    await page.waitForFunction(() => {
      const cfg = window.pelmarApp.config;
      return cfg.selectedPortPath === "sim" && cfg.modemNetwork !== null && cfg.modemNetwork !== undefined;
    });
    await page.waitForFunction(() => !document.querySelector("#startBtn").disabled);
    await page.click("#startBtn");

    // A simulated time shows in the times list.
    await page.waitForFunction(() => window.pelmarApp.isRunning === true);
    await page.waitForSelector("#timesBody tr", { timeout: DEADLINE });
    const first = await page.locator("#timesBody tr").first().innerText();
    assert.match(first, /\d\d:\d\d:\d\d/);
    assert.equal(await page.locator("#timesEmpty").isHidden(), true);

    const violations = await page.evaluate(() => window.__violations);
    const bad = consoleLines.filter((l) => /Content Security Policy|Refused to|pageerror|Uncaught/i.test(l));
    assert.deepEqual(violations.concat(bad), []);
  } finally {
    await context?.close();
    const end = await cli.stop();
    assert.equal(end.code, 0, "pelmar-cli exit after SIGTERM:\n" + cli.stderr());
  }
});
