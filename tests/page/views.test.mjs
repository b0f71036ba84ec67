import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, showSnapshot, assertClean, snapshot, device, record, NOW, us, sheetsStill } from "./harness.mjs";

const suite = pageSuite();

const CLUB = { clubConfigured: true, clubUUID: "0a1b2c3d-0000-4000-8000-000000000001", clubName: "Vasa SK", devicePin: "48213" };
const RUN = { running: true, startedAt: NOW - 60000, port: "/dev/ttyUSB0" };

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test("modem status line", async () => {
  const { page, context, console } = await suite.open();
  const cases = [
    [{ running: false }, "dot", "Not started"],
    [{ ...RUN, reconnecting: true, paused: true }, "dot bad pulse", "Modem unplugged? Reconnecting to /dev/ttyUSB0…"],
    [{ ...RUN, paused: true }, "dot warn", "Modem paused"],
    [RUN, "dot ok", "/dev/ttyUSB0"],
    [{ ...RUN, port: null }, "dot ok", "Connected"],
  ];
  for (const [over, dot, label] of cases) {
    await showSnapshot(page, snapshot(over));
    assert.equal(await page.evaluate(() => document.getElementById("modemDot").className), dot);
    assert.equal(await text(page, "modemStatus"), label);
  }
  await assertClean(page, console);
  await context.close();
});

test("upload status line", async () => {
  const { page, context } = await suite.open();
  const failing = { lastError: "HTTP 502 from the times target", retryAt: NOW + 4200, lastErrorAt: NOW - 1, lastOkAt: null };
  const cases = [
    [{ totals: { local: 3, synced: 0, skipped: 0 }, upload: failing }, "dot bad", "No club set · 3 not synced",
      "Connect to your Tarvik club in Settings to sync times"],
    [{}, "dot", "No club set", "Connect to your Tarvik club in Settings to sync times"],
    [{ config: CLUB, totals: { local: 3, synced: 1, skipped: 0 }, upload: failing }, "dot bad", "Sync failing · 3 pending",
      "HTTP 502 from the times target (trying again in 5 s)"],
    [{ config: CLUB, totals: { local: 3, synced: 1, skipped: 0 }, upload: { ...failing, retryAt: NOW - 10 } },
      "dot bad", "Sync failing · 3 pending", "HTTP 502 from the times target"],
    [{ config: CLUB, totals: { local: 2, synced: 1, skipped: 0 } }, "dot warn", "2 pending", ""],
    [{ config: CLUB }, "dot ok", "Nothing to sync", ""],
    [{ config: CLUB, totals: { local: 0, synced: 10, skipped: 2 } }, "dot ok", "All 10 synced · 2 not sent", ""],
    [{ config: CLUB, totals: { local: 0, synced: 10, skipped: 0 } }, "dot ok", "All 10 synced", ""],
  ];
  for (const [over, dot, label, tip] of cases) {
    await showSnapshot(page, snapshot(over));
    const got = await page.evaluate(() => ({
      dot: document.getElementById("uploadDot").className,
      text: document.getElementById("uploadText").textContent,
      tip: document.getElementById("uploadStatus").title,
    }));
    assert.deepEqual(got, { dot, text: label, tip }, JSON.stringify(over));
  }
  await context.close();
});

