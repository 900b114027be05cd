// The first run through the setup wizard, a later start, the game watch with
// a real process named like the game, the update banner, and the Game Path
// and BepInEx panels, against the real back end.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { LATEST_LOADER, startBuildsSite, startCatalogue } from "./fixtures.mjs";
import { modZip, screenshot, shellCalls, status } from "./world.mjs";
import { commandsCalled, messageBoxes, row, rowNames, startSession, waitFor, withGame } from "./session.mjs";

function statusIs(page, text) {
  return page.waitForFunction((t) => document.getElementById("status-message")?.textContent === t, text);
}

/** Waits until every game check the page has made has had its answer. */
function checksAnswered(page) {
  return page.waitForFunction(() =>
    window.__QMM_TEST__.commands.every((c) => c.cmd !== "is_game_running" || c.answered),
  );
}

/** Text and classes of an element. */
function shown(page, selector) {
  return page.locator(selector).evaluate((el) => [el.textContent, [...el.classList].sort().join(" ")]);
}

/**
 * A first run: nothing in the data folder but a settings file that keeps the
 * catalogue on 127.0.0.1 (so that no test asks the real one); the game is
 * where Steam keeps it, still without its loader.
 */
async function firstRun(world) {
  world.makeGame({ loader: false });
  await startBuildsSite(world);
  world.writeSettings({ gamePath: "", onboardingComplete: false });
}

test("first run: the wizard finds the game, installs the loader, keeps the default library", async () => {
  const s = await startSession(firstRun);
  try {
    const { page, world } = s;
    const wizard = page.locator("#setup-wizard");
    await wizard.waitFor();
    assert.equal(await page.locator("#setup-wizard-step").textContent(), "Step 1 of 4");
    assert.equal(await page.locator("#setup-wizard-title").textContent(), "Find QuillMarsh");
    // The start-up step already found the game and stored it.
    assert.equal(await page.inputValue("#wizard-game-path"), world.gameDir);
    assert.equal(
      await page.locator("#wizard-game-status").textContent(),
      "Detected a QuillMarsh folder. Continue, or choose a different one.",
    );
    await screenshot(page, "wizard-step-1");
    // The wizard cannot be dismissed.
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    assert.equal(await wizard.isVisible(), true);

    // Auto detect, with the field emptied first.
    await page.fill("#wizard-game-path", "");
    await page.click("#btn-wizard-next");
    assert.equal(await page.locator("#wizard-error").textContent(), "Select a QuillMarsh folder before continuing.");
    await page.click("#btn-wizard-detect-game");
    await page.waitForFunction(() => document.getElementById("wizard-game-status")?.textContent?.startsWith("Found"));
    await page.waitForFunction(() => !document.body.classList.contains("is-busy"));
    assert.equal(await page.locator("#wizard-game-status").textContent(), `Found QuillMarsh at ${world.gameDir}`);
    assert.equal(await page.inputValue("#wizard-game-path"), world.gameDir);
    assert.equal(await page.locator("#wizard-error").isVisible(), false);

    // Step 2: the loader is missing, so Next waits for it.
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("wizard-bepinex-latest")?.textContent !== "Checking…");
    assert.equal(await page.locator("#setup-wizard-title").textContent(), "Install BepInEx");
    assert.deepEqual(await shown(page, "#wizard-bepinex-local"), ["Not installed", "info-value warn"]);
    assert.equal(await page.locator("#wizard-bepinex-latest").textContent(), LATEST_LOADER);
    assert.equal(await page.locator("#btn-wizard-next").isDisabled(), true);
    assert.equal(await page.locator("#btn-wizard-skip").textContent(), "Skip for now");
    assert.equal(await page.locator("#btn-wizard-bepinex-install").textContent(), "Install BepInEx");
    await screenshot(page, "wizard-step-2");
    await page.click("#btn-wizard-bepinex-install");
    await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById("btn-wizard-next"))).disabled);
    assert.equal(fs.existsSync(path.join(world.gameDir, "BepInEx", "core", "BepInEx.Unity.IL2CPP.dll")), true);
    assert.notEqual(await page.locator("#wizard-bepinex-local").textContent(), "Not installed");
    assert.deepEqual(await messageBoxes(page), [], "the wizard's install asks nothing");

    // Step 3: the default library.
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => (/** @type {HTMLInputElement} */ (document.getElementById("wizard-library-path"))).value !== "");
    assert.equal(await page.inputValue("#wizard-library-path"), world.libraryDir);
    assert.equal(await page.locator("#wizard-library-status").textContent(), "Using the application default library folder.");
    await screenshot(page, "wizard-step-3");
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Get mods");
    assert.deepEqual((await commandsCalled(page, "set_library_path")).map((c) => c.args), [{ path: "", moveFiles: false }]);
    assert.equal(await page.locator("#btn-wizard-next").textContent(), "Finish");
    await screenshot(page, "wizard-step-4");
    await page.setViewportSize({ width: 720, height: 520 });
    await screenshot(page, "wizard-step-4");
    await page.setViewportSize({ width: 960, height: 720 });

    // Back goes one step down; arriving at step 2 looks at the loader again.
    await page.click("#btn-wizard-back");
    await page.click("#btn-wizard-back");
    assert.equal(await page.locator("#setup-wizard-title").textContent(), "Install BepInEx");
    await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById("btn-wizard-next"))).disabled);
    await page.click("#btn-wizard-next");
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Get mods");

    await page.click("#btn-wizard-next");
    await statusIs(page, "Setup complete. Your library is ready.");
    assert.equal(await wizard.isVisible(), false);
    // The wizard came from nowhere; the keyboard lands on the library's first step.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "btn-import");
    const settings = world.readSettings();
    assert.equal(settings.onboardingComplete, true);
    assert.equal(settings.gamePath, world.gameDir);
    assert.equal(await page.inputValue("#game-path"), world.gameDir);
    assert.notEqual(await page.locator("#bepinex-local").textContent(), "Not installed");
    assert.equal(await page.locator("#mod-empty").isVisible(), true);

    // A second start goes straight to the library.
    world.addLibraryZip("Cool Mod.zip", modZip("CoolMod"));
    const again = await s.restart();
    assert.deepEqual(await rowNames(again), ["Cool Mod"]);
    assert.equal(await again.locator("#setup-wizard").isVisible(), false);
    assert.deepEqual(await status(again), ["Ready. Import zip files to build your mod library.", "info"]);
  } finally {
    await s.close();
  }
});

