// The window's cost while it runs all day, and the top bar, tables and settings at narrow widths:
// device rows are built again only when what they show changes, a new time's highlight
// keeps its phase and fades in steps, nothing in the top bar is drawn over anything else,
// the tables' widest rows fit their views without a sideways scrollbar, no settings label is
// cut at the default size, and a label that wraps keeps its "#" with the word before it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, showSnapshot, assertClean, defaultTable, snapshot, device, record, NOW, us, sheetsStill } from "./harness.mjs";

const suite = pageSuite();

const RUN = { running: true, startedAt: NOW - 60000, port: "/dev/ttyUSB0" };
const CLUB = { clubConfigured: true, clubUUID: "0a1b2c3d-0000-4000-8000-000000000001", clubName: "Vasa SK",
  devicePin: "48213", selectedPortPath: "/dev/ttyUSB0", modemNetwork: 3 };

// Each row of the devices table with a mark that survives only as long as the node does.
async function markRows(page) {
  await page.evaluate(() => {
    for (const tr of document.querySelectorAll("#devicesBody tr")) tr.__mark = tr.dataset.device;
  });
}
const readRows = (page) => page.evaluate(() => [...document.querySelectorAll("#devicesBody tr")].map((tr) => ({
  device: tr.dataset.device, kept: tr.__mark === tr.dataset.device, cls: tr.className,
  tip: tr.cells[0].firstElementChild.title, total: tr.cells[5].textContent,
})));

test("device rows: an unchanged row is kept across refreshes, a changed one is built again", async () => {
  const counts = (n) => ({ local: 0, synced: n, skipped: 0 });
  const devs = [
    device({ deviceNum: 1, lastHeard: NOW - 1000, counts: counts(3) }),
    device({ deviceNum: 2, lastHeard: NOW - 2000, counts: counts(5) }),
    device({ deviceNum: 3, lastHeard: NOW - 19200, counts: counts(7) }),
  ];
  const { page, context, console } = await suite.open({ table: defaultTable(snapshot({ ...RUN, devices: devs })) });
  await markRows(page);

  // The periodic refresh a second later: ages move on in the tooltips, no row is rebuilt;
  // device 3 passes its reply limit and is built again as offline.
  await page.clock.runFor(1000);
  let rows = await readRows(page);
  assert.deepEqual(rows.map((r) => [r.device, r.kept, r.tip]), [
    ["1", true, "Heard 2s ago"], ["2", true, "Heard 3s ago"], ["3", false, "No reply since 20s ago"],
  ]);
  assert.equal(rows[2].cls, "clickable offline");

  // A new count on device 2, device 3 gone and device 4 new: only device 2 is rebuilt, and
  // the rows stay in the snapshot's order.
  await markRows(page);
  await showSnapshot(page, snapshot({ ...RUN, devices: [devs[0], { ...devs[1], counts: counts(6) },
    device({ deviceNum: 4, lastHeard: NOW - 500 })] }));
  rows = await readRows(page);
  assert.deepEqual(rows.map((r) => [r.device, r.kept, r.total]), [["1", true, "3"], ["2", false, "6"], ["4", false, "0"]]);

  // A click on a kept row still opens its sheet.
  await page.click("#devicesBody tr[data-device='1']");
  assert.equal(await page.evaluate(() => window.pelmarApp.openDeviceNum), 1);
  await assertClean(page, console);
  await context.close();
});

