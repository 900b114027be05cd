// The Mods panel against the real back end: listing, search, enabling and
// disabling, bulk actions, import, delete and the one-action-at-a-time rule.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { modZip, screenshot, status, shellCalls } from "./world.mjs";
import { commandsCalled, filesUnder, messageBoxes, row, rowNames, startSession, withGame } from "./session.mjs";

const XSS_NAME = "<img src=x onerror=alert(1)>";

/** A library of three zips; the one with markup in its name sorts first. */
function threeMods(world) {
  withGame(world);
  world.addLibraryZip("Cool Mod.zip", modZip("CoolMod", "com.example.coolmod"));
  world.addLibraryZip(`${XSS_NAME}.zip`, modZip("Evil"));
  world.addLibraryZip("Zoom Tweaks.zip", makeBigZip());
}

/** A zip over a kilobyte: its plug-in holds bytes that do not compress. */
function makeBigZip() {
  let x = 7;
  let noise = "";
  for (let i = 0; i < 3000; i++) noise += String.fromCharCode(33 + ((x = (x * 1103515245 + 12345) >>> 0) % 90));
  return modZip("ZoomTweaks", noise);
}

test("the library lists real zips, as text, and the search filters them", async () => {
  const s = await startSession(threeMods);
  try {
    const { page } = s;
    assert.equal(await page.locator("#mod-count").textContent(), "3 mods");
    assert.equal(await page.locator("#installed-count").textContent(), "0 enabled");
    const names = await rowNames(page);
    assert.equal(names.length, 3);
    // Markup in a name is shown, never run or parsed.
    const evil = names.find((n) => n.toLowerCase() === XSS_NAME.toLowerCase());
    assert.ok(evil, `a row shows the markup as text: ${names}`);
    assert.equal(await page.locator("#mod-list img[src='x']").count(), 0);
    assert.equal(
      await page.locator("#mod-list .mod-row").first().locator(".mod-files").textContent(),
      `${XSS_NAME}.zip`,
    );
    const sizes = await page.locator("#mod-list .mod-size").allTextContents();
    assert.ok(sizes.every((t) => /^\d+ B$|^\d+\.\d KB$/.test(t)), sizes.join());
    assert.deepEqual(await status(page), ["Ready. Import zip files to build your mod library.", "info"]);
    await screenshot(page, "library");

    // Search: by name, file and id, ignoring case; pills keep counting everything.
    await page.fill("#mod-search", "  ZOOM ");
    assert.deepEqual(await rowNames(page), ["Zoom Tweaks"]);
    assert.equal(await page.locator("#mod-count").textContent(), "3 mods");
    await page.fill("#mod-search", "cool-mod");
    assert.deepEqual(await rowNames(page), ["Cool Mod"]);
    await page.fill("#mod-search", "nothing like this");
    assert.deepEqual(await rowNames(page), []);
    assert.match(await page.locator("#mod-empty").innerText(), /^No matching mods\s+Try a different search term\.$/);
    await page.fill("#mod-search", "");
    assert.equal((await rowNames(page)).length, 3);

    // At the narrow size the table keeps its width and scrolls sideways.
    await page.setViewportSize({ width: 720, height: 520 });
    await screenshot(page, "library");
    const tableWidth = await page.locator(".mod-table").evaluate((t) => t.getBoundingClientRect().width);
    assert.ok(tableWidth >= 720, `table ${tableWidth}px wide`);
    const secondLine = await page.evaluate(() => {
      const brand = document.querySelector(".brand").getBoundingClientRect();
      const play = document.getElementById("btn-play").getBoundingClientRect();
      return play.top >= brand.bottom;
    });
    assert.ok(secondLine, "Play and the window buttons move to a second line");
  } finally {
    await s.close();
  }
});

test("an empty library says so, at both sizes, with a dialog open", async () => {
  const s = await startSession((world) => withGame(world));
  try {
    const { page } = s;
    assert.equal(await page.locator("#mod-count").textContent(), "0 mods");
    assert.match(
      await page.locator("#mod-empty").innerText(),
      /^No mods in library yet\s+Import a \.zip or drop one in the library folder, then hit refresh\.$/,
    );
    assert.equal(await page.locator("#bulk-bar").isVisible(), false);
    await screenshot(page, "empty-library");
    await page.click("#btn-settings");
    await page.locator("#app-settings-dialog").waitFor();
    await screenshot(page, "settings-dialog");
    await page.setViewportSize({ width: 720, height: 520 });
    await screenshot(page, "settings-dialog");
    await page.keyboard.press("Escape");
    await screenshot(page, "empty-library");
  } finally {
    await s.close();
  }
});

