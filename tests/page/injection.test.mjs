import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite, showSnapshot, assertClean, defaultTable,
  snapshot, device, record, NOW, sheetsStill,
} from "./harness.mjs";

const suite = pageSuite();

const EVIL = `<img src=x onerror="window.__pwned=1"><b>x</b>"'&amp;`;

test("every text from outside is shown as text, never read as markup", async () => {
  const latest = record({ deviceNum: 5, chnlNum: EVIL, enteredBib: EVIL, acquired: (NOW - 500) * 1000 });
  const snap = snapshot({
    running: true, startedAt: NOW - 1000, port: EVIL, reconnecting: true,
    config: { clubConfigured: true, clubName: EVIL, clubUUID: EVIL, devicePin: "12345", selectedPortPath: EVIL },
    devices: [device({ deviceNum: 5, deviceID: EVIL, syncTime: EVIL, latest, batteryMain: true })],
    recent: [latest], totals: { local: 1, synced: 0, skipped: 0 },
    upload: { lastOkAt: null, lastError: EVIL, lastErrorAt: NOW, retryAt: null },
    openDevice: 5, deviceRecords: [latest], deviceRecordCount: 1, dataDir: EVIL,
  });
  const table = defaultTable(snap);
  table.logs = { result: [{ at: NOW, level: "error", message: EVIL }] };
  table.list_ports = { result: [{ path: EVIL, details: [EVIL, "FTDI"] }] };
  table.update_status = { result: { state: "ready", version: EVIL } };
  const { page, context, console } = await suite.open({ table });
  await page.evaluate(() => window.__fake.emit("log", { at: Date.now(), level: "warn", message: "<i>event</i>" }));
  await page.evaluate(() => window.pelmarApp.openDevice(5));
  await page.click("#deviceSheet [data-close]");
  await page.evaluate(() => window.pelmarApp.openDevice(5));
  await page.evaluate(() => window.pelmarApp.toast("<u>toast</u>"));
  await page.evaluate(() => window.pelmarApp.copyLog());

  const seen = await page.evaluate(() => ({
    pwned: window.__pwned === 1,
    imgs: document.querySelectorAll("img").length,
    injected: document.querySelectorAll("[onerror], body b:not(#notStartedHint b), i:not(.hint i), u").length,
    deviceCells: [...document.querySelector("#devicesBody tr").cells].slice(3, 5).map((c) => c.textContent),
    timesCells: [...document.querySelector("#timesBody tr").cells].slice(2, 4).map((c) => c.textContent),
    sheetCells: [...document.querySelector("#deviceTimesBody tr").cells].slice(2, 4).map((c) => c.textContent),
    meta: [...document.querySelectorAll("#deviceMeta .row")].map((r) => r.textContent),
    dotTitle: document.querySelector("#devicesBody .dot").title,
    modem: document.getElementById("modemStatus").textContent,
    uploadTip: document.getElementById("uploadStatus").title,
    club: document.getElementById("clubNameText").textContent,
    port: document.getElementById("portSelect").options[1].textContent,
    portValue: document.getElementById("portSelect").options[1].value,
    update: document.getElementById("updateBtn").title,
    toast: document.querySelector(".toast").textContent,
  }));
  assert.equal(seen.pwned, false);
  assert.equal(seen.imgs, 2, "only the two images of the markup");
  assert.equal(seen.injected, 0);
  assert.deepEqual(seen.deviceCells, [EVIL, EVIL]);
  assert.deepEqual(seen.timesCells, [EVIL, EVIL]);
  assert.deepEqual(seen.sheetCells, [EVIL, EVIL]);
  assert.ok(seen.meta.includes("ID " + EVIL));
  assert.ok(seen.meta.includes("Clock synced " + EVIL));
  assert.equal(seen.dotTitle, "Modem disconnected");
  assert.equal(seen.modem, "Modem unplugged? Reconnecting to " + EVIL + "…");
  assert.equal(seen.uploadTip, EVIL);
  assert.equal(seen.club, EVIL);
  assert.equal(seen.port, EVIL + " (" + EVIL + ", FTDI)");
  assert.equal(seen.portValue, EVIL);
  assert.equal(seen.update, "Version " + EVIL + " is ready to install");
  assert.equal(seen.toast, "<u>toast</u>");

  // The log panel is drawn with the core's entries and an event's entry.
  await page.keyboard.press("Escape");
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await page.click("#logsToggle");
  const log = await page.evaluate(() => [...document.querySelectorAll("#logList .msg")].map((m) => m.textContent));
  assert.ok(log.includes(EVIL) && log.includes("<i>event</i>"));
  assert.equal(await page.evaluate(() => document.querySelectorAll("#logList i, #logList img").length), 0);
  await assertClean(page, console);
  await context.close();
});

