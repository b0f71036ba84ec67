// The page end to end: served by the real `pelmar-cli --ui` in simulation, driven in chromium
// through its development bridge against the real core. Needs build/cli/pelmar-cli.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { ROOT, badConsoleLines, pageSuite } from "./harness.mjs";
import { DEADLINE, newPage, startCli, startSimulatedModem } from "./cli-process.mjs";

const CLI = process.env.PELMAR_CLI || path.join(ROOT, "build", "cli", "pelmar-cli");

const suite = pageSuite({ serve: false });

test("the page served by pelmar-cli --ui runs the simulated modem to a time on screen", async () => {
  const cli = await startCli(CLI);
  let context;
  try {
    assert.match(cli.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+$/);
    let page, consoleLines;
    ({ context, page, consoleLines } = await newPage(suite.browser));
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
    await startSimulatedModem(page);

    // A simulated time shows in the times list.
    await page.waitForSelector("#timesBody tr", { timeout: DEADLINE });
    const first = await page.locator("#timesBody tr").first().innerText();
    assert.match(first, /\d\d:\d\d:\d\d/);
    assert.equal(await page.locator("#timesEmpty").isHidden(), true);

    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual(violations.concat(badConsoleLines(consoleLines)), []);
  } finally {
    await context?.close();
    const end = await cli.stop();
    assert.equal(end.code, 0, "pelmar-cli exit after SIGTERM:\n" + cli.stderr());
  }
});
