import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite, showSnapshot, setAnswer, assertClean, defaultTable, snapshot,
  waitFor, argsOf, pageLog, settle, NOW, sheetsStill,
} from "./harness.mjs";

const suite = pageSuite();

const OLD = "0a1b2c3d-0000-4000-8000-000000000001";
const NEW = "5f2e8a10-77c3-4b1e-9d04-3c6a1b2e8f90";
const CLUB = { clubConfigured: true, clubUUID: OLD, clubName: "Vasa SK", devicePin: "48213" };
const READY = { ...CLUB, selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };
const RUN = { running: true, startedAt: NOW - 60000, port: "/dev/ttyUSB0" };
const STORED = { totals: { local: 2, synced: 5, skipped: 0 } };
const CLUBS = [{ uuid: NEW, name: "Kalev Tallinn" }, { uuid: OLD, name: "Vasa SK" }];

const clubRow = (page) => page.evaluate(() => {
  const shown = (id) => !document.getElementById(id).hidden;
  const status = document.getElementById("authStatus");
  return {
    name: shown("clubNameText") ? document.getElementById("clubNameText").textContent : null,
    authorize: shown("authorizeBtn") ? document.getElementById("authorizeBtn").textContent : null,
    connect: shown("clubConnect"),
    manual: shown("manualClub"),
    select: shown("clubSelect") ? [...document.getElementById("clubSelect").options].map((o) => o.value + "=" + o.textContent) : null,
    status: status.textContent,
    statusError: status.classList.contains("error"),
  };
});

async function openMenuItem(page, id) {
  await page.click("#clubMenuBtn");
  await page.click("#" + id);
}

test("manual club form: identifier and PIN forms", async () => {
  const UPPER = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const LOWER = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const NO_ID = "That doesn't contain a club ID.";
  const BAD_PIN = "The device PIN is 5 digits.";
  const cases = [
    ["https://tarvik.app/club/" + UPPER + "/overview", "12345", LOWER],
    [UPPER.replace(/-/g, ""), "00000", LOWER],
    ["  " + LOWER + "  ", " 54321 ", LOWER],
    ["0a1b2c3d4e5f-4a6b8c7d-9e0f1a2b3c4d", "12345", LOWER],
    ["0a1b2c-3d4e5f4a6b8c7d9e0f1a2b3c4d", "12345", NO_ID],
    ["0a1b2c-3d4e5f4a6b8c7d9e0f1a2b3c4d then " + UPPER, "12345", LOWER],
    ["club 42", "12345", NO_ID],
    ["", "12345", NO_ID],
    [LOWER, "1234", BAD_PIN],
    [LOWER, "123456", BAD_PIN],
    [LOWER, "12a45", BAD_PIN],
    [LOWER, "12 34", BAD_PIN],
    [LOWER, "", BAD_PIN],
    ["not an id", "1", NO_ID],
  ];
  const { page, context, console } = await suite.open();
  await openMenuItem(page, "manualClubItem");
  let sent = 0;
  for (const [id, pin, want] of cases) {
    await page.fill("#manualClubId", id);
    await page.fill("#manualPin", pin);
    assert.equal(await page.inputValue("#manualPin"), pin, "the PIN box keeps what was pasted");
    await page.evaluate(() => { document.getElementById("manualError").textContent = ""; });
    await page.click("#manualClub button[type=submit]");
    await settle(page);
    const club = await argsOf(page, "set_club");
    if (want === NO_ID || want === BAD_PIN) {
      assert.equal(await page.textContent("#manualError"), want, id + " / " + pin);
      assert.equal(club.length, sent, id + " / " + pin);
    } else {
      sent++;
      assert.deepEqual(club[sent - 1], { uuid: want, name: null, pin: pin.trim(), times: null }, id + " / " + pin);
      // The form closes once the club is set; open it again for the next case.
      await openMenuItem(page, "manualClubItem");
    }
  }
  assert.equal(page.url().endsWith("index.html"), true, "the form never reloads the page");
  await assertClean(page, console);
  await context.close();
});

