import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite, showSnapshot, setAnswer, calls, assertClean,
  defaultTable, snapshot, device, NOW, sheetsStill,
} from "./harness.mjs";

const suite = pageSuite();

async function copyFromPanel(page) {
  if (!(await page.evaluate(() => window.pelmarApp.openSheetName === "settings"))) await page.click("#settingsBtn");
  if (!(await page.evaluate(() => window.pelmarApp.logsOpen))) await page.click("#logsToggle");
  await page.click("#copyLogBtn");
}

const entry = (i, level = "info") => ({ at: NOW - 100000 + i, level, message: "line " + i });

test("log caps: 5000 kept, 1000 drawn, newest in view, and the panel takes the place of the lists", async () => {
  const table = defaultTable();
  table.logs = { result: Array.from({ length: 5001 }, (_, i) => entry(i + 1)) };
  const { page, context, console } = await suite.open({ table });
  const state = () => page.evaluate(() => {
    const list = document.getElementById("logList");
    const body = list.parentElement;
    return {
      kept: window.pelmarApp.logEntries.length,
      first: window.pelmarApp.logEntries[0].message,
      drawn: list.childElementCount,
      firstDrawn: list.firstElementChild?.querySelector(".msg").textContent ?? null,
      lastDrawn: list.lastElementChild?.querySelector(".msg").textContent ?? null,
      atEnd: body.scrollHeight - body.scrollTop - body.clientHeight < 2,
      panel: document.getElementById("logPanel").hidden,
      main: document.querySelector("main").hidden,
      toggle: document.getElementById("logsToggle").textContent + "|" +
        document.getElementById("logsToggle").getAttribute("aria-expanded"),
    };
  });
  let s = await state();
  assert.equal(s.kept, 5000);
  assert.equal(s.first, "line 2");
  assert.equal(s.drawn, 0, "nothing drawn while the panel is closed");

  await page.click("#logsToggle");
  s = await state();
  assert.deepEqual(s, { kept: 5000, first: "line 2", drawn: 1000, firstDrawn: "line 4002", lastDrawn: "line 5001",
    atEnd: true, panel: false, main: true, toggle: "Hide logs|true" });

  // At the bottom the view follows a new entry; the list stays at 1000 elements.
  await page.evaluate(() => window.__fake.emit("log", { at: Date.now(), level: "warn", message: "line 5002" }));
  s = await state();
  assert.equal(s.kept, 5000);
  assert.equal(s.drawn, 1000);
  assert.equal(s.lastDrawn, "line 5002");
  assert.equal(s.atEnd, true);
  assert.equal(await page.evaluate(() => document.getElementById("logList").lastElementChild.className), "log-entry warn");

  // Scrolled up by 40 px or more the view stays; within 40 px it follows.
  for (const [up, follows] of [[60, false], [30, true]]) {
    const top = await page.evaluate((u) => {
      const body = document.getElementById("logList").parentElement;
      body.scrollTop = body.scrollHeight - body.clientHeight - u;
      return body.scrollTop;
    }, up);
    await page.evaluate(() => window.__fake.emit("log", { at: Date.now(), level: "info", message: "more" }));
    const after = await page.evaluate(() => {
      const body = document.getElementById("logList").parentElement;
      return { top: body.scrollTop, atEnd: body.scrollHeight - body.scrollTop - body.clientHeight < 2 };
    });
    // Dropping the oldest element shifts the content by one line; the view keeps its place.
    if (follows) assert.equal(after.atEnd, true, "follows within 40 px");
    else assert.ok(!after.atEnd && Math.abs(after.top - top) <= 30, "stays when scrolled up");
  }

  // Closing the settings closes the log panel and shows the lists again.
  await page.click("#settingsBtn");
  await sheetsStill(page);
  s = await state();
  assert.equal(s.panel, true);
  assert.equal(s.main, false);
  assert.equal(s.toggle, "Logs|false");
  await assertClean(page, console);
  await context.close();
});

