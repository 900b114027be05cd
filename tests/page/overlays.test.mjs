// What lies behind an open overlay takes no keyboard or pointer input, the
// window buttons stay reachable above every overlay, the keyboard comes
// back to where a dialog was opened from, stays on a row's switch when the
// table is drawn anew and never rests on a control that cannot take it
// (coming back to one that was held for a moment), Tab
// goes round without a stop on nothing, a configuration file's entry shows
// its whole focus ring inside its scrolling list, and the page's own races: a
// double-click on the wizard's Next, and typing while another configuration
// file is read.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { modZip, screenshot, shellCalls } from "./world.mjs";
import { commandsCalled, messageBoxes, row, startSession, withGame } from "./session.mjs";

/**
 * A game folder with two mods in the library, Alpha Mod and Beta Mod.
 * @param {import("./world.mjs").World} world
 */
function withTwoMods(world) {
  withGame(world);
  world.addLibraryZip("Alpha Mod.zip", modZip("AlphaMod"));
  world.addLibraryZip("Beta Mod.zip", modZip("BetaMod"));
}

/** The ids (or tag names) that Tab reaches from where the focus is, `count` presses. */
async function tabStops(page, count) {
  const stops = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press("Tab");
    stops.push(
      await page.evaluate(() => {
        const active = document.activeElement;
        if (!active || active === document.body) return "body";
        const overlay = active.closest(".overlay");
        const where = overlay ? overlay.id : active.closest(".window-controls") ? "window-controls" : "behind";
        return `${where}:${active.id || active.tagName.toLowerCase()}`;
      }),
    );
  }
  return stops;
}

test("an open dialog holds the keyboard: Tab and Enter reach nothing behind it but the window buttons", async () => {
  const s = await startSession((world) => {
    withGame(world);
    world.addLibraryZip("Cool Mod.zip", modZip("CoolMod", "com.example.coolmod"));
  });
  try {
    const { page } = s;
    await page.focus("#btn-import");
    await page.click("#btn-settings");
    await page.locator("#app-settings-dialog").waitFor();
    const stops = await tabStops(page, 24);
    const outside = stops.filter(
      (stop) => !stop.startsWith("app-settings-dialog:") && !stop.startsWith("window-controls:"),
    );
    assert.deepEqual(outside, [], `Tab left the dialog: ${stops.join(" ")}`);
    assert.ok(stops.includes("window-controls:btn-win-close"), stops.join(" "));
    // Neither focus nor a click reaches what lies behind.
    assert.notEqual(await page.evaluate(() => {
      document.getElementById("btn-import")?.focus();
      return document.activeElement?.id ?? "";
    }), "btn-import", "a control behind the dialog cannot take the focus");
    await page.keyboard.press("Enter");
    assert.deepEqual(await shellCalls(page, "dialog", "open"), [], "Import Zip was not reached");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#app-settings-dialog").isVisible(), false);
    // Closed, the page is live again (once what Enter started there is done).
    await page.waitForFunction(() => document.querySelectorAll("[inert]").length === 0);
    await page.focus("#btn-refresh");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "btn-refresh");
  } finally {
    await s.close();
  }
});

test("under the setup wizard nothing but the window buttons can be reached, and they can", async () => {
  const s = await startSession((world) => withGame(world, { onboardingComplete: false }));
  try {
    const { page } = s;
    await page.locator("#setup-wizard").waitFor();
    const stops = await tabStops(page, 30);
    const outside = stops.filter(
      (stop) => !stop.startsWith("setup-wizard:") && !stop.startsWith("window-controls:"),
    );
    assert.deepEqual(outside, [], `Tab left the wizard: ${stops.join(" ")}`);
    assert.ok(stops.some((stop) => stop === "window-controls:btn-win-close"), stops.join(" "));
    // The settings dialog cannot be opened unseen under the wizard.
    await page.evaluate(() => {
      /** @type {HTMLElement} */ (document.activeElement).blur();
      document.getElementById("btn-settings")?.focus();
    });
    await page.keyboard.press("Enter");
    assert.equal(await page.locator("#app-settings-dialog").isVisible(), false);

    // The window buttons lie above the wizard's backdrop; the rest of the
    // title bar stays under it.
    const hits = await page.evaluate(() => {
      const at = (id) => {
        const box = /** @type {HTMLElement} */ (document.getElementById(id)).getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return hit?.closest("button")?.id ?? hit?.id ?? "";
      };
      return [at("btn-win-minimize"), at("btn-win-close"), at("btn-play")];
    });
    assert.deepEqual(hits, ["btn-win-minimize", "btn-win-close", "setup-wizard"]);
    await page.click("#btn-win-minimize");
    await page.click("#btn-win-close");
    assert.deepEqual((await shellCalls(page, "window")).map((c) => c.op).filter((op) => op !== "is_maximized"),
      ["minimize", "close"]);
    // Escape still does nothing: the wizard stays.
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#setup-wizard").isVisible(), true);
    await screenshot(page, "wizard-window-buttons");
  } finally {
    await s.close();
  }
});

