// Keeping the window on top, and the offer and installation of an update.

export const pinUpdateMethods = {
  initPin() {
    this.pinBtn.hidden = false;
    this.setPin(!!this.config.alwaysOnTop);
  },

  togglePin() {
    this.setPin(this.pinBtn.getAttribute("aria-pressed") !== "true");
  },

  setPin(on) {
    this.pinBtn.setAttribute("aria-pressed", on ? "true" : "false");
    this.pinBtn.title = on ? "Kept on top of other windows (click to release)" : "Keep window on top of other windows";
    this.call("set_always_on_top", { on: !!on }).catch(() => {});
  },

  async askInstallUpdate() {
    const answer = await this.askDialog("updateDialog", () => {
      this.$("updateText").textContent = "Version " + this.updateVersion + " is ready (you have " +
        this.appVersion + ").";
    });
    if (answer === "install") this.call("install_update").catch(() => {});
  },

  onUpdateStatus(status) {
    if (!status || status.state !== "ready") return;
    this.updateVersion = status.version;
    const btn = this.$("updateBtn");
    btn.title = "Version " + status.version + " is ready to install";
    btn.hidden = false;
  },
};
