// Club and login: the theme, club and service host as the settings show them, the club
// menu, the sign-in through the browser and the choice of club.

import { HOST_CUSTOM, DEFAULT_API_URL, SERVICE_DOMAIN, CLUB_ID_RE, PIN_RE, invoke } from "./shared.js";
import { setText, passOnPageFault } from "./format.js";

export const clubMethods = {
  // ---- settings state as the read side shows it ----

  isClubConfigured() { return !!this.config.clubConfigured; },

  applyTheme(theme) {
    const t = theme === "light" || theme === "system" ? theme : "dark";
    document.documentElement.setAttribute("data-theme", t);
    const media = t === "dark" ? "all" : t === "light" ? "not all" : "(prefers-color-scheme: dark)";
    for (const src of document.querySelectorAll(".dark-src")) src.media = media;
    for (const item of document.querySelectorAll(".theme-item")) {
      item.setAttribute("aria-checked", item.dataset.themeValue === t ? "true" : "false");
    }
  },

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
  },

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
  },

  setPortHint(text) {
    const hint = this.$("portHint");
    hint.textContent = text || "";
    hint.hidden = !text;
  },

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
  },

  useCustomHost() {
    const url = this.$("hostCustom").value.trim();
    if (!url) return undefined;
    this.hostCustomOpen = false;
    return this.setHost(url);
  },

  async setHost(url) {
    await this.call("set_host", { url });
    await this.refresh();
    this.renderHost();
  },

  // ---- club and login ----

  toggleClubMenu(open) {
    const menu = this.$("clubMenu");
    const show = open === undefined ? menu.hidden : !!open;
    menu.hidden = !show;
    this.$("clubMenuBtn").setAttribute("aria-expanded", show ? "true" : "false");
  },

  async beginClubChange(mode) {
    if (this.isClubConfigured() && this.isRunning && !this.paused) {
      await this.call("pause");
      this.pausedForClubChange = true;
      // The resume at the end of the change reads the paused flag from the snapshot.
      await this.refresh();
    }
    await this.editClub(mode);
  },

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
  },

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
  },

  endLoginWait(message) {
    this.loginWaiting = false;
    this.authorizeBtn.textContent = "Authorize app with " + SERVICE_DOMAIN;
    if (message !== undefined && message !== null) this.setAuthStatus(String(message));
  },

  setAuthStatus(text) {
    this.authStatus.textContent = text;
    this.authStatus.classList.toggle("error", text !== "");
  },

  cancelLogin() {
    invoke("login_cancel").catch(() => {});
    this.endLoginWait("");
  },

  async copyLoginLink() {
    if (!this.loginUrl) return;
    try {
      await invoke("copy_text", { text: this.loginUrl });
      this.toast("Login link copied");
    } catch (e) {
      this.log("Copy failed: " + e, "error");
    }
  },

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
  },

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
  },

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
  },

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
  },

  askClubTimes(clubName, count) {
    return this.askDialog("clubTimesDialog", () => {
      this.$("clubTimesText").textContent = "There are " + count + " times from your current club in this app. " +
        "What should happen to them?";
      this.$("clubTimesResend").textContent = "Resend old times to " + clubName;
      this.$("clubTimesNew").textContent = "Only send new times to " + clubName;
    });
  },
};
