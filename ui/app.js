// The page controller: talks to the core through the shell's bridge object (or the
// development bridge in an ordinary browser) and draws its state snapshot.

const HOST_CUSTOM = "__custom__";
const MANUAL_PORT = "__type_port__";
const DEFAULT_API_URL = "https://tarvik.app";
const HELP_URL = "https://help.tarvik.app/kb/pelmar-app/";
const DEVICE_TIMEOUT_MS = 20000;
const GLOW_MS = 4000;
const MAX_TIME_ROWS = 100;
const MAX_DETAIL_ROWS = 500;
const LOG_LIMIT = 5000;
const LOG_RENDER_LIMIT = 1000;
const SYNCED_WINDOW_S = 7200;
const MODEM_REREAD_MS = 60000;
const ROLL_UP_MS = 3000;
// Words of the core's port-opening errors; a failed read without them means the port
// opened but no modem answered.
const OPEN_ERROR_WORDS = ["lock", "busy", "access", "denied", "not found", "no such", "cannot open", "baud",
  "permission"];

const SERVICE_DOMAIN = new URL(DEFAULT_API_URL).host;
const CLUB_ID_RE = /[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}/i;
const PIN_RE = /^[0-9]{5}$/;

const bridge = window.__PELMAR__;
const invoke = (cmd, args) => bridge.core.invoke(cmd, args);
const listen = (name, handler) => bridge.event.listen(name, handler);

// ---- formatting helpers ---------------------------------------------------------------

// Text that is safe inside markup, both as element content and as a quoted attribute value.
function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function ago(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return s + "s ago";
  if (s < 3600) return Math.floor(s / 60) + "m ago";
  return Math.floor(s / 3600) + "h ago";
}

const pad2 = (n) => String(n).padStart(2, "0");

// Local time of day as HH:MM:SS.
const timeOfDay = (d) => pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());

function isNearTimeOfDay(text) {
  const m = /^(\d{1,2}):(\d{2}):(\d{2})/.exec(typeof text === "string" ? text : "");
  if (!m) return false;
  const t = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const d = new Date();
  const now = d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() + d.getMilliseconds() / 1000;
  const behind = now - t;
  return behind >= -60 && behind <= SYNCED_WINDOW_S;
}

function statusSig(records) {
  let local = 0;
  let skipped = 0;
  for (const r of records) {
    if (r.status === "local") local++;
    else if (r.status === "skipped") skipped++;
  }
  return local + "/" + skipped;
}

// The new-time highlight fades in steps of a second, each step a row's `data-step`
// attribute, derived from the time's arrival (`data-at`): a row built again shows the step
// its time has reached, and between steps nothing on the page changes.
const GLOW_STEP_MS = 1000;

function glowStep(age) {
  return String(Math.max(0, Math.floor(age / GLOW_STEP_MS)));
}

// The page draws its snapshot every second; a text written again unchanged would still
// cost the browser a layout, so only a change is written.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setHTMLIfChanged(el, sig, build) {
  if (el.dataset.sig === sig) return false;
  el.dataset.sig = sig;
  el.innerHTML = build();
  return true;
}

// Puts one row per item into `body` in the items' order, reusing the row of the same key
// whose content signature is unchanged; only new or changed rows are built (`build` returns
// a row's markup). A reused row keeps its node, and with it a running highlight.
function syncRows(body, items, key, sig, build) {
  const old = new Map();
  for (const tr of body.rows) if (tr.dataset.key !== undefined) old.set(tr.dataset.key, tr);
  const rows = items.map((item) => {
    const k = String(key(item));
    const s = sig(item);
    let tr = old.get(k);
    if (tr && tr.dataset.sig === s) {
      old.delete(k);
      return tr;
    }
    const tmp = document.createElement("tbody");
    tmp.innerHTML = build(item);
    tr = tmp.rows[0];
    tr.dataset.key = k;
    tr.dataset.sig = s;
    return tr;
  });
  const current = body.rows;
  if (rows.length !== current.length || rows.some((tr, i) => current[i] !== tr)) body.replaceChildren(...rows);
  return rows;
}

function uploadCell(r) {
  if (r.status === "synced") return '<td class="state-synced">Synced</td>';
  if (r.status === "skipped") {
    return '<td class="state-skipped" title="Recorded for the previous club and not sent">Not sent</td>';
  }
  return '<td class="state-local">Pending</td>';
}

function sameLocalDay(ms, now) {
  if (ms === null || ms === undefined) return false;
  const a = new Date(ms);
  return a.getFullYear() === now.getFullYear() && a.getMonth() === now.getMonth() &&
    a.getDate() === now.getDate();
}

// A failed command rejects with the core's text, which `call` has already logged; anything
// else is a fault of the page itself and is passed on.
function passOnPageFault(err) {
  if (typeof err !== "string") throw err;
}

const BATTERY_LABELS = { main: "Low battery", aux: "Low auxiliary battery" };

// ---- controller ------------------------------------------------------------------------

class PelmarApp {
  constructor() {
    this.snap = null;
    this.logEntries = [];
    this.openDeviceNum = null;
    this.login = null;
    this.loginWaiting = false;
    this.modemProbe = false;
    this.refreshTimer = null;
    this.info = null;
    this.openSheetName = null;
    this.logsOpen = false;
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    this.clubEditing = null;
    this.pausedForClubChange = false;
    this.loginUrl = null;
    this.modemNetworkReadAt = null;
    // Left undefined until the first drawing remembers what the page found at load.
    this.lastSeenClockSync = undefined;
    this.rolledUpToday = false;
    this.rollUpTimer = null;
    this.syncClockTimer = null;
    this.updateVersion = null;
    this.initializeUI();
  }

  get config() { return (this.snap && this.snap.config) || {}; }
  get isRunning() { return !!(this.snap && this.snap.running); }
  get paused() { return !!(this.snap && this.snap.paused); }
  get appVersion() { return this.info ? this.info.version : null; }

  $(id) { return document.getElementById(id); }

