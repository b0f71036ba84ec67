// The page end to end with a real login: `pelmar-cli-test --ui` (pelmar-cli with its service
// addresses on this machine) in simulation, a fake login service, data API and times target in
// this process, and chromium driving the page. The test plays the browser's part of the login: it
// reads the authorize address the program would have opened and requests the callback itself.
// The callback listens on the fixed port 8765: run under flock /tmp/pelmar-8765.lock.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { ROOT, badConsoleLines, pageSuite } from "./harness.mjs";
import { DEADLINE, newPage, startCli, startSimulatedModem } from "./cli-process.mjs";

const CLI = process.env.PELMAR_CLI_TEST || path.join(ROOT, "build", "cli", "pelmar-cli-test");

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

const suite = pageSuite({ serve: false });

test("log in through the page, pick a club, run the simulated modem: a time is uploaded and shows synced", async () => {
  const fake = await startFakeService();
  const cli = await startCli(CLI, [
    "--login-site", fake.base + "/login-site",
    "--data-api", fake.base + "/data-api",
    "--web-base", fake.base + "/times",
  ]);
  let context;
  try {
    let page, consoleLines;
    ({ context, page, consoleLines } = await newPage(suite.browser));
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
    await startSimulatedModem(page);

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
    assert.deepEqual(badConsoleLines(consoleLines), []);
  } finally {
    await context?.close();
    const end = await cli.stop();
    await fake.close();
    assert.equal(end.code, 0, "pelmar-cli-test exit after SIGTERM:\n" + cli.stderr());
  }
});