test("a failed save at the wizard's last step shows in the wizard and can be tried again", async () => {
  const s = await startSession(async (world) => {
    withGame(world, { onboardingComplete: false });
  });
  try {
    const { page, world } = s;
    await page.locator("#setup-wizard").waitFor();
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Install BepInEx");
    // The loader is there already, but the builds page is not: Skip anyway.
    await page.click("#btn-wizard-skip");
    // The wizard makes one move at a time: step 3 has settled once it shows the default library.
    await page.waitForFunction(() => (/** @type {HTMLInputElement} */ (document.getElementById("wizard-library-path"))).value !== "");
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Get mods");

    // settings.json cannot be replaced while a folder stands in its place.
    const file = path.join(world.dataDir, "settings.json");
    const saved = fs.readFileSync(file);
    fs.rmSync(file);
    fs.mkdirSync(path.join(file, "blocker"), { recursive: true });
    await page.click("#btn-wizard-next");
    await page.locator("#wizard-error").waitFor();
    assert.match((await page.locator("#wizard-error").textContent()) ?? "", /^Could not save settings: ./);
    assert.equal(await page.locator("#setup-wizard").isVisible(), true);
    assert.equal(await page.locator("#btn-wizard-next").isDisabled(), false);
    await screenshot(page, "wizard-save-failed");

    fs.rmSync(file, { recursive: true });
    fs.writeFileSync(file, saved);
    await page.click("#btn-wizard-next");
    await statusIs(page, "Setup complete. Your library is ready.");
    assert.equal(await page.locator("#setup-wizard").isVisible(), false);
    assert.equal(world.readSettings().onboardingComplete, true);
  } finally {
    await s.close();
  }
});

