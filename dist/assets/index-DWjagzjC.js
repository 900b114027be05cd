// @ts-check
// QuillMarsh Mod Manager: the page's script. It reaches the back end and the
// shell's services only through window.__QMM__, which the shell injects
// before the page loads. Every text that comes from outside (names, paths,
// file contents, error texts) goes into the page as text, never as markup.

/**
 * @typedef {{
 *   id: string, name: string, zipFile: string, zipPath?: string, sizeBytes: number,
 *   installed: boolean, installedAt?: string | null, installedPaths?: string[] | null,
 *   catalogId?: string | null, catalogName?: string | null, catalogVersion?: string | null,
 *   catalogUpdateAvailable?: boolean | null, nexusLinked?: boolean | null,
 *   nexusModId?: number | null, nexusUrl?: string | null, nexusName?: string | null,
 *   nexusVersion?: string | null, nexusUpdateAvailable?: boolean | null
 * }} ModEntry
 * @typedef {{ gamePath?: string | null, catalogUrl?: string | null,
 *   libraryPath?: string | null, onboardingComplete?: boolean | null }} Settings
 * @typedef {{ name: string, sizeBytes?: number }} ConfigFileEntry
 * @typedef {{ installed?: boolean, localVersion?: string | null, latestVersion?: string | null,
 *   latestDownloadUrl?: string | null, updateAvailable?: boolean, message?: string | null }} BepInExStatus
 * @typedef {{ updates?: number, message?: string | null }} UpdateSummary
 * @typedef {{ updateAvailable?: boolean, latestVersion?: string | null,
 *   changelog?: string | null }} AppUpdateInfo
 * @typedef {"info" | "ok" | "error"} StatusKind
 * @typedef {"general" | "install" | "uninstall" | "remove"} BusyKind
 * @typedef {{
 *   invoke: (cmd: string, args?: object) => Promise<any>,
 *   window: { minimize: () => Promise<any>, toggleMaximize: () => Promise<any>,
 *     close: () => Promise<any>, isMaximized: () => Promise<boolean>,
 *     startDragging: () => Promise<any> },
 *   dialog: { open: (options: object) => Promise<string | string[] | null>,
 *     message: (message: string, options: object) => Promise<string> },
 *   app: { version: () => Promise<string> }
 * }} Bridge
 */

/** @type {Bridge} */
const qmm = /** @type {any} */ (window).__QMM__;

// Host names shown in texts; the back end holds the addresses themselves.
const CATALOG_SITE = "quillmarsh-mods.example";
const BEPINEX_BUILDS_SITE = "builds.bepinex.dev";

// ---- Elements ------------------------------------------------------------------

/** @param {string} id */
function el(id) {
  const found = document.getElementById(id);
  if (!found) throw new Error(`Missing element #${id}`);
  return found;
}
/** @param {string} id */
const input = (id) => /** @type {HTMLInputElement} */ (el(id));
/** @param {string} id */
const button = (id) => /** @type {HTMLButtonElement} */ (el(id));

/**
 * @template {Element} T
 * @param {ParentNode} root
 * @param {string} selector
 * @returns {T}
 */
function part(root, selector) {
  const found = root.querySelector(selector);
  if (!found) throw new Error(`Missing ${selector}`);
  return /** @type {T} */ (found);
}

// ---- Page state ------------------------------------------------------------------

/**
 * Everything the page keeps that changes while it runs. Whoever changes it
 * calls syncControls() after, which sets every control from it.
 */
const state = {
  /** @type {ModEntry[]} The library as last listed. */
  mods: [],
  /** The search text, trimmed and in lower case. */
  query: "",
  /** @type {Set<string>} Ids of the ticked rows; only listed mods stay in it. */
  selected: new Set(),
  /** @type {{ text: string, kind: BusyKind, modId: string | null } | null} The user action running now. */
  busy: null,
  gameRunning: false,
  checkingUpdates: false,
  /** @type {BepInExStatus | null} The loader's last known status. */
  bepinex: null,
  /** What save_settings needs besides the game path, as last stored. */
  settings: { catalogUrl: "", libraryPath: "", onboardingComplete: false },
  modDialog: {
    /** @type {ModEntry | null} The mod the dialog is open on. */
    mod: null,
    /** @type {ConfigFileEntry[]} */
    files: [],
    /** @type {string | null} The file in the editor. */
    openFile: null,
    savedText: "",
    dirty: false,
    saving: false,
    // Counts the reads of configuration files, so that a stale answer is dropped.
    load: 0,
  },
  wizard: {
    step: 0,
    libraryChoice: "",
    /** @type {BepInExStatus | null} The loader step's last answer (none: failed or not asked yet). */
    loader: null,
    // A step's save is running: Next waits for it.
    saving: false,
    // A move between steps is running: the next click is not another one.
    moving: false,
  },
  // The shell shows one message box or picker at a time.
  shellDialogOpen: false,
  watch: { checking: false, started: false },
  titleBar: {
    refreshing: false,
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    resizeTimer: undefined,
  },
};

// ---- Helpers ---------------------------------------------------------------------

/**
 * @param {string} cmd
 * @param {object} [args]
 */
function invoke(cmd, args = {}) {
  return qmm.invoke(cmd, args);
}

/** The text to show for a failed call. @param {unknown} error */
function failureText(error) {
  return error instanceof Error ? error.message : String(error);
}

/** Present: neither null, undefined, empty nor 0. @param {unknown} value */
function present(value) {
  return value !== null && value !== undefined && value !== "" && value !== 0;
}

/** @param {string | null | undefined} value */
const textOr = (value, fallback = "") => (present(value) ? String(value) : fallback);

/** @param {number} n @param {string} word */
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** @param {string} name */
const quoted = (name) => `"${name}"`;

/** @param {number} bytes */
function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** CR LF and lone CR become LF. @param {string} text */
function normalizeLineEnds(text) {
  return text.replace(/\r\n/g, "\n").replace(/\r/g, "\n");
}

/** @param {ModEntry} mod */
const isCatalogMod = (mod) => present(mod.catalogId);
/** @param {ModEntry} mod */
const hasCatalogUpdate = (mod) => mod.catalogUpdateAvailable === true;
/** @param {ModEntry} mod */
const hasNexusUpdate = (mod) => !isCatalogMod(mod) && mod.nexusUpdateAvailable === true;
/** @param {ModEntry} mod */
const nexusSlotActive = (mod) => !isCatalogMod(mod) && mod.nexusLinked === true;

/**
 * @param {HTMLElement} element
 * @param {string} text
 * @param {StatusKind} kind
 */
function setKindText(element, text, kind) {
  element.textContent = text;
  element.classList.toggle("ok", kind === "ok");
  element.classList.toggle("error", kind === "error");
}

// ---- Status line and confirmation ------------------------------------------------------

/** @param {string} text @param {StatusKind} [kind] */
function showStatus(text, kind = "info") {
  setKindText(el("status-message"), text, kind);
}

/**
 * The shell's message boxes and pickers are modal to the window; a second one
 * asked for meanwhile (a quick second click) is not asked at all.
 * @template T
 * @param {() => Promise<T>} open
 * @returns {Promise<T | null>}
 */
async function oneShellDialog(open) {
  if (state.shellDialogOpen) return null;
  state.shellDialogOpen = true;
  try {
    return await open();
  } finally {
    state.shellDialogOpen = false;
  }
}

/**
 * @param {string} message
 * @param {string} title
 * @param {"info" | "warning"} kind
 * @param {string} [okLabel]
 * @param {string} [cancelLabel]
 */
async function askConfirm(message, title, kind, okLabel, cancelLabel) {
  const custom = okLabel !== undefined || cancelLabel !== undefined;
  const ok = okLabel ?? "Yes";
  const buttons = custom ? { ok, cancel: cancelLabel ?? "No" } : "YesNo";
  try {
    const answer = await oneShellDialog(() => qmm.dialog.message(message, { title, kind, buttons }));
    return answer === ok;
  } catch {
    return false;
  }
}

// ---- Controls from state ------------------------------------------------------------

/**
 * Shows or hides, writing only on a change: the overlay watch takes every
 * write of `hidden` for a change of overlay.
 * @param {HTMLElement} element
 * @param {boolean} hidden
 */
function setHidden(element, hidden) {
  if (element.hidden !== hidden) element.hidden = hidden;
}

/** Writes only on a change, so a live region is not read out again. @param {Element} element @param {string} text */
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

/**
 * Sets every control's enabled state, and the marks that go with it, from
 * `state`. Called after every change of state; it only reads.
 */
