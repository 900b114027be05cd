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

/** @type {ModEntry[]} */
let loadedMods = [];
/** @type {Set<string>} */
const selectedIds = new Set();
let busy = false;
/** @type {string | null} */
let busyModId = null;
let gameRunning = false;
let checkingUpdates = false;
/** @type {BepInExStatus | null} */
let bepinexStatus = null;
const settingsCopy = { catalogUrl: "", libraryPath: "", onboardingComplete: false };

// Dialog state.
/** @type {ModEntry | null} */
let dialogMod = null;
/** @type {ConfigFileEntry[]} */
let configFiles = [];
/** @type {string | null} */
let openConfigFile = null;
let configSavedText = "";
let configDirty = false;
// Counts the reads of configuration files, so that a stale answer is dropped.
let configLoad = 0;

// Wizard state.
let wizardStep = 0;
let wizardLibraryChoice = "";

// Title bar and game watch.
let maximizeRefreshWaiting = false;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let resizeTimer;
let gameCheckWaiting = false;
let gameWatchStarted = false;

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

// The shell shows one message box or picker at a time, modal to the window;
// a second one asked for meanwhile (a quick second click) is not asked at all.
let shellDialogOpen = false;

/**
 * @template T
 * @param {() => Promise<T>} open
 * @returns {Promise<T | null>}
 */