test("manual form opens with the stored club; Cancel and a closed sheet leave it", async () => {
  const table = defaultTable(snapshot({ config: CLUB }));
  const { page, context, console } = await suite.open({ table });
  await openMenuItem(page, "manualClubItem");
  assert.deepEqual([await page.inputValue("#manualClubId"), await page.inputValue("#manualPin"),
    await page.textContent("#manualError")], [OLD, "48213", ""]);
  assert.equal((await clubRow(page)).manual, true);
  assert.equal(await page.isVisible("#clubMenu"), false, "the menu closes");
  await page.click("#manualCancelBtn");
  await settle(page);
  assert.deepEqual(await clubRow(page), { name: "Vasa SK", authorize: null, connect: false, manual: false,
    select: null, status: "", statusError: false });
  assert.equal(await page.evaluate(() => window.__fake.count("login_forget")), 1);

  // The same club again: no question even with times stored; no name sent.
  await showSnapshot(page, snapshot({ config: CLUB, ...STORED }));
  await openMenuItem(page, "manualClubItem");
  await page.click("#manualClub button[type=submit]");
  await waitFor(page, "set_club");
  assert.deepEqual(await argsOf(page, "set_club"), [{ uuid: OLD, name: null, pin: "48213", times: null }]);
  assert.equal(await page.evaluate(() => document.getElementById("clubTimesDialog").open), false);

  // Closing the settings with a club configured drops the unfinished change.
  await settle(page);
  await openMenuItem(page, "manualClubItem");
  await page.keyboard.press("Escape");
  await settle(page);
  assert.equal((await clubRow(page)).name, "Vasa SK");
  assert.equal(await page.evaluate(() => window.pelmarApp.clubEditing), null);
  await assertClean(page, console);
  await context.close();

  // During the first set-up the mode stays when the settings close.
  const first = await suite.open();
  await openMenuItem(first.page, "manualClubItem");
  await first.page.click("#settingsBtn");
  await sheetsStill(first.page);
  await settle(first.page);
  assert.equal(await first.page.evaluate(() => window.pelmarApp.clubEditing), "manual");
  await first.page.click("#settingsBtn");
  await sheetsStill(first.page);
  await first.page.click("#manualCancelBtn");
  await settle(first.page);
  const row = await clubRow(first.page);
  assert.deepEqual([row.name, row.authorize, row.connect], [null, "Authorize app with tarvik.app", true]);
  await first.context.close();
});

test("club change with stored times: pause, the question, set_club with the choice, forget, resume", async () => {
  const answers = [
    ["resend", (p) => p.click("#clubTimesResend"), "resend"],
    ["new", (p) => p.click("#clubTimesNew"), "new"],
    ["cancel", (p) => p.click("#clubTimesDialog button[value=cancel]"), null],
    ["Escape", (p) => p.keyboard.press("Escape"), null],
  ];
  for (const [label, answer, times] of answers) {
    const running = snapshot({ ...RUN, config: READY, ...STORED });
    const table = defaultTable(running);
    const { page, context, console } = await suite.open({ table });
    await page.click("#settingsBtn");
    await sheetsStill(page);
    await setAnswer(page, "snapshot", { result: snapshot({ ...RUN, paused: true, config: READY, ...STORED }) });
    await openMenuItem(page, "changeClubItem");
    await waitFor(page, "pause");
    await settle(page);
    assert.deepEqual(await clubRow(page), { name: null, authorize: "Authorize app with tarvik.app", connect: true,
      manual: false, select: null, status: "", statusError: false }, label);

    await page.click("#authorizeBtn");
    await waitFor(page, "login_start");
    await settle(page);
    await page.evaluate((clubs) => window.__fake.emit("auth", {
      state: "done", user: { name: "", email: "op@example.org" }, clubs }), CLUBS);
    let row = await clubRow(page);
    assert.deepEqual([row.name, row.authorize, row.select], ["✓ Logged in as op@example.org", null,
      ["=Select a club to send times to", NEW + "=Kalev Tallinn", OLD + "=Vasa SK"]]);
    assert.equal(await page.isVisible("#reloginItem"), false, "menu closed");
    assert.equal(await page.evaluate(() => document.getElementById("reloginItem").hidden), false);

    await setAnswer(page, "club_pin", { result: { name: "Kalev Tallinn", pin: "90210" } });
    await page.selectOption("#clubSelect", NEW);
    await page.waitForFunction(() => document.getElementById("clubTimesDialog").open, null, { polling: 20 });
    assert.deepEqual(await page.evaluate(() => [document.getElementById("clubTimesText").textContent,
      document.getElementById("clubTimesResend").textContent, document.getElementById("clubTimesNew").textContent]), [
      "There are 7 times from your current club in this app. What should happen to them?",
      "Resend old times to Kalev Tallinn", "Only send new times to Kalev Tallinn"]);
    assert.deepEqual(await argsOf(page, "club_pin"), [{ uuid: NEW }]);
    await answer(page);
    await waitFor(page, "resume");
    await settle(page);
    const setClub = await argsOf(page, "set_club");
    if (times) {
      assert.deepEqual(setClub, [{ uuid: NEW, name: "Kalev Tallinn", pin: "90210", times }], label);
    } else {
      assert.deepEqual(setClub, [], label);
      assert.ok((await pageLog(page)).includes("info: Club change cancelled"), label);
    }
    assert.equal(await page.evaluate(() => window.__fake.count("login_forget")), 1, label);
    assert.equal(await page.evaluate(() => window.__fake.count("resume")), 1, label);
    // login_forget goes out before the resume.
    const order = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd)
      .filter((c) => ["set_club", "login_forget", "resume"].includes(c)));
    assert.deepEqual(order, times ? ["set_club", "login_forget", "resume"] : ["login_forget", "resume"], label);
    row = await clubRow(page);
    assert.deepEqual([row.name, row.connect, row.select], ["Vasa SK", false, null], label);
    await assertClean(page, console);
    await context.close();
  }
});

