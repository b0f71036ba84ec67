// The page controller: talks to the core through the shell's bridge object (or the
// development bridge in an ordinary browser) and draws its state snapshot.
//
// The class holds the start-up, the wiring of the controls and the core's bridge and
// refresh; the modules under js/ add the operations of each concern to it.

import { bridge, invoke, listen } from "./js/shared.js";
import { passOnPageFault } from "./js/format.js";
import { viewMethods } from "./js/views.js";
import { logSheetMethods } from "./js/log-sheets.js";
import { clubMethods } from "./js/club.js";
import { portModemMethods } from "./js/port-modem.js";
import { runClockMethods } from "./js/run-clock.js";
import { pinUpdateMethods } from "./js/pin-updates.js";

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
}

Object.assign(PelmarApp.prototype, viewMethods, logSheetMethods, clubMethods,
  portModemMethods, runClockMethods, pinUpdateMethods);

if (bridge) window.pelmarApp = new PelmarApp();
else console.error("Pelmar App: no bridge to the core; the page does not start");
