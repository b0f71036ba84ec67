import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite, showSnapshot, setAnswer, assertClean, defaultTable, snapshot,
  device, waitFor, until, closeDialog, argsOf, pageLog, settle, NOW, sheetsStill,
} from "./harness.mjs";

const suite = pageSuite();

const READY = { clubConfigured: true, clubUUID: "0a1b2c3d-0000-4000-8000-000000000001", clubName: "Vasa SK",
  devicePin: "48213", selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };
const RUN = { running: true, startedAt: NOW - 60000, port: "/dev/ttyUSB0" };
// Synced an hour ago, but its latest time is far from the time of day (10:00 at NOW).
const SYNCED = device({ syncAt: NOW - 3600000, lastTime: "05:00:00.0000" });
const UNSYNCED = device({ syncAt: null, lastTime: "00:12:00.0000" });

test("clock sync: the question only when clocks look synced, its answers mapped to keepTimes", async () => {
  const cases = [
    ["keep", [SYNCED], (p) => p.click("#syncDialog button[value=keep]"), true],
    ["resend", [SYNCED], (p) => p.click("#syncDialog button[value=resend]"), false],
    ["cancel", [SYNCED], (p) => p.click("#syncDialog button[value=cancel]"), null],
    ["Escape", [SYNCED], (p) => p.keyboard.press("Escape"), null],
    ["not synced: no question", [UNSYNCED], null, true],
    ["synced but silent: no question", [{ ...SYNCED, lastHeard: NOW - 20001 }], null, true],
    ["near the time of day", [device({ lastTime: "09:59:58.1234" })], (p) => p.click("#syncDialog button[value=keep]"), true],
  ];
  for (const [label, devices, answer, keepTimes] of cases) {
    const table = defaultTable(snapshot({ ...RUN, config: READY, devices }));
    const { page, context, console } = await suite.open({ table });
    await page.click("#settingsBtn");
    await sheetsStill(page);
    assert.equal(await page.textContent("#syncTimeBtn"), answer ? "Re-sync Pelmar clocks" : "Sync Pelmar clocks", label);
    await page.click("#syncTimeBtn");
    if (answer) {
      await until(page, () => document.getElementById("syncDialog").open, null, "the question (" + label + ")");
      await closeDialog(page, "syncDialog", () => answer(page));
    } else {
      await waitFor(page, "request_sync");
      assert.equal(await page.evaluate(() => document.getElementById("syncDialog").open), false, label);
    }
    assert.deepEqual(await argsOf(page, "request_sync"), keepTimes === null ? [] : [{ keepTimes }], label);
    assert.equal((await pageLog(page)).includes("info: Time sync cancelled"), keepTimes === null, label);
    assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings", label);
    await assertClean(page, console);
    await context.close();
  }
});

test("clock sync refused or impossible", async () => {
  const table = defaultTable(snapshot({ ...RUN, config: READY, devices: [UNSYNCED] }));
  table.request_sync = { error: "Resume the modem to sync clocks" };
  const { page, context, console } = await suite.open({ table });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await page.click("#syncTimeBtn");
  await settle(page);
  assert.ok((await pageLog(page)).includes("error: Resume the modem to sync clocks"));
  await showSnapshot(page, snapshot({ config: READY }));
  await page.evaluate(() => window.pelmarApp.syncTime());
  await settle(page);
  assert.ok((await pageLog(page)).includes("error: System not running"));
  assert.equal((await argsOf(page, "request_sync")).length, 1);
  await assertClean(page, console);
  await context.close();
});

test("near the time of day: 60 s ahead and 7200 s behind count, a second more does not", async () => {
  const at = async (time, lastTimes) => {
    const { page, context } = await suite.open({ time });
    const got = await page.evaluate((times) => {
      const app = window.pelmarApp;
      app.snap = { ...app.snap, running: true, paused: false, startedAt: Date.now() - 60000 };
      return times.map((t) => app.clocksLookSynced([{ deviceNum: 1, lastHeard: Date.now() - 1000, syncAt: null, lastTime: t }]));
    }, lastTimes);
    await context.close();
    return got;
  };
  assert.deepEqual(await at(NOW, ["10:01:00.0000", "10:01:01.0000", "08:00:00.0000", "07:59:59.0000", "10:00:00.0000"]),
    [true, false, true, false, true]);
  // Ten seconds after local midnight a clock at 23:59:30 is not near.
  assert.deepEqual(await at(Date.UTC(2026, 5, 16, 21, 0, 10), ["23:59:30.0000", "00:00:05.0000"]), [false, true]);
});