function syncControls() {
  const { busy, gameRunning } = state;

  // One action at a time: the overlay covers the page, but not for a
  // toggle, whose row shows the spinner instead.
  document.body.classList.toggle("is-busy", busy !== null);
  if (busy) setText(el("loading-message"), busy.text);
  setHidden(el("loading-overlay"), busy === null || busy.kind === "install" || busy.kind === "uninstall");

  setHidden(el("game-running-banner"), !gameRunning);
  const play = button("btn-play");
  play.disabled = gameRunning || busy !== null;
  play.classList.toggle("now-playing", gameRunning);
  setText(part(play, ".play-label"), gameRunning ? "Now Playing" : "Play");
  play.title = gameRunning ? "QuillMarsh is already running" : "Launch QuillMarsh through Steam";

  const check = button("btn-check-updates");
  check.disabled = state.checkingUpdates;
  check.classList.toggle("is-checking", state.checkingUpdates);

  const byId = new Map(state.mods.map((mod) => [mod.id, mod]));
  for (const row of el("mod-list").querySelectorAll(".mod-row")) {
    const rowEl = /** @type {HTMLElement} */ (row);
    const mod = byId.get(rowEl.dataset.modId ?? "");
    if (mod) syncRow(rowEl, mod);
  }
  syncSelection();

  // Nothing to install without a download, or while the game runs.
  button("btn-bepinex-install").disabled = gameRunning || !present(state.bepinex?.latestDownloadUrl);

  const dialog = state.modDialog;
  const linked = dialog.mod?.nexusLinked === true;
  button("btn-nexus-open-dialog").disabled = !linked;
  setHidden(el("btn-nexus-unlink"), !linked);
  editor().disabled = dialog.openFile === null;
  button("btn-config-save").disabled = !dialog.dirty || dialog.saving || gameRunning || dialog.openFile === null;
  setText(
    el("config-editor-label"),
    dialog.openFile === null ? "Select a config file" : dialog.dirty ? `${dialog.openFile} (unsaved)` : dialog.openFile,
  );

  const wizard = state.wizard;
  // The loader step's Next waits for an installed loader; Skip passes it.
  // While a step saves, Next is held but keeps the keyboard (a second move
  // is dropped by onWizardMove).
  const next = button("btn-wizard-next");
  next.disabled = wizard.step === 1 && state.bepinex?.installed !== true;
  next.setAttribute("aria-disabled", String(wizard.saving));
  next.classList.toggle("is-held", wizard.saving);
  button("btn-wizard-bepinex-install").disabled = gameRunning || !present(wizard.loader?.latestDownloadUrl);
  keepFocusLive();
}

/**
 * A row's controls. While the game runs no mod is enabled or disabled, and an
 * enabled mod, whose files the game holds, is neither removed nor updated.
 * @param {HTMLElement} row
 * @param {ModEntry} mod
 */
function syncRow(row, mod) {
  const { busy, gameRunning } = state;
  const picked = state.selected.has(mod.id);
  row.classList.toggle("is-selected", picked);
  /** @type {HTMLInputElement} */ (part(row, ".mod-select")).checked = picked;

  const toggle = /** @type {HTMLInputElement} */ (part(row, ".mod-enabled"));
  toggle.disabled = gameRunning;
  toggle.title = gameRunning
    ? "Close QuillMarsh before enabling or disabling mods"
    : mod.installed
      ? "Disable mod"
      : "Enable mod";
  const locked = gameRunning && mod.installed;
  const remove = /** @type {HTMLButtonElement} */ (part(row, ".btn-remove"));
  remove.disabled = locked;
  remove.title = locked ? "Close QuillMarsh before removing an enabled mod" : "Remove from library";
  /** @type {HTMLButtonElement} */ (part(row, ".btn-update")).disabled = locked;

  const working = busy !== null && busy.modId === mod.id;
  row.classList.toggle("is-loading", working);
  /** @type {HTMLElement} */
  const spinner = part(row, ".mod-loading");
  spinner.hidden = !working;
  spinner.title = working ? busy.text : "";
}

/** The bulk bar and the select-all box follow the selection. */
function syncSelection() {
  const count = state.selected.size;
  setHidden(el("bulk-bar"), count === 0);
  setText(el("bulk-count"), `${count} selected`);
  const shown = filteredMods();
  const picked = shown.filter((m) => state.selected.has(m.id)).length;
  const all = input("select-all");
  all.checked = shown.length > 0 && picked === shown.length;
  all.indeterminate = picked > 0 && picked < shown.length;
}

// ---- Busy model ------------------------------------------------------------------

/**
 * Runs one user action at a time; a second one while it runs is dropped.
 * @template T
 * @param {string} text
 * @param {() => Promise<T>} action
 * @param {BusyKind} [kind]
 * @param {string | null} [modId] the row that shows the spinner (none: no row)
 * @returns {Promise<T | undefined>}
 */
async function runBusy(text, action, kind = "general", modId = null) {
  if (state.busy) return undefined;
  state.busy = { text, kind, modId };
  syncControls();
  showStatus(text);
  try {
    return await action();
  } catch (error) {
    showStatus(failureText(error), "error");
    return undefined;
  } finally {
    state.busy = null;
    syncControls();
  }
}

/** @param {string} text @param {string | null} [modId] */
function busyProgress(text, modId = null) {
  if (state.busy) state.busy = { ...state.busy, text, modId };
  syncControls();
  showStatus(text);
}

// ---- Library table ------------------------------------------------------------------

async function reloadMods() {
  /** @type {ModEntry[]} */
  const mods = await invoke("list_mods");
  state.mods = Array.isArray(mods) ? mods : [];
  // A mod that is gone is no longer selected.
  const listed = new Set(state.mods.map((m) => m.id));
  for (const id of [...state.selected]) if (!listed.has(id)) state.selected.delete(id);
  renderMods();
  return state.mods;
}

function filteredMods() {
  const query = state.query;
  if (!query) return state.mods;
  return state.mods.filter((mod) =>
    [mod.name, mod.zipFile, mod.id].some((field) => String(field ?? "").toLowerCase().includes(query)),
  );
}

/** @param {string} heading @param {string} line */
function showEmptyNote(heading, line) {
  const note = el("mod-empty");
  const strong = document.createElement("strong");
  strong.textContent = heading;
  const span = document.createElement("span");
  span.textContent = line;
  note.replaceChildren(strong, span);
  note.hidden = false;
}

/** @param {string} id @param {string} text */
function setPillText(id, text) {
  const spans = el(id).querySelectorAll("span");
  const last = spans[spans.length - 1];
  if (last) last.textContent = text;
}

/**
 * Draws the rows of the mods the search lets through; their events go to the
 * list (wireModList). The keyboard, when it was on a row's control, stays on
 * the same control of the same mod's row (focusTarget), so that a switch
 * turned with Space can be turned back with Space.
 */
function renderMods() {
  const list = el("mod-list");
  const origin = list.contains(document.activeElement) ? focusOrigin() : null;
  list.replaceChildren();
  const note = el("mod-empty");
  note.hidden = true;
  note.replaceChildren();

  setPillText("mod-count", plural(state.mods.length, "mod"));
  setPillText("installed-count", `${state.mods.filter((m) => m.installed).length} enabled`);

  const shown = filteredMods();
  if (state.mods.length === 0) {
    showEmptyNote("No mods in library yet", "Import a .zip or drop one in the library folder, then hit refresh.");
  } else if (shown.length === 0) {
    showEmptyNote("No matching mods", "Try a different search term.");
  } else {
    const template = /** @type {HTMLTemplateElement} */ (el("mod-card-template"));
    for (const mod of shown) {
      const fragment = /** @type {DocumentFragment} */ (template.content.cloneNode(true));
      fillRow(part(fragment, ".mod-row"), mod);
      list.append(fragment);
    }
  }
  syncControls();
  const active = document.activeElement;
  if (origin && (!active || active === document.body)) focusTarget(origin)?.focus({ preventScroll: true });
}

/**
 * @param {HTMLButtonElement} slot
 * @param {boolean} active
 * @param {string} text
 */
function setSlot(slot, active, text) {
  slot.title = text;
  slot.classList.toggle("is-slot-empty", !active);
  if (active) {
    slot.setAttribute("aria-label", text);
    slot.setAttribute("aria-hidden", "false");
    slot.removeAttribute("tabindex");
  } else {
    slot.removeAttribute("aria-label");
    slot.setAttribute("aria-hidden", "true");
    slot.tabIndex = -1;
  }
}

/** A row's content; its controls' state is syncRow's. @param {HTMLElement} row @param {ModEntry} mod */
function fillRow(row, mod) {
  const catalogUpdate = hasCatalogUpdate(mod);
  const nexusUpdate = hasNexusUpdate(mod);
  row.dataset.modId = mod.id;
  row.classList.toggle("installed", mod.installed);
  row.classList.toggle("has-catalog-update", catalogUpdate);
  row.classList.toggle("has-nexus-update", nexusUpdate);

  part(row, ".mod-name").textContent = mod.name;
  /** @type {HTMLElement} */ (part(row, ".update-badge")).hidden = !(catalogUpdate || nexusUpdate);

  const files = /** @type {HTMLElement} */ (part(row, ".mod-files"));
  const paths = Array.isArray(mod.installedPaths) ? mod.installedPaths : [];
  if (mod.installed && paths.length > 0) {
    const more = paths.length > 2 ? ` (+${paths.length - 2} more)` : "";
    files.textContent = paths.slice(0, 2).join(", ") + more;
    files.title = paths.join("\n");
  } else {
    files.textContent = mod.zipFile;
    files.title = mod.zipFile;
  }

  const meta = /** @type {HTMLElement} */ (part(row, ".mod-catalog-meta"));
  /** @param {string} label @param {string | null | undefined} version */
  const metaText = (label, version) => (present(version) ? `${label} \u00b7 v${version}` : label);
  if (isCatalogMod(mod)) {
    meta.textContent = metaText(catalogUpdate ? "Catalog update available" : "Catalog", mod.catalogVersion);
    meta.hidden = false;
  } else if (mod.nexusLinked === true) {
    meta.textContent = metaText(nexusUpdate ? "Nexus update available" : "Linked to Nexus", mod.nexusVersion);
    meta.hidden = false;
  } else {
    meta.textContent = "";
    meta.hidden = true;
  }

  part(row, ".mod-size").textContent = formatSize(mod.sizeBytes);
  part(row, ".mod-select").setAttribute("aria-label", `Select ${mod.name}`);
  /** @type {HTMLInputElement} */ (part(row, ".mod-enabled")).checked = mod.installed;
  setSlot(part(row, ".btn-update"), catalogUpdate, "Update from catalog");
  setSlot(
    part(row, ".btn-nexus-open"),
    nexusSlotActive(mod),
    nexusUpdate ? "Open Nexus page (update available)" : "Open on Nexus Mods",
  );
  setSlot(part(row, ".btn-mod-settings"), true, "Mod settings");
}

