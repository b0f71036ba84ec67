// Development bridge: lets the page run in an ordinary browser against `pelmar-cli --ui`.
// Inside the desktop program the shell has already defined window.__PELMAR__ and this
// script does nothing.
(function () {
  "use strict";
  if (window.__PELMAR__) return;

  const listeners = new Map();

  async function invoke(cmd, args) {
    const reply = await fetch("/invoke/" + cmd, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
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
        const res = await fetch("/events?after=" + after);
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