test("login outcomes", async () => {
  const { page, context, console } = await suite.open();

  // login_start refused.
  await setAnswer(page, "login_start", { error: "couldn't listen for the login on port 8765 (Address already in use)" });
  await page.click("#authorizeBtn");
  await settle(page);
  let row = await clubRow(page);
  assert.deepEqual([row.status, row.statusError],
    ["Couldn't start the login (couldn't listen for the login on port 8765 (Address already in use)).", true]);
  assert.ok((await pageLog(page)).includes(
    "error: OAuth authorization failed: couldn't listen for the login on port 8765 (Address already in use)"));

  // Waiting, then copy the link and cancel.
  await setAnswer(page, "login_start", { result: "https://tarvik.app/oauth/authorize?state=abc" });
  await page.click("#authorizeBtn");
  await settle(page);
  row = await clubRow(page);
  assert.deepEqual([row.authorize, row.status, row.statusError],
    ["Open login page again", "Waiting for you to log in in your browser… Cancel · Copy link", false]);
  await page.click("#oauthCopy");
  await settle(page);
  assert.deepEqual(await argsOf(page, "copy_text"), [{ text: "https://tarvik.app/oauth/authorize?state=abc" }]);
  assert.equal(await page.textContent(".toast"), "Login link copied");
  await page.click("#oauthCancel");
  await settle(page);
  row = await clubRow(page);
  assert.deepEqual([row.authorize, row.status], ["Authorize app with tarvik.app", ""]);
  assert.equal(await page.evaluate(() => window.__fake.count("login_cancel")), 1);
  await page.evaluate(() => window.__fake.emit("auth", { state: "cancelled" }));
  assert.equal((await clubRow(page)).status, "");

  // An error from the browser side, then a login that ran out (cancelled).
  await page.click("#authorizeBtn");
  await settle(page);
  await page.evaluate(() => window.__fake.emit("auth", { state: "error", message: "Login was cancelled in the browser." }));
  row = await clubRow(page);
  assert.deepEqual([row.authorize, row.status, row.statusError],
    ["Authorize app with tarvik.app", "Login was cancelled in the browser.", true]);
  await page.click("#authorizeBtn");
  await settle(page);
  await page.evaluate(() => window.__fake.emit("auth", { state: "cancelled" }));
  row = await clubRow(page);
  assert.deepEqual([row.status, row.statusError, await page.evaluate(() => window.pelmarApp.loginWaiting)],
    ["", false, false]);
  await page.evaluate(() => window.__fake.emit("auth", { state: "whatever" }));

  // No clubs.
  await page.evaluate(() => window.__fake.emit("auth", { state: "done", user: null, clubs: [] }));
  row = await clubRow(page);
  assert.deepEqual([row.name, row.select, row.status, row.statusError],
    ["✓ Logged in", ["=Select a club to send times to"], "This Tarvik login doesn't manage any clubs.", true]);

  // The PIN can't be read.
  await setAnswer(page, "club_pin", { error: "this club has no device PIN set up in Tarvik" });
  await page.evaluate((clubs) => window.__fake.emit("auth", { state: "done", user: { name: "Ann", email: "a@x" }, clubs }), CLUBS);
  assert.equal((await clubRow(page)).name, "✓ Logged in as Ann");
  await page.selectOption("#clubSelect", OLD);
  await settle(page);
  row = await clubRow(page);
  assert.deepEqual([row.status, row.statusError], ["Couldn't read the club's device PIN (this club has no device PIN " +
    "set up in Tarvik). You can enter it with ⋯ → Enter club PIN manually.", true]);
  assert.ok((await pageLog(page)).includes("error: Failed to read club PIN: this club has no device PIN set up in Tarvik"));
  await page.selectOption("#clubSelect", "");
  await settle(page);
  assert.equal(await page.evaluate(() => window.__fake.count("club_pin")), 1, "the empty entry asks nothing");

  // A single club is set at once, without the operator.
  await setAnswer(page, "club_pin", { result: { name: "Vasa SK", pin: "48213" } });
  await setAnswer(page, "snapshot", { result: snapshot({ config: CLUB }) });
  await page.evaluate((club) => window.__fake.emit("auth", { state: "done", user: { name: "Ann" }, clubs: [club] }), CLUBS[1]);
  await waitFor(page, "set_club");
  await settle(page);
  assert.deepEqual(await argsOf(page, "set_club"), [{ uuid: OLD, name: "Vasa SK", pin: "48213", times: null }]);
  row = await clubRow(page);
  assert.deepEqual([row.name, row.connect, row.status], ["Vasa SK", false, ""]);
  assert.equal(await page.evaluate(() => window.pelmarApp.login), null);
  await assertClean(page, console);
  await context.close();
});