/**
 * The list's one set of listeners: each event finds its row, and its control
 * by the control's data-action, so rows drawn anew need no listeners.
 */
function wireModList() {
  const list = el("mod-list");
  /** @param {Event} event */
  const target = (event) => {
    const from = event.target instanceof Element ? event.target : null;
    const control = /** @type {HTMLElement | null} */ (from?.closest("[data-action]") ?? null);
    const row = /** @type {HTMLElement | null} */ (control?.closest(".mod-row") ?? null);
    const mod = row ? state.mods.find((m) => m.id === row.dataset.modId) : undefined;
    return control && row && mod ? { control, row, mod } : null;
  };
  list.addEventListener("change", (event) => {
    const hit = target(event);
    if (!hit || !(hit.control instanceof HTMLInputElement)) return;
    if (hit.control.dataset.action === "select") selectRow(hit.row, hit.mod, hit.control.checked);
    else if (hit.control.dataset.action === "enable") void toggleMod(hit.mod, hit.control);
  });
  list.addEventListener("click", (event) => {
    const hit = target(event);
    if (!hit || !(hit.control instanceof HTMLButtonElement)) return;
    const action = hit.control.dataset.action;
    if (action === "update") void updateCatalogMod(hit.mod);
    else if (action === "nexus") void openOnNexus(hit.mod);
    else if (action === "settings") void openModSettings(hit.mod);
    else if (action === "remove") void deleteMod(hit.mod);
  });
}

/** @param {HTMLElement} row @param {ModEntry} mod @param {boolean} picked */
function selectRow(row, mod, picked) {
  const top = row.getBoundingClientRect().top;
  if (picked) state.selected.add(mod.id);
  else state.selected.delete(mod.id);
  syncControls();
  keepInPlace(row, top);
}

/**
 * Scrolls the element's scrolling ancestors so that it is back at `top`
 * (its viewport position before a change above it): the bulk bar coming or
 * going must not move the row under the pointer.
 * @param {Element} element
 * @param {number} top
 */
function keepInPlace(element, top) {
  let shift = element.getBoundingClientRect().top - top;
  for (let box = element.parentElement; box && Math.abs(shift) >= 0.5; box = box.parentElement) {
    const overflow = getComputedStyle(box).overflowY;
    if ((overflow !== "auto" && overflow !== "scroll") || box.scrollHeight <= box.clientHeight) continue;
    const before = box.scrollTop;
    box.scrollTop = before + shift;
    shift -= box.scrollTop - before;
  }
}

function selectAllChanged() {
  const tick = input("select-all").checked;
  for (const mod of filteredMods()) {
    if (tick) state.selected.add(mod.id);
    else state.selected.delete(mod.id);
  }
  syncControls();
}

// ---- Actions of the Mods panel --------------------------------------------------------

/**
 * Enables or disables a mod from its row's switch. The keyboard, when it was
 * on the switch, comes back to that mod's switch once the table is drawn
 * anew: the spinner stands in its place meanwhile, and WebKit lets go of a
 * control that is hidden so.
 * @param {ModEntry} mod @param {HTMLInputElement} toggle
 */
async function toggleMod(mod, toggle) {
  const origin = document.activeElement === toggle ? focusOrigin() : null;
  const enable = toggle.checked;
  if (state.gameRunning) {
    toggle.checked = !enable;
    showStatus("Close QuillMarsh before enabling or disabling mods.", "error");
    return;
  }
  const done = await runBusy(
    enable ? `Enabling ${mod.name}…` : `Disabling ${mod.name}…`,
    async () => {
      await invoke(enable ? "install_mod" : "uninstall_mod", { id: mod.id });
      await reloadMods();
      showStatus(enable ? `${mod.name} enabled.` : `${mod.name} disabled. Zip kept in library.`, "ok");
      return true;
    },
    enable ? "install" : "uninstall",
    mod.id,
  );
  if (done !== true) toggle.checked = !enable;
  const active = document.activeElement;
  if (origin && (!active || active === document.body)) focusTarget(origin)?.focus({ preventScroll: true });
}

/** @param {ModEntry} mod */
async function deleteMod(mod) {
  if (state.gameRunning && mod.installed) {
    showStatus("Close QuillMarsh before removing an enabled mod.", "error");
    return;
  }
  const enabledNote = mod.installed ? " It is currently enabled, so it will be disabled in the game first." : "";
  const question =
    `Delete ${quoted(mod.name)} from your computer?${enabledNote}\n\n` +
    "This permanently removes the zip from your library. To use it again later, you will have to re-import the zip or place it back in the library folder.";
  if (!(await askConfirm(question, "Delete mod", "warning", "Delete permanently", "Cancel"))) return;
  await runBusy(
    `Removing ${mod.name}…`,
    async () => {
      await invoke("remove_mod", { id: mod.id });
      state.selected.delete(mod.id);
      await reloadMods();
      showStatus(`${mod.name} deleted from your library.`, "ok");
    },
    "remove",
    mod.id,
  );
}

function selectedMods() {
  return state.mods.filter((m) => state.selected.has(m.id));
}

async function bulkEnable() {
  const targets = selectedMods().filter((m) => !m.installed);
  if (targets.length === 0) return showStatus("All selected mods are already enabled.", "error");
  if (state.gameRunning) return showStatus("Close QuillMarsh before enabling mods.", "error");
  await runBusy("Enabling mods…", async () => {
    for (const [i, mod] of targets.entries()) {
      busyProgress(`Enabling ${mod.name} (${i + 1}/${targets.length})…`, mod.id);
      await invoke("install_mod", { id: mod.id });
    }
    await reloadMods();
    showStatus(targets.length === 1 ? `${targets[0].name} enabled.` : `Enabled ${targets.length} mods.`, "ok");
  });
}

async function bulkDisable() {
  const targets = selectedMods().filter((m) => m.installed);
  if (targets.length === 0) return showStatus("None of the selected mods are enabled.", "error");
  if (state.gameRunning) return showStatus("Close QuillMarsh before disabling mods.", "error");
  await runBusy("Disabling mods…", async () => {
    for (const [i, mod] of targets.entries()) {
      busyProgress(`Disabling ${mod.name} (${i + 1}/${targets.length})…`, mod.id);
      await invoke("uninstall_mod", { id: mod.id });
    }
    await reloadMods();
    showStatus(targets.length === 1 ? `${targets[0].name} disabled.` : `Disabled ${targets.length} mods.`, "ok");
  });
}

async function bulkDelete() {
  const targets = selectedMods();
  const n = targets.length;
  if (n === 0) return;
  const k = targets.filter((m) => m.installed).length;
  if (state.gameRunning && k > 0) return showStatus("Close QuillMarsh before deleting enabled mods.", "error");
  const enabledNote = k > 0 ? ` ${k} enabled mod${k === 1 ? "" : "s"} will be disabled first.` : "";
  const everything = n === state.mods.length && n > 1;
  const confirmed = everything
    ? await askConfirm(
        `Delete ALL ${n} mods from your computer?${enabledNote}\n\n` +
          "This permanently removes every zip in your library. You will have to re-import them or place the zips back in the library folder to use them again.",
        "Delete all mods",
        "warning",
        "Delete all permanently",
        "Cancel",
      )
    : await askConfirm(
        `Delete ${n} selected mod${n === 1 ? "" : "s"} from your computer?${enabledNote}\n\n` +
          "This permanently removes the zip files from your library. To use them again later, you will have to re-import them or place the zips back in the library folder.",
        "Delete selected mods",
        "warning",
        "Delete permanently",
        "Cancel",
      );
  if (!confirmed) return;
  await runBusy("Deleting mods…", async () => {
    for (const [i, mod] of targets.entries()) {
      busyProgress(`Deleting ${mod.name} (${i + 1}/${n})…`, mod.id);
      await invoke("remove_mod", { id: mod.id });
      state.selected.delete(mod.id);
    }
    await reloadMods();
    showStatus(n === 1 ? `${targets[0].name} deleted from your library.` : `Deleted ${n} mods from your library.`, "ok");
  });
}

async function importZips() {
  /** @type {string | string[] | null} */
  let picked;
  try {
    picked = await oneShellDialog(() =>
      qmm.dialog.open({
        multiple: true,
        filters: [{ name: "Mod zip", extensions: ["zip"] }],
        title: "Import mod zip files",
      }),
    );
  } catch (error) {
    showStatus(failureText(error), "error");
    return;
  }
  if (picked === null || picked === undefined) return;
  const paths = Array.isArray(picked) ? picked : [picked];
  await runBusy("Importing mods…", async () => {
    let count = 0;
    for (const path of paths) {
      await invoke("import_mod", { path });
      count += 1;
    }
    await reloadMods();
    showStatus(count === 1 ? "Imported 1 mod into the library." : `Imported ${count} mods into the library.`, "ok");
  });
}