test("a double-click on the wizard's Next moves one step and saves nothing unseen", async () => {
  const s = await startSession((world) => withGame(world, { onboardingComplete: false }));
  try {
    const { page } = s;
    await page.locator("#setup-wizard").waitFor();
    await page.click("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("setup-wizard-step")?.textContent === "Step 2 of 4");
    // The loader is in place, so Next is offered once the loader view has answered.
    await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById("btn-wizard-next"))).disabled);
    await page.dblclick("#btn-wizard-next");
    await page.waitForFunction(() => document.getElementById("wizard-library-path")?.value !== "");
    assert.equal(await page.locator("#setup-wizard-step").textContent(), "Step 3 of 4");
    assert.deepEqual(await commandsCalled(page, "set_library_path"), []);
    // Back, double-clicked, also moves one step only.
    await page.dblclick("#btn-wizard-back");
    assert.equal(await page.locator("#setup-wizard-step").textContent(), "Step 2 of 4");
  } finally {
    await s.close();
  }
});

test("text typed while another configuration file is read is kept unless discarded; files open at the top", async () => {
  const long = Array.from({ length: 200 }, (_, i) => `Line${i} = ${i}`).join("\n") + "\n";
  const s = await startSession((world) => {
    withGame(world);
    world.addLibraryZip("Cool Mod.zip", modZip("CoolMod", "com.example.coolmod"));
    fs.writeFileSync(path.join(world.gameDir, "BepInEx", "config", "coolmod-a.cfg"), long);
    fs.writeFileSync(path.join(world.gameDir, "BepInEx", "config", "coolmod-b.cfg"), "[B]\nx = 1\n");
  });
  try {
    const { page } = s;
    await row(page, "Cool Mod").locator(".btn-mod-settings").click();
    await page.waitForFunction(() => document.getElementById("config-editor-label")?.textContent === "coolmod-a.cfg");
    // Opened at the top with the caret first, not scrolled to the end.
    assert.deepEqual(
      await page.locator("#config-editor").evaluate((e) => [e.scrollTop, e.selectionStart, document.activeElement === e]),
      [0, 0, true],
    );

    // File b is still being read while the player types into file a.
    await page.evaluate(() => window.__QMM_TEST__.hold("read_config_file"));
    await page.click("#config-file-list .config-file-item:nth-child(2)");
    await page.locator("#config-editor").press("End");
    await page.keyboard.type("typed");
    await page.evaluate(() => window.__QMM_TEST__.release("read_config_file"));
    await page.waitForFunction(() =>
      window.__QMM_TEST__.calls.some((c) => c.service === "dialog" && c.args.message?.startsWith("Discard")),
    );
    // The question (answered No here) keeps file a with the edits.
    assert.deepEqual((await messageBoxes(page)).map((m) => [m.title, m.message]), [
      ["Unsaved config changes", "Discard unsaved changes to coolmod-a.cfg?"],
    ]);
    assert.equal(await page.locator("#config-editor-label").textContent(), "coolmod-a.cfg (unsaved)");
    assert.match(await page.inputValue("#config-editor"), /^Line0 = 0typed\n/);

    // Asked again and confirmed, file b replaces the edits.
    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Yes"));
    await page.click("#config-file-list .config-file-item:nth-child(2)");
    await page.waitForFunction(() => document.getElementById("config-editor-label")?.textContent === "coolmod-b.cfg");
    assert.equal(await page.inputValue("#config-editor"), "[B]\nx = 1\n");
  } finally {
    await s.close();
  }
});

