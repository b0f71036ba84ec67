import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite, showSnapshot, assertClean, defaultTable, snapshot,
  device, record, artifact, NOW, us, sheetsStill,
} from "./harness.mjs";

const suite = pageSuite();

const DARK_BG = "rgb(23, 25, 28)";
const LIGHT_BG = "rgb(244, 245, 247)";

const look = (page) => page.evaluate(() => ({
  bg: getComputedStyle(document.body).backgroundColor,
  scheme: getComputedStyle(document.documentElement).colorScheme,
  logo: document.querySelector(".q7-logo img").currentSrc.split("/").pop(),
  glyph: document.querySelector(".app-icon img").currentSrc.split("/").pop(),
  checked: [...document.querySelectorAll(".theme-item")].map((b) => b.getAttribute("aria-checked")),
}));

test("themes: stored theme applied at start-up, system follows the desktop at once", async () => {
  const cases = [
    ["dark", "light", DARK_BG, "tarvik-logo-white.svg", ["true", "false", "false"]],
    ["light", "dark", LIGHT_BG, "tarvik-logo.svg", ["false", "true", "false"]],
    ["system", "light", LIGHT_BG, "tarvik-logo.svg", ["false", "false", "true"]],
    ["system", "dark", DARK_BG, "tarvik-logo-white.svg", ["false", "false", "true"]],
    ["blue", "light", DARK_BG, "tarvik-logo-white.svg", ["true", "false", "false"]],
  ];
  for (const [theme, colorScheme, bg, logo, checked] of cases) {
    const table = defaultTable(snapshot({ config: { theme } }));
    const { page, context, console } = await suite.open({ table, colorScheme });
    const got = await look(page);
    assert.equal(got.bg, bg, theme + " on a " + colorScheme + " desktop");
    assert.equal(got.logo, logo);
    assert.equal(got.glyph, logo.includes("white") ? "pelmar-glyph-white.png" : "pelmar-glyph-black.png");
    assert.deepEqual(got.checked, checked);
    assert.equal(got.scheme, bg === DARK_BG ? "dark" : "light");
    await assertClean(page, console);
    await context.close();
  }
  // Switching the desktop without a reload: "system" follows, "light" does not.
  for (const [theme, follows] of [["system", true], ["light", false]]) {
    const table = defaultTable(snapshot({ config: { theme } }));
    const { page, context } = await suite.open({ table, colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    const got = await look(page);
    assert.equal(got.bg, follows ? DARK_BG : LIGHT_BG);
    if (follows) {
      await page.waitForFunction(() => document.querySelector(".q7-logo img").currentSrc.endsWith("tarvik-logo-white.svg"),
        null, { polling: 20, timeout: 5000 });
    }
    await context.close();
  }
});

test("breakpoints: the glyph leaves at 400 px, the device sheet takes the width at 600 px", async () => {
  const table = defaultTable(snapshot({ running: true, startedAt: NOW, devices: [device()] }));
  for (const [width, glyph, sheetWidth, border] of [
    [400, "none", 400, "0px"], [401, "flex", 401, "0px"], [600, "flex", 600, "0px"], [601, "flex", 440, "1px"],
  ]) {
    const { page, context } = await suite.open({ table, viewport: { width, height: 500 } });
    await page.evaluate(() => window.pelmarApp.openDevice(1));
    const got = await page.evaluate(() => {
      const sheet = document.getElementById("deviceSheet");
      return {
        glyph: getComputedStyle(document.querySelector(".app-icon")).display,
        logo: getComputedStyle(document.querySelector(".q7-logo")).display,
        width: sheet.offsetWidth,
        border: getComputedStyle(sheet).borderLeftWidth,
        settingsWidth: document.getElementById("settingsSheet").offsetWidth,
      };
    });
    assert.deepEqual(got, { glyph, logo: "flex", width: sheetWidth, border, settingsWidth: width }, "width " + width);
    await context.close();
  }
});

test("hidden wins over display rules; settings panel stays within 70 % of a short window", async () => {
  const { page, context } = await suite.open({ viewport: { width: 460, height: 380 } });
  const got = await page.evaluate(() => ({
    hidden: ["runningControls", "logPanel", "manualPortRow", "hostCustomRow", "clubMenu"]
      .map((id) => getComputedStyle(document.getElementById(id)).display),
    settings: document.getElementById("settingsSheet").getBoundingClientRect().height,
    mainTop: document.querySelector("main").getBoundingClientRect().top,
    netEmpty: document.getElementById("modemNetSelect").value,
  }));
  assert.deepEqual(got.hidden, ["none", "none", "none", "none", "none"]);
  assert.ok(got.settings <= 380 * 0.7 + 0.5, "settings panel " + got.settings);
  assert.ok(got.mainTop < 380, "the lists keep the rest");
  assert.equal(got.netEmpty, "");
  await context.close();
});

test("state looks: dots, ring in tables, fresh fade phase, sync cells", async () => {
  const fresh = record({ acquired: us(NOW - 1000), status: "synced" });
  const done = record({ recordNum: 0, acquired: us(NOW - 4000), status: "skipped" });
  const table = defaultTable(snapshot({
    running: true, startedAt: NOW - 60000, reconnecting: true, recent: [fresh, done],
    totals: { local: 0, synced: 1, skipped: 1 }, devices: [device({ lastHeard: NOW - 50000 })],
  }));
  const { page, context, console } = await suite.open({ table });
  const got = await page.evaluate(() => {
    const rows = document.querySelectorAll("#timesBody tr");
    return {
      tableDot: getComputedStyle(document.querySelector("#devicesBody .dot")).boxShadow,
      statusDot: getComputedStyle(document.getElementById("modemDot")).boxShadow,
      offline: getComputedStyle(document.querySelector("#devicesBody tr.offline td")).color,
      freshBg: getComputedStyle(rows[0].cells[0]).backgroundColor,
      doneBg: getComputedStyle(rows[1].cells[0]).backgroundColor,
      synced: getComputedStyle(rows[0].cells[4]).color,
      skipped: getComputedStyle(rows[1].cells[4]).color,
    };
  });
  assert.match(got.tableDot, /3px/);
  assert.equal(got.statusDot, "none");
  // The reconnecting dot pulses: dimmed and smaller every other half second.
  const pulse = [];
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(500);
    pulse.push(await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById("modemDot"));
      return s.opacity + " " + s.transform;
    }));
  }
  assert.ok(pulse[0] !== pulse[1] && pulse[1] !== pulse[2], "alternates: " + pulse.join(" | "));
  assert.ok(pulse.includes("0.35 matrix(0.75, 0, 0, 0.75, 0, 0)") && pulse.includes("1 none"), pulse.join(" | "));
  assert.equal(got.offline, "rgb(139, 146, 156)");
  const a = Number(/rgba\([^,]+,[^,]+,[^,]+,\s*([\d.]+)\)/.exec(got.freshBg)?.[1] ?? 1);
  assert.ok(a > 0 && a < 0.45, "a row one second into its fade is part-way: " + got.freshBg);
  assert.equal(got.doneBg, "rgba(0, 0, 0, 0)", "a row 4 s old shows no highlight");
  assert.equal(got.synced, "rgb(63, 185, 80)");
  assert.equal(got.skipped, "rgb(139, 146, 156)");
  await assertClean(page, console);
  await context.close();
});

