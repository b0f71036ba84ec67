import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite, showSnapshot, setAnswer, assertClean, defaultTable, snapshot,
  waitFor, closeDialog, argsOf, pageLog, settle, NOW, sheetsStill,
} from "./harness.mjs";

const suite = pageSuite();

const CLUB = { clubConfigured: true, clubUUID: "0a1b2c3d-0000-4000-8000-000000000001", clubName: "Vasa SK", devicePin: "48213" };
const READY = { ...CLUB, selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };
const RUN = { running: true, startedAt: NOW - 60000, port: "/dev/ttyUSB0" };
const PLUG_HINT = "Plug in the modem and click refresh. On Windows the modem needs its USB driver: " +
  "it should appear in Device Manager under Ports (COM & LPT).";

const portState = (page) => page.evaluate(() => {
  const select = document.getElementById("portSelect");
  const hint = document.getElementById("portHint");
  return {
    options: [...select.options].map((o) => o.value + "=" + o.textContent),
    value: select.value,
    hint: hint.hidden ? null : hint.textContent,
  };
});

const netState = (page) => page.evaluate(() => ({
  value: document.getElementById("modemNetSelect").value,
  disabled: document.getElementById("modemNetSelect").disabled,
  program: !document.getElementById("modemProgramBtn").hidden,
  status: document.getElementById("modemNetStatus").textContent,
  dot: document.querySelector("#modemNetStatus .dot")?.className ?? null,
}));

const startState = (page) => page.evaluate(() => [document.getElementById("startBtn").disabled,
  document.getElementById("startBtn").title]);

test("port list at start-up: empty, failed, vanished, typed and listed ports", async () => {
  const cases = [
    { name: "nothing listed, nothing stored", ports: { result: [] }, config: {},
      options: ["=No serial ports found", "__type_port__=Type a port name…"], value: "", hint: PLUG_HINT,
      log: ["error: No serial ports found"], setPort: [], reads: 0 },
    { name: "windows wording", ports: { result: [] }, config: {}, os: "windows",
      options: ["=No COM ports found", "__type_port__=Type a port name…"], value: "", hint: PLUG_HINT,
      log: ["error: No serial ports found"], setPort: [], reads: 0 },
    { name: "listing failed, a typed port stored",
      ports: { error: "Failed to enumerate: udev unavailable" },
      config: { selectedPortPath: "/dev/rfcomm0", manualPort: "/dev/rfcomm0" },
      options: ["=No serial ports found", "/dev/rfcomm0=/dev/rfcomm0", "__type_port__=Type a port name…"],
      value: "/dev/rfcomm0",
      hint: "Couldn't list serial ports (Failed to enumerate: udev unavailable). You can still type the port name.",
      log: ["error: Failed to list ports: Failed to enumerate: udev unavailable", "error: No serial ports found"],
      setPort: [], reads: 1 },
    { name: "listing failed, a listed port stored: kept, not cleared",
      ports: { error: "Failed to enumerate" }, config: { selectedPortPath: "/dev/ttyUSB0" },
      options: ["=No serial ports found", "/dev/ttyUSB0=/dev/ttyUSB0", "__type_port__=Type a port name…"],
      value: "/dev/ttyUSB0",
      hint: "Couldn't list serial ports (Failed to enumerate). You can still type the port name.",
      log: ["error: Failed to list ports: Failed to enumerate", "error: No serial ports found"], setPort: [], reads: 1 },
    { name: "stored port vanished while stopped",
      ports: { result: [{ path: "/dev/ttyACM0", details: [] }] },
      config: { selectedPortPath: "/dev/ttyUSB0" },
      options: ["=Select a port...", "/dev/ttyACM0=/dev/ttyACM0", "__type_port__=Type a port name…"], value: "",
      hint: null, log: ["success: Found 1 serial port(s)", "warn: Previously selected port not found: /dev/ttyUSB0"],
      setPort: [{ path: null, manual: false }], reads: 0 },
    { name: "stored port vanished while running",
      ports: { result: [{ path: "/dev/ttyACM0", details: [] }] }, running: true,
      config: { selectedPortPath: "/dev/ttyUSB0" },
      options: ["=Select a port...", "/dev/ttyACM0=/dev/ttyACM0", "__type_port__=Type a port name…"], value: "",
      hint: null, log: ["success: Found 1 serial port(s)"], setPort: [], reads: 0 },
    { name: "typed port not listed",
      ports: { result: [{ path: "/dev/ttyUSB0", details: ["FTDI", "FT231X"] }] },
      config: { selectedPortPath: "/dev/rfcomm0", manualPort: "/dev/rfcomm0" },
      options: ["=Select a port...", "/dev/ttyUSB0=/dev/ttyUSB0 (FTDI, FT231X)", "/dev/rfcomm0=/dev/rfcomm0",
        "__type_port__=Type a port name…"],
      value: "/dev/rfcomm0", hint: null, log: ["success: Found 1 serial port(s)"], setPort: [], reads: 1 },
    { name: "listed port, running: no read",
      ports: { result: [{ path: "/dev/ttyUSB0", details: [] }] }, running: true,
      config: { selectedPortPath: "/dev/ttyUSB0" },
      options: ["=Select a port...", "/dev/ttyUSB0=/dev/ttyUSB0", "__type_port__=Type a port name…"],
      value: "/dev/ttyUSB0", hint: null, log: ["success: Found 1 serial port(s)"], setPort: [], reads: 0 },
  ];
  for (const c of cases) {
    const snap = snapshot({ config: { ...CLUB, ...c.config }, ...(c.running ? RUN : {}) });
    const table = defaultTable(snap);
    table.list_ports = c.ports;
    if (c.os) table.app_info = { result: { version: "0.1.0", os: c.os, arch: "x86_64", simulate: false, updates: true } };
    const { page, context, console } = await suite.open({ table });
    await settle(page);
    const got = await portState(page);
    assert.deepEqual(got, { options: c.options, value: c.value, hint: c.hint }, c.name);
    const log = (await pageLog(page)).filter((l) => l !== "info: Scanning for serial ports...");
    assert.deepEqual(log, c.log, c.name);
    assert.deepEqual(await argsOf(page, "set_port"), c.setPort, c.name);
    assert.equal((await argsOf(page, "read_modem_network")).length, c.reads, c.name);
    if (c.setPort.length) {
      assert.deepEqual(await netState(page), { value: "", disabled: true, program: false, status: "", dot: null });
    }
    await assertClean(page, console);
    await context.close();
  }
});