test("Skip answers while the wizard's loader check still waits for the builds page", async () => {
  /** @type {{ held: Promise<void> | null, release: () => void }} */
  const gate = { held: null, release: () => {} };
  const s = await startSession(async (world) => {
    withGame(world, { onboardingComplete: false });
    const base = await world.serve(async (req) => {
      if (gate.held) await gate.held;
      return req.url === "/projects/bepinex_be"
        ? { type: "text/html", body: "<html><body>no builds</body></html>" }
        : { status: 404, type: "text/plain", body: "" };
    });
    world.extraEnv.QMM_BEPINEX_BUILDS_URL = `${base}/projects/bepinex_be`;
  });
  try {
    const { page } = s;
    await page.locator("#setup-wizard").waitFor();
    await page.waitForFunction(() => !document.body.classList.contains("is-busy"));
    // The start-up's own loader check asks the same server: held by the gate,
    // it would hold every command after it (a loaded machine starts it late).
    await page.waitForFunction(() => document.getElementById("bepinex-latest")?.textContent !== "Checking…");
    gate.held = new Promise((resolve) => { gate.release = resolve; });
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Install BepInEx");
    await page.click("#btn-wizard-skip");
    // The builds page still has not answered, yet the wizard has moved on.
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Choose a library folder");
    gate.release();
    await page.waitForFunction(() => (/** @type {HTMLInputElement} */ (document.getElementById("wizard-library-path"))).value !== "");
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-title")?.textContent === "Get mods");
  } finally {
    gate.release();
    await s.close();
  }
});