  async initializeUI() {
    for (const id of ["startBtn", "pinBtn", "pauseBtn2", "syncTimeBtn", "authorizeBtn", "authStatus",
      "refreshPortsBtn", "portSelect", "clubSelect", "logList", "syncClock"]) {
      this[id] = this.$(id);
    }
    this.sheets = { settings: this.$("settingsSheet"), device: this.$("deviceSheet") };
    this.wire();

    const entries = await invoke("logs");
    for (const entry of entries) this.addLogEntry(entry);

    await listen("log", (e) => this.addLogEntry(e.payload));
    await listen("changed", () => this.scheduleRefresh());
    await listen("auth", (e) => this.onAuthEvent(e.payload));
    await listen("update-status", (e) => this.onUpdateStatus(e.payload));

    this.info = await invoke("app_info");

    await this.refresh();
    if (!this.snap) return;
    const cfg = this.config;
    this.applyTheme(cfg.theme);
    this.$("maxDevices").value = cfg.maxDevices ?? "";
    this.initPin();
    this.renderClub();
    this.renderHost();
    if (!this.isRunning) this.openSheet("settings");

    await this.refreshPorts();

    const status = await invoke("update_status");
    if (status !== null && status !== undefined) this.onUpdateStatus(status);

    setInterval(() => this.refresh(), 1000);
  }

  // Handler for a control whose flow may end in a failed command.
  handler(fn) {
    return (e) => {
      const done = fn(e);
      if (done && typeof done.catch === "function") done.catch(passOnPageFault);
    };
  }

