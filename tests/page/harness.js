// Stands in for the window's bridge when the page runs in a plain browser
// under the page test server. Commands go to the server (and from there to
// the real dispatcher); the shell's own services (window buttons, file and
// message dialogs, the version query) are played here: each call is recorded
// in window.__QMM_TEST__.calls, and dialogs answer from queues the tests fill.
(() => {
  "use strict";
  const calls = [];
  const dialogAnswers = [];
  const messageAnswers = [];
  const violations = [];
  const test = {
    calls,
    violations,
    maximized: false,
    // ?version-fails on the page's address: the version query fails.
    versionFails: new URLSearchParams(location.search).has("version-fails"),
    // Held invoke calls: a command named here waits until release(name).
    held: new Map(),
    hold(name) {
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      this.held.set(name, { gate, release });
    },
    release(name) {
      const entry = this.held.get(name);
      this.held.delete(name);
      if (entry) entry.release();
    },
    // The next file dialog answers this (a path, a list of paths or null).
    answerDialog(answer) {
      dialogAnswers.push(answer);
    },
    // The next message box answers with this button label.
    answerMessage(label) {
      messageAnswers.push(label);
    },
    commands: [],
  };
  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  const asText = (error) => (error instanceof Error ? error.message : String(error));

  const invoke = async (cmd, args = {}) => {
    const name = String(cmd);
    // `answered` turns true as the answer (or failure) is handed to the page.
    const entry = { cmd: name, args: JSON.parse(JSON.stringify(args ?? {})), answered: false };
    test.commands.push(entry);
    try {
      const held = test.held.get(name);
      if (held) await held.gate;
      const response = await fetch("/__qmm/invoke/" + encodeURIComponent(name), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
      const value = JSON.parse(await response.text());
      if (response.status === 200) return value;
      throw typeof value === "string" ? value : asText(value);
    } finally {
      entry.answered = true;
    }
  };

  const record = (service, op, args) => {
    calls.push({ service, op, args: JSON.parse(JSON.stringify(args ?? {})) });
  };
  const win = (op, answer) => async () => {
    record("window", op, { label: "main" });
    if (op === "toggle_maximize") test.maximized = !test.maximized;
    return answer ? answer() : null;
  };

  const api = {
    label: "main",
    invoke,
    call: async (service, op, args = {}) => {
      record(service, op, args);
      return null;
    },
    window: Object.freeze({
      minimize: win("minimize"),
      toggleMaximize: win("toggle_maximize"),
      close: win("close"),
      isMaximized: win("is_maximized", () => test.maximized),
      startDragging: win("start_dragging"),
    }),
    dialog: Object.freeze({
      open: async (options = {}) => {
        record("dialog", "open", options);
        return dialogAnswers.length ? dialogAnswers.shift() : null;
      },
      message: async (message, options = {}) => {
        record("dialog", "message", Object.assign({}, options, { message: String(message) }));
        if (messageAnswers.length) return messageAnswers.shift();
        // Unanswered: the box was closed without confirming.
        const buttons = options.buttons;
        if (buttons === "YesNo") return "No";
        if (buttons && typeof buttons === "object") return buttons.cancel ?? "Cancel";
        return "Ok";
      },
    }),
    app: Object.freeze({
      version: async () => {
        record("app", "version", {});
        if (test.versionFails) throw "version query refused";
        return "0.1.3";
      },
    }),
    opener: Object.freeze({
      openUrl: async (url) => record("opener", "open_url", { url: String(url) }),
    }),
  };
  Object.defineProperty(window, "__QMM__", { value: Object.freeze(api), writable: false });
  Object.defineProperty(window, "__QMM_TEST__", { value: test, writable: false });
})();