test("the game watch follows a real game process and locks what it must", async () => {
  const s = await startSession(
    (world) => {
      withGame(world);
      world.addLibraryZip("Cool Mod.zip", modZip("CoolMod"));
      world.addLibraryZip("Other.zip", modZip("Other"));
    },
    { clock: true },
  );
  try {
    const { page, world } = s;
    await row(page, "Cool Mod").locator(".toggle").click();
    await statusIs(page, "Cool Mod enabled.");
    const play = page.locator("#btn-play");
    assert.equal(await play.locator(".play-label").textContent(), "Play");

    const stopGame = world.startGameProcess();
    await page.locator("#game-running-banner").waitFor();
    assert.deepEqual(await status(page), ["QuillMarsh is running. Close it before enabling or disabling mods.", "error"]);
    assert.equal(await play.locator(".play-label").textContent(), "Now Playing");
    assert.equal(await play.getAttribute("title"), "QuillMarsh is already running");
    assert.match((await play.getAttribute("class")) ?? "", /now-playing/);
    assert.equal(await play.isDisabled(), true);
    assert.equal(await row(page, "Cool Mod").locator(".mod-enabled").isDisabled(), true);
    assert.equal(await row(page, "Other").locator(".mod-enabled").isDisabled(), true);
    assert.equal(await row(page, "Cool Mod").locator(".btn-remove").isDisabled(), true, "enabled mod");
    assert.equal(await row(page, "Other").locator(".btn-remove").isDisabled(), false, "disabled mod");
    assert.equal(await page.locator("#btn-bepinex-install").isDisabled(), true);
    await screenshot(page, "game-running");
    await page.setViewportSize({ width: 720, height: 520 });
    await screenshot(page, "game-running");
    await page.setViewportSize({ width: 960, height: 720 });

    // The page refuses what the game's running forbids.
    await row(page, "Cool Mod").locator(".mod-select").check({ force: true });
    await page.click("#btn-bulk-disable");
    assert.deepEqual(await status(page), ["Close QuillMarsh before disabling mods.", "error"]);
    assert.deepEqual(await commandsCalled(page, "uninstall_mod"), []);

    await stopGame();
    await page.locator("#game-running-banner").waitFor({ state: "hidden" });
    assert.deepEqual(await status(page), ["QuillMarsh closed. You can enable or disable mods again.", "ok"]);
    assert.equal(await play.locator(".play-label").textContent(), "Play");
    assert.equal(await play.getAttribute("title"), "Launch QuillMarsh through Steam");
    assert.equal(await play.isDisabled(), false);
    assert.equal(await row(page, "Cool Mod").locator(".mod-enabled").isDisabled(), false);

    // From here the test moves the page's clock, one watch tick (2 s) at a
    // time. It stops a minute ahead of the page's now, a time the clock (which
    // runs on meanwhile) cannot have passed; on the way the watch ticks once.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
    await checksAnswered(page);

    // The same answer tick after tick changes nothing and says nothing.
    await page.evaluate(() => {
      const line = document.getElementById("status-message");
      if (line) line.textContent = "marker";
    });
    for (let tick = 0; tick < 2; tick++) {
      const asked = (await commandsCalled(page, "is_game_running")).length;
      await page.clock.runFor(2000);
      assert.equal((await commandsCalled(page, "is_game_running")).length, asked + 1);
      await checksAnswered(page);
    }
    assert.equal(await page.locator("#status-message").textContent(), "marker");

    // A check still waiting for its answer is not stacked with new ones.
    const before = (await commandsCalled(page, "is_game_running")).length;
    await page.evaluate(() => window.__QMM_TEST__.hold("is_game_running"));
    await page.clock.runFor(2000);
    await page.clock.runFor(4000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    assert.equal((await commandsCalled(page, "is_game_running")).length - before, 1);
    await page.evaluate(() => window.__QMM_TEST__.release("is_game_running"));
    await checksAnswered(page);
  } finally {
    await s.close();
  }
});

test("a failed listing at start-up is shown and the game watch still runs", async () => {
  const s = await startSession((world) => {
    withGame(world);
    fs.writeFileSync(path.join(world.dataDir, "nexus_links.json"), "{ not json");
  });
  try {
    const { page, world } = s;
    const [text, kind] = await status(page);
    assert.equal(kind, "error");
    assert.match(text ?? "", /nexus_links\.json/);
    const stopGame = world.startGameProcess();
    await page.locator("#game-running-banner").waitFor();
    await stopGame();
    await page.locator("#game-running-banner").waitFor({ state: "hidden" });
  } finally {
    await s.close();
  }
});

test("the update banner offers a newer release and opens its portable download", async () => {
  let catalogue;
  const s = await startSession(async (world) => {
    catalogue = await startCatalogue(world, { version: "0.2.0", changelog: "Faster installs." });
    withGame(world, { catalogUrl: catalogue.base });
  });
  try {
    const { page, world } = s;
    await page.locator("#app-update-banner").waitFor();
    assert.equal(await page.locator("#app-update-text").textContent(), "Version 0.2.0 is ready. Faster installs.");
    await screenshot(page, "update-banner");
    await page.setViewportSize({ width: 720, height: 520 });
    await screenshot(page, "update-banner");

    // Declined: nothing happens.
    await page.click("#btn-app-update");
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      title: "Update Mod Manager",
      kind: "info",
      buttons: "YesNo",
      message: "Download and run the latest Mod Manager installer? The app will quit after the installer starts.",
    });
    assert.deepEqual(await commandsCalled(page, "install_app_update"), []);

    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Yes"));
    await page.click("#btn-app-update");
    await statusIs(page, "No installer was published. Opened the portable zip download.");
    await waitFor(() => world.opened().length >= 1, "the download's opener");
    const opened = world.opened();
    assert.equal(opened.length, 1);
    assert.match(opened[0], /QuillMarshModManager-portable\.zip$/);
    assert.equal(fs.existsSync(opened[0]), true);
    assert.deepEqual(await shellCalls(page, "window", "close"), [], "the window stays open");
    assert.equal(await page.locator("#app-update-banner").isVisible(), true);
  } finally {
    await s.close();
  }
});