test("device states at their boundaries, and ages", async () => {
  const { page, context, console } = await suite.open();
  const rows = () => page.evaluate(() => [...document.querySelectorAll("#devicesBody tr")].map((tr) => ({
    cls: tr.className, dot: tr.querySelector(".dot").className, label: tr.querySelector(".dot").title,
  })));
  const devices = [
    device({ deviceNum: 1, lastHeard: NOW - 19999 }),
    device({ deviceNum: 2, lastHeard: NOW - 20000 }),
    device({ deviceNum: 3, lastHeard: null }),
    device({ deviceNum: 4, lastHeard: NOW - 59400 }),
    device({ deviceNum: 5, lastHeard: NOW - 59500 }),
    device({ deviceNum: 6, lastHeard: NOW - 3599500 }),
    device({ deviceNum: 7, lastHeard: NOW + 5000 }),
  ];
  await showSnapshot(page, snapshot({ ...RUN, startedAt: NOW - 19999, devices }));
  assert.deepEqual(await rows(), [
    { cls: "clickable", dot: "dot ok", label: "Heard 20s ago" },
    { cls: "clickable offline", dot: "dot bad", label: "No reply since 20s ago" },
    { cls: "clickable", dot: "dot", label: "Waiting for reply" },
    { cls: "clickable offline", dot: "dot bad", label: "No reply since 59s ago" },
    { cls: "clickable offline", dot: "dot bad", label: "No reply since 1m ago" },
    { cls: "clickable offline", dot: "dot bad", label: "No reply since 1h ago" },
    { cls: "clickable", dot: "dot ok", label: "Heard 0s ago" },
  ]);
  await showSnapshot(page, snapshot({ ...RUN, startedAt: NOW - 20000, devices: [devices[2]] }));
  assert.equal((await rows())[0].label, "No reply");
  await showSnapshot(page, snapshot({ ...RUN, paused: true, devices }));
  assert.ok((await rows()).every((r) => r.dot === "dot" && r.label === "Modem paused"));
  await showSnapshot(page, snapshot({ ...RUN, reconnecting: true, devices }));
  assert.ok((await rows()).every((r) => r.cls === "clickable offline" && r.label === "Modem disconnected"));
  await showSnapshot(page, snapshot({ devices }));
  assert.ok((await rows()).every((r) => r.dot === "dot" && r.label === "Not running"));
  await assertClean(page, console);
  await context.close();
});

test("device rows: latest time, counts, pending mark and battery icon", async () => {
  const { page, context } = await suite.open();
  // 07:05:09.123456 local time (Helsinki, UTC+3 in June).
  const at = us(Date.UTC(2026, 5, 17, 4, 5, 9)) + 123456;
  const devices = [
    device({ deviceNum: 2, batteryMain: true, batteryAux: true, counts: { local: 2, synced: 5, skipped: 1 },
      latest: record({ deviceNum: 2, microseconds: at, chnlNum: "3", enteredBib: "77" }) }),
    device({ deviceNum: 4, batteryAux: true, latest: null }),
    device({ deviceNum: 5, latest: record({ deviceNum: 5, microseconds: us(Date.UTC(2026, 5, 17, 4, 0, 0)) + 5 }) }),
  ];
  await showSnapshot(page, snapshot({ ...RUN, devices }));
  const rows = await page.evaluate(() => [...document.querySelectorAll("#devicesBody tr")].map((tr) => ({
    device: tr.dataset.device,
    cells: [...tr.cells].slice(2).map((c) => c.textContent),
    batt: [...tr.querySelectorAll("svg.batt")].map((s) => s.getAttribute("class") + "|" + s.getAttribute("aria-label")),
    pendingTip: tr.querySelector(".pending")?.title ?? null,
  })));
  assert.deepEqual(rows, [
    { device: "2", cells: ["07:05:09.1234", "3", "77", "8 2↑"],
      batt: ["batt bad|Low battery and Low auxiliary battery"], pendingTip: "Waiting to sync to Tarvik" },
    { device: "4", cells: ["—", "", "", "0"], batt: ["batt warn|Low auxiliary battery"], pendingTip: null },
    { device: "5", cells: ["07:00:00.0000", "1", "101", "0"], batt: [], pendingTip: null },
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("devicesEmpty").hidden), true);
  await showSnapshot(page, snapshot({ ...RUN }));
  assert.equal(await text(page, "devicesEmpty"),
    "Listening for Pelmars. Turn one on, or check the highest Pelmar number in Settings.");
  await context.close();
});