test("new-time highlight: four steps by the time's age, kept by a refresh, resumed when a row is rebuilt", async () => {
  const fresh = record({ acquired: us(NOW - 1520) });
  const dev = device({ latest: fresh, counts: { local: 1, synced: 0, skipped: 0 } });
  const ages = [100, 1520, 2500, 3990, 4000];
  const recent = ages.map((age, i) => record({ recordNum: 10 - i, acquired: us(NOW - age) }));
  const { page, context, console } = await suite.open({
    table: defaultTable(snapshot({ ...RUN, devices: [dev], recent, totals: { local: 5, synced: 0, skipped: 0 } })),
  });
  const alpha = (bg) => {
    const m = /rgba?\(([^)]*)\)/.exec(bg)[1].split(",").map(Number);
    return m.length === 4 ? m[3] : 1;
  };
  const times = await page.evaluate(() => [...document.querySelectorAll("#timesBody tr")]
    .map((tr) => getComputedStyle(tr.cells[0]).backgroundColor));
  const want = [0.45, 0.3375, 0.225, 0.1125, 0];
  times.forEach((bg, i) => assert.ok(Math.abs(alpha(bg) - want[i]) < 0.01, "age " + ages[i] + ": " + bg));

  const devRow = () => page.evaluate(() => {
    const tr = document.querySelector("#devicesBody tr");
    return { kept: tr.__mark === true, cls: tr.className, step: tr.dataset.step ?? null,
      bg: getComputedStyle(tr.cells[1]).backgroundColor };
  });
  await page.evaluate(() => { document.querySelector("#devicesBody tr").__mark = true; });
  // The step changes on the second of the time's age, whatever the refresh does.
  await page.clock.runFor(479);
  assert.deepEqual(await devRow(), { ...(await devRow()), kept: true, step: "1" });
  await page.clock.runFor(2);
  let row = await devRow();
  assert.deepEqual([row.kept, row.step], [true, "2"]);
  assert.ok(Math.abs(alpha(row.bg) - 0.225) < 0.01, row.bg);

  // Its count changes, so the row is built again: it shows the step its time has reached.
  await showSnapshot(page, snapshot({ ...RUN, devices: [{ ...dev, counts: { local: 0, synced: 1, skipped: 0 } }] }));
  row = await devRow();
  assert.deepEqual([row.kept, row.step], [false, "2"]);
  await page.evaluate(() => { document.querySelector("#devicesBody tr").__mark = true; });
  await page.clock.runFor(2000);
  row = await devRow();
  assert.deepEqual([row.kept, row.cls, row.step], [true, "clickable", null]);
  assert.equal(alpha(row.bg), 0);
  await assertClean(page, console);
  await context.close();
});

// The painted box of `el`: its border box cut by every ancestor that clips its overflow.
function paintedBoxes(page, selectors) {
  return page.evaluate((sels) => {
    const clip = (node, r) => {
      let box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      for (let a = node.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === "visible") continue;
        const c = a.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), right: Math.min(box.right, c.right),
          top: Math.max(box.top, c.top), bottom: Math.min(box.bottom, c.bottom) };
      }
      return box;
    };
    const out = {};
    for (const [name, sel] of Object.entries(sels)) {
      const el = document.querySelector(sel);
      if (!el || !el.getClientRects().length) continue;
      if (sel.endsWith("span")) {
        // The brand's name: the extent of its text, which may run past its own box.
        const range = document.createRange();
        range.selectNodeContents(el);
        out[name] = clip(el.firstChild, range.getBoundingClientRect());
      } else {
        out[name] = clip(el, el.getBoundingClientRect());
      }
    }
    return out;
  }, selectors);
}

test("top bar with the clock and the update pill: nothing overlaps from 340 to 460 px", async () => {
  const table = defaultTable(snapshot({ ...RUN, config: { ...CLUB, lastClockSync: NOW - 600000 } }));
  table.update_status = { result: { state: "ready", version: "0.2.0" } };
  const parts = {
    wordmark: ".brand .q7-logo img", name: ".brand > span", glyph: ".brand .app-icon img", clock: "#syncClock",
    pin: "#pinBtn", update: "#updateBtn", help: "#helpBtn", settings: "#settingsBtn",
  };
  for (const width of [340, 360, 400, 430, 460, 640]) {
    const { page, context, console } = await suite.open({ table, viewport: { width, height: 480 } });
    await page.evaluate(() => window.pelmarApp.renderSyncClock());
    const boxes = await paintedBoxes(page, parts);
    const whole = await page.evaluate(() => ["syncClock", "pinBtn", "updateBtn", "helpBtn", "settingsBtn"].map((id) => {
      const el = document.getElementById(id);
      return [id, el.hidden, el.scrollWidth <= el.clientWidth, el.getBoundingClientRect().right <= innerWidth];
    }));
    const where = "at " + width + " px";
    for (const [id, hidden, fits, inside] of whole) {
      assert.deepEqual([hidden, fits, inside], [false, true, true], id + " shown whole " + where);
    }
    assert.match(await page.textContent("#syncClock"), /^\d\d:\d\d:\d\d\.\d$/);
    const names = Object.keys(boxes).filter((n) => boxes[n].right > boxes[n].left);
    for (const a of names) {
      for (const b of names) {
        if (a >= b) continue;
        const p = boxes[a];
        const q = boxes[b];
        const overlap = Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 &&
          Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5;
        assert.equal(overlap, false, a + " and " + b + " overlap " + where + ": " + JSON.stringify([p, q]));
      }
    }
    assert.equal("glyph" in boxes, width > 400, "the glyph shows only above 400 px " + where);
    const brand = await page.evaluate(() => {
      const s = document.querySelector(".brand > span");
      return { cut: s.scrollWidth > s.clientWidth, ellipsis: getComputedStyle(s).textOverflow };
    });
    if (brand.cut) assert.equal(brand.ellipsis, "ellipsis", "a cut name ends in an ellipsis " + where);
    if (width === 340) assert.equal(brand.cut, true, "the name gives way at 340 px");
    if (width === 640) assert.equal(brand.cut, false, "the name is whole in a wide window");
    await assertClean(page, console);
    await context.close();
  }
});

