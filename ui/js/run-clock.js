// Run controls (start, pause, the device limit, what blocks a start), the settings' roll-up,
// the clock-sync display and the time sync of the devices.

import { MODEM_REREAD_MS, ROLL_UP_MS } from "./shared.js";
import { timeOfDay, isNearTimeOfDay, setText, sameLocalDay } from "./format.js";

export const runClockMethods = {
  async start() {
    await this.call("start", undefined, { quiet: true });
    await this.refresh();
    // A read in the future means the computer's clock stepped back: read again.
    const age = this.modemNetworkReadAt === null ? Infinity : Date.now() - this.modemNetworkReadAt;
    if (age < 0 || age >= MODEM_REREAD_MS) await this.readModemNetwork();
  },

  togglePause() {
    if (!this.isRunning || this.clubEditing) return undefined;
    return this.call(this.paused ? "resume" : "pause");
  },

  saveMaxDevices() {
    const input = this.$("maxDevices");
    const m = /^\s*([+-]?\d+)/.exec(String(input.value));
    let n = m ? parseInt(m[1], 10) : 0;
    if (!n) n = 9;
    n = Math.min(99, Math.max(1, n));
    input.value = String(n);
    return this.call("set_max_devices", { n });
  },

  startBlocker() {
    const cfg = this.config;
    if (this.clubEditing) return "Finish choosing a club first";
    if (!this.isClubConfigured()) return "Connect your Tarvik club first";
    if (!cfg.selectedPortPath) return "Choose the modem's serial port first";
    if (this.modemProbe || (this.snap && this.snap.probing)) return "Checking the modem…";
    if (cfg.modemNetwork === null || cfg.modemNetwork === undefined) return "No modem answered on this port";
    return "";
  },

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
  },

  clocksLookSynced(devices) {
    const now = new Date();
    return devices.some((d) => this.deviceState(d).cls === "ok" &&
      (sameLocalDay(d.syncAt, now) || isNearTimeOfDay(d.lastTime)));
  },

  clockSyncedToday() {
    return sameLocalDay(this.config.lastClockSync, new Date());
  },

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
  },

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
  },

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
  },

  askDialog(id, prepare) {
    const dialog = this.$(id);
    if (prepare) prepare();
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue || "cancel"), { once: true });
      dialog.returnValue = "";
      dialog.showModal();
    });
  },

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
  },
};