/** Where the keyboard is: the focused element's id, or its row's mod name and its slot. */
function focusedControl(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return "body";
    const row = active.closest(".mod-row");
    if (!row) return active.id || active.tagName.toLowerCase();
    return `${row.querySelector(".mod-name")?.textContent} ${[...active.classList].find((c) => c.startsWith("btn-") || c.startsWith("mod-"))}`;
  });
}

test("the keyboard goes back to what opened a dialog, also once the table behind has been drawn anew", async () => {
  const s = await startSession((world) => {
    withTwoMods(world);
    fs.writeFileSync(path.join(world.gameDir, "BepInEx", "config", "alphamod.cfg"), "[A]\nx = 1\n");
  });
  try {
    const { page } = s;
    const dialogShown = (id, shown) =>
      page.waitForFunction(([i, v]) => document.getElementById(i)?.hidden === !v, [id, shown]);

    // A row's mod settings, by the keyboard: Escape gives the focus back.
    await row(page, "Alpha Mod").locator(".btn-mod-settings").focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("config-editor-label")?.textContent === "alphamod.cfg");
    await page.keyboard.press("Escape");
    await dialogShown("mod-settings-dialog", false);
    assert.equal(await focusedControl(page), "Alpha Mod btn-mod-settings");

    // Opened again, the list refreshed behind it (F5): the busy overlay gives
    // the keyboard back inside the dialog, and the dialog to the new row.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("config-editor-label")?.textContent === "alphamod.cfg");
    await page.click("#btn-config-open-folder");
    await page.keyboard.press("F5");
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent?.startsWith("Library refreshed"));
    assert.equal(await focusedControl(page), "btn-config-open-folder");
    await page.click("#btn-mod-settings-close");
    await dialogShown("mod-settings-dialog", false);
    assert.equal(await focusedControl(page), "Alpha Mod btn-mod-settings");

    // The settings dialog, closed by its button and by its backdrop.
    for (const close of [() => page.click("#btn-settings-close"), () => page.mouse.click(5, 5)]) {
      await page.focus("#btn-settings");
      await page.keyboard.press("Enter");
      await dialogShown("app-settings-dialog", true);
      await close();
      await dialogShown("app-settings-dialog", false);
      assert.equal(await focusedControl(page), "btn-settings");
    }

    // A deleted mod's row is gone: the keyboard goes to the row now in its place.
    await row(page, "Alpha Mod").locator(".btn-remove").focus();
    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Delete permanently"));
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Alpha Mod deleted from your library.");
    assert.equal(await focusedControl(page), "Beta Mod btn-remove");
    await screenshot(page, "focus-after-delete");
  } finally {
    await s.close();
  }
});

/**
 * Where the keyboard is, and whether it may rest there: an enabled control,
 * shown, not inert, with its focus ring drawn (its own outline, or the
 * frame of the path field it sits in).
 */
function keyboardAt(page) {
  return page.evaluate(() => {
    const active = /** @type {HTMLElement | null} */ (document.activeElement);
    if (!active || active === document.body) return { id: "body", live: false };
    const ring =
      active.matches(":focus-visible") &&
      (getComputedStyle(active).outlineStyle !== "none" || active.closest(".path-field, .search-field") !== null);
    const live =
      !(/** @type {HTMLButtonElement} */ (active).disabled) &&
      !active.closest("[hidden], [inert]") &&
      active.getClientRects().length > 0 &&
      ring;
    return { id: active.id || active.tagName.toLowerCase(), live };
  });
}

/** Presses `key` `count` times and gives where the keyboard was after each. */
async function presses(page, key, count) {
  const stops = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    stops.push(await keyboardAt(page));
  }
  return stops;
}