test("roll-up once per load, 3000 ms after the first new confirmation while the settings are open", async () => {
  const synced = (at) => snapshot({ ...RUN, config: { ...READY, lastClockSync: at }, devices: [SYNCED] });
  const table = defaultTable(synced(NOW - 600000));
  const { page, context, console } = await suite.open({ table });
  const sheetOpen = () => page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open"));
  // Loaded after today's sync: the live clock shows, nothing rolls up.
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await page.clock.runFor(5000);
  assert.equal(await sheetOpen(), true);
  assert.equal(await page.isVisible("#syncClock"), true);

  await showSnapshot(page, synced(NOW + 4000));
  await page.clock.runFor(2900);
  assert.equal(await sheetOpen(), true);
  await page.clock.runFor(100);
  assert.equal(await sheetOpen(), false);
  const looks = () => page.evaluate(() => ({
    slow: document.getElementById("settingsSheet").classList.contains("slow"),
    attention: document.getElementById("settingsBtn").classList.contains("attention"),
  }));
  assert.deepEqual(await looks(), { slow: true, attention: true });
  await page.clock.runFor(1000);
  assert.deepEqual(await looks(), { slow: false, attention: true });
  await page.clock.runFor(1200);
  assert.deepEqual(await looks(), { slow: false, attention: false });

  // A later confirmation in the same load never rolls up.
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await showSnapshot(page, synced(NOW + 20000));
  await page.clock.runFor(4000);
  assert.equal(await sheetOpen(), true);
  await assertClean(page, console);
  await context.close();
});

test("roll-up gives way to a club change under way", async () => {
  const synced = (at) => snapshot({ ...RUN, paused: true, config: { ...READY, lastClockSync: at } });
  const table = defaultTable(synced(null));
  const { page, context, console } = await suite.open({ table });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await showSnapshot(page, synced(NOW));
  await page.click("#clubMenuBtn");
  await page.click("#changeClubItem");
  await page.click("#authorizeBtn");
  await waitFor(page, "login_start");
  // The operator is in the browser now, not over the settings.
  await page.mouse.move(230, 635);
  assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").matches(":hover")), false);
  await page.clock.runFor(3000);
  assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings");
  assert.equal(await page.evaluate(() => window.pelmarApp.loginWaiting), true);
  assert.equal(await page.evaluate(() => window.__fake.count("login_cancel")), 0);
  await assertClean(page, console);
  await context.close();
});

test("roll-up is given up when the log panel is open, and never armed with the settings closed", async () => {
  const synced = (at) => snapshot({ ...RUN, config: { ...READY, lastClockSync: at } });
  const table = defaultTable(synced(null));
  const { page, context } = await suite.open({ table });
  // Closed settings: a confirmation arms nothing.
  await showSnapshot(page, synced(NOW - 1000));
  assert.equal(await page.evaluate(() => window.pelmarApp.rolledUpToday ?? false), false);
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await page.click("#logsToggle");
  await showSnapshot(page, synced(NOW));
  await page.clock.runFor(3000);
  assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings");
  // Not tried again.
  await page.click("#logsToggle");
  await showSnapshot(page, synced(NOW + 3000));
  await page.clock.runFor(5000);
  assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings");
  await context.close();
});

