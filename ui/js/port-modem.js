// The port list and choice, and the modem's radio network (reading and programming it).

import { MANUAL_PORT, OPEN_ERROR_WORDS, invoke } from "./shared.js";

export const portModemMethods = {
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
  },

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
  },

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
  },

  async choosePort(path, manual) {
    const wasRunning = this.isRunning;
    this.$("modemNetSelect").value = "";
    await this.call("set_port", { path: path ? path : null, manual: !!manual });
    await this.refresh();
    if (!wasRunning) await this.readModemNetwork();
  },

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
  },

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
  },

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
  },
};