async function refreshLibrary() {
  await runBusy("Refreshing library…", async () => {
    const mods = await reloadMods();
    showStatus(
      mods.length === 1 ? "Library refreshed · 1 mod found." : `Library refreshed · ${mods.length} mods found.`,
      "ok",
    );
  });
}

async function checkUpdates() {
  if (state.checkingUpdates) return;
  state.checkingUpdates = true;
  syncControls();
  try {
    showStatus("Checking catalog…");
    /** @type {UpdateSummary | null} */
    let catalog = null;
    let catalogError = null;
    try {
      catalog = await invoke("check_catalog_updates");
    } catch (error) {
      catalogError = failureText(error);
    }
    showStatus("Checking Nexus…");
    /** @type {UpdateSummary | null} */
    let nexus = null;
    let nexusError = null;
    try {
      nexus = await invoke("check_nexus_updates");
    } catch (error) {
      nexusError = failureText(error);
    }
    await reloadMods();
    const open = state.modDialog.mod;
    const fresh = open && modSettingsOpen() ? state.mods.find((m) => m.id === open.id) : undefined;
    if (fresh) showNexusSection(fresh);
    const parts = [
      catalogError !== null ? `Catalog: ${catalogError}` : textOr(catalog?.message),
      nexusError !== null ? `Nexus: ${nexusError}` : textOr(nexus?.message),
    ].filter((p) => p !== "");
    const updates = (Number(catalog?.updates) || 0) + (Number(nexus?.updates) || 0);
    const failed = catalogError !== null || nexusError !== null;
    showStatus(parts.join(" ") || "Checked for updates.", failed || updates > 0 ? "error" : "ok");
  } catch {
    // The list reload failed: the line keeps its last text.
  } finally {
    state.checkingUpdates = false;
    syncControls();
  }
}

/** @param {ModEntry} mod */
async function updateCatalogMod(mod) {
  if (!isCatalogMod(mod)) return showStatus("This mod is not in the catalog.", "error");
  const ok = await askConfirm(
    `Update ${quoted(mod.name)} from the catalog? Enabled mods will be reinstalled.`,
    "Update mod",
    "info",
  );
  if (!ok) return;
  await runBusy(`Updating ${mod.name}…`, async () => {
    await invoke("update_catalog_mod", { id: mod.id });
    await reloadMods();
    showStatus(`Updated ${mod.name}.`, "ok");
  });
}

/** @param {ModEntry} mod */
async function openOnNexus(mod) {
  if (!present(mod.nexusModId)) return showStatus("This mod is not linked to Nexus.", "error");
  try {
    await invoke("open_nexus_mod", { id: mod.nexusModId });
  } catch (error) {
    showStatus(failureText(error), "error");
  }
}

async function openModWebsite() {
  try {
    await invoke("open_catalog_website");
  } catch (error) {
    showStatus(failureText(error), "error");
  }
}

async function play() {
  if (state.gameRunning) return showStatus("QuillMarsh is already running.", "error");
  const launched = await runBusy("Launching QuillMarsh…", async () => {
    await invoke("launch_game");
    showStatus("Launching QuillMarsh through Steam…", "ok");
    return true;
  });
  if (launched === true) setTimeout(() => void checkGame(true), 1200);
}

// ---- Settings dialog ------------------------------------------------------------------

async function refreshLibraryField() {
  try {
    input("library-path").value = String(await invoke("get_library_path"));
  } catch {
    input("library-path").value = state.settings.libraryPath;
  }
}

async function showAboutVersion() {
  try {
    el("app-about-version").textContent = `Version ${await qmm.app.version()}`;
  } catch {
    // No number is better than a wrong one: the line keeps its bare "Version".
    el("app-about-version").textContent = "Version";
  }
}

async function openSettingsDialog() {
  await refreshLibraryField();
  el("app-settings-dialog").hidden = false;
}

function closeSettingsDialog() {
  el("app-settings-dialog").hidden = true;
}

/** @param {string} title */
async function pickFolder(title) {
  try {
    const picked = await oneShellDialog(() => qmm.dialog.open({ directory: true, multiple: false, title }));
    if (Array.isArray(picked)) return picked[0] ?? null;
    return typeof picked === "string" && picked !== "" ? picked : null;
  } catch (error) {
    showStatus(failureText(error), "error");
    return null;
  }
}

/** @param {string} path */
async function setLibraryFolder(path) {
  const current = input("library-path").value.trim();
  if (path !== "" && path.toLowerCase() === current.toLowerCase()) {
    return showStatus("Library folder is already set there.", "ok");
  }
  if (path === "" && state.settings.libraryPath === "") {
    return showStatus("Library folder is already the default.", "ok");
  }
  let moveFiles = false;
  if (state.mods.length > 0) {
    moveFiles = await askConfirm(
      "Move zip files from the current library folder into the new folder? Existing zips in the new folder are kept.",
      "Move library",
      "info",
    );
  }
  await runBusy("Updating library folder…", async () => {
    /** @type {Settings} */
    const answer = await invoke("set_library_path", { path, moveFiles });
    state.settings.libraryPath = textOr(answer?.libraryPath);
    await refreshLibraryField();
    await reloadMods();
    showStatus("Library folder updated.", "ok");
  });
}

async function openLibraryFolder() {
  await runBusy("Opening library folder…", async () => {
    const path = await invoke("get_library_path");
    await invoke("open_path", { path });
  });
}

async function openPluginsFolder() {
  await runBusy("Opening plugins folder…", async () => {
    const path = await invoke("get_plugins_path");
    await invoke("open_path", { path });
  });
}

// ---- Mod-settings dialog and configuration editor -------------------------------------

const editor = () => /** @type {HTMLTextAreaElement} */ (el("config-editor"));
const modSettingsOpen = () => !el("mod-settings-dialog").hidden;

/** @param {ModEntry} mod */
async function openModSettings(mod) {
  el("mod-settings-name").textContent = mod.name;
  showNexusSection(mod);
  el("mod-settings-dialog").hidden = false;
  await loadConfigFileList(mod);
}

/** Takes `mod` as the dialog's mod and shows its Nexus link. @param {ModEntry} mod */
function showNexusSection(mod) {
  state.modDialog.mod = mod;
  syncControls();
  const section = el("nexus-settings-section");
  const status = el("nexus-link-status");
  if (isCatalogMod(mod)) {
    section.hidden = true;
    input("nexus-url").value = "";
    status.textContent = "";
    return;
  }
  section.hidden = false;
  input("nexus-url").value = textOr(mod.nexusUrl);
  if (mod.nexusLinked === true) {
    const name = textOr(mod.nexusName, "Nexus mod");
    const version = present(mod.nexusVersion) ? ` \u00b7 v${mod.nexusVersion}` : "";
    const update = mod.nexusUpdateAvailable === true ? " Update available \u2014 open the Nexus page to download." : "";
    status.textContent = `Linked to ${name}${version}.${update}`;
  } else {
    status.textContent = "Not linked. Paste a QuillMarsh Nexus URL or numeric mod ID.";
  }
}

async function saveNexusLink() {
  const mod = state.modDialog.mod;
  if (!mod) return;
  if (isCatalogMod(mod)) return showStatus("This mod is on the catalog. Use Update instead of Nexus.", "error");
  const text = input("nexus-url").value.trim();
  if (text === "") return showStatus("Enter a Nexus URL or mod ID.", "error");
  await runBusy("Linking to Nexus…", async () => {
    /** @type {ModEntry} */
    const answer = await invoke("link_nexus_mod", { id: mod.id, input: text });
    showNexusSection(answer);
    await reloadMods();
    showStatus(`Linked ${answer.name} to Nexus.`, "ok");
  });
}

async function unlinkNexus() {
  const mod = state.modDialog.mod;
  if (!mod || mod.nexusLinked !== true) return;
  if (!(await askConfirm(`Unlink ${quoted(mod.name)} from Nexus?`, "Unlink Nexus", "warning"))) return;
  await runBusy("Unlinking Nexus…", async () => {
    /** @type {ModEntry} */
    const answer = await invoke("unlink_nexus_mod", { id: mod.id });
    showNexusSection(answer);
    await reloadMods();
    showStatus(`Unlinked ${answer.name} from Nexus.`, "ok");
  });
}

/** @param {ModEntry} mod */
async function loadConfigFileList(mod) {
  /** @type {ConfigFileEntry[]} */
  let files = [];
  try {
    const answer = await invoke("list_mod_config_files", { id: mod.id });
    files = Array.isArray(answer) ? answer : [];
  } catch (error) {
    showStatus(failureText(error), "error");
  }
  // The dialog may have been closed, or opened on another mod, meanwhile.
  const dialog = state.modDialog;
  if (!modSettingsOpen() || dialog.mod?.id !== mod.id) return;
  dialog.files = files;
  dialog.openFile = null;
  dialog.savedText = "";
  editor().value = "";
  drawConfigFileList();
  editorChanged();
  if (files.length > 0) await openConfig(files[0].name);
}