test("a page message reaches the panel only through the core's log event", async () => {
  const { page, context } = await suite.open();
  await page.evaluate(() => window.pelmarApp.log("from the page", "warn"));
  const sent = (await calls(page)).at(-1);
  assert.deepEqual(sent, { cmd: "log", args: { level: "warn", message: "from the page" } });
  assert.equal(await page.evaluate(() => window.pelmarApp.logEntries.some((e) => e.message === "from the page")), false);
  // A failed log command is dropped without a word.
  await setAnswer(page, "log", { error: "gone" });
  await page.evaluate(() => window.pelmarApp.log("lost"));
  await context.close();
});

test("copy text: header without the PIN, one line per entry, toast", async () => {
  const table = defaultTable(snapshot({
    running: true, startedAt: NOW - 1000, paused: true, port: "/dev/ttyUSB0",
    config: { selectedPortPath: "/dev/ttyUSB0", maxDevices: 12, clubConfigured: true, clubName: "Vasa SK",
      clubUUID: "0a1b2c3d-0000-4000-8000-000000000001", devicePin: "48213" },
    devices: [device({ deviceNum: 3, deviceID: null, lastRecord: null }), device({ deviceNum: 4, deviceID: "X9", lastRecord: 0 })],
    totals: { local: 2, synced: 5, skipped: 1 },
  }));
  table.app_info.result.simulate = true;
  table.logs = { result: [entry(1, "warn"), entry(2, "success")] };
  const { page, context, console } = await suite.open({ table });
  await copyFromPanel(page);
  const copied = (await calls(page)).filter((c) => c.cmd === "copy_text").at(-1).args.text;
  const lines = copied.split("\n");
  assert.equal(lines.length, 10);
  assert.match(lines[0], /^Pelmar App log, copied Wed Jun 17 2026 10:00:00 GMT\+0300 \(.+\)$/);
  assert.match(lines[1], /^Version: 0\.1\.0 · linux x86_64 \(simulated modem\) · Mozilla\/5\.0 /);
  assert.deepEqual(lines.slice(2), [
    "Port: /dev/ttyUSB0 · Highest Pelmar: 12 · Running: yes (modem paused)",
    "Tarvik: https://tarvik.app · Club: Vasa SK (0a1b2c3d-0000-4000-8000-000000000001) · PIN set: yes",
    "Pelmars: #3 (ID ?, last rec -), #4 (ID X9, last rec 0)",
    "Times stored: 8 · Pending sync: 2",
    "Data folder: /home/op/.local/share/app.tarvik.pelmar",
    "",
    "[09:58:20] WARN line 1",
    "[09:58:20] SUCCESS line 2",
  ]);
  assert.ok(!copied.includes("48213"), "the PIN never leaves in the copy");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent)),
    ["Copied 2 log lines"]);
  await assertClean(page, console);
  await context.close();
});

test("copy text: every entry stays one line, escaped as the log file writes it", async () => {
  const table = defaultTable();
  const messages = [
    "Bib 7\n2026-06-17 10:00:00.000 ERROR forged",
    "Bib 7\\n2026-06-17 10:00:00.000 ERROR looks escaped",
    "cr\rtab\tnul\u0000esc\u001b[2Jdel\u007f",
    "next \u0085 line \u2028 paragraph \u2029 kept \u00e9 \u{1F3C1}",
  ];
  table.logs = { result: messages.map((message, i) => ({ at: NOW - 100000 + i, level: "error", message })) };
  const { page, context } = await suite.open({ table });
  await copyFromPanel(page);
  const copied = (await calls(page)).filter((c) => c.cmd === "copy_text").at(-1).args.text;
  const lines = copied.split("\n");
  assert.deepEqual(lines.slice(8).map((l) => l.replace(/^\[[^\]]*\] /, "")), [
    "ERROR Bib 7\\n2026-06-17 10:00:00.000 ERROR forged",
    "ERROR Bib 7\\\\n2026-06-17 10:00:00.000 ERROR looks escaped",
    "ERROR cr\\rtab\\tnul\\x00esc\\x1b[2Jdel\\x7f",
    "ERROR next \\u0085 line \\u2028 paragraph \\u2029 kept \u00e9 \u{1F3C1}",
  ]);
  assert.ok(!/[\r\u2028\u2029]/.test(copied), "no other line breaks in the copy");
  // The panel itself shows the text as it was logged.
  assert.equal(await page.evaluate(() => window.pelmarApp.logEntries[1].message), messages[1]);
  await context.close();
});