test("screenshots at 460x640 and 340x380, dark and light", async () => {
  const devices = [
    device({ deviceNum: 1, counts: { local: 1, synced: 12, skipped: 0 },
      latest: record({ deviceNum: 1, recordNum: 13, enteredBib: "131", acquired: us(NOW - 800) }) }),
    device({ deviceNum: 2, lastHeard: NOW - 45000, batteryMain: true, counts: { local: 0, synced: 8, skipped: 2 },
      latest: record({ deviceNum: 2, recordNum: 10, chnlNum: "2", enteredBib: "88", status: "synced" }) }),
  ];
  const recent = Array.from({ length: 14 }, (_, i) => record({
    deviceNum: 1 + (i % 2), recordNum: 20 - i, enteredBib: String(131 - i), chnlNum: String(1 + (i % 2)),
    microseconds: us(NOW - 800 - i * 37000), acquired: us(NOW - 800 - i * 37000), status: i ? "synced" : "local",
  }));
  for (const theme of ["dark", "light"]) {
    for (const [width, height] of [[460, 640], [340, 380]]) {
      const table = defaultTable(snapshot({
        running: true, startedAt: NOW - 600000, port: "/dev/ttyUSB0", devices, recent,
        totals: { local: 1, synced: 20, skipped: 2 },
        config: { theme, clubConfigured: true, clubName: "Vasa SK", clubUUID: "x", devicePin: "12345",
          selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 },
      }));
      const { page, context, console } = await suite.open({ table, viewport: { width, height } });
      await page.screenshot({ path: artifact(`page-${theme}-${width}x${height}.png`) });
      await page.click("#settingsBtn");
      await sheetsStill(page);
      await page.screenshot({ path: artifact(`page-${theme}-${width}x${height}-settings.png`) });
      await assertClean(page, console);
      await context.close();
    }
  }
});