/** The files' buttons; their clicks go to the list (wireConfigFileList). */
function drawConfigFileList() {
  const list = el("config-file-list");
  list.replaceChildren();
  for (const file of state.modDialog.files) {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "config-file-item";
    item.setAttribute("role", "option");
    item.textContent = file.name;
    item.title = file.name;
    const active = file.name === state.modDialog.openFile;
    item.classList.toggle("is-active", active);
    item.setAttribute("aria-selected", String(active));
    item.dataset.file = file.name;
    list.append(item);
  }
  el("config-file-empty").hidden = state.modDialog.files.length !== 0;
}

function wireConfigFileList() {
  el("config-file-list").addEventListener("click", (event) => {
    const from = event.target instanceof Element ? event.target : null;
    const item = /** @type {HTMLElement | null} */ (from?.closest("[data-file]") ?? null);
    if (item?.dataset.file !== undefined) void openConfig(item.dataset.file);
  });
}

function askDiscardConfigChanges() {
  return askConfirm(`Discard unsaved changes to ${state.modDialog.openFile}?`, "Unsaved config changes", "warning");
}

/** @param {string} name */
async function openConfig(name) {
  const dialog = state.modDialog;
  if (name === dialog.openFile) return;
  if (dialog.dirty && !(await askDiscardConfigChanges())) return;
  // Only the last file asked for is shown; a close or another file meanwhile
  // makes this read stale.
  const load = ++dialog.load;
  const typedBefore = editor().value;
  try {
    const text = normalizeLineEnds(String(await invoke("read_config_file", { name })));
    if (!modSettingsOpen() || load !== dialog.load) return;
    // Edits typed while the file was read are not dropped unasked.
    if (editor().value !== typedBefore) {
      editorChanged();
      if (dialog.dirty && !(await askDiscardConfigChanges())) return;
      if (!modSettingsOpen() || load !== dialog.load) return;
    }
    dialog.openFile = name;
    dialog.savedText = text;
    const area = editor();
    area.value = text;
    drawConfigFileList();
    editorChanged();
    // At the top of the file, caret first: focus alone would scroll to the end.
    area.setSelectionRange(0, 0);
    area.focus({ preventScroll: true });
    area.scrollTop = 0;
    area.scrollLeft = 0;
  } catch (error) {
    showStatus(failureText(error), "error");
  }
}

/** The editor's text against the file's: unsaved changes or none. */
function editorChanged() {
  const dialog = state.modDialog;
  dialog.dirty = dialog.openFile !== null && normalizeLineEnds(editor().value) !== dialog.savedText;
  syncControls();
}

async function saveConfig() {
  const dialog = state.modDialog;
  const name = dialog.openFile;
  if (name === null || !dialog.dirty) return;
  if (state.gameRunning) return showStatus("Close QuillMarsh before saving config files.", "error");
  const text = normalizeLineEnds(editor().value);
  dialog.saving = true;
  syncControls();
  try {
    await invoke("write_config_file", { name, contents: text });
    if (dialog.openFile !== name) return;
    dialog.savedText = text;
    editor().value = text;
    showStatus(`Saved ${name}.`, "ok");
  } catch (error) {
    showStatus(failureText(error), "error");
  } finally {
    dialog.saving = false;
    editorChanged();
  }
}

async function openConfigFolder() {
  try {
    const path = await invoke("get_config_path");
    await invoke("open_path", { path });
  } catch (error) {
    showStatus(failureText(error), "error");
  }
}

function askDiscardAllConfigChanges() {
  return askConfirm("Discard unsaved config changes?", "Unsaved config changes", "warning");
}

async function closeModSettings() {
  if (state.modDialog.dirty && !(await askDiscardAllConfigChanges())) return;
  el("mod-settings-dialog").hidden = true;
  const dialog = state.modDialog;
  dialog.load += 1;
  dialog.mod = null;
  dialog.openFile = null;
  dialog.savedText = "";
  dialog.files = [];
  editor().value = "";
  drawConfigFileList();
  editorChanged();
}

/**
 * Closes the window, as the page's close button and the window manager's
 * close (its button, Alt+F4) both do: with unsaved edits it asks as the
 * dialog's own Close does, and the window stays, edits and all, unless they
 * are discarded.
 */
async function closeWindow() {
  if (modSettingsOpen() && state.modDialog.dirty && !(await askDiscardAllConfigChanges())) return;
  await qmm.window.close().catch(() => {});
}

/**
 * The window manager's close comes to the page first: it is held only to ask
 * about unsaved edits (closeWindow).
 * @param {Event} event
 */
function onCloseRequest(event) {
  if (!modSettingsOpen() || !state.modDialog.dirty) return;
  event.preventDefault();
  void closeWindow();
}

// ---- Game watch ---------------------------------------------------------------------

/** One game check; a tick while the previous one still waits is skipped. @param {boolean} announce */
async function checkGame(announce) {
  if (state.watch.checking) return;
  state.watch.checking = true;
  try {
    const running = await invoke("is_game_running");
    applyGameState(running === true, announce);
  } catch {
    // The next trigger tries again.
  } finally {
    state.watch.checking = false;
  }
}

/** @param {boolean} running @param {boolean} announce */
function applyGameState(running, announce) {
  if (running === state.gameRunning) return;
  state.gameRunning = running;
  syncControls();
  if (announce) {
    if (running) showStatus("QuillMarsh is running. Close it before enabling or disabling mods.", "error");
    else showStatus("QuillMarsh closed. You can enable or disable mods again.", "ok");
  }
}

function startGameWatch() {
  if (state.watch.started) return;
  state.watch.started = true;
  setInterval(() => void checkGame(true), 2000);
  window.addEventListener("focus", () => void checkGame(true));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") void checkGame(true);
  });
}

// ---- Application update ---------------------------------------------------------------

async function checkAppUpdate() {
  const banner = el("app-update-banner");
  try {
    /** @type {AppUpdateInfo} */
    const info = await invoke("check_app_update");
    if (info?.updateAvailable === true) {
      const changelog = present(info.changelog) ? ` ${info.changelog}` : "";
      el("app-update-text").textContent = `Version ${textOr(info.latestVersion)} is ready.${changelog}`;
      banner.hidden = false;
    } else {
      banner.hidden = true;
    }
  } catch {
    banner.hidden = true;
  }
}

async function installAppUpdate() {
  const ok = await askConfirm(
    "Download and run the latest Mod Manager installer? The app will quit after the installer starts.",
    "Update Mod Manager",
    "info",
  );
  if (!ok) return;
  await runBusy("Downloading Mod Manager update…", async () => {
    const path = String(await invoke("install_app_update"));
    if (path.toLowerCase().endsWith(".zip")) {
      await invoke("open_path", { path });
      showStatus("No installer was published. Opened the portable zip download.", "ok");
      return;
    }
    showStatus("Installer started. Close this window if it does not exit automatically.", "ok");
    qmm.window.close().catch(() => {});
  });
}

// ---- Game Path panel --------------------------------------------------------------------

/** The settings record for save_settings, built now. @param {string} [gamePath] */
function settingsRecord(gamePath) {
  return {
    gamePath: gamePath ?? input("game-path").value.trim(),
    catalogUrl: state.settings.catalogUrl,
    libraryPath: state.settings.libraryPath,
    onboardingComplete: state.settings.onboardingComplete,
  };
}

/** @param {Settings} answer */
function takeSavedPaths(answer) {
  if (present(answer?.catalogUrl)) state.settings.catalogUrl = String(answer.catalogUrl);
  if (present(answer?.libraryPath)) state.settings.libraryPath = String(answer.libraryPath);
}

async function saveGamePath() {
  await runBusy("Saving settings…", async () => {
    /** @type {Settings} */
    const answer = await invoke("save_settings", { settings: settingsRecord() });
    input("game-path").value = textOr(answer?.gamePath);
    takeSavedPaths(answer);
    showStatus("Game path saved.", "ok");
    await refreshBepinexStatus();
  });
}

async function detectGamePath() {
  await runBusy("Detecting game path…", async () => {
    const path = await invoke("detect_game_path");
    if (!present(path)) {
      showStatus("Could not find QuillMarsh automatically.", "error");
      return;
    }
    input("game-path").value = String(path);
    await invoke("save_settings", { settings: settingsRecord(String(path)) });
    showStatus(`Detected game at ${path}`, "ok");
    await refreshBepinexStatus();
  });
}

async function browseGamePath() {
  const path = await pickFolder("Select QuillMarsh install folder");
  if (path !== null) input("game-path").value = path;
}

// ---- BepInEx panel ------------------------------------------------------------------------

/** @param {BepInExStatus} status */
const installCaption = (status) =>
  !status.installed ? "Install BepInEx" : status.updateAvailable ? "Update BepInEx" : "Reinstall BepInEx";

/**
 * Local and latest version fields by the panel's rule.
 * @param {HTMLElement} local
 * @param {HTMLElement} latest
 * @param {BepInExStatus} status
 */
function drawVersions(local, latest, status) {
  const installed = status.installed === true;
  const update = status.updateAvailable === true;
  local.textContent = textOr(status.localVersion, "Not installed");
  local.classList.toggle("ok", installed && !update);
  local.classList.toggle("warn", !installed || update);
  latest.textContent = textOr(status.latestVersion, "Unavailable");
  latest.classList.toggle("ok", present(status.latestVersion) && !update);
  latest.classList.toggle("warn", update);
}

/** @param {BepInExStatus} status */
function showBepinexStatus(status) {
  state.bepinex = status;
  syncControls();
  drawVersions(el("bepinex-local"), el("bepinex-latest"), status);
  const installed = status.installed === true;
  const update = status.updateAvailable === true;
  const message = el("bepinex-message");
  message.textContent = textOr(status.message);
  message.classList.toggle("ok", installed && !update);
  message.classList.toggle("error", !installed || update);
  button("btn-bepinex-install").textContent = installCaption(status);
}