async function oneShellDialog(open) {
  if (shellDialogOpen) return null;
  shellDialogOpen = true;
  try {
    return await open();
  } finally {
    shellDialogOpen = false;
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

// ---- Busy model ------------------------------------------------------------------

/**
 * Marks the row of `modId` as working (none: no row).
 * @param {string | null} modId
 * @param {string} tooltip
 */
function markSpinnerRow(modId, tooltip) {
  for (const row of el("mod-list").querySelectorAll(".mod-row")) {
    const rowEl = /** @type {HTMLElement} */ (row);
    /** @type {HTMLElement} */
    const spinner = part(rowEl, ".mod-loading");
    const on = modId !== null && rowEl.dataset.modId === modId;
    rowEl.classList.toggle("is-loading", on);
    spinner.hidden = !on;
    spinner.title = on ? tooltip : "";
  }
}

/**
 * Runs one user action at a time; a second one while it runs is dropped.
 * @template T
 * @param {string} text
 * @param {() => Promise<T>} action
 * @param {BusyKind} [kind]
 * @param {string | null} [modId]
 * @returns {Promise<T | undefined>}
 */
async function runBusy(text, action, kind = "general", modId = null) {
  if (busy) return undefined;
  busy = true;
  busyModId = modId;
  document.body.classList.add("is-busy");
  el("loading-message").textContent = text;
  el("loading-overlay").hidden = kind === "install" || kind === "uninstall";
  markSpinnerRow(modId, text);
  button("btn-play").disabled = true;
  showStatus(text);
  try {
    return await action();
  } catch (error) {
    showStatus(failureText(error), "error");
    return undefined;
  } finally {
    busy = false;
    busyModId = null;
    document.body.classList.remove("is-busy");
    el("loading-overlay").hidden = true;
    markSpinnerRow(null, "");
    button("btn-play").disabled = gameRunning;
    updateBepinexInstallButton();
    updateCheckUpdatesButton();
  }
}

/** @param {string} text @param {string | null} [modId] */
function busyProgress(text, modId = null) {
  busyModId = modId;
  el("loading-message").textContent = text;
  markSpinnerRow(modId, text);
  showStatus(text);
}

// ---- Library table ------------------------------------------------------------------

async function reloadMods() {
  /** @type {ModEntry[]} */
  const mods = await invoke("list_mods");
  loadedMods = Array.isArray(mods) ? mods : [];
  renderMods();
  return loadedMods;
}

function searchQuery() {
  return input("mod-search").value.trim().toLowerCase();
}

function filteredMods() {
  const query = searchQuery();
  if (!query) return loadedMods;
  return loadedMods.filter((mod) =>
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

function renderMods() {
  const list = el("mod-list");
  list.replaceChildren();
  const note = el("mod-empty");
  note.hidden = true;
  note.replaceChildren();

  setPillText("mod-count", plural(loadedMods.length, "mod"));
  setPillText("installed-count", `${loadedMods.filter((m) => m.installed).length} enabled`);

  if (loadedMods.length === 0) {
    showEmptyNote("No mods in library yet", "Import a .zip or drop one in the library folder, then hit refresh.");
    selectedIds.clear();
    syncSelection();
    return;
  }
  const shown = filteredMods();
  if (shown.length === 0) {
    showEmptyNote("No matching mods", "Try a different search term.");
    syncSelection();
    return;
  }
  const template = /** @type {HTMLTemplateElement} */ (el("mod-card-template"));
  for (const mod of shown) {
    const fragment = /** @type {DocumentFragment} */ (template.content.cloneNode(true));
    const row = part(fragment, ".mod-row");
    fillRow(/** @type {HTMLElement} */ (row), mod);
    list.append(fragment);
  }
  syncSelection();
  updateCheckUpdatesButton();
  if (busy && busyModId !== null) {
    markSpinnerRow(busyModId, el("loading-message").textContent || "Working…");
  }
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

/** @param {HTMLElement} row @param {ModEntry} mod */
function fillRow(row, mod) {
  const catalogUpdate = hasCatalogUpdate(mod);
  const nexusUpdate = hasNexusUpdate(mod);
  row.dataset.modId = mod.id;
  row.classList.toggle("installed", mod.installed);
  row.classList.toggle("is-selected", selectedIds.has(mod.id));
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

  const select = /** @type {HTMLInputElement} */ (part(row, ".mod-select"));
  select.checked = selectedIds.has(mod.id);
  select.setAttribute("aria-label", `Select ${mod.name}`);
  const toggle = /** @type {HTMLInputElement} */ (part(row, ".mod-enabled"));
  toggle.checked = mod.installed;
  toggle.disabled = gameRunning;
  toggle.title = gameRunning
    ? "Close QuillMarsh before enabling or disabling mods"
    : mod.installed
      ? "Disable mod"
      : "Enable mod";

  const update = /** @type {HTMLButtonElement} */ (part(row, ".btn-update"));
  setSlot(update, catalogUpdate, "Update from catalog");
  const nexus = /** @type {HTMLButtonElement} */ (part(row, ".btn-nexus-open"));
  setSlot(nexus, nexusSlotActive(mod), nexusUpdate ? "Open Nexus page (update available)" : "Open on Nexus Mods");
  const settings = /** @type {HTMLButtonElement} */ (part(row, ".btn-mod-settings"));
  setSlot(settings, true, "Mod settings");
  const remove = /** @type {HTMLButtonElement} */ (part(row, ".btn-remove"));
  remove.title =
    gameRunning && mod.installed ? "Close QuillMarsh before removing an enabled mod" : "Remove from library";
  remove.disabled = gameRunning && mod.installed;
  update.disabled = gameRunning && mod.installed;

  select.addEventListener("change", () => {
    const top = row.getBoundingClientRect().top;
    if (select.checked) selectedIds.add(mod.id);
    else selectedIds.delete(mod.id);
    row.classList.toggle("is-selected", select.checked);
    syncSelection();
    keepInPlace(row, top);
  });
  toggle.addEventListener("change", () => void toggleMod(mod, toggle));
  remove.addEventListener("click", () => void deleteMod(mod));
  update.addEventListener("click", () => void updateCatalogMod(mod));
  nexus.addEventListener("click", () => void openOnNexus(mod));
  settings.addEventListener("click", () => void openModSettings(mod));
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

function syncSelection() {
  const listed = new Set(loadedMods.map((m) => m.id));
  for (const id of [...selectedIds]) if (!listed.has(id)) selectedIds.delete(id);
  const bar = el("bulk-bar");
  bar.hidden = selectedIds.size === 0;
  el("bulk-count").textContent = `${selectedIds.size} selected`;
  const shown = filteredMods();
  const picked = shown.filter((m) => selectedIds.has(m.id)).length;
  const all = input("select-all");
  all.checked = shown.length > 0 && picked === shown.length;
  all.indeterminate = picked > 0 && picked < shown.length;
}

function selectAllChanged() {
  const tick = input("select-all").checked;
  for (const mod of filteredMods()) {
    if (tick) selectedIds.add(mod.id);
    else selectedIds.delete(mod.id);
  }
  renderMods();
}

function updateCheckUpdatesButton() {
  const check = button("btn-check-updates");
  check.disabled = checkingUpdates;
  check.classList.toggle("is-checking", checkingUpdates);
}

// ---- Actions of the Mods panel --------------------------------------------------------

/** @param {ModEntry} mod @param {HTMLInputElement} toggle */
async function toggleMod(mod, toggle) {
  const enable = toggle.checked;
  if (gameRunning) {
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
}

/** @param {ModEntry} mod */
async function deleteMod(mod) {
  if (gameRunning && mod.installed) {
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
      selectedIds.delete(mod.id);
      await reloadMods();
      showStatus(`${mod.name} deleted from your library.`, "ok");
    },
    "remove",
    mod.id,
  );
}

function selectedMods() {
  return loadedMods.filter((m) => selectedIds.has(m.id));
}

async function bulkEnable() {
  const targets = selectedMods().filter((m) => !m.installed);
  if (targets.length === 0) return showStatus("All selected mods are already enabled.", "error");
  if (gameRunning) return showStatus("Close QuillMarsh before enabling mods.", "error");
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
  if (gameRunning) return showStatus("Close QuillMarsh before disabling mods.", "error");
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
  if (gameRunning && k > 0) return showStatus("Close QuillMarsh before deleting enabled mods.", "error");
  const enabledNote = k > 0 ? ` ${k} enabled mod${k === 1 ? "" : "s"} will be disabled first.` : "";
  const everything = n === loadedMods.length && n > 1;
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
      selectedIds.delete(mod.id);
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
  if (checkingUpdates) return;
  checkingUpdates = true;
  updateCheckUpdatesButton();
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
    if (dialogMod && !el("mod-settings-dialog").hidden) {
      const id = dialogMod.id;
      const fresh = loadedMods.find((m) => m.id === id);
      if (fresh) {
        dialogMod = fresh;
        drawNexusSection(fresh);
      }
    }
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
    checkingUpdates = false;
    updateCheckUpdatesButton();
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
  if (gameRunning) return showStatus("QuillMarsh is already running.", "error");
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
    input("library-path").value = settingsCopy.libraryPath;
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
  if (path === "" && settingsCopy.libraryPath === "") {
    return showStatus("Library folder is already the default.", "ok");
  }
  let moveFiles = false;
  if (loadedMods.length > 0) {
    moveFiles = await askConfirm(
      "Move zip files from the current library folder into the new folder? Existing zips in the new folder are kept.",
      "Move library",
      "info",
    );
  }
  await runBusy("Updating library folder…", async () => {
    /** @type {Settings} */
    const answer = await invoke("set_library_path", { path, moveFiles });
    settingsCopy.libraryPath = textOr(answer?.libraryPath);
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
  dialogMod = mod;
  el("mod-settings-name").textContent = mod.name;
  drawNexusSection(mod);
  el("mod-settings-dialog").hidden = false;
  await loadConfigFileList(mod);
}

/** @param {ModEntry} mod */
function drawNexusSection(mod) {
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
  const linked = mod.nexusLinked === true;
  button("btn-nexus-open-dialog").disabled = !linked;
  el("btn-nexus-unlink").hidden = !linked;
  if (linked) {
    const name = textOr(mod.nexusName, "Nexus mod");
    const version = present(mod.nexusVersion) ? ` \u00b7 v${mod.nexusVersion}` : "";
    const update = mod.nexusUpdateAvailable === true ? " Update available \u2014 open the Nexus page to download." : "";
    status.textContent = `Linked to ${name}${version}.${update}`;
  } else {
    status.textContent = "Not linked. Paste a QuillMarsh Nexus URL or numeric mod ID.";
  }
}

async function saveNexusLink() {
  const mod = dialogMod;
  if (!mod) return;
  if (isCatalogMod(mod)) return showStatus("This mod is on the catalog. Use Update instead of Nexus.", "error");
  const text = input("nexus-url").value.trim();
  if (text === "") return showStatus("Enter a Nexus URL or mod ID.", "error");
  await runBusy("Linking to Nexus…", async () => {
    /** @type {ModEntry} */
    const answer = await invoke("link_nexus_mod", { id: mod.id, input: text });
    dialogMod = answer;
    drawNexusSection(answer);
    await reloadMods();
    showStatus(`Linked ${answer.name} to Nexus.`, "ok");
  });
}

async function unlinkNexus() {
  const mod = dialogMod;
  if (!mod || mod.nexusLinked !== true) return;
  if (!(await askConfirm(`Unlink ${quoted(mod.name)} from Nexus?`, "Unlink Nexus", "warning"))) return;
  await runBusy("Unlinking Nexus…", async () => {
    /** @type {ModEntry} */
    const answer = await invoke("unlink_nexus_mod", { id: mod.id });
    dialogMod = answer;
    drawNexusSection(answer);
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
  if (!modSettingsOpen() || dialogMod?.id !== mod.id) return;
  configFiles = files;
  openConfigFile = null;
  configSavedText = "";
  configDirty = false;
  editor().value = "";
  editor().disabled = true;
  drawConfigFileList();
  updateEditorState();
  if (configFiles.length > 0) await openConfig(configFiles[0].name);
}

function drawConfigFileList() {
  const list = el("config-file-list");
  list.replaceChildren();
  for (const file of configFiles) {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "config-file-item";
    item.setAttribute("role", "option");
    item.textContent = file.name;
    item.title = file.name;
    const active = file.name === openConfigFile;
    item.classList.toggle("is-active", active);
    item.setAttribute("aria-selected", String(active));
    item.addEventListener("click", () => void openConfig(file.name));
    list.append(item);
  }
  el("config-file-empty").hidden = configFiles.length !== 0;
}

function askDiscardConfigChanges() {
  return askConfirm(`Discard unsaved changes to ${openConfigFile}?`, "Unsaved config changes", "warning");
}

/** @param {string} name */
async function openConfig(name) {
  if (name === openConfigFile) return;
  if (configDirty && !(await askDiscardConfigChanges())) return;
  // Only the last file asked for is shown; a close or another file meanwhile
  // makes this read stale.
  const load = ++configLoad;
  const typedBefore = editor().value;
  try {
    const text = normalizeLineEnds(String(await invoke("read_config_file", { name })));
    if (!modSettingsOpen() || load !== configLoad) return;
    // Edits typed while the file was read are not dropped unasked.
    if (editor().value !== typedBefore) {
      updateEditorState();
      if (configDirty && !(await askDiscardConfigChanges())) return;
      if (!modSettingsOpen() || load !== configLoad) return;
    }
    openConfigFile = name;
    configSavedText = text;
    const area = editor();
    area.disabled = false;
    area.value = text;
    drawConfigFileList();
    updateEditorState();
    // At the top of the file, caret first: focus alone would scroll to the end.
    area.setSelectionRange(0, 0);
    area.focus({ preventScroll: true });
    area.scrollTop = 0;
    area.scrollLeft = 0;
  } catch (error) {
    showStatus(failureText(error), "error");
  }
}

function updateEditorState() {
  configDirty = openConfigFile !== null && normalizeLineEnds(editor().value) !== configSavedText;
  button("btn-config-save").disabled = !configDirty || gameRunning || openConfigFile === null;
  el("config-editor-label").textContent =
    openConfigFile === null ? "Select a config file" : configDirty ? `${openConfigFile} (unsaved)` : openConfigFile;
}

async function saveConfig() {
  const name = openConfigFile;
  if (name === null || !configDirty) return;
  if (gameRunning) return showStatus("Close QuillMarsh before saving config files.", "error");
  const text = normalizeLineEnds(editor().value);
  button("btn-config-save").disabled = true;
  try {
    await invoke("write_config_file", { name, contents: text });
    if (openConfigFile !== name) return;
    configSavedText = text;
    editor().value = text;
    updateEditorState();
    showStatus(`Saved ${name}.`, "ok");
  } catch (error) {
    showStatus(failureText(error), "error");
    updateEditorState();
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

async function closeModSettings() {
  if (configDirty) {
    const discard = await askConfirm("Discard unsaved config changes?", "Unsaved config changes", "warning");
    if (!discard) return;
  }
  el("mod-settings-dialog").hidden = true;
  configLoad += 1;
  dialogMod = null;
  openConfigFile = null;
  configSavedText = "";
  configDirty = false;
  configFiles = [];
  editor().value = "";
  editor().disabled = true;
  drawConfigFileList();
  updateEditorState();
}

// ---- Game watch ---------------------------------------------------------------------

/** One game check; a tick while the previous one still waits is skipped. @param {boolean} announce */
async function checkGame(announce) {
  if (gameCheckWaiting) return;
  gameCheckWaiting = true;
  try {
    const running = await invoke("is_game_running");
    applyGameState(running === true, announce);
  } catch {
    // The next trigger tries again.
  } finally {
    gameCheckWaiting = false;
  }
}

/** @param {boolean} running @param {boolean} announce */
function applyGameState(running, announce) {
  if (running === gameRunning) return;
  gameRunning = running;
  el("game-running-banner").hidden = !running;
  const playButton = button("btn-play");
  playButton.classList.toggle("now-playing", running);
  playButton.disabled = running || busy;
  part(playButton, ".play-label").textContent = running ? "Now Playing" : "Play";
  playButton.title = running ? "QuillMarsh is already running" : "Launch QuillMarsh through Steam";
  updateBepinexInstallButton();
  for (const row of el("mod-list").querySelectorAll(".mod-row")) {
    /** @type {HTMLInputElement} */ (part(row, ".mod-enabled")).disabled = running;
    /** @type {HTMLButtonElement} */ (part(row, ".btn-remove")).disabled =
      running && row.classList.contains("installed");
  }
  if (modSettingsOpen()) updateEditorState();
  if (announce) {
    if (running) showStatus("QuillMarsh is running. Close it before enabling or disabling mods.", "error");
    else showStatus("QuillMarsh closed. You can enable or disable mods again.", "ok");
  }
}

function startGameWatch() {
  if (gameWatchStarted) return;
  gameWatchStarted = true;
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
    catalogUrl: settingsCopy.catalogUrl,
    libraryPath: settingsCopy.libraryPath,
    onboardingComplete: settingsCopy.onboardingComplete,
  };
}

/** @param {Settings} answer */
function takeSavedPaths(answer) {
  if (present(answer?.catalogUrl)) settingsCopy.catalogUrl = String(answer.catalogUrl);
  if (present(answer?.libraryPath)) settingsCopy.libraryPath = String(answer.libraryPath);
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
  bepinexStatus = status;
  drawVersions(el("bepinex-local"), el("bepinex-latest"), status);
  const installed = status.installed === true;
  const update = status.updateAvailable === true;
  const message = el("bepinex-message");
  message.textContent = textOr(status.message);
  message.classList.toggle("ok", installed && !update);
  message.classList.toggle("error", !installed || update);
  button("btn-bepinex-install").textContent = installCaption(status);
  updateBepinexInstallButton();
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

function updateBepinexInstallButton() {
  button("btn-bepinex-install").disabled =
    gameRunning || bepinexStatus === null || !present(bepinexStatus.latestDownloadUrl);
}

async function checkBepinex() {
  await runBusy("Checking BepInEx builds…", async () => {
    await refreshBepinexStatus();
    showStatus(textOr(bepinexStatus?.message, "Checked BepInEx status."), "ok");
  });
}

async function installBepinexFromPanel() {
  if (gameRunning) return showStatus("Close QuillMarsh before installing or updating BepInEx.", "error");
  const verb = bepinexStatus?.installed === true ? "Update" : "Install";
  const version = textOr(bepinexStatus?.latestVersion, "latest win-x64 IL2CPP build");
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
  wizardStep = n;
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
  const next = button("btn-wizard-next");
  next.textContent = n === 3 ? "Finish" : "Next";
  next.disabled = n === 1 && !(bepinexStatus !== null && bepinexStatus.installed === true);
  setWizardError("");
}

function openWizard() {
  const path = input("game-path").value.trim();
  input("wizard-game-path").value = path;
  wizardLibraryChoice = settingsCopy.libraryPath;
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

async function wizardLoaderView() {
  const local = el("wizard-bepinex-local");
  const latest = el("wizard-bepinex-latest");
  const install = button("btn-wizard-bepinex-install");
  try {
    /** @type {BepInExStatus} */
    const status = await invoke("get_bepinex_status");
    showBepinexStatus(status);
    drawVersions(local, latest, status);
    latest.classList.remove("ok", "warn");
    el("wizard-bepinex-message").textContent = textOr(status.message);
    install.textContent = installCaption(status);
    install.disabled = gameRunning || !present(status.latestDownloadUrl);
    if (wizardStep === 1) button("btn-wizard-next").disabled = status.installed !== true;
  } catch (error) {
    local.textContent = "Error";
    latest.textContent = "Error";
    el("wizard-bepinex-message").textContent = failureText(error);
    install.disabled = true;
  }
}

async function wizardInstallBepinex() {
  if (gameRunning) return setWizardError("Close QuillMarsh before installing BepInEx.");
  setWizardError("");
  await runBusy("Installing BepInEx…", async () => {
    busyProgress("Downloading BepInEx bleeding-edge build…");
    /** @type {BepInExStatus} */
    const status = await invoke("install_bepinex");
    showBepinexStatus(status);
    await wizardLoaderView();
    if (status.installed !== true) setWizardError(textOr(status.message));
  });
}

async function wizardUseDefaultLibrary() {
  wizardLibraryChoice = "";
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
  wizardLibraryChoice = path;
  input("wizard-library-path").value = path;
  el("wizard-library-status").textContent = "New zips will be stored in this folder.";
  setWizardError("");
}

async function goToLibraryStep() {
  showWizardStep(2);
  if (input("wizard-library-path").value === "") await wizardUseDefaultLibrary();
}

function wizardBack() {
  if (wizardStep === 0) return;
  showWizardStep(wizardStep - 1);
  if (wizardStep === 1) void wizardLoaderView();
}

async function wizardNext() {
  setWizardError("");
  const next = button("btn-wizard-next");
  if (wizardStep === 0) {
    const path = input("wizard-game-path").value.trim();
    if (path === "") return setWizardError("Select a QuillMarsh folder before continuing.");
    input("game-path").value = path;
    next.disabled = true;
    try {
      /** @type {Settings} */
      const answer = await invoke("save_settings", { settings: settingsRecord() });
      takeSavedPaths(answer);
    } catch (error) {
      // Stay on this step with the reason, so it can be tried again.
      next.disabled = false;
      return setWizardError(failureText(error));
    }
    showWizardStep(1);
    // The loader check can take as long as the builds page does; the step's
    // buttons (Skip above all) answer meanwhile, as they do after Back.
    void wizardLoaderView();
  } else if (wizardStep === 1) {
    await goToLibraryStep();
  } else if (wizardStep === 2) {
    await runBusy("Saving library folder…", async () => {
      /** @type {Settings} */
      const answer = await invoke("set_library_path", { path: wizardLibraryChoice, moveFiles: false });
      settingsCopy.libraryPath = textOr(answer?.libraryPath);
      await refreshLibraryField();
    });
    showWizardStep(3);
  } else {
    await wizardFinish();
  }
}

async function wizardFinish() {
  const next = button("btn-wizard-next");
  const before = settingsCopy.onboardingComplete;
  settingsCopy.onboardingComplete = true;
  next.disabled = true;
  try {
    /** @type {Settings} */
    const answer = await invoke("save_settings", { settings: settingsRecord() });
    if (present(answer?.libraryPath)) settingsCopy.libraryPath = String(answer.libraryPath);
  } catch (error) {
    // The wizard cannot be dismissed, so the player must be able to retry here.
    settingsCopy.onboardingComplete = before;
    next.disabled = false;
    return setWizardError(`Could not save settings: ${failureText(error)}`);
  }
  next.disabled = false;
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
  if (!maximize || maximizeRefreshWaiting) return;
  maximizeRefreshWaiting = true;
  try {
    const maximized = (await qmm.window.isMaximized()) === true;
    maximize.classList.toggle("is-maximized", maximized);
    const label = maximized ? "Restore" : "Maximize";
    maximize.title = label;
    maximize.setAttribute("aria-label", label);
  } catch {
    // The button keeps its last state.
  } finally {
    maximizeRefreshWaiting = false;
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
  el("btn-win-close").addEventListener("click", () => void qmm.window.close().catch(() => {}));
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
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => void refreshMaximizeButton(), 120);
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

let wizardMoving = false;

/**
 * The wizard's step buttons: one move at a time, and the second click of a
 * double-click is not a second move (it would land on the next step's button
 * and pass that step unseen).
 * @param {string} id
 * @param {() => unknown} move
 */
function onWizardMove(id, move) {
  el(id).addEventListener("click", (event) => {
    if (event.detail > 1 || wizardMoving) return;
    wizardMoving = true;
    void (async () => {
      try {
        await move();
      } finally {
        wizardMoving = false;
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
 * Everything behind the topmost open overlay is inert: no focus, no Tab,
 * no Enter, no click. Above the setup wizard, which cannot be dismissed, the
 * window buttons stay live, so the window can still be closed or minimised.
 */
function updateInert() {
  for (const node of document.querySelectorAll(`[${INERT_MARK}]`)) {
    /** @type {HTMLElement} */ (node).inert = false;
    node.removeAttribute(INERT_MARK);
  }
  const top = OVERLAYS.find((id) => !el(id).hidden) ?? null;
  const windowButtonsAbove = top === "setup-wizard";
  document.body.classList.toggle("wizard-open", windowButtonsAbove);
  if (top === null) return;
  for (const id of OVERLAYS) if (id !== top) markInert(el(id));
  const shell = part(document, ".app-shell");
  if (windowButtonsAbove) {
    // Every branch beside the path from the frame down to the window buttons.
    for (let keep = part(document, ".window-controls"); keep !== shell && keep.parentElement; keep = keep.parentElement) {
      for (const sibling of keep.parentElement.children) if (sibling !== keep) markInert(sibling);
    }
  } else {
    markInert(shell);
  }
  const overlay = el(top);
  if (!overlay.contains(document.activeElement)) {
    const panel = /** @type {HTMLElement | null} */ (overlay.querySelector(".dialog, .loading-panel"));
    if (panel) {
      panel.tabIndex = -1;
      panel.focus({ preventScroll: true });
    }
  }
}

function watchOverlays() {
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
  if (!busy && (key === "F5" || (command && key === "r"))) {
    event.preventDefault();
    void refreshLibrary();
  }
}

function wireHandlers() {
  wireTitleBar();
  watchOverlays();
  // Mods panel.
  onClick("btn-play", play);
  input("mod-search").addEventListener("input", () => renderMods());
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
  onClick("btn-nexus-open-dialog", () => (dialogMod ? openOnNexus(dialogMod) : undefined));
  onClick("btn-config-save", saveConfig);
  onClick("btn-config-open-folder", openConfigFolder);
  editor().addEventListener("input", updateEditorState);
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
}

// ---- Start-up ---------------------------------------------------------------------------------

async function startPage() {
  wireHandlers();
  // No loader status yet: nothing to install until one arrives.
  updateBepinexInstallButton();
  try {
    /** @type {Settings} */
    const settings = await invoke("get_settings");
    input("game-path").value = textOr(settings?.gamePath);
    settingsCopy.catalogUrl = textOr(settings?.catalogUrl);
    settingsCopy.libraryPath = textOr(settings?.libraryPath);
    settingsCopy.onboardingComplete = settings?.onboardingComplete === true;
  } catch (error) {
    showStatus(failureText(error), "error");
    return;
  }
  await refreshLibraryField();
  await showAboutVersion();
  if (!settingsCopy.onboardingComplete) openWizard();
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
  if (gameRunning) showStatus("QuillMarsh is running. Close it before enabling or disabling mods.", "error");
  else showStatus("Ready. Import zip files to build your mod library.");
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void startPage());
} else {
  void startPage();
}
