// The page's views: the status bar, the devices and times tables, the device sheet and
// the highlight of new times.

import { DEVICE_TIMEOUT_MS, GLOW_MS, MAX_TIME_ROWS, MAX_DETAIL_ROWS } from "./shared.js";
import {
  esc, ago, timeOfDay, statusSig, GLOW_STEP_MS, glowStep, setText, setHTMLIfChanged, syncRows,
  uploadCell, BATTERY_LABELS
} from "./format.js";

export const viewMethods = {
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
  },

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
  },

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
  },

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
  },

  totalTimes() {
    const t = this.snap && this.snap.totals;
    return t ? t.local + t.synced + t.skipped : 0;
  },

  formatTime(microseconds) {
    const d = new Date(Math.floor(microseconds / 1000));
    const frac = String(((microseconds % 1000000) + 1000000) % 1000000).padStart(6, "0").slice(0, 4);
    return timeOfDay(d) + "." + frac;
  },

  rowAttrs(record, classes = []) {
    const cls = [...classes];
    let glow = "";
    const age = record ? Date.now() - record.acquired / 1000 : Infinity;
    if (age < GLOW_MS) {
      cls.push("fresh");
      glow = ' data-at="' + record.acquired / 1000 + '" data-step="' + glowStep(age) + '"';
    }
    return 'class="' + cls.join(" ") + '"' + glow;
  },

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
  },

  batteryWarnings(d) {
    const out = [];
    if (d.batteryMain) out.push({ kind: "main", label: BATTERY_LABELS.main });
    if (d.batteryAux) out.push({ kind: "aux", label: BATTERY_LABELS.aux });
    return out;
  },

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
  },

  batteryLines(d) {
    return this.batteryWarnings(d)
      .map((w) => '<div class="row batt-line">' + this.batteryIcon([w]) + " " + esc(w.label) + "</div>")
      .join("");
  },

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
  },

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
  },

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
  },
};