async function refreshBepinexStatus() {
  try {
    showBepinexStatus(await invoke("get_bepinex_status"));
  } catch (error) {
    el("bepinex-local").textContent = "Error";
    el("bepinex-latest").textContent = "Error";
    setKindText(el("bepinex-message"), failureText(error), "error");
  }
}

async function checkBepinex() {
  await runBusy("Checking BepInEx builds…", async () => {
    await refreshBepinexStatus();
    showStatus(textOr(state.bepinex?.message, "Checked BepInEx status."), "ok");
  });
}

async function installBepinexFromPanel() {
  if (state.gameRunning) return showStatus("Close QuillMarsh before installing or updating BepInEx.", "error");
  const verb = state.bepinex?.installed === true ? "Update" : "Install";
  const version = textOr(state.bepinex?.latestVersion, "latest win-x64 IL2CPP build");
  const ok = await askConfirm(
    `${verb} BepInEx ${version}?\n\nThis downloads the Unity IL2CPP win-x64 bleeding-edge build from ${BEPINEX_BUILDS_SITE} and extracts it into your game folder. Existing plugins and config files are preserved.`,
    `${verb} BepInEx`,
    "warning",
    verb,
    "Cancel",
  );
  if (!ok) return;
  await runBusy(verb === "Update" ? "Updating BepInEx…" : "Installing BepInEx…", async () => {
    busyProgress("Downloading BepInEx bleeding-edge build…");
    /** @type {BepInExStatus} */
    const status = await invoke("install_bepinex");
    showBepinexStatus(status);
    showStatus(textOr(status.message), status.updateAvailable === true ? "error" : "ok");
  });
}

async function openBepinexBuilds() {
  try {
    await invoke("open_bepinex_builds");
  } catch {
    // Its outcome is not shown.
  }
}

// ---- Setup wizard -----------------------------------------------------------------------

const WIZARD_STEPS = [
  {
    title: "Find QuillMarsh",
    copy: "Auto detect your install folder, or select it yourself. This is the folder that contains QuillMarsh.exe.",
  },
  {
    title: "Install BepInEx",
    copy: "Mods need BepInEx, the Unity plugin loader. Install the latest win-x64 IL2CPP build into your game folder.",
  },
  {
    title: "Choose a library folder",
    copy: "Pick where mod zip files are stored, or use the application default.",
  },
  {
    title: "Get mods",
    copy: `Browse ${CATALOG_SITE} for community mods. Download a zip, then import it into your library.`,
  },
];

/** @param {string} text */
function setWizardError(text) {
  const line = el("wizard-error");
  line.textContent = text;
  line.hidden = text === "";
}

/** @param {number} n */
function showWizardStep(n) {
  state.wizard.step = n;
  el("setup-wizard-step").textContent = `Step ${n + 1} of 4`;
  el("setup-wizard-title").textContent = WIZARD_STEPS[n].title;
  el("setup-wizard-copy").textContent = WIZARD_STEPS[n].copy;
  for (const block of document.querySelectorAll(".wizard-step")) {
    /** @type {HTMLElement} */ (block).hidden = /** @type {HTMLElement} */ (block).dataset.wizardStep !== String(n);
  }
  el("btn-wizard-back").hidden = n === 0;
  const skip = button("btn-wizard-skip");
  skip.hidden = n !== 1;
  if (n === 1) skip.textContent = "Skip for now";
  button("btn-wizard-next").textContent = n === 3 ? "Finish" : "Next";
  setWizardError("");
  syncControls();
}

function openWizard() {
  const path = input("game-path").value.trim();
  input("wizard-game-path").value = path;
  state.wizard.libraryChoice = state.settings.libraryPath;
  showWizardStep(0);
  el("setup-wizard").hidden = false;
  el("wizard-game-status").textContent = path
    ? "Detected a QuillMarsh folder. Continue, or choose a different one."
    : "No folder yet. Auto detect or select the install folder.";
}

async function wizardDetectGame() {
  setWizardError("");
  await runBusy("Detecting game path…", async () => {
    const path = await invoke("detect_game_path");
    if (!present(path)) {
      el("wizard-game-status").textContent =
        "Could not find QuillMarsh automatically. Select the folder that contains QuillMarsh.exe.";
      setWizardError("Auto detect did not find QuillMarsh.");
      return;
    }
    input("wizard-game-path").value = String(path);
    input("game-path").value = String(path);
    el("wizard-game-status").textContent = `Found QuillMarsh at ${path}`;
    await invoke("save_settings", { settings: settingsRecord() });
  });
}

async function wizardBrowseGame() {
  const path = await pickFolder("Select QuillMarsh install folder");
  if (path === null) return;
  input("wizard-game-path").value = path;
  el("wizard-game-status").textContent = path;
  setWizardError("");
}

/**
 * The loader step shows `status`, and so does the panel. The step is drawn
 * first: its Next follows the status, and must not run ahead of the view.
 * @param {BepInExStatus} status
 */
function showWizardLoader(status) {
  const latest = el("wizard-bepinex-latest");
  drawVersions(el("wizard-bepinex-local"), latest, status);
  latest.classList.remove("ok", "warn");
  el("wizard-bepinex-message").textContent = textOr(status.message);
  button("btn-wizard-bepinex-install").textContent = installCaption(status);
  state.wizard.loader = status;
  showBepinexStatus(status);
}

async function wizardLoaderView() {
  try {
    showWizardLoader(await invoke("get_bepinex_status"));
  } catch (error) {
    el("wizard-bepinex-local").textContent = "Error";
    el("wizard-bepinex-latest").textContent = "Error";
    el("wizard-bepinex-message").textContent = failureText(error);
    state.wizard.loader = null;
    syncControls();
  }
}

async function wizardInstallBepinex() {
  if (state.gameRunning) return setWizardError("Close QuillMarsh before installing BepInEx.");
  setWizardError("");
  await runBusy("Installing BepInEx…", async () => {
    busyProgress("Downloading BepInEx bleeding-edge build…");
    /** @type {BepInExStatus} */
    const status = await invoke("install_bepinex");
    showWizardLoader(status);
    await wizardLoaderView();
    if (status.installed !== true) setWizardError(textOr(status.message));
  });
}

async function wizardUseDefaultLibrary() {
  state.wizard.libraryChoice = "";
  try {
    input("wizard-library-path").value = String(await invoke("get_library_path"));
    el("wizard-library-status").textContent = "Using the application default library folder.";
    setWizardError("");
  } catch (error) {
    setWizardError(failureText(error));
  }
}

async function wizardBrowseLibrary() {
  const path = await pickFolder("Select mod library folder");
  if (path === null) return;
  state.wizard.libraryChoice = path;
  input("wizard-library-path").value = path;
  el("wizard-library-status").textContent = "New zips will be stored in this folder.";
  setWizardError("");
}

async function goToLibraryStep() {
  showWizardStep(2);
  if (input("wizard-library-path").value === "") await wizardUseDefaultLibrary();
}

function wizardBack() {
  if (state.wizard.step === 0) return;
  showWizardStep(state.wizard.step - 1);
  if (state.wizard.step === 1) void wizardLoaderView();
}

/**
 * Runs a step's save with Next held; a failure is shown in the wizard, which
 * stays where it is so that the save can be tried again.
 * @param {() => Promise<void>} save
 * @param {string} [failurePrefix]
 */
async function wizardSave(save, failurePrefix = "") {
  state.wizard.saving = true;
  syncControls();
  try {
    await save();
    return true;
  } catch (error) {
    setWizardError(failurePrefix + failureText(error));
    return false;
  } finally {
    state.wizard.saving = false;
    syncControls();
  }
}

async function wizardNext() {
  setWizardError("");
  const step = state.wizard.step;
  if (step === 0) {
    const path = input("wizard-game-path").value.trim();
    if (path === "") return setWizardError("Select a QuillMarsh folder before continuing.");
    input("game-path").value = path;
    const saved = await wizardSave(async () => {
      /** @type {Settings} */
      const answer = await invoke("save_settings", { settings: settingsRecord() });
      takeSavedPaths(answer);
    });
    if (!saved) return;
    showWizardStep(1);
    // The loader check can take as long as the builds page does; the step's
    // buttons (Skip above all) answer meanwhile, as they do after Back.
    void wizardLoaderView();
  } else if (step === 1) {
    await goToLibraryStep();
  } else if (step === 2) {
    await runBusy("Saving library folder…", async () => {
      /** @type {Settings} */
      const answer = await invoke("set_library_path", { path: state.wizard.libraryChoice, moveFiles: false });
      state.settings.libraryPath = textOr(answer?.libraryPath);
      await refreshLibraryField();
    });
    showWizardStep(3);
  } else {
    await wizardFinish();
  }
}

async function wizardFinish() {
  const before = state.settings.onboardingComplete;
  state.settings.onboardingComplete = true;
  const saved = await wizardSave(async () => {
    /** @type {Settings} */
    const answer = await invoke("save_settings", { settings: settingsRecord() });
    if (present(answer?.libraryPath)) state.settings.libraryPath = String(answer.libraryPath);
  }, "Could not save settings: ");
  if (!saved) {
    // The wizard cannot be dismissed, so the player must be able to retry here.
    state.settings.onboardingComplete = before;
    return;
  }
  el("setup-wizard").hidden = true;
  await refreshLibraryField();
  try {
    await reloadMods();
  } catch (error) {
    showStatus(failureText(error), "error");
    void refreshBepinexStatus();
    return;
  }
  await refreshBepinexStatus();
  showStatus("Setup complete. Your library is ready.", "ok");
}

