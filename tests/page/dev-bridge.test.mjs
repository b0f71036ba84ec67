// The development bridge against a small stand-in for the companion program's endpoints.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, startServer, collectConsole, assertClean, defaultTable, snapshot, TIME_ZONE } from "./harness.mjs";

const suite = pageSuite({ serve: false });

// Answers /invoke/<cmd> from a table and /events?after=N as a long poll over a queue.
function fakeCore() {
  const table = defaultTable(snapshot());
  table.fails = { status: 500, body: { error: "the modem is already busy" } };
  table.nothing = { result: null };
  const invoked = [];
  const polls = [];
  const events = []; // position i + 1 is events[i]
  let waiting = [];
  const reply = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(typeof body === "string" ? body : JSON.stringify(body));
  };
  const answerPoll = (res, after) => {
    reply(res, 200, { next: events.length, events: events.slice(after) });
  };
  async function routes(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname.startsWith("/invoke/")) {
      let body = "";
      for await (const chunk of req) body += chunk;
      const cmd = url.pathname.slice("/invoke/".length);
      invoked.push({ cmd, body, type: req.headers["content-type"] });
      const a = table[cmd];
      if (!a) reply(res, 404, { error: "unknown command " + cmd });
      else if (a.status) reply(res, a.status, a.body);
      else reply(res, 200, { result: a.result });
      return true;
    }
    if (req.method === "GET" && url.pathname === "/events") {
      const after = Number(url.searchParams.get("after"));
      polls.push(after);
      if (events.length > after) answerPoll(res, after);
      else waiting.push({ res, after });
      return true;
    }
    return false;
  }
  function emit(event, payload) {
    events.push({ event, payload });
    const w = waiting;
    waiting = [];
    for (const { res, after } of w) answerPoll(res, after);
  }
  function release() {
    for (const { res } of waiting) res.destroy();
    waiting = [];
  }
  return { routes, invoked, polls, emit, release };
}

async function open(core, { shellObject = false } = {}) {
  const server = await startServer({ routes: core.routes, connectSelf: true });
  const context = await suite.browser.newContext({ timezoneId: TIME_ZONE, viewport: { width: 460, height: 640 } });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const lines = collectConsole(page);
  const requests = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  if (shellObject) {
    await page.addInitScript(() => {
      const calls = [];
      window.__shellCalls = calls;
      window.__PELMAR__ = {
        core: { invoke: (cmd) => { calls.push(cmd); return new Promise(() => {}); } },
        event: { listen: () => Promise.resolve(() => {}) },
      };
      window.__shellObject = window.__PELMAR__;
    });
  }
  await page.goto(server.url + "index.html");
  return { page, lines, requests, close: async () => { core.release(); await context.close(); await server.close(); } };
}

test("commands go out as JSON posts and come back as result or error", async () => {
  const core = fakeCore();
  const { page, lines, close } = await open(core);
  await page.waitForFunction(() => document.getElementById("portSelect").options.length > 0);
  const logs = core.invoked.find((c) => c.cmd === "logs");
  assert.deepEqual(logs, { cmd: "logs", body: "{}", type: "application/json" });
  const snap = core.invoked.find((c) => c.cmd === "snapshot");
  assert.equal(snap.body, '{"openDevice":null}');

  const got = await page.evaluate(async () => {
    const inv = window.__PELMAR__.core.invoke;
    const out = {};
    try { await inv("fails", { network: 3 }); } catch (e) { out.error = e; }
    out.nothing = await inv("nothing");
    try { await inv("missing"); } catch (e) { out.missing = e; }
    out.devBridge = window.__PELMAR__.devBridge;
    return out;
  });
  assert.deepEqual(got, { error: "the modem is already busy", nothing: null, missing: "unknown command missing",
    devBridge: true });
  assert.equal(core.invoked.find((c) => c.cmd === "fails").body, '{"network":3}');
  await assertClean(page, lines.filter((l) => !l.includes("Failed to load resource")));
  await close();
});

test("events reach every handler once, in order, also when one handler throws", async () => {
  const core = fakeCore();
  const { page, lines, close } = await open(core);
  await page.waitForFunction(() => document.getElementById("portSelect").options.length > 0);
  await page.evaluate(() => {
    window.__seen = [];
    const ev = window.__PELMAR__.event;
    ev.listen("probe", () => { throw new Error("handler broke"); });
    ev.listen("probe", (e) => window.__seen.push(e.payload));
    return ev.listen("probe", () => {}).then((unlisten) => unlisten());
  });
  core.emit("probe", 1);
  core.emit("nobody-listens", "x");
  core.emit("probe", { n: 2 });
  await page.waitForFunction(() => window.__seen.length >= 2);
  core.emit("probe", 3);
  await page.waitForFunction(() => window.__seen.length >= 3);
  core.emit("log", { at: 1, level: "info", message: "through the bridge" });
  await page.waitForFunction(() => window.pelmarApp.logEntries.some((e) => e.message === "through the bridge"));
  assert.deepEqual(await page.evaluate(() => window.__seen), [1, { n: 2 }, 3]);
  // Each position is asked once: no reply was handed out twice.
  assert.equal(new Set(core.polls).size, core.polls.length, "polls " + core.polls.join(","));
  assert.equal(core.polls[0], 0);
  assert.ok(lines.some((l) => l.startsWith("error: event handler failed probe")));
  await close();
});

test("inside the application the script leaves the shell's object alone and sends nothing", async () => {
  const core = fakeCore();
  const { page, requests, close } = await open(core, { shellObject: true });
  await page.waitForFunction(() => window.__shellCalls.includes("logs"));
  const state = await page.evaluate(() => ({
    same: window.__PELMAR__ === window.__shellObject, devBridge: window.__PELMAR__.devBridge,
  }));
  assert.deepEqual(state, { same: true, devBridge: undefined });
  assert.deepEqual(requests.filter((p) => p.startsWith("/events") || p.startsWith("/invoke")), []);
  assert.deepEqual(core.invoked, []);
  await close();
});
