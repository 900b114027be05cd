// Injected at document start into the top frame of the application's page.
// Gives the page window.__QMM__ (see window.h) and sends links meant for the
// browser to the system's default handler. The shell fills in the window's
// label, the application's origin, the bridge's address and its token (JSON
// strings) where they are set below. Each call is one POST of a JSON message
// to the bridge's address, answered by the shell itself: no script engine
// runs in the shell's process.
(() => {
  "use strict";
  // Only the application's own top frame gets the bridge.
  if (window.top !== window || location.origin !== __QMM_ORIGIN__) return;
  // Keep our own references: page code that runs later cannot swap them.
  const fetchCall = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const bodyText = Response.prototype.text;
  const encoder = new TextEncoder();
  const encode = TextEncoder.prototype.encode;
  const statusOf = Object.getOwnPropertyDescriptor(Response.prototype, "status").get;
  const bridgeUrl = __QMM_BRIDGE_URL__;
  const label = __QMM_WINDOW_LABEL__;
  // Signs every call. It lives only in this closure: no other frame, and no
  // function that the page can see, holds it.
  const token = __QMM_BRIDGE_TOKEN__;

  const asText = (error) => (error instanceof Error ? error.message : String(error));
  // Each call is the message's UTF-8 bytes, signed with the token and
  // carrying its length in headers, which the shell checks before it reads
  // the body. Answers come as JSON text; errors as their message text.
  const send = async (message) => {
    let response;
    try {
      const body = encode.call(encoder, stringify(message));
      response = await fetchCall(bridgeUrl, {
        method: "POST",
        body,
        cache: "no-store",
        headers: { "X-Qmm-Token": token, "X-Qmm-Length": String(body.length) },
      });
    } catch (error) {
      throw asText(error);
    }
    const text = await bodyText.call(response);
    if (statusOf.call(response) !== 200) throw text;
    return parse(text);
  };

  const invoke = (cmd, args = {}) =>
    send({ kind: "invoke", cmd: String(cmd), args: stringify(args ?? {}) });
  const call = (service, op, args = {}) =>
    send({ kind: "shell", service: String(service), op: String(op), args: stringify(args ?? {}) });
  const win = (op) => () => call("window", op, { label });

  const api = {
    label,
    invoke,
    call,
    window: Object.freeze({
      minimize: win("minimize"),
      toggleMaximize: win("toggle_maximize"),
      close: win("close"),
      isMaximized: win("is_maximized"),
      startDragging: win("start_dragging"),
    }),
    dialog: Object.freeze({
      open: (options = {}) => call("dialog", "open", options),
      message: (message, options = {}) =>
        call("dialog", "message", Object.assign({}, options, { message: String(message) })),
    }),
    app: Object.freeze({ version: () => call("app", "version") }),
    opener: Object.freeze({ openUrl: (url) => call("opener", "open_url", { url: String(url) }) }),
  };
  Object.defineProperty(window, "__QMM__", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // A primary click, not cancelled by the page (this listener runs last, on
  // window), without Meta or Alt, on a link that opens a new browsing context
  // (target _blank, or Ctrl/Shift held) goes to the system's handler instead.
  const external = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : event.target?.parentElement;
    const link = start?.closest("a[href]");
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    call("opener", "open_url", { url: url.href }).catch(() => {});
  });
})();