test("no banner when the catalogue has nothing newer", async () => {
  const s = await startSession(async (world) => {
    const catalogue = await startCatalogue(world, { version: "0.1.3", changelog: "" });
    withGame(world, { catalogUrl: catalogue.base });
  });
  try {
    const { page } = s;
    await page.waitForFunction(() =>
      window.__QMM_TEST__.commands.some((c) => c.cmd === "check_app_update" && c.answered),
    );
    assert.equal(await page.locator("#app-update-banner").isVisible(), false);
  } finally {
    await s.close();
  }
});

test("the Game Path panel detects, browses and saves; a bad folder is refused by the back end", async () => {
  const s = await startSession((world) => {
    world.writeSettings({ gamePath: "" });
    world.addLibraryZip("Cool Mod.zip", modZip("CoolMod"));
  });
  try {
    const { page, world } = s;
    // No game anywhere: Detect finds nothing and leaves the field alone.
    await page.fill("#game-path", "typed by hand");
    await page.click("#btn-detect-game");
    await statusIs(page, "Could not find QuillMarsh automatically.");
    assert.equal(await page.inputValue("#game-path"), "typed by hand");
    assert.equal(world.readSettings().gamePath, "");

    // A bad folder saves, and the back end refuses to install into it.
    const bad = path.join(world.root, "not-the-game");
    fs.mkdirSync(bad);
    await page.evaluate((p) => window.__QMM_TEST__.answerDialog(p), bad);
    await page.click("#btn-browse-game");
    assert.equal(await page.inputValue("#game-path"), bad);
    assert.equal(world.readSettings().gamePath, "", "Browse saves nothing");
    await page.click("#btn-save-settings");
    await statusIs(page, "Game path saved.");
    assert.equal(world.readSettings().gamePath, bad);
    await row(page, "Cool Mod").locator(".toggle").click();
    await page.waitForFunction(() => document.getElementById("status-message")?.classList.contains("error"));
    const [refusal] = await status(page);
    assert.ok(refusal && !refusal.startsWith("Enabling"), refusal ?? "");
    assert.equal(await row(page, "Cool Mod").locator(".mod-enabled").isChecked(), false);

    // The game appears where Steam keeps it: Detect finds and saves it.
    world.makeGame();
    await page.click("#btn-detect-game");
    await statusIs(page, `Detected game at ${world.gameDir}`);
    assert.equal(await page.inputValue("#game-path"), world.gameDir);
    assert.equal(world.readSettings().gamePath, world.gameDir);
  } finally {
    await s.close();
  }
});