test("a failed clear of a vanished port ends start-up before the update status", async () => {
  const table = defaultTable(snapshot({ config: { selectedPortPath: "/dev/ttyUSB9" } }));
  table.set_port = { error: "disk full" };
  const { page, context } = await suite.open({ table, ready: false });
  await waitFor(page, "set_port");
  await settle(page);
  assert.equal(await page.evaluate(() => window.__fake.count("update_status")), 0);
  assert.ok((await pageLog(page)).includes("error: disk full"));
  await context.close();
});

test("choosing and typing a port", async () => {
  const table = defaultTable(snapshot({ config: READY }));
  const { page, context, console } = await suite.open({ table });
  await settle(page);
  const reads = () => page.evaluate(() => window.__fake.count("read_modem_network"));
  const readsAtLoad = await reads();
  assert.equal(readsAtLoad, 1);

  // "Type a port name…" is no choice: the list stays on the stored port and the box opens.
  await page.selectOption("#portSelect", "__type_port__");
  assert.equal((await portState(page)).value, "/dev/ttyUSB0");
  assert.equal(await page.evaluate(() => document.activeElement.id), "manualPortInput");
  assert.equal(await page.isVisible("#manualPortRow"), true);
  // Escape closes the box only; the settings stay open and nothing is sent.
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#manualPortRow"), false);
  assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings");
  assert.equal(await page.evaluate(() => document.getElementById("settingsSheet").classList.contains("open")), true);
  assert.deepEqual(await argsOf(page, "set_port"), []);

  // A name already listed is selected, not added twice.
  await page.selectOption("#portSelect", "__type_port__");
  await page.fill("#manualPortInput", "  /dev/ttyUSB0 ");
  await page.press("#manualPortInput", "Enter");
  await waitFor(page, "set_port", 1);
  await settle(page);
  let ports = await portState(page);
  assert.equal(ports.options.filter((o) => o.startsWith("/dev/ttyUSB0=")).length, 1);
  assert.equal(ports.value, "/dev/ttyUSB0");

  // A new name goes in just before the last entry, stored as typed, and the network is read.
  await page.selectOption("#portSelect", "__type_port__");
  await page.fill("#manualPortInput", "/dev/rfcomm0");
  await page.click("#manualPortUse");
  await waitFor(page, "set_port", 2);
  await settle(page);
  ports = await portState(page);
  assert.deepEqual(ports.options.slice(-2), ["/dev/rfcomm0=/dev/rfcomm0", "__type_port__=Type a port name…"]);
  assert.equal(ports.value, "/dev/rfcomm0");
  assert.deepEqual(await argsOf(page, "set_port"), [
    { path: "/dev/ttyUSB0", manual: true }, { path: "/dev/rfcomm0", manual: true }]);
  assert.equal(await reads(), readsAtLoad + 2);
  assert.equal(await page.isVisible("#manualPortRow"), false);

  // An empty box does nothing.
  await page.selectOption("#portSelect", "__type_port__");
  await page.fill("#manualPortInput", "   ");
  await page.click("#manualPortUse");
  await settle(page);
  assert.equal((await argsOf(page, "set_port")).length, 2);

  // The empty first entry clears the port; while running a choice reads nothing.
  await page.selectOption("#portSelect", "");
  await waitFor(page, "set_port", 3);
  assert.deepEqual((await argsOf(page, "set_port"))[2], { path: null, manual: false });
  await showSnapshot(page, snapshot({ ...RUN, config: READY }));
  const before = await reads();
  await page.selectOption("#portSelect", "/dev/ttyUSB0");
  await waitFor(page, "set_port", 4);
  await settle(page);
  assert.equal(await reads(), before);
  await assertClean(page, console);
  await context.close();
});

