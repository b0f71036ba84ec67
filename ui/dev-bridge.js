// Development bridge: lets the page run in an ordinary browser against `pelmar-cli --ui`.
// Inside the desktop program the shell has already defined window.__PELMAR__ and this
// script does nothing.
(function () {
  "use strict";
  if (window.__PELMAR__) return;

  const listeners = new Map();
  const secret = takeSecret();

  // The secret of pelmar-cli's run comes once in the address (?token=…); it is kept for this
  // origin only (this tab's session storage, so a reload still has it) and taken out of the
  // address bar. It travels in a header, never in a cookie, which the browser would hand to
  // every port of this host.
  function takeSecret() {
    const url = new URL(window.location.href);
    let token = url.searchParams.get("token");
    if (token !== null) {
      url.searchParams.delete("token");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
      try {
        window.sessionStorage.setItem("pelmar-token", token);
      } catch (e) {
        // No storage: the secret lasts as long as this page.
      }
      return token;
    }
    try {
      token = window.sessionStorage.getItem("pelmar-token");
    } catch (e) {
      token = null;
    }
    return token;
  }

  function withSecret(headers) {
    if (secret) headers["X-Pelmar-Token"] = secret;
    return headers;
  }

  async function invoke(cmd, args) {
    const reply = await fetch("/invoke/" + cmd, {
      method: "POST",
      headers: withSecret({ "Content-Type": "application/json" }),
      body: JSON.stringify(args === undefined || args === null ? {} : args),
    });
    const body = await reply.json();
    if (reply.status < 200 || reply.status > 299) throw body.error;
    return body.result;
  }

  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return Promise.resolve(function () {});
  }

  // Hands one event to every handler of its name. A handler that throws is reported on its
  // own; the others still run and the poll moves on, so no event is handed out twice.
  function deliver(entry) {
    for (const handler of listeners.get(entry.event) || []) {
      try {
        handler({ payload: entry.payload });
      } catch (e) {
        console.error("event handler failed", entry.event, e);
      }
    }
  }

  async function poll(after) {
    for (;;) {
      let reply;
      try {
        const res = await fetch("/events?after=" + after, { headers: withSecret({}) });
        reply = await res.json();
        if (!reply || !Array.isArray(reply.events) || typeof reply.next !== "number") {
          throw new Error("malformed events reply");
        }
      } catch (e) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        continue;
      }
      after = reply.next;
      for (const entry of reply.events) deliver(entry);
    }
  }

  window.__PELMAR__ = {
    core: { invoke },
    event: { listen },
    devBridge: true,
  };
  poll(0);
})();
