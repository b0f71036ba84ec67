import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, calls, setAnswer, assertClean, defaultTable, snapshot } from "./harness.mjs";

const suite = pageSuite();

const STARTUP = [
  "logs", "listen:log", "listen:changed", "listen:auth", "listen:update-status", "app_info",
  "snapshot", "set_always_on_top", "log", "list_ports", "log", "update_status",
];

test("start-up asks in order and opens the settings while stopped, none while running", async () => {
  for (const running of [false, true]) {
    const table = defaultTable(snapshot({ running, startedAt: running ? 1 : null, port: "/dev/ttyUSB0" }));
    table.logs = { result: [{ at: 1, level: "info", message: "Pelmar App 0.1.0 · data in /x" }] };
    const { page, context, console } = await suite.open({ table });
    const seen = (await calls(page)).map((c) => c.cmd);
    assert.deepEqual(seen, STARTUP);
    const open = await page.evaluate(() => ({
      settings: document.getElementById("settingsSheet").classList.contains("open"),
      gear: document.getElementById("settingsBtn").getAttribute("aria-pressed"),
      entries: window.pelmarApp.logEntries.length,
      inactive: document.querySelector("main").classList.contains("inactive"),
    }));
    assert.equal(open.settings, !running);
    assert.equal(open.gear, running ? null : "true");
    assert.equal(open.inactive, !running);
    assert.equal(open.entries, 1);
    // The periodic refresh runs every second from here on (after the one refresh the pin's
    // command scheduled).
    await page.clock.runFor(100);
    const before = await page.evaluate(() => window.__fake.count("snapshot"));
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.__fake.count("snapshot")), before + 3);
    await assertClean(page, console);
    await context.close();
  }
});

test("a failed first snapshot ends start-up; a later changed event still draws", async () => {
  const table = defaultTable(snapshot({ running: true, startedAt: 1, port: "/dev/ttyACM3" }));
  table.snapshot = { seq: [{ error: "state not managed" }, table.snapshot] };
  const { page, context, console } = await suite.open({ table, ready: false });
  await page.waitForFunction(() => window.__fake.count("snapshot") === 1, null, { polling: 20 });
  await page.clock.runFor(5000);
  for (let i = 0; i < 500 && !console.some((l) => l.includes("snapshot failed")); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(console.some((l) => l.startsWith("error: snapshot failed") && l.includes("state not managed")));
  const state = await page.evaluate(() => ({
    cmds: window.__fake.calls.map((c) => c.cmd),
    settings: document.getElementById("settingsSheet").classList.contains("open"),
    ports: document.getElementById("portSelect").options.length,
    status: document.getElementById("modemStatus").textContent,
  }));
  assert.deepEqual(state.cmds, STARTUP.slice(0, 7), "no periodic refresh, no ports, no update status");
  assert.equal(state.settings, false);
  assert.equal(state.ports, 0);
  assert.equal(state.status, "Not started");

  await page.evaluate(() => window.__fake.emit("changed", null));
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => document.getElementById("modemStatus").textContent), "/dev/ttyACM3");
  await context.close();
});

test("ten changed events within 50 ms give one snapshot 80 ms after the first", async () => {
  const { page, context, console } = await suite.open();
  const count = () => page.evaluate(() => window.__fake.count("snapshot"));
  const start = await count();
  for (let i = 0; i < 10; i++) {
    await page.evaluate(() => window.__fake.emit("changed", null));
    await page.clock.runFor(5);
  }
  await page.clock.runFor(29);
  assert.equal(await count(), start, "nothing before 80 ms");
  await page.clock.runFor(1);
  assert.equal(await count(), start + 1);
  await page.clock.runFor(500);
  assert.equal(await count(), start + 1, "the burst cost one snapshot");
  // A later burst starts a new timer.
  await page.evaluate(() => window.__fake.emit("changed", null));
  await page.clock.runFor(80);
  assert.equal(await count(), start + 2);
  await assertClean(page, console);
  await context.close();
});

test("an update ready before the page loaded is offered at once", async () => {
  const table = defaultTable();
  table.update_status = { result: { state: "ready", version: "0.2.0" } };
  const { page, context } = await suite.open({ table });
  const btn = await page.evaluate(() => {
    const b = document.getElementById("updateBtn");
    return { hidden: b.hidden, title: b.title };
  });
  assert.deepEqual(btn, { hidden: false, title: "Version 0.2.0 is ready to install" });
  // A later "downloading" status takes nothing away.
  await page.evaluate(() => window.__fake.emit("update-status", { state: "downloading", version: "0.3.0" }));
  assert.equal(await page.evaluate(() => document.getElementById("updateBtn").hidden), false);
  await context.close();
});

test("a failed command sent by call logs its error and still refreshes", async () => {
  const { page, context, console } = await suite.open();
  await setAnswer(page, "open_url", { error: "only https links open from the app" });
  const before = (await calls(page)).length;
  const snaps = await page.evaluate(() => window.__fake.count("snapshot"));
  await page.click("#helpBtn");
  await page.clock.runFor(80);
  const after = (await calls(page)).slice(before);
  assert.equal(after[0].cmd, "open_url");
  assert.match(after[0].args.url, /^https:\/\/.+\/kb\/pelmar-app\/$/);
  assert.deepEqual(after[1], { cmd: "log", args: { level: "error", message: "only https links open from the app" } });
  assert.equal(await page.evaluate(() => window.__fake.count("snapshot")), snaps + 1);
  await assertClean(page, console);
  await context.close();
});

test("before the first snapshot the settings read as empty and the flags as false", async () => {
  const table = defaultTable();
  table.app_info = { error: "not yet" };
  const { page, context } = await suite.open({ table, ready: false });
  await page.waitForFunction(() => window.__fake.count("app_info") === 1, null, { polling: 20 });
  const state = await page.evaluate(() => ({
    config: window.pelmarApp.config, running: window.pelmarApp.isRunning, paused: window.pelmarApp.paused,
    snapshots: window.__fake.count("snapshot"),
  }));
  assert.deepEqual(state, { config: {}, running: false, paused: false, snapshots: 0 });
  await context.close();
});