test("live clock: text, tooltip and when it shows", async () => {
  const time = Date.UTC(2026, 5, 17, 6, 5, 3, 789);
  const table = defaultTable(snapshot({ ...RUN, config: { ...READY, lastClockSync: Date.UTC(2026, 5, 17, 6, 4, 0) } }));
  const { page, context, console } = await suite.open({ table, time });
  const clock = () => page.evaluate(() => {
    window.pelmarApp.renderSyncClock();
    const c = document.getElementById("syncClock");
    return c.hidden ? null : [c.textContent, c.title];
  });
  assert.deepEqual(await clock(), ["09:05:03.7",
    "Pelmar clocks synced at 09:04:00. Pelmar displays should match this time."]);
  await showSnapshot(page, snapshot({ config: { ...READY, lastClockSync: time - 1000 } }));
  assert.equal(await clock(), null, "stopped");
  await showSnapshot(page, snapshot({ ...RUN, config: { ...READY, lastClockSync: time - 86400000 } }));
  assert.equal(await clock(), null, "synced yesterday");
  await assertClean(page, console);
  await context.close();
});

test("pin: stored state sent again at load, toggled by the button, not redrawn from snapshots", async () => {
  const table = defaultTable(snapshot({ config: { alwaysOnTop: true } }));
  const { page, context, console } = await suite.open({ table });
  const pin = () => page.evaluate(() => {
    const b = document.getElementById("pinBtn");
    return [b.hidden, b.getAttribute("aria-pressed"), b.title];
  });
  assert.deepEqual(await pin(), [false, "true", "Kept on top of other windows (click to release)"]);
  assert.deepEqual(await argsOf(page, "set_always_on_top"), [{ on: true }]);
  await page.click("#pinBtn");
  assert.deepEqual(await pin(), [false, "false", "Keep window on top of other windows"]);
  await setAnswer(page, "set_always_on_top", { error: "no main window" });
  await page.click("#pinBtn");
  await settle(page);
  assert.deepEqual(await pin(), [false, "true", "Kept on top of other windows (click to release)"]);
  assert.deepEqual(await argsOf(page, "set_always_on_top"), [{ on: true }, { on: false }, { on: true }]);
  assert.ok((await pageLog(page)).includes("error: no main window"));
  await showSnapshot(page, snapshot({ config: { alwaysOnTop: false } }));
  assert.equal((await pin())[1], "true");
  await assertClean(page, console);
  await context.close();
});

test("update: the button from a ready status, its dialog, install, later and a failed install", async () => {
  const { page, context, console } = await suite.open();
  const visible = () => page.evaluate(() => !document.getElementById("updateBtn").hidden);
  await page.evaluate(() => window.__fake.emit("update-status", { state: "downloading", version: "0.2.0" }));
  assert.equal(await visible(), false);
  await page.evaluate(() => window.__fake.emit("update-status", { state: "ready", version: "0.2.0" }));
  assert.equal(await visible(), true);
  assert.equal(await page.getAttribute("#updateBtn", "title"), "Version 0.2.0 is ready to install");

  for (const close of [(p) => p.click("#updateDialog button[value=later]"), (p) => p.keyboard.press("Escape")]) {
    await page.click("#updateBtn");
    assert.equal(await page.textContent("#updateText"), "Version 0.2.0 is ready (you have 0.1.0).");
    await closeDialog(page, "updateDialog", () => close(page));
  }
  assert.equal(await page.evaluate(() => window.__fake.count("install_update")), 0);

  await setAnswer(page, "install_update", { error: "no update is ready" });
  await page.click("#updateBtn");
  await page.click("#updateDialog button[value=install]");
  await waitFor(page, "install_update");
  await settle(page);
  assert.ok((await pageLog(page)).includes("error: no update is ready"));
  assert.equal(await visible(), true, "the button stays after a failed install");
  await assertClean(page, console);
  await context.close();

  // Ready before the page loaded: the dialog offers it at once.
  const table = defaultTable();
  table.update_status = { result: { state: "ready", version: "0.3.1" } };
  table.install_update = { hold: true };
  const loaded = await suite.open({ table });
  await loaded.page.click("#updateBtn");
  assert.equal(await loaded.page.textContent("#updateText"), "Version 0.3.1 is ready (you have 0.1.0).");
  await loaded.page.click("#updateDialog button[value=install]");
  await waitFor(loaded.page, "install_update");
  assert.deepEqual(await argsOf(loaded.page, "install_update"), [null]);
  await loaded.context.close();
});