// ---- Title bar ---------------------------------------------------------------------------

async function refreshMaximizeButton() {
  const maximize = document.getElementById("btn-win-maximize");
  if (!maximize || state.titleBar.refreshing) return;
  state.titleBar.refreshing = true;
  try {
    const maximized = (await qmm.window.isMaximized()) === true;
    maximize.classList.toggle("is-maximized", maximized);
    const label = maximized ? "Restore" : "Maximize";
    maximize.title = label;
    maximize.setAttribute("aria-label", label);
  } catch {
    // The button keeps its last state.
  } finally {
    state.titleBar.refreshing = false;
  }
}

async function toggleMaximize() {
  try {
    await qmm.window.toggleMaximize();
  } catch {
    // A refused or failed window call simply has no effect.
  }
  await refreshMaximizeButton();
}

function wireTitleBar() {
  el("btn-win-minimize").addEventListener("click", () => void qmm.window.minimize().catch(() => {}));
  el("btn-win-maximize").addEventListener("click", () => void toggleMaximize());
  onClick("btn-win-close", closeWindow);
  part(document, ".topbar").addEventListener("dblclick", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("button, a, input, .window-controls")) return;
    void toggleMaximize();
  });
  document.addEventListener("mousedown", (event) => {
    // The second press of a double-click is left to the dblclick handler.
    if (event.button !== 0 || event.detail > 1) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target?.closest("[data-drag-region]")) return;
    if (target.closest("button, a, input, textarea, select, label, .window-controls")) return;
    qmm.window.startDragging().catch(() => {});
  });
  void refreshMaximizeButton();
  window.addEventListener("resize", () => {
    clearTimeout(state.titleBar.resizeTimer);
    state.titleBar.resizeTimer = setTimeout(() => void refreshMaximizeButton(), 120);
  });
}

// ---- Wiring --------------------------------------------------------------------------------

/**
 * @param {string} id
 * @param {() => unknown} handler
 */
function onClick(id, handler) {
  el(id).addEventListener("click", () => void handler());
}

/**
 * The wizard's step buttons: one move at a time, and the second click of a
 * double-click is not a second move (it would land on the next step's button
 * and pass that step unseen).
 * @param {string} id
 * @param {() => unknown} move
 */
function onWizardMove(id, move) {
  el(id).addEventListener("click", (event) => {
    if (event.detail > 1 || state.wizard.moving) return;
    state.wizard.moving = true;
    void (async () => {
      try {
        await move();
      } finally {
        state.wizard.moving = false;
      }
    })();
  });
}

// ---- Overlays hold the keyboard and the pointer ---------------------------------------------

// From the top of the stacking order down.
const OVERLAYS = ["loading-overlay", "setup-wizard", "app-settings-dialog", "mod-settings-dialog"];
const INERT_MARK = "data-overlay-inert";

/** @param {Element} node */
function markInert(node) {
  /** @type {HTMLElement} */ (node).inert = true;
  node.setAttribute(INERT_MARK, "");
}

/**
 * Where the keyboard was when an overlay opened: the control itself and,
 * since the table is drawn anew on every reload, which row and slot it was.
 * @typedef {{ element: Element | null, id: string, modId: string | null, rowIndex: number,
 *   slot: string | null }} FocusOrigin
 */
/** @type {Map<string, FocusOrigin>} The open overlays and where each was opened from. */
const overlayOrigins = new Map();
/** @type {Element | null} The control the last click landed on: WebKit does not focus every clicked button. */
let lastClicked = null;
// Where the keyboard goes when an overlay closes and its origin is gone (the
// setup wizard opens at start-up, from nowhere).
const FOCUS_FALLBACK = "btn-import";
const CONTROLS = "button, input, select, textarea, a[href], [tabindex]";

/** @returns {FocusOrigin} */
function focusOrigin() {
  const active = document.activeElement;
  const element = active && active !== document.body ? active : lastClicked?.isConnected ? lastClicked : null;
  const row = /** @type {HTMLElement | null} */ (element?.closest(".mod-row") ?? null);
  const slot = element && row ? ([...element.classList].find((name) => row.querySelector(`.${CSS.escape(name)}`) === element) ?? null) : null;
  return {
    element,
    id: element?.id ?? "",
    modId: row?.dataset.modId ?? null,
    rowIndex: row ? [...row.parentElement?.children ?? []].indexOf(row) : -1,
    slot,
  };
}

/** Whether the keyboard can rest on `element` now. @param {Element | null | undefined} element */
function canFocus(element) {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  if (/** @type {HTMLButtonElement} */ (element).disabled) return false;
  if (element.closest("[hidden], [inert], .is-slot-empty")) return false;
  return element.getClientRects().length > 0;
}

/**
 * The control an overlay was opened from, or its stand-in once the table
 * has been drawn anew: the same slot of the same mod's row, else of the row
 * now in its place (the mod was deleted), else the fallback.
 * @param {FocusOrigin} origin
 */
function focusTarget(origin) {
  if (canFocus(origin.element)) return /** @type {HTMLElement} */ (origin.element);
  if (origin.slot !== null) {
    const rows = [...document.querySelectorAll("#mod-list .mod-row")];
    const same = rows.find((row) => /** @type {HTMLElement} */ (row).dataset.modId === origin.modId);
    const near = same ?? rows[Math.min(origin.rowIndex, rows.length - 1)];
    const again = near?.querySelector(`.${CSS.escape(origin.slot)}`);
    if (canFocus(again)) return /** @type {HTMLElement} */ (again);
  }
  const byId = origin.id ? document.getElementById(origin.id) : null;
  if (canFocus(byId)) return /** @type {HTMLElement} */ (byId);
  const fallback = document.getElementById(FOCUS_FALLBACK);
  return canFocus(fallback) ? /** @type {HTMLElement} */ (fallback) : null;
}

/**
 * Notes where each newly shown overlay was opened from, and gives back where
 * the keyboard should return to for those that closed: the origin of the
 * lowest of them, since one opened above another was opened from inside it.
 */
function trackOverlayOrigins() {
  /** @type {FocusOrigin | null} */
  let back = null;
  for (const id of OVERLAYS) {
    const shown = !el(id).hidden;
    if (shown && !overlayOrigins.has(id)) overlayOrigins.set(id, focusOrigin());
    if (!shown && overlayOrigins.has(id)) {
      back = overlayOrigins.get(id) ?? back;
      overlayOrigins.delete(id);
    }
  }
  return back;
}

/**
 * Everything behind the topmost open overlay is inert: no focus, no Tab,
 * no Enter, no click. Above every overlay the window buttons stay live, so
 * that the window can be closed or minimised whatever is open or at work
 * (the close asks about unsaved edits first). An overlay takes the keyboard
 * when it opens and gives it back, to where it was opened from, when it
 * closes.
 */
function updateInert() {
  const back = trackOverlayOrigins();
  for (const node of document.querySelectorAll(`[${INERT_MARK}]`)) {
    /** @type {HTMLElement} */ (node).inert = false;
    node.removeAttribute(INERT_MARK);
  }
  const top = OVERLAYS.find((id) => !el(id).hidden) ?? null;
  document.body.classList.toggle("overlay-open", top !== null);
  const active = document.activeElement;
  // The keyboard is lost when it sat in an overlay that has closed.
  const lost = !active || active === document.body || OVERLAYS.some((id) => el(id).hidden && el(id).contains(active));
  if (top === null) {
    if (back && lost) focusTarget(back)?.focus();
    return;
  }
  for (const id of OVERLAYS) if (id !== top) markInert(el(id));
  const shell = part(document, ".app-shell");
  // Every branch beside the path from the frame down to the window buttons.
  for (let keep = part(document, ".window-controls"); keep !== shell && keep.parentElement; keep = keep.parentElement) {
    for (const sibling of keep.parentElement.children) if (sibling !== keep) markInert(sibling);
  }
  const overlay = el(top);
  if (!overlay.contains(document.activeElement)) {
    const target = back && lost ? focusTarget(back) : null;
    if (target && overlay.contains(target)) return target.focus();
    const panel = /** @type {HTMLElement | null} */ (overlay.querySelector(".dialog, .loading-panel"));
    if (panel) {
      panel.tabIndex = -1;
      panel.focus({ preventScroll: true });
    }
  }
}

/**
 * The controls Tab reaches now, in their order: those that can take the
 * keyboard (canFocus), are not taken out of the tab order and lie in no
 * inert branch.
 */
function tabStops() {
  return /** @type {HTMLElement[]} */ ([...document.querySelectorAll(CONTROLS)]).filter(
    (element) => element.tabIndex >= 0 && !element.closest("[inert]") && canFocus(element),
  );
}

/**
 * Where the keyboard goes when the control it was on turns disabled or
 * hidden: in the setup wizard its way on (Next, else Skip); else the next
 * control in tab order after the lost one, else the one before it.
 * @param {Element} lost
 */