test("the toggle enables and disables a mod in the game folder", async () => {
  const s = await startSession(threeMods);
  try {
    const { page, world } = s;
    const plugins = path.join(world.gameDir, "BepInEx", "plugins");
    await row(page, "Cool Mod").locator(".toggle").click();
    await page.waitForFunction(() => document.getElementById("status-message")?.classList.contains("ok"));
    assert.deepEqual(await status(page), ["Cool Mod enabled.", "ok"]);
    const enabledFiles = filesUnder(plugins);
    assert.equal(enabledFiles.length, 1);
    assert.equal(path.basename(enabledFiles[0]), "CoolMod.dll");
    const cool = row(page, "Cool Mod");
    assert.equal(await cool.getAttribute("class"), "mod-row installed");
    assert.match((await cool.locator(".mod-files").textContent()) ?? "", /CoolMod\.dll$/);
    assert.equal(await cool.locator(".mod-enabled").getAttribute("title"), "Disable mod");
    assert.equal(await page.locator("#installed-count").textContent(), "1 enabled");

    await cool.locator(".toggle").click();
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent?.includes("disabled"));
    assert.deepEqual(await status(page), ["Cool Mod disabled. Zip kept in library.", "ok"]);
    assert.deepEqual(filesUnder(plugins), []);
    assert.equal(await row(page, "Cool Mod").locator(".mod-enabled").isChecked(), false);
  } finally {
    await s.close();
  }
});

test("bulk enable, disable and delete act on the selection after asking", async () => {
  const s = await startSession(threeMods);
  try {
    const { page, world } = s;
    const plugins = path.join(world.gameDir, "BepInEx", "plugins");
    await row(page, "Cool Mod").locator(".select-box").click();
    await row(page, "Zoom Tweaks").locator(".select-box").click();
    assert.equal(await page.locator("#bulk-count").textContent(), "2 selected");
    assert.equal(await page.locator("#select-all").evaluate((b) => b.indeterminate), true);

    await page.click("#btn-bulk-enable");
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Enabled 2 mods.");
    assert.equal(filesUnder(plugins).length, 2);
    await screenshot(page, "bulk-selection");

    // Enabling again: nothing to do.
    await page.click("#btn-bulk-enable");
    assert.deepEqual(await status(page), ["All selected mods are already enabled.", "error"]);

    await page.click("#btn-bulk-disable");
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Disabled 2 mods.");
    assert.deepEqual(filesUnder(plugins), []);

    // Delete every mod: the all-mods question, declined, then confirmed.
    await row(page, "Cool Mod").locator(".toggle").click();
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Cool Mod enabled.");
    await page.click("#select-all");
    assert.equal(await page.locator("#bulk-count").textContent(), "3 selected");
    await page.click("#btn-bulk-delete");
    let boxes = await messageBoxes(page);
    assert.deepEqual(boxes.at(-1), {
      title: "Delete all mods",
      kind: "warning",
      buttons: { ok: "Delete all permanently", cancel: "Cancel" },
      message:
        "Delete ALL 3 mods from your computer? 1 enabled mod will be disabled first.\n\n" +
        "This permanently removes every zip in your library. You will have to re-import them or place the zips back in the library folder to use them again.",
    });
    assert.equal((await rowNames(page)).length, 3, "declined: nothing deleted");
    assert.deepEqual(await commandsCalled(page, "remove_mod"), []);

    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Delete all permanently"));
    await page.click("#btn-bulk-delete");
    await page.waitForFunction(
      () => document.getElementById("status-message")?.textContent === "Deleted 3 mods from your library.",
    );
    assert.deepEqual(fs.readdirSync(world.libraryDir), []);
    assert.deepEqual(filesUnder(plugins), [], "the enabled mod was disabled first");
    assert.equal(await page.locator("#bulk-bar").isVisible(), false);
    assert.equal(await page.locator("#mod-count").textContent(), "0 mods");
  } finally {
    await s.close();
  }
});