test("modem read: failures classified, permission hint on linux, success shows the network", async () => {
  const DIALOUT = "No permission to open the port. Add yourself to the dialout group " +
    "(sudo usermod -aG dialout $USER), then log out and back in.";
  const OPEN = "Couldn't open this port (in use by another program?)";
  const NONE = "No modem found on this port";
  const cases = [
    ["Permission denied", OPEN, "linux", DIALOUT],
    ["Permission denied", OPEN, "windows", null],
    ["Device or resource busy", OPEN, "linux", null],
    ["No such file or directory", OPEN, "linux", null],
    ["Unable to acquire exclusive lock on serial port", OPEN, "linux", null],
    ["port reports differing input and output baud rates", OPEN, "linux", null],
    ["Access is denied.", OPEN, "linux", null],
    ["the modem is already busy", OPEN, "linux", null],
    ["no reply from the modem to ATID", NONE, "linux", null],
    ["the modem didn't enter command mode (replied \"ERROR\")", NONE, "linux", null],
    ["unexpected reply \"7F\"", NONE, "linux", null],
    ["the port is closed", NONE, "linux", null],
  ];
  for (const [error, status, os, hint] of cases) {
    const table = defaultTable(snapshot({ config: { ...READY, modemNetwork: null } }));
    table.app_info = { result: { version: "0.1.0", os, arch: "x86_64", simulate: false, updates: true } };
    table.read_modem_network = { error };
    const { page, context } = await suite.open({ table });
    await settle(page);
    const net = await netState(page);
    assert.deepEqual([net.status, net.dot, net.value], [status, "dot bad", ""], error);
    assert.equal((await portState(page)).hint, hint, error + " on " + os);
    assert.deepEqual(await startState(page), [true, "No modem answered on this port"]);
    // The core logs the failure; the page adds nothing.
    assert.ok(!(await pageLog(page)).some((l) => l.includes(error)), error);
    await context.close();
  }

  // In flight: "Connecting…", the list emptied and disabled, Start blocked even with a
  // known network, and no second read.
  const table = defaultTable(snapshot({ config: READY }));
  table.read_modem_network = { hold: true };
  const { page, context, console } = await suite.open({ table });
  await waitFor(page, "read_modem_network");
  assert.deepEqual(await netState(page), { value: "", disabled: true, program: false, status: "Connecting…",
    dot: "dot warn pulse" });
  assert.deepEqual(await startState(page), [true, "Checking the modem…"]);
  await page.evaluate(() => window.pelmarApp.readModemNetwork());
  await page.click("#refreshPortsBtn");
  await settle(page);
  assert.equal(await page.evaluate(() => window.__fake.heldCount("read_modem_network")), 1);
  await page.evaluate(() => window.__fake.release("read_modem_network", { result: 3 }));
  await settle(page);
  assert.deepEqual(await netState(page), { value: "3", disabled: false, program: false, status: "Connected",
    dot: "dot ok" });
  assert.deepEqual(await startState(page), [false, ""]);
  // While the running link talks to the modem the page starts no read.
  await showSnapshot(page, snapshot({ ...RUN, modemBusy: true, config: READY }));
  const n = await page.evaluate(() => window.__fake.count("read_modem_network"));
  await page.evaluate(() => window.pelmarApp.readModemNetwork());
  assert.equal(await page.evaluate(() => window.__fake.count("read_modem_network")), n);
  await assertClean(page, console);
  await context.close();
});