test("settings at the default size: no label or control text is cut", async () => {
  const { page, context, console } = await suite.open({ table: defaultTable(snapshot({ config: CLUB })) });
  assert.equal(await page.evaluate(() => window.pelmarApp.openSheetName), "settings");
  const cut = await page.evaluate(() => [...document.querySelectorAll("#settingsSheet label, #settingsSheet button")]
    .filter((el) => el.getClientRects().length && el.textContent.trim())
    .filter((el) => el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight)
    .map((el) => el.textContent.trim()));
  assert.deepEqual(cut, []);
  const labels = await page.evaluate(() => [...document.querySelectorAll("#settingsSheet .field-row > label")]
    .filter((l) => l.getClientRects().length).map((l) => [l.textContent.replace(/\u00a0/g, " "), l.getBoundingClientRect().width]));
  assert.ok(labels.some(([t]) => t === "Highest Pelmar #"));
  for (const [t, w] of labels) assert.equal(Math.round(w), 128, t + " keeps its column");
  await assertClean(page, console);
  await context.close();
});

// The widest rows the page draws: a three-digit timer with its low-battery mark, four-digit
// counts with four-digit pending counts, three-digit bibs, two-digit channels, record numbers of
// four digits and the widest sync cell ("Not sent"); one timer offline, whose dot has its ring.
function widestSnapshot(theme) {
  const at = us(NOW - 30000) + 999;
  const latest = (n) => record({ deviceNum: n, recordNum: 8888, chnlNum: "12", enteredBib: "888", microseconds: at, acquired: at });
  const devices = [
    device({ deviceNum: 99, latest: latest(99), counts: { local: 8888, synced: 1111, skipped: 0 } }),
    device({ deviceNum: 100, lastHeard: NOW - 60000, batteryMain: true, batteryAux: true, latest: latest(100),
      counts: { local: 8888, synced: 0, skipped: 1111 } }),
  ];
  const recent = Array.from({ length: 24 }, (_, i) => record({
    deviceNum: 99 + (i % 2), recordNum: 8888 - i, chnlNum: "12", enteredBib: String(888 - i),
    microseconds: at - i * 1000000, acquired: at - i * 1000000, status: ["local", "synced", "skipped"][i % 3],
  }));
  const mine = recent.filter((r) => r.deviceNum === 100);
  return snapshot({
    ...RUN, config: { ...CLUB, theme }, devices, recent, totals: { local: 17776, synced: 1111, skipped: 1111 },
    openDevice: 100, deviceRecords: mine, deviceRecordCount: 9999,
  });
}

// For each scroller: its scroll and client widths, the cells whose text is cut, and the cells
// whose text lies outside the part of the scroller that shows.
function tableFit(page, scrollers) {
  return page.evaluate((sels) => sels.map((sel) => {
    const box = document.querySelector(sel);
    const r = box.getBoundingClientRect();
    const left = r.left + box.clientLeft;
    const right = left + box.clientWidth;
    const cut = [];
    const outside = [];
    for (const cell of box.querySelectorAll("th, td")) {
      const name = cell.closest("tbody") ? cell.closest("tbody").id : "head";
      const label = name + ": " + (cell.textContent.trim() || "(dot)");
      if (cell.scrollWidth > cell.clientWidth) cut.push(label);
      const range = document.createRange();
      range.selectNodeContents(cell);
      const t = range.getBoundingClientRect();
      if (t.width && (t.left < left - 0.5 || t.right > right + 0.5)) outside.push(label);
    }
    return { sel, scrollWidth: box.scrollWidth, clientWidth: box.clientWidth, cut, outside };
  }), scrollers);
}