test("Import Zip copies the chosen zips into the library", async () => {
  const s = await startSession((world) => withGame(world));
  try {
    const { page, world } = s;
    const outside = path.join(world.root, "downloads");
    fs.mkdirSync(outside);
    fs.writeFileSync(path.join(outside, "Alpha.zip"), modZip("Alpha"));
    fs.writeFileSync(path.join(outside, "Beta.zip"), modZip("Beta"));

    // Cancelled: nothing happens.
    await page.click("#btn-import");
    const [picker] = await shellCalls(page, "dialog", "open");
    assert.deepEqual(picker.args, {
      multiple: true,
      filters: [{ name: "Mod zip", extensions: ["zip"] }],
      title: "Import mod zip files",
    });
    assert.deepEqual(await commandsCalled(page, "import_mod"), []);

    await page.evaluate((paths) => window.__QMM_TEST__.answerDialog(paths), [
      path.join(outside, "Alpha.zip"),
      path.join(outside, "Beta.zip"),
    ]);
    await page.click("#btn-import");
    await page.waitForFunction(
      () => document.getElementById("status-message")?.textContent === "Imported 2 mods into the library.",
    );
    assert.deepEqual(await rowNames(page), ["Alpha", "Beta"]);
    assert.deepEqual(fs.readdirSync(world.libraryDir).sort(), ["Alpha.zip", "Beta.zip"]);

    // A failing import shows the back end's text and stops there.
    await page.evaluate((p) => window.__QMM_TEST__.answerDialog(p), path.join(outside, "missing.zip"));
    await page.click("#btn-import");
    await page.waitForFunction(() => document.getElementById("status-message")?.classList.contains("error"));
    const [text] = await status(page);
    assert.ok(text && text.length > 0 && !text.startsWith("Importing"), text ?? "");
  } finally {
    await s.close();
  }
});

test("deleting an enabled mod asks, then disables and removes it", async () => {
  const s = await startSession(threeMods);
  try {
    const { page, world } = s;
    const plugins = path.join(world.gameDir, "BepInEx", "plugins");
    await row(page, "Cool Mod").locator(".toggle").click();
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Cool Mod enabled.");

    await row(page, "Cool Mod").locator(".btn-remove").click();
    const box = (await messageBoxes(page)).at(-1);
    assert.deepEqual(box, {
      title: "Delete mod",
      kind: "warning",
      buttons: { ok: "Delete permanently", cancel: "Cancel" },
      message:
        'Delete "Cool Mod" from your computer? It is currently enabled, so it will be disabled in the game first.\n\n' +
        "This permanently removes the zip from your library. To use it again later, you will have to re-import the zip or place it back in the library folder.",
    });
    assert.equal((await rowNames(page)).length, 3);

    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Delete permanently"));
    await row(page, "Cool Mod").locator(".btn-remove").click();
    await page.waitForFunction(
      () => document.getElementById("status-message")?.textContent === "Cool Mod deleted from your library.",
    );
    assert.equal(fs.existsSync(path.join(world.libraryDir, "Cool Mod.zip")), false);
    assert.deepEqual(filesUnder(plugins), []);
    assert.equal((await rowNames(page)).includes("Cool Mod"), false);
  } finally {
    await s.close();
  }
});

test("while one action runs, a second one is refused and the row shows its spinner", async () => {
  const s = await startSession(threeMods);
  try {
    const { page, world } = s;
    await row(page, "Zoom Tweaks").locator(".select-box").click();
    await page.evaluate(() => window.__QMM_TEST__.hold("install_mod"));
    await row(page, "Cool Mod").locator(".toggle").click();

    // Busy: the row spins, the overlay stays hidden for a toggle, Play waits.
    const cool = row(page, "Cool Mod");
    await page.waitForFunction(() => document.body.classList.contains("is-busy"));
    assert.match((await cool.getAttribute("class")) ?? "", /is-loading/);
    assert.equal(await cool.locator(".mod-loading").getAttribute("title"), "Enabling Cool Mod…");
    assert.equal(await page.locator("#loading-overlay").isVisible(), false);
    assert.equal(await page.locator("#btn-play").isDisabled(), true);
    assert.deepEqual(await status(page), ["Enabling Cool Mod…", "info"]);
    await screenshot(page, "busy-toggle");

    // Another toggle is set back and runs nothing.
    await page.evaluate(() => {
      const rows = [...document.querySelectorAll("#mod-list .mod-row")];
      const zoom = rows.find((r) => r.querySelector(".mod-name")?.textContent === "Zoom Tweaks");
      zoom?.querySelector(".mod-enabled")?.click();
    });
    assert.equal(await row(page, "Zoom Tweaks").locator(".mod-enabled").isChecked(), false);
    // A confirmed bulk delete is dropped too.
    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Delete permanently"));
    await page.click("#btn-bulk-delete");
    // F5 is left alone while busy.
    await page.keyboard.press("F5");
    assert.equal((await commandsCalled(page, "install_mod")).length, 1);
    assert.deepEqual(await commandsCalled(page, "remove_mod"), []);
    assert.equal(fs.existsSync(path.join(world.libraryDir, "Zoom Tweaks.zip")), true);

    await page.evaluate(() => window.__QMM_TEST__.release("install_mod"));
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Cool Mod enabled.");
    assert.equal(await page.evaluate(() => document.body.classList.contains("is-busy")), false);
    assert.equal(await page.locator("#btn-play").isDisabled(), false);
    assert.doesNotMatch((await row(page, "Cool Mod").getAttribute("class")) ?? "", /is-loading/);

    // Idle again: F5 refreshes.
    await page.keyboard.press("F5");
    await page.waitForFunction(
      () => document.getElementById("status-message")?.textContent === "Library refreshed · 3 mods found.",
    );
  } finally {
    await s.close();
  }
});