test("network list and reprogramming", async () => {
  // A network above 9 matches no entry: nothing selected, no Reprogram, Start not blocked.
  let table = defaultTable(snapshot({ config: { ...READY, modemNetwork: 12 } }));
  table.read_modem_network = { result: 12 };
  let opened = await suite.open({ table });
  await settle(opened.page);
  let net = await netState(opened.page);
  assert.deepEqual([net.value, net.program], ["", false]);
  assert.deepEqual(await startState(opened.page), [false, ""]);
  await opened.context.close();

  table = defaultTable(snapshot({ config: READY }));
  opened = await suite.open({ table });
  const { page, context, console } = opened;
  await settle(page);
  await page.selectOption("#modemNetSelect", "5");
  assert.equal((await netState(page)).program, true);
  await page.selectOption("#modemNetSelect", "3");
  assert.equal((await netState(page)).program, false);

  // Cancel and Escape keep the chosen number and the offer.
  await page.selectOption("#modemNetSelect", "5");
  for (const close of [() => page.click("#modemDialog button[value=cancel]"), () => page.keyboard.press("Escape")]) {
    await page.click("#modemProgramBtn");
    assert.equal(await page.textContent("#modemDialogText"), "Reprogram the modem to network 5? Pelmars set to a " +
      "different network will stop communicating until they are set to 5 as well.");
    await closeDialog(page, "modemDialog", close);
    net = await netState(page);
    assert.deepEqual([net.value, net.program], ["5", true]);
    assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings", "Escape went to the dialog");
  }
  assert.deepEqual(await argsOf(page, "program_modem_network"), []);

  // A failure keeps the chosen number and offers Reprogram again.
  await setAnswer(page, "program_modem_network", { hold: true });
  await page.click("#modemProgramBtn");
  await closeDialog(page, "modemDialog", () => page.click("#modemDialogOk"));
  assert.deepEqual(await netState(page), { value: "5", disabled: true, program: false, status: "Reprogramming…",
    dot: "dot warn pulse" });
  assert.deepEqual(await startState(page), [true, "Checking the modem…"]);
  await page.evaluate(() => window.__fake.release("program_modem_network", { error: "no reply from the modem to ATWR" }));
  await settle(page);
  assert.deepEqual(await netState(page), { value: "5", disabled: false, program: true,
    status: "Reprogramming failed (see Logs)", dot: "dot bad" });

  // Success: the core reports the new number and the offer goes.
  await setAnswer(page, "program_modem_network", { result: null });
  await setAnswer(page, "snapshot", { result: snapshot({ config: { ...READY, modemNetwork: 5 } }) });
  await page.click("#modemProgramBtn");
  await closeDialog(page, "modemDialog", () => page.click("#modemDialogOk"));
  assert.deepEqual(await argsOf(page, "program_modem_network"), [{ network: 5 }, { network: 5 }]);
  assert.deepEqual(await netState(page), { value: "5", disabled: false, program: false, status: "Connected",
    dot: "dot ok" });
  await assertClean(page, console);
  await context.close();
});