test("texts from the login, the service, the ports and the update reach the settings as text", async () => {
  const snap = snapshot({ config: { clubConfigured: true, clubUUID: "0a1b2c3d-0000-4000-8000-000000000001",
    clubName: "Old", devicePin: "12345", selectedPortPath: "/dev/ttyUSB0" }, totals: { local: 1, synced: 0, skipped: 0 } });
  const table = defaultTable(snap);
  table.list_ports = { error: EVIL };
  table.read_modem_network = { error: EVIL };
  table.login_start = { error: EVIL };
  table.club_pin = { seq: [{ error: EVIL }, { result: { name: EVIL, pin: "54321" } }] };
  table.update_status = { result: { state: "ready", version: EVIL } };
  const { page, context, console } = await suite.open({ table });
  const injected = () => page.evaluate(() => ({
    pwned: window.__pwned === 1,
    count: document.querySelectorAll("[onerror], #settingsSheet b:not(#notStartedHint b), dialog b").length,
  }));
  const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);

  assert.equal(await text("portHint"), "Couldn't list serial ports (" + EVIL + "). You can still type the port name.");
  await page.evaluate(() => window.pelmarApp.beginClubChange("connect"));
  await page.evaluate(() => window.pelmarApp.authorizeOAuth());
  assert.equal(await text("authStatus"), "Couldn't start the login (" + EVIL + ").");
  await page.evaluate((m) => window.__fake.emit("auth", { state: "error", message: m }), EVIL);
  assert.equal(await text("authStatus"), EVIL);
  const clubs = [{ uuid: "5f2e8a10-77c3-4b1e-9d04-3c6a1b2e8f90", name: EVIL }, { uuid: EVIL, name: "B" }];
  await page.evaluate(([c, name]) => window.__fake.emit("auth", { state: "done", user: { name }, clubs: c }), [clubs, EVIL]);
  assert.equal(await text("clubNameText"), "✓ Logged in as " + EVIL);
  assert.deepEqual(await page.evaluate(() => [...document.getElementById("clubSelect").options].map((o) => o.textContent)),
    ["Select a club to send times to", EVIL, "B"]);
  await page.selectOption("#clubSelect", "5f2e8a10-77c3-4b1e-9d04-3c6a1b2e8f90");
  await page.waitForFunction(() => window.__fake.count("club_pin") === 1, null, { polling: 20 });
  await page.waitForFunction(() => document.getElementById("authStatus").textContent.startsWith("Couldn't read"));
  assert.ok((await text("authStatus")).includes("(" + EVIL + ")"));
  await page.selectOption("#clubSelect", "");
  await page.selectOption("#clubSelect", "5f2e8a10-77c3-4b1e-9d04-3c6a1b2e8f90");
  await page.waitForFunction(() => document.getElementById("clubTimesDialog").open, null, { polling: 20 });
  assert.equal(await text("clubTimesResend"), "Resend old times to " + EVIL);
  assert.deepEqual(await injected(), { pwned: false, count: 0 });
  await page.click("#clubTimesDialog button[value=cancel]");

  await page.selectOption("#portSelect", "__type_port__");
  await page.fill("#manualPortInput", EVIL);
  await page.click("#manualPortUse");
  await page.waitForFunction(() => window.__fake.count("set_port") === 1, null, { polling: 20 });
  assert.equal(await page.evaluate(() => document.getElementById("portSelect").selectedOptions[0].textContent), EVIL);

  await page.click("#updateBtn");
  assert.equal(await text("updateText"), "Version " + EVIL + " is ready (you have 0.1.0).");
  await page.keyboard.press("Escape");
  assert.deepEqual(await injected(), { pwned: false, count: 0 });
  assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 2);
  await assertClean(page, console);
  await context.close();
});
