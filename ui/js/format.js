// Formatting helpers of the page: escaping, times, row signatures and the drawing helpers
// that write only what changed.

import { SYNCED_WINDOW_S } from "./shared.js";

// ---- formatting helpers ---------------------------------------------------------------

// Text that is safe inside markup, both as element content and as a quoted attribute value.
export function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function ago(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return s + "s ago";
  if (s < 3600) return Math.floor(s / 60) + "m ago";
  return Math.floor(s / 3600) + "h ago";
}

export const pad2 = (n) => String(n).padStart(2, "0");

// Local time of day as HH:MM:SS.
export const timeOfDay = (d) => pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());

export function isNearTimeOfDay(text) {
  const m = /^(\d{1,2}):(\d{2}):(\d{2})/.exec(typeof text === "string" ? text : "");
  if (!m) return false;
  const t = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const d = new Date();
  const now = d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds() + d.getMilliseconds() / 1000;
  const behind = now - t;
  return behind >= -60 && behind <= SYNCED_WINDOW_S;
}

export function statusSig(records) {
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
export const GLOW_STEP_MS = 1000;

export function glowStep(age) {
  return String(Math.max(0, Math.floor(age / GLOW_STEP_MS)));
}

// The page draws its snapshot every second; a text written again unchanged would still
// cost the browser a layout, so only a change is written.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function setHTMLIfChanged(el, sig, build) {
  if (el.dataset.sig === sig) return false;
  el.dataset.sig = sig;
  el.innerHTML = build();
  return true;
}

// Puts one row per item into `body` in the items' order, reusing the row of the same key
// whose content signature is unchanged; only new or changed rows are built (`build` returns
// a row's markup). A reused row keeps its node, and with it a running highlight.
export function syncRows(body, items, key, sig, build) {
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

export function uploadCell(r) {
  if (r.status === "synced") return '<td class="state-synced">Synced</td>';
  if (r.status === "skipped") {
    return '<td class="state-skipped" title="Recorded for the previous club and not sent">Not sent</td>';
  }
  return '<td class="state-local">Pending</td>';
}

export function sameLocalDay(ms, now) {
  if (ms === null || ms === undefined) return false;
  const a = new Date(ms);
  return a.getFullYear() === now.getFullYear() && a.getMonth() === now.getMonth() &&
    a.getDate() === now.getDate();
}

// A failed command rejects with the core's text, which `call` has already logged; anything
// else is a fault of the page itself and is passed on.
export function passOnPageFault(err) {
  if (typeof err !== "string") throw err;
}

export const BATTERY_LABELS = { main: "Low battery", aux: "Low auxiliary battery" };