test("tables at 340 to 460 px: the widest rows fit their views, no scrollbar, no cell cut", async () => {
  // 405 px lies in the band just below the narrow layout's edge where the wide one would already
  // scroll sideways.
  const cases = [[340, "dark"], [340, "light"], [360, "dark"], [400, "dark"], [405, "dark"], [421, "dark"], [460, "light"]];
  for (const [width, theme] of cases) {
    const where = "at " + width + " px, " + theme;
    const { page, context, console } = await suite.open({
      table: defaultTable(widestSnapshot(theme)), viewport: { width, height: 640 },
    });
    // The widest rows are all there: the battery mark, both pending counts, a "Not sent".
    const shown = await page.evaluate(() => ({
      batt: document.querySelectorAll("#devicesBody svg.batt").length,
      pending: [...document.querySelectorAll("#devicesBody .pending")].map((p) => p.textContent),
      skipped: document.querySelectorAll("#timesBody .state-skipped").length > 0,
      theme: document.documentElement.dataset.theme,
    }));
    assert.deepEqual(shown, { batt: 1, pending: ["8888↑", "8888↑"], skipped: true, theme }, where);

    await page.click("#devicesBody tr[data-device='100']");
    await sheetsStill(page);
    assert.match(await page.textContent("#deviceTimesBody"), /Showing the latest 12 of 9999 times/);
    const fits = await tableFit(page, ["#devicesView", ".times-scroll", "#deviceSheet .sheet-body"]);
    for (const f of fits) {
      assert.ok(f.scrollWidth <= f.clientWidth,
        f.sel + " scrolls sideways " + where + ": scroll width " + f.scrollWidth + ", client width " + f.clientWidth);
      assert.deepEqual(f.cut, [], f.sel + " cells cut " + where);
      assert.deepEqual(f.outside, [], f.sel + " cells out of view " + where);
    }
    await assertClean(page, console);
    await context.close();
  }
});

// Nothing behind the clock-sync question scrolls sideways, and the question itself shows its
// buttons whole in the narrowest window.
test("clock-sync question at 340 px: the dialog and the tables behind it need no scrollbar", async () => {
  const { page, context, console } = await suite.open({
    table: defaultTable(widestSnapshot("dark")), viewport: { width: 340, height: 640 },
  });
  await page.evaluate(() => { window.pelmarApp.closeSheets(); window.pelmarApp.askDialog("syncDialog"); });
  const got = await page.evaluate(() => {
    const dialog = document.getElementById("syncDialog");
    const d = dialog.getBoundingClientRect();
    const inside = [...dialog.querySelectorAll("button")].every((b) => {
      const r = b.getBoundingClientRect();
      return r.left >= d.left && r.right <= d.right && r.top >= d.top && r.bottom <= d.bottom &&
        b.scrollWidth <= b.clientWidth;
    });
    const sideways = [...document.querySelectorAll("main *, dialog")]
      .filter((el) => el.getClientRects().length && el.scrollWidth > el.clientWidth && getComputedStyle(el).overflowX !== "visible")
      .map((el) => el.id || el.className || el.tagName);
    return { open: dialog.open, inside, dialogFits: dialog.scrollHeight <= dialog.clientHeight, sideways };
  });
  assert.deepEqual(got, { open: true, inside: true, dialogFits: true, sideways: [] });
  await assertClean(page, console);
  await context.close();
});

test("settings labels ending in \"#\": the \"#\" never sits alone on a line", async () => {
  const { page, context, console } = await suite.open({ viewport: { width: 340, height: 640 } });
  // Each such label at its own width and narrowed, as a wider font would make it: the line of
  // its "#" and the line of the last letter of the word before it.
  const got = await page.evaluate(() => {
    const lineOf = (node, i) => {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      return Math.round(range.getBoundingClientRect().top);
    };
    const out = [];
    for (const label of document.querySelectorAll("label")) {
      const node = label.firstChild;
      if (!label.getClientRects().length || !node || !/\s#$/.test(node.data)) continue;
      for (const width of [null, 100, 90]) {
        if (width) label.style.flexBasis = label.style.width = width + "px";
        const lines = label.getClientRects().length && Math.round(label.getBoundingClientRect().height / parseFloat(getComputedStyle(label).lineHeight));
        out.push({ text: node.data.replace(/\u00a0/g, " "), width, lines, hash: lineOf(node, node.length - 1), word: lineOf(node, node.length - 3) });
      }
      label.style.flexBasis = label.style.width = "";
    }
    return out;
  });
  assert.deepEqual([...new Set(got.map((g) => g.text))], ["Modem network #", "Highest Pelmar #"]);
  assert.ok(got.some((g) => g.lines > 1), "some label wraps: " + JSON.stringify(got));
  for (const g of got) assert.equal(g.hash, g.word, "\"#\" on its own line in \"" + g.text + "\" at " + (g.width ?? "its own") + " px wide");
  await assertClean(page, console);
  await context.close();
});
