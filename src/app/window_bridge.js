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
  // Keep our own references, taken before any page script runs: page code
  // that runs later cannot swap them. Methods are bound to `call` here, so
  // that a call looks up nothing (not even Function.prototype.call) on an
  // object the page can change.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const fetchCall = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const assign = Object.assign;
  const bodyText = uncurry(Response.prototype.text);
  const statusOf = uncurry(Object.getOwnPropertyDescriptor(Response.prototype, "status").get);
  const encoder = new TextEncoder();
  const encode = uncurry(TextEncoder.prototype.encode);
  const typedArray = Object.getPrototypeOf(Uint8Array.prototype);
  const byteCount = uncurry(Object.getOwnPropertyDescriptor(typedArray, "byteLength").get);
  const bridgeUrl = __QMM_BRIDGE_URL__;
  const label = __QMM_WINDOW_LABEL__;
  // Signs every call. It lives only in this closure: no other frame, and no
  // function that the page can see, holds it.
  const token = __QMM_BRIDGE_TOKEN__;

  const asText = (error) => (error instanceof Error ? error.message : toText(error));
  // Each call is the message's UTF-8 bytes, signed with the token and
  // carrying its length in headers, which the shell checks before it reads
  // the body. Answers come as JSON text; errors as their message text.
  //
  // The request's options, its headers and the message are records without
  // a prototype: fetch reads every option it knows by name and looks for an
  // iterator on the headers (as JSON.stringify looks for toJSON), and on a
  // plain object each read that finds nothing goes on to Object.prototype,
  // where a getter of the page's would be handed the request, token
  // included, and could then sign calls of its own (with a Blob body, which
  // the toolkit crashes on) or change this one.
  const send = async (message) => {
    let response;
    try {
      const body = encode(encoder, stringify(message));
      response = await fetchCall(bridgeUrl, {
        __proto__: null,
        method: "POST",
        body,
        cache: "no-store",
        headers: { __proto__: null, "X-Qmm-Token": token, "X-Qmm-Length": toText(byteCount(body)) },
      });
    } catch (error) {
      throw asText(error);
    }
    const text = await bodyText(response);
    if (statusOf(response) !== 200) throw text;
    return parse(text);
  };

  const invoke = (cmd, args = {}) =>
    send({ __proto__: null, kind: "invoke", cmd: toText(cmd), args: stringify(args ?? {}) });
  const call = (service, op, args = {}) =>
    send({
      __proto__: null,
      kind: "shell",
      service: toText(service),
      op: toText(op),
      args: stringify(args ?? {}),
    });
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
        call("dialog", "message", assign({}, options, { message: toText(message) })),
    }),
    app: Object.freeze({ version: () => call("app", "version") }),
    opener: Object.freeze({ openUrl: (url) => call("opener", "open_url", { url: toText(url) }) }),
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