test("the setup wizard has no keyboard dead end: every stop is a live control with its ring", async () => {
  // No loader in the game folder and none to download: the loader step's
  // Next stays disabled.
  const s = await startSession((world) => {
    world.makeGame({ loader: false });
    world.writeSettings({ gamePath: world.gameDir, onboardingComplete: false });
  });
  try {
    const { page } = s;
    await page.locator("#setup-wizard").waitFor();
    for (let i = 0; i < 20 && (await keyboardAt(page)).id !== "btn-wizard-next"; i++) await page.keyboard.press("Tab");
    assert.deepEqual(await keyboardAt(page), { id: "btn-wizard-next", live: true });
    await screenshot(page, "wizard-keyboard-step-1");

    // Next by the keyboard to the loader step: Next turns disabled there, and
    // the keyboard goes to Skip, the way on.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("setup-wizard-step")?.textContent === "Step 2 of 4");
    await page.waitForFunction(() => document.getElementById("wizard-bepinex-latest")?.textContent !== "Checking…");
    assert.equal(await page.locator("#btn-wizard-next").isDisabled(), true);
    assert.deepEqual(await keyboardAt(page), { id: "btn-wizard-skip", live: true });
    await screenshot(page, "wizard-keyboard-step-2");

    // Two rounds of Tab: the window buttons and the step's live buttons, from
    // the wizard's last one straight to Minimize; Shift+Tab goes round back.
    const round = ["btn-win-minimize", "btn-win-maximize", "btn-win-close", "btn-wizard-back", "btn-wizard-skip"];
    const live = (id) => ({ id, live: true });
    assert.deepEqual(await presses(page, "Tab", 10), [...round, ...round].map(live));
    assert.deepEqual(await presses(page, "Shift+Tab", 5), [...round].reverse().slice(1).concat(round.slice(-1)).map(live));

    // Skip by the keyboard: Skip is gone on the library step, Next has the keyboard.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("setup-wizard-step")?.textContent === "Step 3 of 4");
    await page.waitForFunction(() => (/** @type {HTMLInputElement} */ (document.getElementById("wizard-library-path"))).value !== "");
    assert.deepEqual(await keyboardAt(page), live("btn-wizard-next"));
    await screenshot(page, "wizard-keyboard-step-3");

    // Next saves the library folder under the busy overlay; the keyboard comes back to Next.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("setup-wizard-step")?.textContent === "Step 4 of 4");
    await page.waitForFunction(() => document.getElementById("loading-overlay")?.hidden === true);
    assert.deepEqual(await keyboardAt(page), live("btn-wizard-next"));
    await screenshot(page, "wizard-keyboard-step-4");
  } finally {
    await s.close();
  }
});

test("Shift+Tab as WebKitGTK sends it (key Unidentified, code Tab) goes round from the first control to the last", async () => {
  const s = await startSession(withTwoMods);
  try {
    const { page } = s;
    await row(page, "Beta Mod").waitFor();
    const cdp = await page.context().newCDPSession(page);
    /** Shift+Tab, named as the window's toolkit names it. */
    const shiftTab = async () => {
      for (const type of ["rawKeyDown", "keyUp"])
        await cdp.send("Input.dispatchKeyEvent", {
          type, key: "Unidentified", code: "Tab", windowsVirtualKeyCode: 9, nativeVirtualKeyCode: 9, modifiers: 8,
        });
    };
    await page.focus("#btn-play");
    await shiftTab();
    assert.deepEqual(await keyboardAt(page), { id: "button", live: true });
    assert.equal(
      await row(page, "Beta Mod").locator("[data-action=remove]").evaluate((b) => b === document.activeElement),
      true,
    );
    await screenshot(page, "shift-tab-unidentified-page");
    await page.keyboard.press("Tab");
    assert.deepEqual(await keyboardAt(page), { id: "btn-play", live: true });
  } finally {
    await s.close();
  }
});

test("a row's switch keeps the keyboard when the table is drawn anew, so Space turns it back", async () => {
  const s = await startSession(withTwoMods);
  try {
    const { page } = s;
    await row(page, "Beta Mod").locator(".mod-enabled").focus();
    for (const [done, enabled] of /** @type {const} */ ([
      ["Beta Mod enabled.", true],
      ["Beta Mod disabled. Zip kept in library.", false],
    ])) {
      await page.keyboard.press("Space");
      await page.waitForFunction((text) => document.getElementById("status-message")?.textContent === text, done);
      assert.equal(await focusedControl(page), "Beta Mod mod-enabled", done);
      assert.deepEqual(
        await page.evaluate(() => {
          const active = /** @type {HTMLInputElement} */ (document.activeElement);
          return [active.checked, active.matches(":focus-visible")];
        }),
        [enabled, true],
        done,
      );
      if (enabled) await screenshot(page, "switch-keeps-keyboard");
    }
    // Tab goes on from the switch, to the row's next control.
    await page.keyboard.press("Tab");
    assert.equal(await focusedControl(page), "Beta Mod btn-mod-settings");
  } finally {
    await s.close();
  }
});