test("the BepInEx panel shows installed, missing, outdated and unreachable states", async () => {
  let builds;
  const s = await startSession(async (world) => {
    builds = await startBuildsSite(world);
    builds.online = false;
    withGame(world);
  });
  try {
    const { page, world } = s;
    const check = async () => {
      await page.click("#btn-bepinex-refresh");
      await page.waitForFunction(() => !document.body.classList.contains("is-busy"));
    };
    // Installed, builds page unreachable.
    await page.waitForFunction(() => document.getElementById("bepinex-local")?.textContent !== "Checking…");
    assert.deepEqual(await shown(page, "#bepinex-local"), ["unknown", "info-value ok"]);
    assert.deepEqual(await shown(page, "#bepinex-latest"), ["Unavailable", "info-value"]);
    assert.deepEqual(await shown(page, "#bepinex-message"), [
      "Installed unknown. Could not check bleeding-edge builds.",
      "hint ok",
    ]);
    assert.equal(await page.locator("#btn-bepinex-install").textContent(), "Reinstall BepInEx");
    assert.equal(await page.locator("#btn-bepinex-install").isDisabled(), true);

    // Installed, a newer build listed.
    builds.online = true;
    await check();
    assert.deepEqual(await status(page), [`Update available: unknown → ${LATEST_LOADER} (win-x64 IL2CPP).`, "ok"]);
    assert.deepEqual(await shown(page, "#bepinex-local"), ["unknown", "info-value warn"]);
    assert.deepEqual(await shown(page, "#bepinex-latest"), [LATEST_LOADER, "info-value warn"]);
    assert.deepEqual(await shown(page, "#bepinex-message"), [
      `Update available: unknown → ${LATEST_LOADER} (win-x64 IL2CPP).`,
      "error hint",
    ]);
    assert.equal(await page.locator("#btn-bepinex-install").textContent(), "Update BepInEx");
    assert.equal(await page.locator("#btn-bepinex-install").isDisabled(), false);
    await screenshot(page, "bepinex-update-available");

    // Not installed.
    fs.rmSync(path.join(world.gameDir, "BepInEx"), { recursive: true });
    await check();
    assert.deepEqual(await shown(page, "#bepinex-local"), ["Not installed", "info-value warn"]);
    assert.equal(await page.locator("#btn-bepinex-install").textContent(), "Install BepInEx");

    // Install from the panel: asked first, declined, then confirmed.
    await page.click("#btn-bepinex-install");
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      title: "Install BepInEx",
      kind: "warning",
      buttons: { ok: "Install", cancel: "Cancel" },
      message:
        `Install BepInEx ${LATEST_LOADER}?\n\n` +
        "This downloads the Unity IL2CPP win-x64 bleeding-edge build from builds.bepinex.dev and extracts it into your game folder. Existing plugins and config files are preserved.",
    });
    assert.equal(builds.downloads, 0);
    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Install"));
    await page.click("#btn-bepinex-install");
    await page.waitForFunction(() => !document.body.classList.contains("is-busy"));
    assert.equal(builds.downloads, 1);
    assert.equal(fs.existsSync(path.join(world.gameDir, "BepInEx", "core", "BepInEx.Unity.IL2CPP.dll")), true);
    assert.equal(await page.locator("#btn-bepinex-install").textContent(), "Update BepInEx");

    // Not installed and unreachable.
    fs.rmSync(path.join(world.gameDir, "BepInEx"), { recursive: true });
    builds.online = false;
    await check();
    assert.deepEqual(await shown(page, "#bepinex-message"), [
      "BepInEx not installed, and the builds page could not be reached.",
      "error hint",
    ]);
    assert.deepEqual(await status(page), ["BepInEx not installed, and the builds page could not be reached.", "ok"]);

    // Builds page: opened through the back end, nothing shown.
    await page.click("#btn-bepinex-builds");
    assert.deepEqual((await commandsCalled(page, "open_bepinex_builds")).length, 1);
  } finally {
    await s.close();
  }
});

test("Play starts the game through Steam and the watch sees it running", async () => {
  const s = await startSession((world) => {
    withGame(world);
    world.makeSteamClient();
  });
  try {
    const { page, world } = s;
    await page.click("#btn-play");
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent !== "Launching QuillMarsh…");
    const [launched, kind] = await status(page);
    assert.ok(
      (launched === "Launching QuillMarsh through Steam…" && kind === "ok") ||
        launched === "QuillMarsh is running. Close it before enabling or disabling mods.",
      `${launched} (${kind})`,
    );
    // The check 1200 ms after the launch (or a tick of the watch) sees the game.
    await page.locator("#game-running-banner").waitFor();
    assert.equal(await page.locator("#btn-play .play-label").textContent(), "Now Playing");
    assert.deepEqual(fs.readFileSync(world.steamLog, "utf8").trim().split("\n"), ["-applaunch 2853730"]);

    // Play while the game runs is refused by the page.
    await page.evaluate(() => document.getElementById("btn-play")?.click());
    assert.equal((await commandsCalled(page, "launch_game")).length, 1);

    world.stopSteamGame();
    await page.locator("#game-running-banner").waitFor({ state: "hidden" });
    assert.deepEqual(await status(page), ["QuillMarsh closed. You can enable or disable mods again.", "ok"]);
  } finally {
    await s.close();
  }
});