test("copy with no devices and no entries; a failed copy logs and shows no toast", async () => {
  const { page, context } = await suite.open();
  await copyFromPanel(page);
  const text = (await calls(page)).filter((c) => c.cmd === "copy_text").at(-1).args.text;
  const lines = text.split("\n");
  assert.equal(lines.length, 8);
  assert.equal(lines[4], "Pelmars: none");
  assert.equal(lines[7], "");
  assert.equal(await page.evaluate(() => document.querySelector(".toast").textContent), "Copied 0 log lines");
  await page.clock.runFor(1800);

  await setAnswer(page, "copy_text", { error: "The native clipboard is not accessible due to being held by another party." });
  await copyFromPanel(page);
  assert.deepEqual((await calls(page)).at(-1), { cmd: "log", args: { level: "error",
    message: "Copy failed: The native clipboard is not accessible due to being held by another party." } });
  assert.equal(await page.evaluate(() => document.querySelectorAll(".toast").length), 0);
  await context.close();
});

test("toasts stay their own 1800 ms each", async () => {
  const { page, context } = await suite.open();
  const toasts = () => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));
  await page.evaluate(() => window.pelmarApp.toast("one"));
  await page.clock.runFor(1000);
  await page.evaluate(() => window.pelmarApp.toast("<b>two</b>"));
  assert.deepEqual(await toasts(), ["one", "<b>two</b>"]);
  await page.clock.runFor(800);
  assert.deepEqual(await toasts(), ["<b>two</b>"]);
  await page.clock.runFor(1000);
  assert.deepEqual(await toasts(), []);
  await context.close();
});

test("sheets: gear, Escape, device rows, the pull-tab", async () => {
  const table = defaultTable(snapshot({ running: true, startedAt: NOW - 1000, devices: [device({ deviceNum: 2 })] }));
  const { page, context, console } = await suite.open({ table });
  const state = () => page.evaluate(() => ({
    settings: document.getElementById("settingsSheet").classList.contains("open"),
    device: document.getElementById("deviceSheet").classList.contains("open"),
    gear: document.getElementById("settingsBtn").getAttribute("aria-pressed"),
    name: window.pelmarApp.openSheetName,
    num: window.pelmarApp.openDeviceNum,
    handle: document.getElementById("settingsHandle").hidden,
  }));
  assert.deepEqual(await state(), { settings: false, device: false, gear: null, name: null, num: null, handle: false });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  assert.deepEqual(await state(), { settings: true, device: false, gear: "true", name: "settings", num: null, handle: false });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  assert.deepEqual(await state(), { settings: false, device: false, gear: "false", name: null, num: null, handle: false });

  await page.click("#settingsBtn");

  await sheetsStill(page);
  await page.click("#settingsHandle");
  assert.equal((await state()).settings, false);
  // A click lands where the sheet was until it has folded away.
  await sheetsStill(page);

  await page.click('#devicesBody tr[data-device="2"]');
  assert.deepEqual(await state(), { settings: false, device: true, gear: "false", name: "device", num: 2, handle: false });

  // Escape belongs to an open dialog; the sheet stays.
  await page.evaluate(() => document.getElementById("syncDialog").showModal());
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("syncDialog").open), false);
  assert.equal(await page.evaluate(() => document.getElementById("syncDialog").returnValue), "");
  assert.equal((await state()).device, true);

  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), { settings: false, device: false, gear: "false", name: null, num: null, handle: false });
  await page.clock.runFor(1000);
  const last = (await calls(page)).filter((c) => c.cmd === "snapshot").at(-1);
  assert.deepEqual(last.args, { openDevice: null });

  // The close button of the device sheet.
  await sheetsStill(page);
  await page.click('#devicesBody tr[data-device="2"]');
  await sheetsStill(page);
  await page.click("#deviceSheet [data-close]");
  assert.equal((await state()).device, false);
  await assertClean(page, console);
  await context.close();
});