/**
 * Where the focus ring of the focused configuration file's entry lies: the
 * box its outline covers (the entry's box grown by the outline's offset and
 * width) and the list's visible box (inside its border, without its scroll
 * bar), both in window pixels, and whether the ring is drawn at all.
 */
function configFileRing(page) {
  return page.evaluate(() => {
    const item = /** @type {HTMLElement} */ (document.activeElement);
    const list = /** @type {HTMLElement} */ (item.closest(".config-file-list"));
    const style = getComputedStyle(item);
    const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
    const box = item.getBoundingClientRect();
    const frame = list.getBoundingClientRect();
    const left = frame.left + list.clientLeft;
    const top = frame.top + list.clientTop;
    return {
      drawn: item.matches(".config-file-item:focus-visible") && style.outlineStyle !== "none" && grow > -box.height / 2,
      ring: [box.left - grow, box.top - grow, box.right + grow, box.bottom + grow],
      visible: [left, top, left + list.clientWidth, top + list.clientHeight],
    };
  });
}

test("a configuration file's entry shows its whole focus ring inside the list, scrolled or not", async () => {
  const files = ["alphamod-a.cfg", "alphamod-b.cfg", "alphamod-c.cfg", "alphamod-d.cfg", "alphamod-e.cfg"];
  const s = await startSession((world) => {
    withTwoMods(world);
    for (const file of files) fs.writeFileSync(path.join(world.gameDir, "BepInEx", "config", file), "[A]\nx = 1\n");
  });
  try {
    const { page } = s;
    // Wide, the list shows every entry; narrow, it scrolls each one into view.
    for (const size of [{ width: 960, height: 720 }, { width: 720, height: 520 }]) {
      const where = `${size.width}x${size.height}`;
      await page.setViewportSize(size);
      await row(page, "Alpha Mod").locator(".btn-mod-settings").click();
      await page.waitForFunction(() => document.getElementById("config-editor-label")?.textContent === "alphamod-a.cfg");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "config-editor", where);
      // Shift+Tab from the editor goes up the list, from its last entry to its first.
      for (const file of [...files].reverse()) {
        await page.keyboard.press("Shift+Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), file, where);
        if (file === files.at(-1) || file === files[0]) await screenshot(page, `config-file-focus-${file.slice(-5, -4)}`);
        const { drawn, ring, visible } = await configFileRing(page);
        assert.equal(drawn, true, `${file} at ${where}: no focus ring`);
        // A scrolled list may place an entry a fraction of a pixel past its edge.
        const inside = ring.every((edge, i) => (i < 2 ? edge >= visible[i] - 0.5 : edge <= visible[i] + 0.5));
        assert.ok(inside, `${file} at ${where}: ring ${ring.join(",")} is cut by the list's ${visible.join(",")}`);
      }
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => document.getElementById("mod-settings-dialog")?.hidden === true);
    }
  } finally {
    await s.close();
  }
});

test("a control held for a moment hands the keyboard on and gets it back", async () => {
  const s = await startSession((world) => withGame(world));
  try {
    const { page } = s;
    await page.evaluate(() => window.__QMM_TEST__.hold("check_catalog_updates"));
    await page.focus("#btn-refresh");
    await page.keyboard.press("Tab");
    assert.deepEqual(await keyboardAt(page), { id: "btn-check-updates", live: true });
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (/** @type {HTMLButtonElement} */ (document.getElementById("btn-check-updates"))).disabled);
    assert.deepEqual(await keyboardAt(page), { id: "btn-browse-catalog", live: true });
    await page.evaluate(() => window.__QMM_TEST__.release("check_catalog_updates"));
    await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById("btn-check-updates"))).disabled);
    assert.deepEqual(await keyboardAt(page), { id: "btn-check-updates", live: true });
  } finally {
    await s.close();
  }
});