test("times list: cap, upload cells, and no rebuild without a change", async () => {
  const { page, context } = await suite.open();
  const recent = Array.from({ length: 150 }, (_, i) => record({
    deviceNum: 1 + (i % 3), recordNum: 150 - i, acquired: us(NOW - 60000 - i * 1000),
    microseconds: us(NOW - 60000 - i * 1000), status: ["synced", "skipped", "local"][i % 3],
  }));
  const snap = snapshot({ config: CLUB, recent, totals: { local: 50, synced: 50, skipped: 50 } });
  await showSnapshot(page, snap);
  const first = await page.evaluate(() => {
    const rows = document.querySelectorAll("#timesBody tr");
    rows[0].__mark = true;
    return { n: rows.length, cells: [...rows[0].cells, ...rows[1].cells, ...rows[2].cells].map((c) => c.className + ":" + c.textContent),
      skippedTip: rows[1].cells[4].title, empty: document.getElementById("timesEmpty").hidden };
  });
  assert.equal(first.n, 100);
  assert.equal(first.empty, true);
  assert.deepEqual(first.cells.filter((c) => c.startsWith("state-")),
    ["state-synced:Synced", "state-skipped:Not sent", "state-local:Pending"]);
  assert.equal(first.skippedTip, "Recorded for the previous club and not sent");

  await page.clock.runFor(1000); // the periodic refresh, same content
  assert.equal(await page.evaluate(() => document.querySelector("#timesBody tr").__mark === true), true);

  recent[0] = { ...recent[0], status: "local" }; // a shown time goes back to pending
  await showSnapshot(page, { ...snap, recent, totals: { local: 51, synced: 49, skipped: 50 } });
  assert.equal(await page.evaluate(() => document.querySelector("#timesBody tr").__mark), undefined);

  await showSnapshot(page, snapshot({ config: CLUB }));
  assert.equal(await page.evaluate(() => document.querySelectorAll("#timesBody tr").length), 0);
  assert.equal(await page.evaluate(() => document.getElementById("timesEmpty").hidden), false);
  await context.close();
});

test("new-time highlight: its step set from the time's age and kept across rebuilds", async () => {
  const { page, context, console } = await suite.open();
  const fresh = record({ acquired: us(NOW - 1520) });
  const old = record({ recordNum: 0, acquired: us(NOW - 4000) });
  await showSnapshot(page, snapshot({ ...RUN, recent: [fresh, old], totals: { local: 2, synced: 0, skipped: 0 },
    devices: [device({ latest: fresh })] }));
  const read = () => page.evaluate(() => ["#timesBody tr", "#devicesBody tr"].map((sel) =>
    [...document.querySelectorAll(sel)].map((tr) => ({ cls: tr.className, step: tr.dataset.step ?? "" }))));
  let [times, devices] = await read();
  assert.deepEqual(times, [{ cls: "fresh", step: "1" }, { cls: "", step: "" }]);
  assert.deepEqual(devices, [{ cls: "clickable fresh", step: "1" }]);

  // A newer time adds its row: the rows already shown are kept, their highlight going on,
  // and the new one starts at its age.
  await page.clock.runFor(200);
  await page.evaluate(() => { document.querySelector("#timesBody tr").__mark = true; });
  const newer = record({ recordNum: 2, acquired: us(NOW + 100) });
  await showSnapshot(page, snapshot({ ...RUN, recent: [newer, fresh, old], totals: { local: 3, synced: 0, skipped: 0 } }));
  [times] = await read();
  assert.deepEqual(times.map((t) => t.step), ["0", "1", ""]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#timesBody tr")].map((tr) => !!tr.__mark)),
    [false, true, false]);
  await assertClean(page, console);
  await context.close();
});