test("a single club from a login while another club holds times asks first", async () => {
  const table = defaultTable(snapshot({ config: CLUB, ...STORED }));
  table.club_pin = { result: { name: "Kalev Tallinn", pin: "90210" } };
  const { page, context, console } = await suite.open({ table });
  await page.evaluate((club) => window.__fake.emit("auth", { state: "done", user: null, clubs: [club] }), CLUBS[0]);
  await page.waitForFunction(() => document.getElementById("clubTimesDialog").open, null, { polling: 20 });
  await page.click("#clubTimesNew");
  await waitFor(page, "set_club");
  assert.deepEqual(await argsOf(page, "set_club"), [{ uuid: NEW, name: "Kalev Tallinn", pin: "90210", times: "new" }]);
  await assertClean(page, console);
  await context.close();
});

test("a refused set_club keeps the mode open for another try", async () => {
  const table = defaultTable(snapshot({ config: CLUB }));
  table.set_club = { error: "That doesn't contain a club ID." };
  const { page, context, console } = await suite.open({ table });
  await openMenuItem(page, "manualClubItem");
  await page.click("#manualClub button[type=submit]");
  await waitFor(page, "set_club");
  await settle(page);
  assert.equal(await page.evaluate(() => window.pelmarApp.clubEditing), "manual");
  assert.ok((await pageLog(page)).includes("error: That doesn't contain a club ID."));
  assert.equal(await page.evaluate(() => window.__fake.count("login_forget")), 0);
  await assertClean(page, console);
  await context.close();
});

test("times target: known and custom hosts", async () => {
  const hostRow = (page) => page.evaluate(() => ({
    row: !document.getElementById("hostRow").hidden,
    select: document.getElementById("hostSelect").value,
    custom: document.getElementById("hostCustomRow").hidden ? null : document.getElementById("hostCustom").value,
  }));
  const { page, context, console } = await suite.open();
  assert.deepEqual(await hostRow(page), { row: false, select: "https://tarvik.app", custom: null });
  await openMenuItem(page, "hostItem");
  assert.deepEqual(await hostRow(page), { row: true, select: "https://tarvik.app", custom: null });

  // Custom: nothing sent until Use; the core completes a bare address.
  await page.selectOption("#hostSelect", "__custom__");
  assert.equal(await page.evaluate(() => document.activeElement.id), "hostCustom");
  assert.deepEqual(await argsOf(page, "set_host"), []);
  await page.fill("#hostCustom", "   ");
  await page.press("#hostCustom", "Enter");
  await setAnswer(page, "snapshot", { result: snapshot({ config: { apiUrl: "http://192.168.1.50" } }) });
  await page.fill("#hostCustom", " 192.168.1.50 ");
  await page.click("#hostCustomUse");
  await waitFor(page, "set_host");
  await settle(page);
  assert.deepEqual(await argsOf(page, "set_host"), [{ url: "192.168.1.50" }]);
  assert.deepEqual(await hostRow(page), { row: true, select: "__custom__", custom: "http://192.168.1.50" });

  // The on-site preset, then the web again: the row stays until the settings close.
  await setAnswer(page, "snapshot", { result: snapshot({ config: { apiUrl: "http://10.77.0.2" } }) });
  await page.selectOption("#hostSelect", "http://10.77.0.2");
  await waitFor(page, "set_host", 2);
  await settle(page);
  assert.deepEqual(await hostRow(page), { row: true, select: "http://10.77.0.2", custom: null });
  await setAnswer(page, "snapshot", { result: snapshot() });
  await page.selectOption("#hostSelect", "https://tarvik.app");
  await waitFor(page, "set_host", 3);
  await settle(page);
  assert.deepEqual(await hostRow(page), { row: true, select: "https://tarvik.app", custom: null });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await page.click("#settingsBtn");
  await sheetsStill(page);
  assert.deepEqual(await hostRow(page), { row: false, select: "https://tarvik.app", custom: null });
  assert.deepEqual((await argsOf(page, "set_host")).map((a) => a.url),
    ["192.168.1.50", "http://10.77.0.2", "https://tarvik.app"]);
  await assertClean(page, console);
  await context.close();

  // A stored custom target shows its row at load.
  const table = defaultTable(snapshot({ config: { apiUrl: "https://timing.example.org" } }));
  const other = await suite.open({ table });
  assert.deepEqual(await hostRow(other.page), { row: true, select: "__custom__", custom: "https://timing.example.org" });
  await other.context.close();
});