test("the title bar: window buttons, maximise state, dragging and double-click", async () => {
  const s = await startSession((world) => withGame(world), { query: "?version-fails" });
  try {
    const { page } = s;
    const windowOps = async () => (await shellCalls(page, "window")).map((c) => c.op);
    const max = page.locator("#btn-win-maximize");
    assert.equal(await max.getAttribute("title"), "Maximize");

    await max.click();
    await page.waitForFunction(() => document.getElementById("btn-win-maximize")?.title === "Restore");
    assert.match((await max.getAttribute("class")) ?? "", /is-maximized/);
    assert.equal(await max.getAttribute("aria-label"), "Restore");
    await page.dblclick(".brand h1");
    await page.waitForFunction(() => document.getElementById("btn-win-maximize")?.title === "Maximize");
    const toggles = (await windowOps()).filter((op) => op === "toggle_maximize").length;
    await page.dblclick("#btn-play");
    await page.dblclick("#mod-count");
    assert.equal((await windowOps()).filter((op) => op === "toggle_maximize").length, toggles + 1);

    // Dragging: a left press on a drag region, not a right one, not a button.
    const drags = async () => (await windowOps()).filter((op) => op === "start_dragging").length;
    const before = await drags();
    await page.click(".topbar-spacer", { button: "right" });
    await page.click("#btn-win-minimize");
    assert.equal(await drags(), before);
    await page.locator(".topbar-spacer").dispatchEvent("mousedown", { button: 0, detail: 1 });
    assert.equal(await drags(), before + 1);
    assert.ok((await windowOps()).includes("minimize"));
    await page.click("#btn-win-close");
    assert.ok((await windowOps()).includes("close"));

    // The version query failed: no number rather than a wrong one.
    await page.click("#btn-settings");
    assert.equal(await page.locator("#app-about-version").textContent(), "Version");
  } finally {
    await s.close();
  }
});

test("a catalogue mod with a newer zip is updated from the catalogue after asking", async () => {
  const oldZip = modZip("Catalogued", "old");
  const newZip = modZip("Catalogued", "new and improved");
  const s = await startSession(async (world) => {
    const catalog = await world.serve(
      (req) => {
        if (req.url === "/api/catalog") {
          return {
            body: JSON.stringify({
              mods: [
                {
                  id: "catalogued",
                  name: "Catalogued",
                  latestVersion: "3.2",
                  filename: "Catalogued.zip",
                  sha256: createHash("sha256").update(newZip).digest("hex"),
                  sizeBytes: newZip.length,
                  downloadUrl: `${catalogBase}/files/Catalogued.zip`,
                },
              ],
            }),
          };
        }
        if (req.url === "/files/Catalogued.zip") return { type: "application/zip", body: newZip };
        if (req.url === "/api/app") return { body: "null" };
        return { status: 404 };
      },
      { secure: true },
    );
    const catalogBase = catalog;
    withGame(world, { catalogUrl: catalog });
    world.extraEnv.QMM_NEXUS_GRAPHQL_URL = `${world.quietUrl}/v2/graphql`;
    world.addLibraryZip("Catalogued.zip", oldZip);
  });
  try {
    const { page, world } = s;
    await page.click("#btn-check-updates");
    await page.waitForFunction(() => !document.getElementById("btn-check-updates")?.classList.contains("is-checking"));
    const mod = row(page, "Catalogued");
    assert.match((await mod.getAttribute("class")) ?? "", /has-catalog-update/);
    assert.equal(await mod.locator(".mod-catalog-meta").textContent(), "Catalog update available · v3.2");
    assert.equal(await mod.locator(".update-badge").isVisible(), true);
    assert.equal(await mod.locator(".btn-update").getAttribute("aria-hidden"), "false");
    assert.equal((await status(page))[1], "error", "an update found is reported in the error colour");
    await screenshot(page, "catalogue-update");

    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Yes"));
    await mod.locator(".btn-update").click();
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      title: "Update mod",
      kind: "info",
      buttons: "YesNo",
      message: 'Update "Catalogued" from the catalog? Enabled mods will be reinstalled.',
    });
    await page.waitForFunction(() => document.getElementById("status-message")?.textContent === "Updated Catalogued.");
    assert.deepEqual(fs.readFileSync(path.join(world.libraryDir, "Catalogued.zip")), newZip);
    assert.doesNotMatch((await row(page, "Catalogued").getAttribute("class")) ?? "", /has-catalog-update/);
  } finally {
    await s.close();
  }
});