test("device sheet: opened from a row, capped history, and a reply for another device", async () => {
  const { page, context, console } = await suite.open();
  const d = device({ deviceNum: 7, deviceID: "00137A", syncTime: "2026-06-17 09:58:00", batteryMain: true,
    batteryAux: true, counts: { local: 200, synced: 1000, skipped: 0 } });
  const records = Array.from({ length: 500 }, (_, i) => record({ deviceNum: 7, recordNum: 1200 - i,
    microseconds: us(NOW - 70000 - i * 10), acquired: us(NOW - 70000 - i * 10), status: i < 200 ? "local" : "synced" }));
  const base = snapshot({ ...RUN, devices: [d] });
  await showSnapshot(page, base);
  await page.evaluate(([s]) => window.__fake.set("snapshot", { result: s }),
    [{ ...base, openDevice: 7, deviceRecords: records, deviceRecordCount: 1200 }]);
  await page.click('#devicesBody tr[data-device="7"]');
  await page.waitForFunction(() => document.querySelectorAll("#deviceTimesBody tr").length > 0, null, { polling: 20 });
  const last = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === "snapshot").at(-1).args);
  assert.deepEqual(last, { openDevice: 7 });
  const sheet = await page.evaluate(() => ({
    open: document.getElementById("deviceSheet").classList.contains("open"),
    settings: document.getElementById("settingsSheet").classList.contains("open"),
    title: document.getElementById("deviceTitle").textContent,
    meta: [...document.querySelectorAll("#deviceMeta > .row")].map((r) => {
      const copy = r.cloneNode(true);
      copy.querySelectorAll("svg").forEach((s) => s.remove());
      return r.className + "|" + copy.textContent.trim();
    }),
    battClasses: [...document.querySelectorAll("#deviceMeta .batt-line svg")].map((s) => s.getAttribute("class")),
    rows: document.querySelectorAll("#deviceTimesBody tr").length,
    lastRow: document.querySelector("#deviceTimesBody tr:last-child td").className + "|" +
      document.querySelector("#deviceTimesBody tr:last-child td").textContent,
    firstCells: [...document.querySelector("#deviceTimesBody tr").cells].map((c) => c.textContent),
  }));
  assert.equal(sheet.open, true);
  assert.equal(sheet.settings, false);
  assert.equal(sheet.title, "Pelmar #7");
  assert.deepEqual(sheet.meta, [
    "row|Heard 1s ago" + "Total times: 1200",
    "row|ID 00137A",
    "row|Clock synced 2026-06-17 09:58:00",
    "row batt-line|Low battery",
    "row batt-line|Low auxiliary battery",
  ]);
  assert.deepEqual(sheet.battClasses, ["batt bad", "batt warn"]);
  assert.equal(sheet.rows, 501);
  assert.equal(sheet.lastRow, "more|Showing the latest 500 of 1200 times");
  assert.deepEqual(sheet.firstCells, ["1200", "09:58:50.0000", "1", "101", "Pending"]);

  // A reply asked for no device draws the sheet with an empty table.
  await showSnapshot(page, base);
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll("#deviceTimesBody tr").length,
    document.getElementById("deviceTimesEmpty").hidden]), [0, false]);

  // The device left the table.
  await showSnapshot(page, snapshot({ ...RUN, openDevice: 7 }));
  assert.equal(await text(page, "deviceMeta"), "This Pelmar is no longer in the device list.");
  await assertClean(page, console);
  await context.close();
});

test("run controls and the not-started notice follow the snapshot", async () => {
  const { page, context, console } = await suite.open();
  const ready = { ...CLUB, selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };
  const controls = () => page.evaluate(() => ({
    start: [document.getElementById("startBtn").disabled, document.getElementById("startBtn").title,
      document.getElementById("startBtn").hidden],
    running: document.getElementById("runningControls").hidden,
    pause: document.getElementById("pauseBtn2").textContent + "|" + document.getElementById("pauseBtn2").className,
    handle: document.getElementById("settingsHandle").hidden,
    hint: document.getElementById("notStartedHint").innerHTML,
  }));
  const blockers = [
    [{}, "Connect your Tarvik club first"],
    [{ config: { ...ready, selectedPortPath: null } }, "Choose the modem's serial port first"],
    [{ config: ready, probing: true }, "Checking the modem…"],
    [{ config: { ...ready, modemNetwork: null } }, "No modem answered on this port"],
    [{ config: ready }, ""],
  ];
  for (const [over, blocker] of blockers) {
    await showSnapshot(page, snapshot(over));
    const c = await controls();
    assert.deepEqual(c.start, [!!blocker, blocker, false], JSON.stringify(over));
    assert.equal(c.running, true);
    assert.equal(c.hint, "Set up above, then press <b>Start communication</b>.");
  }
  await showSnapshot(page, snapshot({ ...RUN, paused: true, config: ready }));
  assert.deepEqual(await controls(), { start: [false, "", true], running: false, pause: "Resume modem|quiet paused",
    handle: false, hint: "Set up above, then press <b>Start communication</b>." });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await showSnapshot(page, snapshot({ config: ready }));
  const c = await controls();
  assert.equal(c.hint, "Open <b>Settings</b> (the gear, top right) to set up and start.");
  assert.equal(c.handle, true);
  assert.equal(await page.evaluate(() => document.querySelector("main").classList.contains("inactive")), true);
  await assertClean(page, console);
  await context.close();
});
