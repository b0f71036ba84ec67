// Settings of the page and the handles on the bridge object that every part of the
// controller uses.

export const HOST_CUSTOM = "__custom__";
export const MANUAL_PORT = "__type_port__";
export const DEFAULT_API_URL = "https://tarvik.app";
export const HELP_URL = "https://help.tarvik.app/kb/pelmar-app/";
export const DEVICE_TIMEOUT_MS = 20000;
export const GLOW_MS = 4000;
export const MAX_TIME_ROWS = 100;
export const MAX_DETAIL_ROWS = 500;
export const LOG_LIMIT = 5000;
export const LOG_RENDER_LIMIT = 1000;
export const SYNCED_WINDOW_S = 7200;
export const MODEM_REREAD_MS = 60000;
export const ROLL_UP_MS = 3000;
// Words of the core's port-opening errors; a failed read without them means the port
// opened but no modem answered.
export const OPEN_ERROR_WORDS = ["lock", "busy", "access", "denied", "not found", "no such", "cannot open", "baud",
  "permission"];

export const SERVICE_DOMAIN = new URL(DEFAULT_API_URL).host;
export const CLUB_ID_RE = /[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}/i;
export const PIN_RE = /^[0-9]{5}$/;

export const bridge = window.__PELMAR__;
export const invoke = (cmd, args) => bridge.core.invoke(cmd, args);
export const listen = (name, handler) => bridge.event.listen(name, handler);
