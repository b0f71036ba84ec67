// The log panel, the sheets, the passing messages and the help link.

import { HELP_URL, LOG_LIMIT, LOG_RENDER_LIMIT, invoke } from "./shared.js";

export const logSheetMethods = {
  // ---- log panel, sheets and messages ----

  log(message, level = "info") {
    invoke("log", { level, message: String(message) }).catch(() => {});
  },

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
  },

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
  },

  renderLog() {
    const frag = document.createDocumentFragment();
    for (const entry of this.logEntries.slice(-LOG_RENDER_LIMIT)) frag.appendChild(this.logEntryEl(entry));
    this.logList.replaceChildren(frag);
    const scroller = this.logList.parentElement;
    scroller.scrollTop = scroller.scrollHeight;
  },

  toggleLogs(open) {
    const show = open === undefined ? !this.logsOpen : !!open;
    this.logsOpen = show;
    this.$("logPanel").hidden = !show;
    document.querySelector("main").hidden = show;
    const btn = this.$("logsToggle");
    btn.textContent = show ? "Hide logs" : "Logs";
    btn.setAttribute("aria-expanded", show ? "true" : "false");
    if (show) this.renderLog();
  },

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
  },

  toast(text) {
    const el = document.createElement("div");
    el.className = "toast";
    el.textContent = text;
    document.body.appendChild(el);
    setTimeout(() => el.remove(), 1800);
  },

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
  },

  closeSheets() {
    this.hostRowOpen = false;
    this.hostCustomOpen = false;
    this.openSheet(null);
  },

  toggleSheet(name) {
    if (this.openSheetName === name) this.closeSheets();
    else this.openSheet(name);
  },

  async openDevice(n) {
    this.openDeviceNum = n;
    this.openSheet("device");
    await this.refresh();
  },

  openHelp() {
    this.call("open_url", { url: HELP_URL }).catch(() => {});
  },
};