function focusStandIn(lost) {
  const wizard = el("setup-wizard");
  if (!wizard.hidden && wizard.contains(lost)) {
    for (const id of ["btn-wizard-next", "btn-wizard-skip"]) if (canFocus(el(id))) return el(id);
  }
  const stops = tabStops();
  const after = stops.find((stop) => lost.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING);
  return after ?? stops[stops.length - 1] ?? null;
}

/**
 * Whether the keyboard, on `element` or just let go by it, is for
 * keepFocusLive to move: the control turned disabled or hidden. One in an
 * overlay that has closed, or behind one that has opened, is updateInert's
 * to move, and one drawn anew (a table row) its drawer's.
 * @param {Element} element
 */
function strandedFocus(element) {
  if (!element.isConnected || canFocus(element) || element.closest("[inert]")) return false;
  return !OVERLAYS.some((id) => el(id).hidden && el(id).contains(element));
}

/**
 * A control that turned disabled under the keyboard, and where the keyboard
 * went: while it stays there, it comes back once the control is enabled
 * again (Check updates after its check, the wizard's Next once the loader is
 * in), so that a control held for a moment does not send it away for good.
 * @type {{ from: HTMLElement, to: HTMLElement } | null}
 */
let focusLoan = null;

/** Hands the keyboard on from `lost` to its stand-in. @param {Element} lost */
function handFocusOn(lost) {
  const to = focusStandIn(lost);
  if (!to) return;
  to.focus();
  const disabled = lost instanceof HTMLElement && /** @type {HTMLButtonElement} */ (lost).disabled;
  focusLoan = disabled && !lost.closest("[hidden]") ? { from: lost, to } : null;
}

/**
 * The keyboard never rests on a control that turned disabled or hidden:
 * called after every change of state (syncControls). A browser keeps the
 * focus on a control that turns disabled, but lets go of one that is hidden
 * at once, which watchFocusLoss takes up.
 */
function keepFocusLive() {
  const active = document.activeElement;
  if (focusLoan && active !== focusLoan.to) focusLoan = null;
  if (focusLoan && canFocus(focusLoan.from) && !focusLoan.from.closest("[inert]")) {
    focusLoan.from.focus();
    focusLoan = null;
    return;
  }
  if (active && active !== document.body && strandedFocus(active)) handFocusOn(active);
}

/** A control hidden under the keyboard hands it on (keepFocusLive), once the change that hid it is done. */
function watchFocusLoss() {
  document.addEventListener("focusout", (event) => {
    const lost = event.target;
    if (event.relatedTarget !== null || !(lost instanceof Element)) return;
    queueMicrotask(() => {
      const active = document.activeElement;
      if ((!active || active === document.body) && strandedFocus(lost)) handFocusOn(lost);
    });
  });
}

/**
 * Whether `event` is a press of Tab, with or without Shift. WebKitGTK gives
 * Shift+Tab (the toolkit's ISO_Left_Tab) the key "Unidentified" and tells it
 * only by the Tab key's code.
 * @param {KeyboardEvent} event
 */
function isTabKey(event) {
  return event.key === "Tab" || (event.code === "Tab" && event.key === "Unidentified");
}

/**
 * Tab goes round the controls it can reach without leaving the page: from
 * the last one to the first, and Shift+Tab from the first to the last, so
 * that no press lands on nothing.
 * @param {KeyboardEvent} event
 */
function onTab(event) {
  if (!isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const at = stops.indexOf(/** @type {HTMLElement} */ (document.activeElement));
  const wrap = event.shiftKey ? at === 0 : at === stops.length - 1;
  if (!wrap) return;
  event.preventDefault();
  stops[event.shiftKey ? stops.length - 1 : 0].focus();
}

function watchOverlays() {
  document.addEventListener(
    "click",
    (event) => {
      const from = event.target instanceof Element ? event.target : null;
      lastClicked = from?.closest(CONTROLS) ?? null;
    },
    true,
  );
  const observer = new MutationObserver(() => updateInert());
  for (const id of OVERLAYS) observer.observe(el(id), { attributes: true, attributeFilter: ["hidden"] });
  updateInert();
}

/** Closes an overlay on a click on its backdrop, not its panel. @param {string} id @param {() => unknown} close */
function onBackdrop(id, close) {
  const overlay = el(id);
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) void close();
  });
}

/** @param {KeyboardEvent} event */
function onKey(event) {
  const wizardShown = !el("setup-wizard").hidden;
  const settingsShown = !el("app-settings-dialog").hidden;
  const modSettingsShown = modSettingsOpen();
  const command = event.ctrlKey || event.metaKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (key === "Escape" && wizardShown) return event.preventDefault();
  if (key === "Escape" && settingsShown) {
    event.preventDefault();
    return closeSettingsDialog();
  }
  if (key === "Escape" && modSettingsShown) {
    event.preventDefault();
    return void closeModSettings();
  }
  if (command && key === "s" && modSettingsShown) {
    event.preventDefault();
    return void saveConfig();
  }
  if (!state.busy && (key === "F5" || (command && key === "r"))) {
    event.preventDefault();
    void refreshLibrary();
  }
}

function wireHandlers() {
  wireTitleBar();
  watchOverlays();
  // Mods panel.
  onClick("btn-play", play);
  input("mod-search").addEventListener("input", () => {
    state.query = input("mod-search").value.trim().toLowerCase();
    renderMods();
  });
  wireModList();
  onClick("btn-import", importZips);
  onClick("btn-refresh", refreshLibrary);
  onClick("btn-check-updates", checkUpdates);
  onClick("btn-browse-catalog", openModWebsite);
  onClick("btn-settings", openSettingsDialog);
  input("select-all").addEventListener("change", selectAllChanged);
  onClick("btn-bulk-enable", bulkEnable);
  onClick("btn-bulk-disable", bulkDisable);
  onClick("btn-bulk-delete", bulkDelete);
  onClick("btn-app-update", installAppUpdate);
  // Game Path and BepInEx panels.
  onClick("btn-browse-game", browseGamePath);
  onClick("btn-detect-game", detectGamePath);
  onClick("btn-save-settings", saveGamePath);
  onClick("btn-bepinex-install", installBepinexFromPanel);
  onClick("btn-bepinex-refresh", checkBepinex);
  onClick("btn-bepinex-builds", openBepinexBuilds);
  // Settings dialog.
  onClick("btn-settings-close", closeSettingsDialog);
  onBackdrop("app-settings-dialog", closeSettingsDialog);
  onClick("btn-browse-library", async () => {
    const path = await pickFolder("Select mod library folder");
    if (path !== null) await setLibraryFolder(path);
  });
  onClick("btn-library-default", () => setLibraryFolder(""));
  onClick("btn-open-library", openLibraryFolder);
  onClick("btn-open-plugins", openPluginsFolder);
  // Mod-settings dialog.
  onClick("btn-mod-settings-close", closeModSettings);
  onBackdrop("mod-settings-dialog", closeModSettings);
  onClick("btn-nexus-link", saveNexusLink);
  onClick("btn-nexus-unlink", unlinkNexus);
  onClick("btn-nexus-open-dialog", () => (state.modDialog.mod ? openOnNexus(state.modDialog.mod) : undefined));
  wireConfigFileList();
  onClick("btn-config-save", saveConfig);
  onClick("btn-config-open-folder", openConfigFolder);
  editor().addEventListener("input", editorChanged);
  // Setup wizard.
  onClick("btn-wizard-detect-game", wizardDetectGame);
  onClick("btn-wizard-browse-game", wizardBrowseGame);
  onClick("btn-wizard-bepinex-install", wizardInstallBepinex);
  onClick("btn-wizard-library-default", wizardUseDefaultLibrary);
  onClick("btn-wizard-browse-library", wizardBrowseLibrary);
  onClick("btn-wizard-open-website", openModWebsite);
  onWizardMove("btn-wizard-skip", goToLibraryStep);
  onWizardMove("btn-wizard-back", wizardBack);
  onWizardMove("btn-wizard-next", wizardNext);
  window.addEventListener("keydown", onKey);
  window.addEventListener("keydown", onTab);
  watchFocusLoss();
  window.addEventListener("qmm-close-request", onCloseRequest);
}

// ---- Start-up ---------------------------------------------------------------------------------

async function startPage() {
  wireHandlers();
  // No loader status yet: nothing to install until one arrives.
  syncControls();
  try {
    /** @type {Settings} */
    const settings = await invoke("get_settings");
    input("game-path").value = textOr(settings?.gamePath);
    state.settings.catalogUrl = textOr(settings?.catalogUrl);
    state.settings.libraryPath = textOr(settings?.libraryPath);
    state.settings.onboardingComplete = settings?.onboardingComplete === true;
  } catch (error) {
    showStatus(failureText(error), "error");
    return;
  }
  await refreshLibraryField();
  await showAboutVersion();
  if (!state.settings.onboardingComplete) openWizard();
  // A failed listing is shown, but the game watch and the status checks
  // still start: the page stays useful and a refresh can try again.
  let listed = true;
  try {
    await reloadMods();
  } catch (error) {
    listed = false;
    showStatus(failureText(error), "error");
  }
  await checkGame(false);
  startGameWatch();
  void refreshBepinexStatus();
  void checkAppUpdate();
  if (!listed) return;
  if (state.gameRunning) showStatus("QuillMarsh is running. Close it before enabling or disabling mods.", "error");
  else showStatus("Ready. Import zip files to build your mod library.");
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void startPage());
} else {
  void startPage();
}
