// The page end to end: served by the real `pelmar-cli --ui` in simulation, driven in chromium
// through its development bridge against the real core. Needs build/cli/pelmar-cli.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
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

    // The printed address lands on the page itself, which takes the secret out of the address
    // bar; no cookie carries it.
    const response = await page.goto(cli.url);
    assert.equal(response.status(), 200);
    assert.equal(new URL(page.url()).search, "");
    assert.deepEqual(await context.cookies(), []);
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

test("a page on another loopback port neither receives the secret nor frames a working page", async () => {
  const cli = await startCli(CLI);
  const origin = new URL(cli.url).origin;
  const token = new URL(cli.url).searchParams.get("token");
  // Another program on this machine: its page frames pelmar-cli's page.
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><title>other</title><iframe src="${origin}/"></iframe>`);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const otherUrl = `http://127.0.0.1:${other.address().port}/`;
  let context;
  try {
    let page;
    ({ context, page } = await newPage(suite.browser));
    // The operator opens the printed address: the page works through the bridge.
    await page.goto(cli.url);
    await page.waitForFunction(() => window.pelmarApp && window.pelmarApp.snap);

    // Then, in the same tab, the other program's page. Only its frame's requests count: the
    // leaving page may still send its last ones.
    const toCli = [];
    page.on("request", (r) => {
      if (r.url().startsWith(origin) && r.frame() !== page.mainFrame()) {
        toCli.push({ path: new URL(r.url()).pathname, headers: r.headers() });
      }
    });
    await page.goto(otherUrl);
    assert.ok(seen.length > 0);
    for (const r of seen) assert.ok(!JSON.stringify(r).includes(token), JSON.stringify(r));
    // Loading the other page waited for its frame: the frame was refused, so none of the page's
    // scripts ran in it and no command or event request went out from it.
    assert.deepEqual(toCli.map((r) => r.path).filter((p) => p !== "/"), []);
    for (const r of toCli) assert.ok(!JSON.stringify(r).includes(token));
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame);
    assert.ok(!frame.url().startsWith(origin) ||
      (await frame.evaluate(() => typeof window.pelmarApp).catch(() => "undefined")) === "undefined", frame.url());

    // Back on its own address without the secret, the page still has it for this tab.
    await page.goto(origin + "/");
    await page.waitForFunction(() => window.pelmarApp && window.pelmarApp.snap);
    assert.deepEqual(await context.cookies(), []);
  } finally {
    await context?.close();
    await new Promise((resolve) => other.close(resolve));
    const end = await cli.stop();
    assert.equal(end.code, 0, "pelmar-cli exit after SIGTERM:\n" + cli.stderr());
  }
});
