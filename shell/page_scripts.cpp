/*
 * Holds the page's half of the bridge as JavaScript text and hands it out in the order it must
 * run. The first script builds the bridge object, whose invoke posts a JSON message to the native
 * handler and turns the reply's leading digit into a resolved or rejected promise. The plugin
 * scripts wrap that same invoke, so their calls follow the same path. Events come the other way:
 * the delivery body calls the hidden __deliver, which parses the payload once and passes it to
 * each listener of that name. Each script returns early if its object is already there, so running
 * it twice is harmless.
 */
#include "shell/page_scripts.hpp"

namespace pelmar::shell {

namespace {

// Answers arrive as one string: "1" and the JSON result, or "0" and the plain error text, so
// a failure reaches the page as that text and never as an Error object.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.__PELMAR__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pelmar;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  function plain(e) {
    if (e && typeof e === 'object' && 'message' in e) return String(e.message);
    return String(e);
  }
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(plain(e));
    }
    return post(message).then(function (reply) {
      var text = String(reply);
      if (text.charAt(0) === '1') return JSON.parse(text.slice(1));
      throw text.slice(1);
    }, function (e) {
      throw plain(e);
    });
  }
  var listeners = new Map();
  var nextId = 1;
  function listen(event, handler) {
    var name = String(event);
    var id = nextId++;
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      var table = listeners.get(name);
      if (!table) { table = new Map(); listeners.set(name, table); }
      table.set(id, handler);
      return function unlisten() {
        var t = listeners.get(name);
        if (t) t.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function deliver(event, payloadText) {
    var table = listeners.get(event);
    if (!table || table.size === 0) return;
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    Array.from(table).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }
  var bridge = { core: { invoke: invoke }, event: { listen: listen, emit: emit } };
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__PELMAR__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";

// The bridge property on window cannot be replaced, but the object itself stays extensible, which
// is what lets this script add a member. As an example, writeText('hi') posts cmd
// "plugin:clipboard-manager|write_text" with args {"text":"hi"}. An altText left undefined is
// dropped by JSON.stringify, so the native side sees no such key rather than a null.
constexpr std::string_view kClipboard = R"JS((function () {
  var b = window.__PELMAR__;
  if (!b || b.clipboardManager) return;
  var invoke = b.core.invoke;
  b.clipboardManager = {
    writeText: function (text) { return invoke('plugin:clipboard-manager|write_text', { text: text }); },
    readText: function () { return invoke('plugin:clipboard-manager|read_text'); },
    writeHtml: function (html, altText) { return invoke('plugin:clipboard-manager|write_html', { html: html, altText: altText }); },
    writeImage: function (image) { return invoke('plugin:clipboard-manager|write_image', { image: image }); },
    readImage: function () { return invoke('plugin:clipboard-manager|read_image'); },
    clear: function () { return invoke('plugin:clipboard-manager|clear'); }
  };
})();
)JS";

// Besides its functions, the opener takes over clicks on links meant for a new window (or
// clicked with Ctrl or Shift) and hands web, mail and telephone addresses to the shell, which
// opens them with the desktop's default handler; the web view itself never leaves the page.
constexpr std::string_view kOpener = R"JS((function () {
  var b = window.__PELMAR__;
  if (!b || b.opener) return;
  var invoke = b.core.invoke;
  b.opener = {
    openUrl: function (url, openWith) { return invoke('plugin:opener|open_url', { url: url, with: openWith }); },
    openPath: function (path, openWith) { return invoke('plugin:opener|open_path', { path: path, with: openWith }); },
    revealItemInDir: function (path) { return invoke('plugin:opener|reveal_item_in_dir', { path: path }); }
  };
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var node = e.target;
    while (node && !(node.tagName && node.tagName.toUpperCase() === 'A' && node.href)) node = node.parentElement;
    if (!node) return;
    if (node.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(node.href, document.baseURI); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('shell|open_link', { url: url.href }).catch(function () {});
  });
})();
)JS";

// The options of check are sent as the whole argument object, not under a key: check({a: 1}) sends
// args {"a":1}, and a call without options sends {}. The other three wrap their value, so
// download(3) sends {"rid":3}.
constexpr std::string_view kUpdater = R"JS((function () {
  var b = window.__PELMAR__;
  if (!b || b.updater) return;
  var invoke = b.core.invoke;
  b.updater = {
    check: function (options) { return invoke('plugin:updater|check', options || {}); },
    download: function (rid) { return invoke('plugin:updater|download', { rid: rid }); },
    install: function (rid) { return invoke('plugin:updater|install', { rid: rid }); },
    downloadAndInstall: function (rid) { return invoke('plugin:updater|download_and_install', { rid: rid }); }
  };
})();
)JS";

}  // namespace

// The names event and payload are bound by the dictionary keys that drain_events fills in, so a
// rename must be made in both places. On a page without the bridge object the body does nothing
// and the event is lost. The extern declaration in the header gives this const external linkage;
// without it, other sources could not link to it.
const std::string_view kDeliverEventBody =
    "var b = window.__PELMAR__; if (b && b.__deliver) b.__deliver(event, payload);";

// The bridge must stay first: a plugin script that ran before it would find no window.__PELMAR__,
// return at once and never add its member. The three plugin scripts do not depend on each other.
std::vector<std::string> default_page_scripts() {
  return {std::string(kBridge), std::string(kClipboard), std::string(kOpener), std::string(kUpdater)};
}

}  // namespace pelmar::shell