  wire() {
    const on = (el, type, fn) => el.addEventListener(type, this.handler(fn));
    on(this.startBtn, "click", () => this.start());
    on(this.pinBtn, "click", () => this.togglePin());
    on(this.pauseBtn2, "click", () => this.togglePause());
    on(this.syncTimeBtn, "click", () => this.syncTime());
    on(this.authorizeBtn, "click", () => this.authorizeOAuth());
    on(this.authStatus, "click", (e) => {
      const id = e.target && e.target.id;
      if (id === "oauthCancel") return this.cancelLogin();
      if (id === "oauthCopy") return this.copyLoginLink();
      return undefined;
    });
    for (const item of document.querySelectorAll(".theme-item")) {
      on(item, "click", () => {
        this.toggleClubMenu(false);
        const theme = item.dataset.themeValue;
        this.applyTheme(theme);
        return this.call("set_theme", { theme });
      });
    }
    on(this.refreshPortsBtn, "click", () => this.refreshPorts());
    on(this.portSelect, "change", (e) => this.onPortSelected(e));
    on(this.$("manualPortUse"), "click", () => this.usePortTyped());
    on(this.$("manualPortInput"), "keydown", (e) => {
      if (e.key === "Enter") return this.usePortTyped();
      if (e.key === "Escape") {
        // Escape here only closes the typed-port box, not the settings around it.
        e.stopPropagation();
        this.$("manualPortRow").hidden = true;
      }
      return undefined;
    });
    on(this.$("maxDevices"), "change", () => this.saveMaxDevices());
    on(this.$("changeClubItem"), "click", () => this.beginClubChange("connect"));
    on(this.$("hostItem"), "click", () => {
      this.toggleClubMenu(false);
      this.hostRowOpen = true;
      this.renderHost();
    });
    on(this.$("hostSelect"), "change", () => this.onHostSelected());
    on(this.$("hostCustomUse"), "click", () => this.useCustomHost());
    on(this.$("hostCustom"), "keydown", (e) => (e.key === "Enter" ? this.useCustomHost() : undefined));
    on(this.$("reloginItem"), "click", () => {
      this.toggleClubMenu(false);
      return this.authorizeOAuth();
    });
    on(this.clubSelect, "change", () => this.useSelectedClub());
    on(this.$("manualClubItem"), "click", () => this.beginClubChange("manual"));
    on(this.$("manualCancelBtn"), "click", () => this.editClub(null));
    on(this.$("manualClub"), "submit", (e) => this.saveManualClub(e));
    on(this.$("clubMenuBtn"), "click", (e) => {
      e.stopPropagation();
      this.toggleClubMenu();
    });
    on(this.$("modemNetSelect"), "change", () => this.renderModemNetwork());
    on(this.$("modemProgramBtn"), "click", () => this.programModemNetwork());
    document.addEventListener("click", () => this.toggleClubMenu(false));
    this.$("copyLogBtn").addEventListener("click", () => this.copyLog());
    this.$("settingsBtn").addEventListener("click", () => this.toggleSheet("settings"));
    this.$("helpBtn").addEventListener("click", () => this.openHelp());
    on(this.$("updateBtn"), "click", () => this.askInstallUpdate());
    this.$("settingsHandle").addEventListener("click", () => this.closeSheets());
    this.$("logsToggle").addEventListener("click", () => this.toggleLogs());
    for (const el of document.querySelectorAll(".sheet [data-close]")) {
      el.addEventListener("click", () => this.closeSheets());
    }
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !document.querySelector("dialog[open]")) this.closeSheets();
    });
    this.$("devicesBody").addEventListener("click", (e) => {
      const row = e.target.closest("[data-device]");
      if (row) this.openDevice(parseInt(row.dataset.device, 10));
    });
  }

  // ---- talking to the core ----

  async call(cmd, args, options = {}) {
    try {
      return await invoke(cmd, args);
    } catch (e) {
      if (!options.quiet) this.log(String(e), "error");
      throw e;
    } finally {
      this.scheduleRefresh();
    }
  }

  scheduleRefresh() {
    if (this.refreshTimer) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      this.refresh();
    }, 80);
  }

  async refresh() {
    let snap;
    try {
      snap = await invoke("snapshot", { openDevice: this.openDeviceNum ?? null });
    } catch (e) {
      console.error("snapshot failed", e);
      return;
    }
    this.snap = snap;
    this.render();
  }

  // ---- views ----

  render() {
    if (!this.snap) return;
    this.checkClockSync();
    this.renderSyncClock();
    this.renderStatus();
    this.renderDevices();
    this.renderTimes();
    if (this.openDeviceNum !== null && this.openDeviceNum !== undefined) this.renderDeviceSheet();
    this.renderModemNetwork();
    if (!this.clubEditing && !this.login) this.renderClub();
    clearTimeout(this.glowTimer);
    this.stepGlow();
    this.syncPulse();
  }

  // Dots of class `pulse` dim and brighten in half-second steps, toggled by one timer for
  // the whole page that runs only while such a dot is shown.
  syncPulse(tick = false) {
    const root = document.body;
    if (!document.querySelector(".dot.pulse")) {
      clearInterval(this.pulseTimer);
      this.pulseTimer = null;
      root.classList.remove("pulse-dim");
      return;
    }
    if (tick) root.classList.toggle("pulse-dim");
    if (!this.pulseTimer) this.pulseTimer = setInterval(() => this.syncPulse(true), 500);
  }

  // Moves every highlighted row to the step its time has reached, ends the highlight of
  // times older than GLOW_MS, and wakes again at the next step of the youngest.
  stepGlow() {
    this.glowTimer = null;
    const now = Date.now();
    let next = Infinity;
    for (const tr of document.querySelectorAll("tr.fresh")) {
      const age = now - Number(tr.dataset.at);
      if (!(age < GLOW_MS)) {
        tr.classList.remove("fresh");
        tr.removeAttribute("data-step");
        continue;
      }
      const step = glowStep(age);
      if (tr.dataset.step !== step) tr.dataset.step = step;
      next = Math.min(next, (Number(step) + 1) * GLOW_STEP_MS - age);
    }
    if (next !== Infinity) this.glowTimer = setTimeout(() => this.stepGlow(), Math.max(1, Math.ceil(next)));
  }

  renderStatus() {
    const s = this.snap;
    let dot = "dot";
    let text;
    if (!s.running) {
      text = "Not started";
    } else if (s.reconnecting) {
      dot = "dot bad pulse";
      text = "Modem unplugged? Reconnecting to " + (s.port ?? "") + "…";
    } else if (s.paused) {
      dot = "dot warn";
      text = "Modem paused";
    } else {
      dot = "dot ok";
      text = s.port ?? "Connected";
    }
    this.$("modemDot").className = dot;
    setText(this.$("modemStatus"), text);

    const totals = s.totals || { local: 0, synced: 0, skipped: 0 };
    const upload = s.upload || {};
    const pending = totals.local;
    let cls = "";
    let tip = "";
    if (!this.config.clubConfigured) {
      cls = pending > 0 ? "bad" : "";
      text = "No club set" + (pending > 0 ? " · " + pending + " not synced" : "");
      tip = "Connect to your Tarvik club in Settings to sync times";
    } else if (pending > 0 && upload.lastError) {
      cls = "bad";
      text = "Sync failing · " + pending + " pending";
      const wait = upload.retryAt ? Math.ceil((upload.retryAt - Date.now()) / 1000) : 0;
      tip = String(upload.lastError) + (wait > 0 ? " (trying again in " + wait + " s)" : "");
    } else if (pending > 0) {
      cls = "warn";
      text = pending + " pending";
    } else {
      cls = "ok";
      if (totals.synced + totals.skipped > 0) {
        text = "All " + totals.synced + " synced" + (totals.skipped > 0 ? " · " + totals.skipped + " not sent" : "");
      } else {
        text = "Nothing to sync";
      }
    }
    this.$("uploadDot").className = cls ? "dot " + cls : "dot";
    setText(this.$("uploadText"), text);
    this.$("uploadStatus").title = tip;
  }

  totalTimes() {
    const t = this.snap && this.snap.totals;
    return t ? t.local + t.synced + t.skipped : 0;
  }

  formatTime(microseconds) {
    const d = new Date(Math.floor(microseconds / 1000));
    const frac = String(((microseconds % 1000000) + 1000000) % 1000000).padStart(6, "0").slice(0, 4);
    return timeOfDay(d) + "." + frac;
  }

  rowAttrs(record, classes = []) {
    const cls = [...classes];
    let glow = "";
    const age = record ? Date.now() - record.acquired / 1000 : Infinity;
    if (age < GLOW_MS) {
      cls.push("fresh");
      glow = ' data-at="' + record.acquired / 1000 + '" data-step="' + glowStep(age) + '"';
    }
    return 'class="' + cls.join(" ") + '"' + glow;
  }

  deviceState(d) {
    const s = this.snap;
    if (!s.running) return { cls: "", label: "Not running" };
    if (s.paused) return { cls: "", label: "Modem paused" };
    if (s.reconnecting) return { cls: "bad", label: "Modem disconnected" };
    const now = Date.now();
    if (d.lastHeard && now - d.lastHeard < DEVICE_TIMEOUT_MS) return { cls: "ok", label: "Heard " + ago(d.lastHeard) };
    if (!d.lastHeard && s.startedAt !== null && s.startedAt !== undefined && now - s.startedAt < DEVICE_TIMEOUT_MS) {
      return { cls: "", label: "Waiting for reply" };
    }
    return { cls: "bad", label: d.lastHeard ? "No reply since " + ago(d.lastHeard) : "No reply" };
  }

  batteryWarnings(d) {
    const out = [];
    if (d.batteryMain) out.push({ kind: "main", label: BATTERY_LABELS.main });
    if (d.batteryAux) out.push({ kind: "aux", label: BATTERY_LABELS.aux });
    return out;
  }

  // One icon for `warnings`, red when the main battery is among them.
  batteryIcon(warnings) {
    if (!warnings.length) return "";
    const cls = warnings.some((w) => w.kind === "main") ? "bad" : "warn";
    const label = esc(warnings.map((w) => w.label).join(" and "));
    return ' <svg class="batt ' + cls + '" role="img" aria-label="' + label + '" viewBox="0 0 24 24">' +
      "<title>" + label + "</title>" +
      '<rect x="2" y="7" width="18" height="10" rx="2" fill="none" stroke="currentColor" stroke-width="2"/>' +
      '<rect x="20" y="10" width="2.5" height="4" rx="1" fill="currentColor"/>' +
      '<rect x="4.5" y="9.5" width="4" height="5" fill="currentColor"/></svg>';
  }

  batteryLines(d) {
    return this.batteryWarnings(d)
      .map((w) => '<div class="row batt-line">' + this.batteryIcon([w]) + " " + esc(w.label) + "</div>")
      .join("");
  }

  renderDevices() {
    const s = this.snap;
    const devices = s.devices || [];
    const empty = this.$("devicesEmpty");
    empty.hidden = devices.length > 0;
    setText(empty, s.running
      ? "Listening for Pelmars. Turn one on, or check the highest Pelmar number in Settings."
      : "");
    // A row is built again only when what it shows changes; the state's label, whose age
    // advances every second, is its dot's tooltip and is updated in place. A row left alone
    // keeps its highlight running where it is.
    const view = devices.map((d) => {
      const st = this.deviceState(d);
      const latest = d.latest || null;
      const c = d.counts || { local: 0, synced: 0, skipped: 0 };
      const total = c.local + c.synced + c.skipped;
      const pending = c.local > 0
        ? ' <span class="pending" title="Waiting to sync to Tarvik">' + esc(c.local) + "↑</span>"
        : "";
      const cells =
        '<td class="devnum">' + esc(d.deviceNum) + this.batteryIcon(this.batteryWarnings(d)) + "</td>" +
        '<td class="mono">' + (latest ? this.formatTime(latest.microseconds) : "—") + "</td>" +
        "<td>" + (latest ? esc(latest.chnlNum) : "") + "</td>" +
        "<td>" + (latest ? esc(latest.enteredBib) : "") + "</td>" +
        '<td class="num">' + esc(total) + pending + "</td>";
      return { d, st, latest, cells };
    });
    const rows = syncRows(this.$("devicesBody"), view, (v) => v.d.deviceNum,
      (v) => v.st.cls + "|" + (v.latest ? v.latest.acquired : "") + "|" + v.cells,
      (v) => "<tr " + this.rowAttrs(v.latest, v.st.cls === "bad" ? ["clickable", "offline"] : ["clickable"]) +
        ' data-device="' + esc(v.d.deviceNum) + '">' +
        '<td><span class="' + (v.st.cls ? "dot " + v.st.cls : "dot") + '"></span></td>' + v.cells + "</tr>");
    rows.forEach((tr, i) => {
      const dot = tr.cells[0].firstElementChild;
      if (dot.title !== view[i].st.label) dot.title = view[i].st.label;
    });
  }

  renderTimes() {
    const recent = this.snap.recent || [];
    this.$("timesEmpty").hidden = recent.length > 0;
    const shown = recent.slice(0, MAX_TIME_ROWS);
    const sig = this.totalTimes() + "|" + (shown.length ? shown[0].acquired : "") + "|" + statusSig(shown);
    // A new time adds one row and a sync changes a cell: the rows of times already shown
    // are kept, not built again.
    const body = this.$("timesBody");
    if (body.dataset.sig === sig) return;
    body.dataset.sig = sig;
    syncRows(body, shown, (r) => r.deviceNum + "/" + r.recordNum + "/" + r.microseconds + "/" + r.acquired,
      (r) => r.chnlNum + "|" + r.enteredBib + "|" + r.status,
      (r) => "<tr " + this.rowAttrs(r) + ">" +
        '<td class="mono">' + this.formatTime(r.microseconds) + "</td>" +
        '<td class="devnum">' + esc(r.deviceNum) + "</td>" +
        "<td>" + esc(r.chnlNum) + "</td>" +
        "<td>" + esc(r.enteredBib) + "</td>" +
        uploadCell(r) + "</tr>");
  }

  renderDeviceSheet() {
    const n = this.openDeviceNum;
    const s = this.snap;
    this.$("deviceTitle").textContent = "Pelmar #" + n;
    const meta = this.$("deviceMeta");
    const body = this.$("deviceTimesBody");
    const d = (s.devices || []).find((x) => x.deviceNum === n);
    if (!d) {
      meta.textContent = "This Pelmar is no longer in the device list.";
      body.textContent = "";
      delete body.dataset.sig;
      return;
    }
    const st = this.deviceState(d);
    const c = d.counts || { local: 0, synced: 0, skipped: 0 };
    const lines = [
      '<div class="row"><span class="' + (st.cls ? "dot " + st.cls : "dot") + '"></span><span>' + esc(st.label) +
      '</span><span class="meta-right">Total times: ' + esc(c.local + c.synced + c.skipped) + "</span></div>",
    ];
    if (d.deviceID) lines.push('<div class="row">ID ' + esc(d.deviceID) + "</div>");
    if (d.syncTime) lines.push('<div class="row">Clock synced ' + esc(d.syncTime) + "</div>");
    lines.push(this.batteryLines(d));
    meta.innerHTML = lines.join("");

    const mine = s.openDevice === n;
    const records = mine ? s.deviceRecords || [] : [];
    const total = mine ? s.deviceRecordCount || 0 : 0;
    this.$("deviceTimesEmpty").hidden = records.length > 0;
    const shown = records.slice(0, MAX_DETAIL_ROWS);
    const sig = n + "|" + total + "|" + (shown.length ? shown[0].microseconds : "") + "|" + statusSig(records);
    setHTMLIfChanged(body, sig, () => {
      let html = shown.map((r) =>
        "<tr " + this.rowAttrs(r) + ">" +
        '<td class="num">' + esc(r.recordNum) + "</td>" +
        '<td class="mono">' + this.formatTime(r.microseconds) + "</td>" +
        "<td>" + esc(r.chnlNum) + "</td>" +
        "<td>" + esc(r.enteredBib) + "</td>" +
        uploadCell(r) + "</tr>").join("");
      if (total > shown.length) {
        html += '<tr><td class="more" colspan="5">Showing the latest ' + shown.length + " of " + esc(total) +
          " times</td></tr>";
      }
      return html;
    });
  }

  // ---- log panel, sheets and messages ----

  log(message, level = "info") {
    invoke("log", { level, message: String(message) }).catch(() => {});
  }

  addLogEntry(entry) {
    const kept = { at: new Date(entry.at), level: entry.level, message: entry.message };
    this.logEntries.push(kept);
    if (this.logEntries.length > LOG_LIMIT) this.logEntries.splice(0, this.logEntries.length - LOG_LIMIT);
    if (!this.logsOpen) return;
    const scroller = this.logList.parentElement;
    const atBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 40;
    this.logList.appendChild(this.logEntryEl(kept));
    while (this.logList.childElementCount > LOG_RENDER_LIMIT) this.logList.firstElementChild.remove();
    if (atBottom) scroller.scrollTop = scroller.scrollHeight;
  }

  logEntryEl(entry) {
    const el = document.createElement("div");
    el.className = "log-entry " + String(entry.level);
    const ts = document.createElement("span");
    ts.className = "ts";
    ts.textContent = entry.at.toLocaleTimeString();
    const msg = document.createElement("span");
    msg.className = "msg";
    msg.textContent = String(entry.message ?? "");
    el.append(ts, msg);
    return el;
  }

  renderLog() {
    const frag = document.createDocumentFragment();
    for (const entry of this.logEntries.slice(-LOG_RENDER_LIMIT)) frag.appendChild(this.logEntryEl(entry));
    this.logList.replaceChildren(frag);
    const scroller = this.logList.parentElement;
    scroller.scrollTop = scroller.scrollHeight;
  }

  toggleLogs(open) {
    const show = open === undefined ? !this.logsOpen : !!open;
    this.logsOpen = show;
    this.$("logPanel").hidden = !show;
    document.querySelector("main").hidden = show;
    const btn = this.$("logsToggle");
    btn.textContent = show ? "Hide logs" : "Logs";
    btn.setAttribute("aria-expanded", show ? "true" : "false");
    if (show) this.renderLog();
  }

  async copyLog() {
    const cfg = this.config;
    const s = this.snap || {};
    const info = this.info || {};
    const devices = s.devices || [];
    const header = [
      "Pelmar App log, copied " + new Date().toString(),
      "Version: " + (this.appVersion || "dev") + " · " + info.os + " " + info.arch +
        (info.simulate ? " (simulated modem)" : "") + " · " + navigator.userAgent,
      "Port: " + (cfg.selectedPortPath || "n/a") + " · Highest Pelmar: " + cfg.maxDevices +
        " · Running: " + (this.isRunning ? "yes" : "no") + (this.paused ? " (modem paused)" : ""),
      "Tarvik: " + (cfg.apiUrl || "not set") + " · Club: " + (cfg.clubName || "?") +
        " (" + (cfg.clubUUID || "none") + ") · PIN set: " + (cfg.devicePin ? "yes" : "no"),
      "Pelmars: " + (devices.length
        ? devices.map((d) => "#" + d.deviceNum + " (ID " + (d.deviceID || "?") + ", last rec " +
          (d.lastRecord === null || d.lastRecord === undefined ? "-" : d.lastRecord) + ")").join(", ")
        : "none"),
      "Times stored: " + this.totalTimes() + " · Pending sync: " + (s.totals ? s.totals.local : 0),
      "Data folder: " + s.dataDir,
      "",
    ];
    // One entry is one line, written as the log file writes it: backslashes and control
    // characters escaped, so a text that looks like a line break or an escape stays itself.
    const oneLine = (text) => String(text).replace(/[\\\u0000-\u001f\u007f-\u009f\u2028\u2029]/g, (c) => {
      const n = c.charCodeAt(0);
      if (c === "\\") return "\\\\";
      if (c === "\n") return "\\n";
      if (c === "\r") return "\\r";
      if (c === "\t") return "\\t";
      if (n < 0x20 || n === 0x7f) return "\\x" + n.toString(16).padStart(2, "0");
      return "\\u" + n.toString(16).padStart(4, "0");
    });
    const lines = this.logEntries.map((e) =>
      "[" + e.at.toLocaleTimeString() + "] " + String(e.level).toUpperCase() + " " + oneLine(e.message));
    try {
      await invoke("copy_text", { text: header.concat(lines).join("\n") });
      this.toast("Copied " + lines.length + " log lines");
    } catch (e) {
      this.log("Copy failed: " + e, "error");
    }
  }

  toast(text) {
    const el = document.createElement("div");
    el.className = "toast";
    el.textContent = text;
    document.body.appendChild(el);
    setTimeout(() => el.remove(), 1800);
  }

  // Opens the sheet `name`, or closes them all for null.
  openSheet(name) {
    if (name === "settings") this.renderHost();
    // Another sheet or none takes the settings' place: an unfinished club change ends, so a
    // modem paused for it does not stay paused out of sight.
    else if (this.clubEditing && this.isClubConfigured()) this.editClub(null).catch(() => {});
    this.$("settingsBtn").setAttribute("aria-pressed", name === "settings" ? "true" : "false");
    for (const [key, el] of Object.entries(this.sheets)) el.classList.toggle("open", key === name);
    this.openSheetName = name;
    if (name !== "device") this.openDeviceNum = null;
    if (name !== "settings") this.toggleLogs(false);
    this.updateControls();
  }

  closeSheets() {
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    this.openSheet(null);
  }

  toggleSheet(name) {
    if (this.openSheetName === name) this.closeSheets();
    else this.openSheet(name);
  }

  async openDevice(n) {
    this.openDeviceNum = n;
    this.openSheet("device");
    await this.refresh();
  }

  openHelp() {
    this.call("open_url", { url: HELP_URL }).catch(() => {});
  }

  // ---- settings state as the read side shows it ----

  isClubConfigured() { return !!this.config.clubConfigured; }

  applyTheme(theme) {
    const t = theme === "light" || theme === "system" ? theme : "dark";
    document.documentElement.setAttribute("data-theme", t);
    const media = t === "dark" ? "all" : t === "light" ? "not all" : "(prefers-color-scheme: dark)";
    for (const src of document.querySelectorAll(".dark-src")) src.media = media;
    for (const item of document.querySelectorAll(".theme-item")) {
      item.setAttribute("aria-checked", item.dataset.themeValue === t ? "true" : "false");
    }
  }

  renderClub() {
    const configured = this.isClubConfigured();
    const mode = this.clubEditing || (configured ? null : "connect");
    const loggedIn = mode === "connect" && !!this.login;
    const nameText = this.$("clubNameText");
    nameText.hidden = mode === "connect" && !loggedIn;
    nameText.classList.toggle("logged-in", loggedIn);
    if (loggedIn) {
      const user = (this.login.user && (this.login.user.name || this.login.user.email)) || "";
      setText(nameText, "✓ Logged in" + (user ? " as " + user : ""));
    } else if (configured) {
      setText(nameText, this.config.clubName || "Name shown after the first sync");
    } else {
      setText(nameText, "Not set");
    }
    this.authorizeBtn.hidden = !(mode === "connect" && !loggedIn);
    this.$("reloginItem").hidden = !loggedIn;
    this.$("clubConnect").hidden = mode !== "connect";
    this.$("manualClub").hidden = mode !== "manual";
    this.$("changeClubItem").hidden = !configured;
    this.updateControls();
  }

  renderHost() {
    const target = this.config.apiUrl || DEFAULT_API_URL;
    const select = this.$("hostSelect");
    const preset = [...select.options].some((o) => o.value === target);
    this.$("hostRow").hidden = !(this.hostRowOpen || target !== DEFAULT_API_URL);
    const custom = !preset || this.hostCustomOpen;
    select.value = custom ? HOST_CUSTOM : target;
    this.$("hostCustomRow").hidden = !custom;
    const input = this.$("hostCustom");
    if (!preset && document.activeElement !== input) input.value = target;
  }

  setPortHint(text) {
    const hint = this.$("portHint");
    hint.textContent = text || "";
    hint.hidden = !text;
  }

  onHostSelected() {
    this.hostRowOpen = true;
    const value = this.$("hostSelect").value;
    if (value === HOST_CUSTOM) {
      this.hostCustomOpen = true;
      this.renderHost();
      this.$("hostCustom").focus();
      return undefined;
    }
    this.hostCustomOpen = false;
    return this.setHost(value);
  }

  useCustomHost() {
    const url = this.$("hostCustom").value.trim();
    if (!url) return undefined;
    this.hostCustomOpen = false;
    return this.setHost(url);
  }

  async setHost(url) {
    await this.call("set_host", { url });
    await this.refresh();
    this.renderHost();
  }

  // ---- club and login ----

  toggleClubMenu(open) {
    const menu = this.$("clubMenu");
    const show = open === undefined ? menu.hidden : !!open;
    menu.hidden = !show;
    this.$("clubMenuBtn").setAttribute("aria-expanded", show ? "true" : "false");
  }

  async beginClubChange(mode) {
    if (this.isClubConfigured() && this.isRunning && !this.paused) {
      await this.call("pause");
      this.pausedForClubChange = true;
      // The resume at the end of the change reads the paused flag from the snapshot.
      await this.refresh();
    }
    await this.editClub(mode);
  }

  async editClub(mode) {
    this.clubEditing = mode || null;
    if (!mode) {
      if (this.loginWaiting) this.cancelLogin();
      this.login = null;
      this.clubSelect.hidden = true;
      invoke("login_forget").catch(() => {});
      if (this.pausedForClubChange) {
        this.pausedForClubChange = false;
        if (this.paused) await this.call("resume").catch(() => {});
      }
    }
    this.toggleClubMenu(false);
    if (mode === "manual") {
      this.$("manualClubId").value = this.config.clubUUID || "";
      this.$("manualPin").value = this.config.devicePin || "";
      this.$("manualError").textContent = "";
    }
    this.renderClub();
  }

  async authorizeOAuth() {
    let url;
    try {
      url = await invoke("login_start");
    } catch (e) {
      this.log("OAuth authorization failed: " + e, "error");
      this.endLoginWait("Couldn't start the login (" + e + ").");
      return;
    }
    this.loginUrl = url;
    this.loginWaiting = true;
    this.authorizeBtn.textContent = "Open login page again";
    const link = (id, label) => {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "link";
      b.id = id;
      b.textContent = label;
      return b;
    };
    this.authStatus.classList.remove("error");
    this.authStatus.replaceChildren("Waiting for you to log in in your browser… ", link("oauthCancel", "Cancel"),
      " · ", link("oauthCopy", "Copy link"));
  }

  endLoginWait(message) {
    this.loginWaiting = false;
    this.authorizeBtn.textContent = "Authorize app with " + SERVICE_DOMAIN;
    if (message !== undefined && message !== null) this.setAuthStatus(String(message));
  }

  setAuthStatus(text) {
    this.authStatus.textContent = text;
    this.authStatus.classList.toggle("error", text !== "");
  }

  cancelLogin() {
    invoke("login_cancel").catch(() => {});
    this.endLoginWait("");
  }

  async copyLoginLink() {
    if (!this.loginUrl) return;
    try {
      await invoke("copy_text", { text: this.loginUrl });
      this.toast("Login link copied");
    } catch (e) {
      this.log("Copy failed: " + e, "error");
    }
  }

  onAuthEvent(event) {
    const state = event && event.state;
    if (state === "done") {
      this.endLoginWait("");
      const clubs = Array.isArray(event.clubs) ? event.clubs : [];
      this.login = { user: event.user || null, clubs };
      const options = [new Option("Select a club to send times to", "")];
      for (const club of clubs) options.push(new Option(String(club.name ?? ""), String(club.uuid ?? "")));
      this.clubSelect.replaceChildren(...options);
      this.clubSelect.hidden = false;
      this.renderClub();
      if (clubs.length === 0) {
        this.setAuthStatus("This Tarvik login doesn't manage any clubs.");
      } else if (clubs.length === 1) {
        this.clubSelect.value = String(clubs[0].uuid ?? "");
        this.useSelectedClub().catch(passOnPageFault);
      }
    } else if (state === "error") {
      this.endLoginWait(String(event.message ?? ""));
    } else if (state === "cancelled") {
      this.endLoginWait("");
    }
  }

  async useSelectedClub() {
    const uuid = this.clubSelect.value;
    if (!uuid) return;
    let reply;
    try {
      reply = await invoke("club_pin", { uuid });
    } catch (e) {
      this.setAuthStatus("Couldn't read the club's device PIN (" + e + "). You can enter it with ⋯ → " +
        "Enter club PIN manually.");
      this.log("Failed to read club PIN: " + e, "error");
      return;
    }
    this.setClub(uuid, reply ? reply.name : null, reply ? reply.pin : "").catch(passOnPageFault);
  }

  saveManualClub(event) {
    if (event) event.preventDefault();
    const idText = this.$("manualClubId").value.trim();
    const pin = this.$("manualPin").value.trim();
    const error = this.$("manualError");
    const found = CLUB_ID_RE.exec(idText);
    if (!found) {
      error.textContent = "That doesn't contain a club ID.";
      return undefined;
    }
    if (!PIN_RE.test(pin)) {
      error.textContent = "The device PIN is 5 digits.";
      return undefined;
    }
    const hex = found[0].replace(/-/g, "").toLowerCase();
    const uuid = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join("-");
    return this.setClub(uuid, null, pin);
  }

  async setClub(uuid, name, pin) {
    const count = this.totalTimes();
    const switching = this.isClubConfigured() && this.config.clubUUID !== uuid;
    let times = null;
    if (switching && count > 0) {
      const answer = await this.askClubTimes(name || "the new club", count);
      if (answer === "cancel") {
        this.log("Club change cancelled", "info");
        await this.editClub(null);
        return;
      }
      times = answer;
    }
    await this.call("set_club", { uuid, name: name ?? null, pin, times });
    this.setAuthStatus("");
    await this.refresh();
    await this.editClub(null);
  }

  askClubTimes(clubName, count) {
    return this.askDialog("clubTimesDialog", () => {
      this.$("clubTimesText").textContent = "There are " + count + " times from your current club in this app. " +
        "What should happen to them?";
      this.$("clubTimesResend").textContent = "Resend old times to " + clubName;
      this.$("clubTimesNew").textContent = "Only send new times to " + clubName;
    });
  }

  async refreshPorts() {
    this.log("Scanning for serial ports...", "info");
    let ports = [];
    let listed = true;
    try {
      ports = (await invoke("list_ports")) || [];
    } catch (e) {
      listed = false;
      this.log("Failed to list ports: " + e, "error");
      this.setPortHint("Couldn't list serial ports (" + e + "). You can still type the port name.");
    }
    const cfg = this.config;
    const select = this.portSelect;
    const options = [];
    const first = ports.length
      ? "Select a port..."
      : this.info && this.info.os === "windows" ? "No COM ports found" : "No serial ports found";
    options.push(new Option(first, ""));
    for (const p of ports) {
      const details = Array.isArray(p.details) && p.details.length ? " (" + p.details.join(", ") + ")" : "";
      options.push(new Option(String(p.path) + details, p.path));
    }
    const stored = cfg.selectedPortPath;
    const isListed = !!stored && ports.some((p) => p.path === stored);
    // When the system could not be asked, an unlisted port has not vanished: it stays
    // offered and stored, like a typed one.
    const typed = !!stored && !isListed && (cfg.manualPort === stored || !listed);
    if (typed) options.push(new Option(stored, stored));
    options.push(new Option("Type a port name…", MANUAL_PORT));
    select.replaceChildren(...options);
    if (!ports.length) {
      this.log("No serial ports found", "error");
      if (listed) {
        this.setPortHint("Plug in the modem and click refresh. On Windows the modem needs its USB driver: " +
          "it should appear in Device Manager under Ports (COM & LPT).");
      }
    } else {
      this.log("Found " + ports.length + " serial port(s)", "success");
      this.setPortHint("");
    }
    if (stored) {
      if (isListed || typed) {
        select.value = stored;
        if (!this.isRunning) this.readModemNetwork();
      } else if (!this.isRunning) {
        this.log("Previously selected port not found: " + stored, "warn");
        await this.call("set_port", { path: null, manual: false });
        this.$("modemNetSelect").value = "";
        this.renderModemNetwork("");
      }
    }
    this.updateControls();
  }

  onPortSelected(event) {
    const select = (event && event.target) || this.portSelect;
    if (select.value === MANUAL_PORT) {
      const stored = this.config.selectedPortPath;
      select.value = stored && [...select.options].some((o) => o.value === stored) ? stored : "";
      this.$("manualPortRow").hidden = false;
      this.$("manualPortInput").focus();
      return undefined;
    }
    return this.choosePort(select.value, false);
  }

  usePortTyped() {
    const name = this.$("manualPortInput").value.trim();
    if (!name) return undefined;
    this.$("manualPortRow").hidden = true;
    const select = this.portSelect;
    if (![...select.options].some((o) => o.value === name)) {
      select.insertBefore(new Option(name, name), select.options[select.options.length - 1] || null);
    }
    select.value = name;
    this.setPortHint("");
    return this.choosePort(name, true);
  }

  async choosePort(path, manual) {
    const wasRunning = this.isRunning;
    this.$("modemNetSelect").value = "";
    await this.call("set_port", { path: path ? path : null, manual: !!manual });
    await this.refresh();
    if (!wasRunning) await this.readModemNetwork();
  }

  renderModemNetwork(status, kind) {
    const busy = this.modemProbe || !!(this.snap && this.snap.modemBusy);
    const known = this.config.modemNetwork;
    const hasKnown = known !== null && known !== undefined;
    const select = this.$("modemNetSelect");
    select.disabled = busy || (!this.isRunning && !hasKnown);
    if (select.value === "" && hasKnown && !busy) select.value = String(known);
    const changed = select.value !== "" && (!hasKnown || select.value !== String(known));
    this.$("modemProgramBtn").hidden = !(changed && !busy);
    if (status !== undefined) {
      const box = this.$("modemNetStatus");
      if (status === "") {
        box.textContent = "";
      } else {
        const dot = document.createElement("span");
        dot.className = "dot" + (kind === "busy" ? " warn pulse" : kind === "ok" ? " ok" : kind === "bad" ? " bad" : "");
        const text = document.createElement("span");
        text.textContent = status;
        box.replaceChildren(dot, text);
      }
      this.syncPulse();
    }
    this.updateControls();
  }

  async readModemNetwork() {
    if (!this.config.selectedPortPath || this.modemProbe || (this.snap && this.snap.modemBusy)) return;
    const select = this.$("modemNetSelect");
    select.value = "";
    this.modemProbe = true;
    this.renderModemNetwork("Connecting…", "busy");
    let network;
    try {
      network = await invoke("read_modem_network");
    } catch (e) {
      this.modemProbe = false;
      await this.refresh();
      const text = String(e);
      const lower = text.toLowerCase();
      const openFailed = OPEN_ERROR_WORDS.some((w) => lower.includes(w));
      this.renderModemNetwork(openFailed
        ? "Couldn't open this port (in use by another program?)"
        : "No modem found on this port", "bad");
      if (lower.includes("permission") && this.info && this.info.os === "linux") {
        this.setPortHint("No permission to open the port. Add yourself to the dialout group " +
          "(sudo usermod -aG dialout $USER), then log out and back in.");
      }
      return;
    }
    this.modemProbe = false;
    this.modemNetworkReadAt = Date.now();
    await this.refresh();
    select.value = String(network);
    this.renderModemNetwork("Connected", "ok");
  }

  async programModemNetwork() {
    const chosen = this.$("modemNetSelect").value;
    if (!/^\d+$/.test(chosen)) return;
    const n = parseInt(chosen, 10);
    const answer = await this.askDialog("modemDialog", () => {
      this.$("modemDialogText").textContent = "Reprogram the modem to network " + n + "? Pelmars set to a " +
        "different network will stop communicating until they are set to " + n + " as well.";
    });
    if (answer !== "program") {
      this.renderModemNetwork();
      return;
    }
    this.modemProbe = true;
    this.renderModemNetwork("Reprogramming…", "busy");
    let ok = true;
    try {
      await invoke("program_modem_network", { network: n });
    } catch (e) {
      ok = false;
    }
    this.modemProbe = false;
    await this.refresh();
    if (ok) this.renderModemNetwork("Connected", "ok");
    else this.renderModemNetwork("Reprogramming failed (see Logs)", "bad");
  }

  async start() {
    await this.call("start", undefined, { quiet: true });
    await this.refresh();
    // A read in the future means the computer's clock stepped back: read again.
    const age = this.modemNetworkReadAt === null ? Infinity : Date.now() - this.modemNetworkReadAt;
    if (age < 0 || age >= MODEM_REREAD_MS) await this.readModemNetwork();
  }

  togglePause() {
    if (!this.isRunning || this.clubEditing) return undefined;
    return this.call(this.paused ? "resume" : "pause");
  }

  saveMaxDevices() {
    const input = this.$("maxDevices");
    const m = /^\s*([+-]?\d+)/.exec(String(input.value));
    let n = m ? parseInt(m[1], 10) : 0;
    if (!n) n = 9;
    n = Math.min(99, Math.max(1, n));
    input.value = String(n);
    return this.call("set_max_devices", { n });
  }

  startBlocker() {
    const cfg = this.config;
    if (this.clubEditing) return "Finish choosing a club first";
    if (!this.isClubConfigured()) return "Connect your Tarvik club first";
    if (!cfg.selectedPortPath) return "Choose the modem's serial port first";
    if (this.modemProbe || (this.snap && this.snap.probing)) return "Checking the modem…";
    if (cfg.modemNetwork === null || cfg.modemNetwork === undefined) return "No modem answered on this port";
    return "";
  }

  updateControls() {
    if (!this.snap) return;
    const running = this.isRunning;
    const paused = this.paused;
    const blocker = this.startBlocker();
    this.startBtn.disabled = !!blocker;
    this.startBtn.title = blocker;
    document.querySelector("main").classList.toggle("inactive", !running);
    const hint = this.$("notStartedHint");
    const [lead, strong, tail] = this.openSheetName === "settings"
      ? ["Set up above, then press ", "Start communication", "."]
      : ["Open ", "Settings", " (the gear, top right) to set up and start."];
    if (hint.textContent !== lead + strong + tail) {
      const b = document.createElement("b");
      b.textContent = strong;
      hint.replaceChildren(lead, b, tail);
    }
    this.startBtn.hidden = running;
    this.$("runningControls").hidden = !running;
    setText(this.pauseBtn2, paused ? "Resume modem" : "Pause modem");
    this.pauseBtn2.classList.toggle("paused", paused);
    const changingClub = !!this.clubEditing && this.isClubConfigured();
    this.pauseBtn2.disabled = changingClub;
    this.pauseBtn2.title = changingClub ? "Finish choosing a club first" : "";
    const canSync = running && !paused && !changingClub;
    this.syncTimeBtn.disabled = !canSync;
    this.syncTimeBtn.classList.toggle("todo", running && !paused && !this.clockSyncedToday());
    setText(this.syncTimeBtn, this.clocksLookSynced(this.snap.devices || [])
      ? "Re-sync Pelmar clocks" : "Sync Pelmar clocks");
    this.syncTimeBtn.title = paused ? "Resume the modem to sync clocks" : "";
    this.$("settingsHandle").hidden = !running;
  }

  clocksLookSynced(devices) {
    const now = new Date();
    return devices.some((d) => this.deviceState(d).cls === "ok" &&
      (sameLocalDay(d.syncAt, now) || isNearTimeOfDay(d.lastTime)));
  }

  clockSyncedToday() {
    return sameLocalDay(this.config.lastClockSync, new Date());
  }

  // The clock ticks in tenths only while it shows: every drawing of a snapshot starts or
  // stops it, and at midnight the ticking clock hides itself.
  renderSyncClock() {
    const clock = this.syncClock;
    if (!(this.isRunning && this.clockSyncedToday())) {
      clock.hidden = true;
      clearInterval(this.syncClockTimer);
      this.syncClockTimer = null;
      return;
    }
    if (this.syncClockTimer === null) this.syncClockTimer = setInterval(() => this.renderSyncClock(), 100);
    clock.hidden = false;
    const d = new Date();
    // Ten times a second only the text node's characters change; the tooltip is written
    // when the sync it names changes.
    const text = timeOfDay(d) + "." + Math.floor(d.getMilliseconds() / 100);
    if (clock.firstChild instanceof Text) {
      if (clock.firstChild.data !== text) clock.firstChild.data = text;
    } else {
      clock.textContent = text;
    }
    const synced = this.config.lastClockSync;
    if (clock.dataset.synced !== String(synced)) {
      clock.dataset.synced = String(synced);
      clock.title = "Pelmar clocks synced at " + new Date(synced).toLocaleTimeString() +
        ". Pelmar displays should match this time.";
    }
  }

  checkClockSync() {
    const value = this.config.lastClockSync ?? null;
    if (this.lastSeenClockSync === undefined) {
      this.lastSeenClockSync = value;
      return;
    }
    if (value === null || value === this.lastSeenClockSync) return;
    this.lastSeenClockSync = value;
    if (!this.rolledUpToday && this.openSheetName === "settings" && !this.rollUpTimer) {
      this.rolledUpToday = true;
      this.rollUpTimer = setTimeout(() => this.rollUpSettings(), ROLL_UP_MS);
    }
  }

  rollUpSettings() {
    this.rollUpTimer = null;
    const sheet = this.sheets.settings;
    // Closing would also drop a club change under way (a browser login, say), so the
    // roll-up gives way to it as it does to the pointer.
    if (this.openSheetName !== "settings" || sheet.matches(":hover") || this.logsOpen || this.clubEditing) return;
    sheet.classList.add("slow");
    this.closeSheets();
    setTimeout(() => sheet.classList.remove("slow"), 1000);
    const gear = this.$("settingsBtn");
    gear.classList.remove("attention");
    void gear.offsetWidth;
    gear.classList.add("attention");
    setTimeout(() => gear.classList.remove("attention"), 2200);
  }

  askDialog(id, prepare) {
    const dialog = this.$(id);
    if (prepare) prepare();
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue || "cancel"), { once: true });
      dialog.returnValue = "";
      dialog.showModal();
    });
  }

  async syncTime() {
    if (!this.isRunning) {
      this.log("System not running", "error");
      return;
    }
    let keepTimes = true;
    if (this.clocksLookSynced((this.snap && this.snap.devices) || [])) {
      const answer = await this.askDialog("syncDialog");
      if (answer === "resend") {
        keepTimes = false;
      } else if (answer !== "keep") {
        this.log("Time sync cancelled", "info");
        return;
      }
    }
    this.call("request_sync", { keepTimes }).catch(() => {});
  }

  initPin() {
    this.pinBtn.hidden = false;
    this.setPin(!!this.config.alwaysOnTop);
  }

  togglePin() {
    this.setPin(this.pinBtn.getAttribute("aria-pressed") !== "true");
  }

  setPin(on) {
    this.pinBtn.setAttribute("aria-pressed", on ? "true" : "false");
    this.pinBtn.title = on ? "Kept on top of other windows (click to release)" : "Keep window on top of other windows";
    this.call("set_always_on_top", { on: !!on }).catch(() => {});
  }

  async askInstallUpdate() {
    const answer = await this.askDialog("updateDialog", () => {
      this.$("updateText").textContent = "Version " + this.updateVersion + " is ready (you have " +
        this.appVersion + ").";
    });
    if (answer === "install") this.call("install_update").catch(() => {});
  }

  onUpdateStatus(status) {
    if (!status || status.state !== "ready") return;
    this.updateVersion = status.version;
    const btn = this.$("updateBtn");
    btn.title = "Version " + status.version + " is ready to install";
    btn.hidden = false;
  }
}

if (bridge) window.pelmarApp = new PelmarApp();
else console.error("Pelmar App: no bridge to the core; the page does not start");