test("start: blockers first to last, the network re-read after 60 s, a failed start stays quiet", async () => {
  const table = defaultTable(snapshot({ config: READY }));
  const { page, context, console } = await suite.open({ table });
  await settle(page);
  const reads = () => page.evaluate(() => window.__fake.count("read_modem_network"));

  // A club being edited comes before every other blocker.
  await showSnapshot(page, snapshot({ config: { ...READY, selectedPortPath: null, modemNetwork: null } }));
  await page.evaluate(() => window.pelmarApp.editClub("manual"));
  assert.deepEqual(await startState(page), [true, "Finish choosing a club first"]);
  await page.click("#manualCancelBtn");
  await settle(page);
  assert.deepEqual(await startState(page), [true, "Choose the modem's serial port first"]);
  await showSnapshot(page, snapshot({ config: READY }));

  // 59 s after the read at load: no second read. 60 s: read again.
  await page.clock.runFor(59000);
  await showSnapshot(page, snapshot({ config: READY }));
  const atLoad = await reads();
  await page.click("#startBtn");
  await waitFor(page, "start");
  await settle(page);
  assert.equal(await reads(), atLoad);
  await page.clock.runFor(1000);
  await page.evaluate(() => window.pelmarApp.start());
  await settle(page);
  assert.equal(await reads(), atLoad + 1);

  // A refused start: nothing logged by the page, no read.
  await setAnswer(page, "start", { error: "Failed to open port: Device or resource busy" });
  await page.clock.runFor(61000);
  const logged = (await pageLog(page)).length;
  await page.click("#startBtn");
  await waitFor(page, "start", 3);
  await settle(page);
  assert.equal((await pageLog(page)).length, logged);
  assert.equal(await reads(), atLoad + 1);
  await assertClean(page, console);
  await context.close();
});

test("pause and resume; disabled while a club change is open", async () => {
  const table = defaultTable(snapshot({ ...RUN, config: READY }));
  const { page, context, console } = await suite.open({ table });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await page.click("#pauseBtn2");
  await waitFor(page, "pause");
  await showSnapshot(page, snapshot({ ...RUN, paused: true, config: READY }));
  await page.click("#pauseBtn2");
  await waitFor(page, "resume");
  await showSnapshot(page, snapshot({ ...RUN, config: READY }));

  await page.click("#clubMenuBtn");
  await page.click("#manualClubItem");
  await waitFor(page, "pause", 2);
  await showSnapshot(page, snapshot({ ...RUN, paused: true, config: READY }));
  const btn = await page.evaluate(() => [document.getElementById("pauseBtn2").disabled,
    document.getElementById("pauseBtn2").title]);
  assert.deepEqual(btn, [true, "Finish choosing a club first"]);
  await page.evaluate(() => window.pelmarApp.togglePause());
  await settle(page);
  assert.deepEqual([await argsOf(page, "pause"), await argsOf(page, "resume")].map((a) => a.length), [2, 1]);

  // Stopped: the toggle sends nothing.
  await page.click("#manualCancelBtn");
  await waitFor(page, "resume", 2);
  await showSnapshot(page, snapshot({ config: READY }));
  await page.evaluate(() => window.pelmarApp.togglePause());
  await settle(page);
  assert.deepEqual([await argsOf(page, "pause"), await argsOf(page, "resume")].map((a) => a.length), [2, 2]);
  await assertClean(page, console);
  await context.close();
});

test("highest Pelmar number: read, bounded, written back and sent", async () => {
  const { page, context, console } = await suite.open();
  assert.equal(await page.inputValue("#maxDevices"), "9");
  const cases = [["0", 9], ["150", 99], ["-5", 1], ["", 9], ["7.9", 7], ["42", 42], ["99", 99], ["1", 1]];
  for (const [typed, n] of cases) {
    await page.evaluate((v) => {
      const input = document.getElementById("maxDevices");
      input.value = v;
      input.dispatchEvent(new Event("change"));
    }, typed);
    assert.equal(await page.inputValue("#maxDevices"), String(n), typed);
  }
  // Letters in a number box read as no number.
  await page.evaluate(() => {
    const input = document.getElementById("maxDevices");
    input.type = "text";
    input.value = "abc";
    input.dispatchEvent(new Event("change"));
  });
  assert.deepEqual((await argsOf(page, "set_max_devices")).map((a) => a.n), [9, 99, 1, 9, 7, 42, 99, 1, 9]);
  // Later snapshots do not overwrite the box.
  await showSnapshot(page, snapshot({ config: { maxDevices: 30 } }));
  assert.equal(await page.inputValue("#maxDevices"), "9");
  await assertClean(page, console);
  await context.close();
});