test("theme items apply at once, send set_theme and close the menu; a click outside closes it too", async () => {
  const { page, context, console } = await suite.open();
  await page.click("#clubMenuBtn");
  assert.equal(await page.getAttribute("#clubMenuBtn", "aria-expanded"), "true");
  await page.click(".theme-item[data-theme-value=light]");
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  assert.equal(await page.isVisible("#clubMenu"), false);
  assert.equal(await page.getAttribute("#clubMenuBtn", "aria-expanded"), "false");
  await waitFor(page, "set_theme");
  assert.deepEqual(await argsOf(page, "set_theme"), [{ theme: "light" }]);
  await page.click("#clubMenuBtn");
  await page.click("#maxDevices");
  assert.equal(await page.isVisible("#clubMenu"), false);
  await page.click("#clubMenuBtn");
  await page.click("#clubMenuBtn");
  assert.equal(await page.isVisible("#clubMenu"), false);
  await assertClean(page, console);
  await context.close();
});

test("closing the settings during a club change resumes the modem the page paused", async () => {
  const table = defaultTable(snapshot({ ...RUN, config: READY, ...STORED }));
  const { page, context, console } = await suite.open({ table });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await setAnswer(page, "snapshot", { result: snapshot({ ...RUN, paused: true, config: READY, ...STORED }) });
  await openMenuItem(page, "changeClubItem");
  await waitFor(page, "pause");
  await settle(page);
  await page.click("#authorizeBtn");
  await waitFor(page, "login_start");
  await settle(page);
  await page.keyboard.press("Escape");
  await waitFor(page, "resume");
  await settle(page);
  assert.equal(await page.evaluate(() => window.__fake.count("login_cancel")), 1, "the waiting login is cancelled");
  assert.equal(await page.evaluate(() => window.__fake.count("login_forget")), 1);
  assert.equal(await page.evaluate(() => window.pelmarApp.clubEditing), null);
  assert.equal((await clubRow(page)).name, "Vasa SK");
  // A modem the operator paused is left paused by a club change.
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await openMenuItem(page, "changeClubItem");
  await settle(page);
  await page.keyboard.press("Escape");
  await settle(page);
  assert.deepEqual([await page.evaluate(() => window.__fake.count("pause")),
    await page.evaluate(() => window.__fake.count("resume"))], [1, 1]);
  await assertClean(page, console);
  await context.close();
});

test("opening a device during a club change ends the change like closing the settings", async () => {
  const table = defaultTable(snapshot({ ...RUN, config: READY, ...STORED,
    devices: [{ deviceNum: 1, lastHeard: NOW - 1000, counts: { local: 0, synced: 0, skipped: 0 } }] }));
  const { page, context, console } = await suite.open({ table });
  await page.click("#settingsBtn");
  await sheetsStill(page);
  await openMenuItem(page, "manualClubItem");
  await waitFor(page, "pause");
  await setAnswer(page, "snapshot", { result: snapshot({ ...RUN, paused: true, config: READY, ...STORED }) });
  await page.evaluate(() => window.pelmarApp.refresh());
  await page.evaluate(() => window.pelmarApp.openDevice(1));
  await waitFor(page, "resume");
  assert.equal(await page.evaluate(() => window.pelmarApp.clubEditing), null);
  await assertClean(page, console);
  await context.close();
});
