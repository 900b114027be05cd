// The settings dialog, the mod-settings dialog's Nexus section and the
// configuration editor, against the real back end.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { startNexus } from "./fixtures.mjs";
import { commandNames, modZip, screenshot, status } from "./world.mjs";
import { commandsCalled, messageBoxes, row, rowNames, startSession, waitFor, withGame } from "./session.mjs";

/** Waits for the status line to read `text`. */
function statusIs(page, text) {
  return page.waitForFunction((t) => document.getElementById("status-message")?.textContent === t, text);
}

test("the settings dialog moves the library, or only points elsewhere", async () => {
  const s = await startSession((world) => {
    withGame(world);
    world.addLibraryZip("Alpha.zip", modZip("Alpha"));
    world.addLibraryZip("Beta.zip", modZip("Beta"));
  });
  try {
    const { page, world } = s;
    const elsewhere = path.join(world.root, "Elsewhere");
    fs.mkdirSync(elsewhere);
    await page.click("#btn-settings");
    assert.equal(await page.inputValue("#library-path"), world.libraryDir);

    // The same folder again, in other letter case: nothing to do.
    await page.evaluate((p) => window.__QMM_TEST__.answerDialog(p), world.libraryDir.toUpperCase());
    await page.click("#btn-browse-library");
    assert.deepEqual(await status(page), ["Library folder is already set there.", "ok"]);
    assert.deepEqual(await commandsCalled(page, "set_library_path"), []);

    // Another folder, moving the zips.
    await page.evaluate((p) => {
      window.__QMM_TEST__.answerDialog(p);
      window.__QMM_TEST__.answerMessage("Yes");
    }, elsewhere);
    await page.click("#btn-browse-library");
    await statusIs(page, "Library folder updated.");
    const [folderPicker] = (await page.evaluate(() => window.__QMM_TEST__.calls))
      .filter((c) => c.service === "dialog" && c.op === "open")
      .slice(-1);
    assert.deepEqual(folderPicker.args, { directory: true, multiple: false, title: "Select mod library folder" });
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      title: "Move library",
      kind: "info",
      buttons: "YesNo",
      message:
        "Move zip files from the current library folder into the new folder? Existing zips in the new folder are kept.",
    });
    assert.deepEqual(fs.readdirSync(elsewhere).sort(), ["Alpha.zip", "Beta.zip"]);
    assert.equal(await page.inputValue("#library-path"), elsewhere);
    assert.equal(world.readSettings().libraryPath, elsewhere);
    assert.deepEqual(await rowNames(page), ["Alpha", "Beta"]);

    // Back to the default, answering No: the folder changes, the zips stay.
    await page.click("#btn-library-default");
    await statusIs(page, "Library folder updated.");
    assert.deepEqual((await commandsCalled(page, "set_library_path")).at(-1).args, { path: "", moveFiles: false });
    assert.equal(world.readSettings().libraryPath, "");
    assert.equal(await page.inputValue("#library-path"), world.libraryDir);
    assert.deepEqual(fs.readdirSync(elsewhere).sort(), ["Alpha.zip", "Beta.zip"]);
    assert.deepEqual(await rowNames(page), []);
    await page.click("#btn-library-default");
    assert.deepEqual(await status(page), ["Library folder is already the default.", "ok"]);

    // The folders open through the back end. Each opener runs on its own,
    // so the second is asked for once the first has written.
    await page.click("#btn-open-library");
    await waitFor(() => world.opened().length >= 1, "the library folder's opener");
    await page.waitForFunction(() => !document.body.classList.contains("is-busy"));
    await page.click("#btn-open-plugins");
    await waitFor(() => world.opened().length >= 2, "the plugins folder's opener");
    assert.deepEqual(world.opened(), [world.libraryDir, path.join(world.gameDir, "BepInEx", "plugins")]);

    assert.equal(await page.locator("#app-about-version").textContent(), "Version 0.1.3");
    // A click on the backdrop closes it; one on the panel does not.
    await page.click("#app-settings-dialog .dialog", { position: { x: 10, y: 10 } });
    assert.equal(await page.locator("#app-settings-dialog").isVisible(), true);
    await page.mouse.click(5, 700);
    assert.equal(await page.locator("#app-settings-dialog").isVisible(), false);
  } finally {
    await s.close();
  }
});

const catalogZip = modZip("Catalogued");

/** A library with a catalogue mod, two Nexus links and a plain mod. */
async function linkedLibrary(world) {
  const catalog = await world.serve((req) => {
    if (req.url === "/api/catalog") {
      return {
        body: JSON.stringify({
          mods: [
            {
              id: "catalogued",
              name: "Catalogued",
              latestVersion: "3.1",
              filename: "Catalogued.zip",
              sha256: createHash("sha256").update(catalogZip).digest("hex"),
              sizeBytes: catalogZip.length,
              downloadUrl: "http://127.0.0.1:9/Catalogued.zip",
            },
          ],
        }),
      };
    }
    if (req.url === "/api/app") return { body: "null" };
    return { status: 404 };
  });
  withGame(world, { catalogUrl: catalog });
  world.extraEnv.QMM_NEXUS_GRAPHQL_URL = `${world.quietUrl}/v2/graphql`;
  world.addLibraryZip("Catalogued.zip", catalogZip);
  world.addLibraryZip("Linked Mod.zip", modZip("Linked"));
  world.addLibraryZip("Bare Link.zip", modZip("Bare"));
  world.addLibraryZip("Plain.zip", modZip("Plain"));
  fs.writeFileSync(
    path.join(world.dataDir, "nexus_links.json"),
    JSON.stringify({
      links: {
        "linked-mod": { nexusModId: 42, nexusName: "Linked Upstream", trackedVersion: "1.0", remoteVersion: "2.0", updateAvailable: true },
        "bare-link": { nexusModId: 7, nexusName: "" },
      },
    }),
  );
}

/** Skips the test, saying why, when the back end lacks a command it needs. */
async function needCommands(t, url, names) {
  const have = await commandNames(url);
  const missing = names.filter((n) => !have.includes(n));
  if (missing.length) t.skip(`the back end has no ${missing.join(", ")} yet`);
  return missing.length === 0;
}

test("the Nexus section shows each link state; catalogue mods have none", async () => {
  const s = await startSession(linkedLibrary);
  try {
    const { page } = s;
    // Rows: the linked mod with an update offers its Nexus slot and a badge.
    const linked = row(page, "Linked Mod");
    assert.match((await linked.getAttribute("class")) ?? "", /has-nexus-update/);
    assert.equal(await linked.locator(".update-badge").isVisible(), true);
    assert.equal(await linked.locator(".mod-catalog-meta").textContent(), "Nexus update available · v2.0");
    assert.equal(await linked.locator(".btn-nexus-open").getAttribute("title"), "Open Nexus page (update available)");
    assert.equal(await linked.locator(".btn-nexus-open").getAttribute("aria-hidden"), "false");
    assert.equal(await row(page, "Bare Link").locator(".mod-catalog-meta").textContent(), "Linked to Nexus");
    assert.equal(await row(page, "Plain").locator(".btn-nexus-open").getAttribute("aria-hidden"), "true");
    assert.equal(await row(page, "Plain").locator(".mod-catalog-meta").isVisible(), false);

    // Linked, with a version and an update.
    await linked.locator(".btn-mod-settings").click();
    await page.locator("#mod-settings-dialog").waitFor();
    assert.equal(await page.locator("#mod-settings-name").textContent(), "Linked Mod");
    assert.equal(await page.locator("#nexus-settings-section").isVisible(), true);
    assert.match(await page.inputValue("#nexus-url"), /\/quillmarsh\/mods\/42$/);
    assert.equal(
      await page.locator("#nexus-link-status").textContent(),
      "Linked to Linked Upstream · v2.0. Update available — open the Nexus page to download.",
    );
    assert.equal(await page.locator("#btn-nexus-unlink").isVisible(), true);
    assert.equal(await page.locator("#btn-nexus-open-dialog").isDisabled(), false);
    await screenshot(page, "mod-settings-dialog");
    await page.setViewportSize({ width: 720, height: 520 });
    await screenshot(page, "mod-settings-dialog");
    await page.setViewportSize({ width: 960, height: 720 });
    await page.click("#btn-mod-settings-close");

    // A link without a name or version.
    await row(page, "Bare Link").locator(".btn-mod-settings").click();
    assert.equal(await page.locator("#nexus-link-status").textContent(), "Linked to Nexus mod.");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#mod-settings-dialog").isVisible(), false);

    // Not linked; an empty link is refused by the page.
    await row(page, "Plain").locator(".btn-mod-settings").click();
    assert.equal(
      await page.locator("#nexus-link-status").textContent(),
      "Not linked. Paste a QuillMarsh Nexus URL or numeric mod ID.",
    );
    assert.equal(await page.locator("#btn-nexus-unlink").isVisible(), false);
    assert.equal(await page.locator("#btn-nexus-open-dialog").isDisabled(), true);
    await page.fill("#nexus-url", "   ");
    await page.click("#btn-nexus-link");
    assert.deepEqual(await status(page), ["Enter a Nexus URL or mod ID.", "error"]);
    await page.keyboard.press("Escape");

    // Check updates learns the catalogue (the Nexus side fails here and says so).
    await page.click("#btn-check-updates");
    await page.waitForFunction(() => !document.getElementById("btn-check-updates")?.classList.contains("is-checking"));
    const [line, kind] = await status(page);
    assert.equal(kind, "error");
    assert.match(line ?? "", /Nexus: /);
    const catalogued = row(page, "Catalogued");
    assert.equal(await catalogued.locator(".mod-catalog-meta").textContent(), "Catalog · v3.1");
    await catalogued.locator(".btn-mod-settings").click();
    assert.equal(await page.locator("#nexus-settings-section").isVisible(), false);
    assert.equal(await page.locator("#config-file-empty").isVisible(), true);
    assert.equal(await page.locator("#config-editor-label").textContent(), "Select a config file");
    assert.equal(await page.locator("#btn-config-save").isDisabled(), true);
  } finally {
    await s.close();
  }
});

test("Open on Nexus opens the mod page; Unlink asks and unlinks", async (t) => {
  const s = await startSession(linkedLibrary);
  try {
    const { page, world } = s;
    if (!(await needCommands(t, s.url, ["open_nexus_mod", "unlink_nexus_mod", "link_nexus_mod"]))) return;
    await row(page, "Linked Mod").locator(".btn-nexus-open").click();
    await waitFor(() => world.opened().length >= 1, "the Nexus page's opener");
    assert.equal(world.opened().length, 1);
    assert.match(world.opened()[0], /\/quillmarsh\/mods\/42$/);

    await row(page, "Linked Mod").locator(".btn-mod-settings").click();
    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Yes"));
    await page.click("#btn-nexus-unlink");
    await statusIs(page, "Unlinked Linked Mod from Nexus.");
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      title: "Unlink Nexus",
      kind: "warning",
      buttons: "YesNo",
      message: 'Unlink "Linked Mod" from Nexus?',
    });
    assert.equal(
      await page.locator("#nexus-link-status").textContent(),
      "Not linked. Paste a QuillMarsh Nexus URL or numeric mod ID.",
    );
    assert.equal(await row(page, "Linked Mod").locator(".mod-catalog-meta").isVisible(), false);

    // Save link: the back end's refusal shows as it comes, and the dialog stays as it was.
    await page.fill("#nexus-url", "  not a nexus link  ");
    await page.click("#btn-nexus-link");
    await statusIs(page, "Could not parse a QuillMarsh Nexus mod ID from that value.");
    assert.deepEqual((await commandsCalled(page, "link_nexus_mod")).at(-1).args, {
      id: "linked-mod",
      input: "not a nexus link",
    });
    assert.equal(
      await page.locator("#nexus-link-status").textContent(),
      "Not linked. Paste a QuillMarsh Nexus URL or numeric mod ID.",
    );
  } finally {
    await s.close();
  }
});

test("the configuration editor normalises line ends, marks changes, saves and refuses while the game runs", async () => {
  const s = await startSession((world) => {
    withGame(world);
    world.addLibraryZip("Cool Mod.zip", modZip("CoolMod", "com.example.coolmod"));
    fs.writeFileSync(
      path.join(world.gameDir, "BepInEx", "config", "com.example.coolmod.cfg"),
      "[General]\r\nSpeed = 1\r\nOld = mac\rEnd = yes\r\n",
    );
    fs.writeFileSync(path.join(world.gameDir, "BepInEx", "config", "unrelated.cfg"), "x = 1\n");
  });
  const cfg = path.join(s.world.gameDir, "BepInEx", "config", "com.example.coolmod.cfg");
  try {
    const { page, world } = s;
    await row(page, "Cool Mod").locator(".toggle").click();
    await statusIs(page, "Cool Mod enabled.");
    await row(page, "Cool Mod").locator(".btn-mod-settings").click();
    await page.waitForFunction(() => document.getElementById("config-editor-label")?.textContent !== "Select a config file");

    assert.deepEqual(await page.locator("#config-file-list .config-file-item").allTextContents(), [
      "com.example.coolmod.cfg",
    ]);
    assert.equal(await page.inputValue("#config-editor"), "[General]\nSpeed = 1\nOld = mac\nEnd = yes\n");
    assert.equal(await page.locator("#config-editor-label").textContent(), "com.example.coolmod.cfg");
    assert.equal(await page.locator("#btn-config-save").isDisabled(), true, "untouched CR LF text is clean");

    // A change and its undo.
    await page.locator("#config-editor").press("End");
    await page.keyboard.type("!");
    assert.equal(await page.locator("#config-editor-label").textContent(), "com.example.coolmod.cfg (unsaved)");
    assert.equal(await page.locator("#btn-config-save").isDisabled(), false);
    await page.keyboard.press("Backspace");
    assert.equal(await page.locator("#config-editor-label").textContent(), "com.example.coolmod.cfg");
    assert.equal(await page.locator("#btn-config-save").isDisabled(), true);

    // Ctrl+S saves with LF line ends only.
    await page.fill("#config-editor", "[General]\r\nSpeed = 2\r\n");
    await page.keyboard.press("Control+s");
    await statusIs(page, "Saved com.example.coolmod.cfg.");
    assert.equal(fs.readFileSync(cfg, "utf8"), "[General]\nSpeed = 2\n");
    assert.equal(await page.locator("#config-editor-label").textContent(), "com.example.coolmod.cfg");
    await screenshot(page, "config-editor");

    // Escape with unsaved changes asks; No keeps the dialog and the edits.
    await page.fill("#config-editor", "[General]\nSpeed = 3\n");
    await page.keyboard.press("Escape");
    assert.deepEqual((await messageBoxes(page)).at(-1), {
      title: "Unsaved config changes",
      kind: "warning",
      buttons: "YesNo",
      message: "Discard unsaved config changes?",
    });
    assert.equal(await page.locator("#mod-settings-dialog").isVisible(), true);
    assert.equal(await page.inputValue("#config-editor"), "[General]\nSpeed = 3\n");

    // While the game runs, saving is refused by the page.
    const stopGame = world.startGameProcess();
    await page.locator("#game-running-banner").waitFor();
    assert.equal(await page.locator("#btn-config-save").isDisabled(), true);
    await page.keyboard.press("Control+s");
    assert.deepEqual(await status(page), ["Close QuillMarsh before saving config files.", "error"]);
    assert.equal(fs.readFileSync(cfg, "utf8"), "[General]\nSpeed = 2\n");
    await stopGame();
    await page.locator("#game-running-banner").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#btn-config-save").isDisabled(), false);

    // Escape again, answering Yes: closed and reset.
    await page.evaluate(() => window.__QMM_TEST__.answerMessage("Yes"));
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#mod-settings-dialog").isVisible(), false);
    assert.equal(fs.readFileSync(cfg, "utf8"), "[General]\nSpeed = 2\n");
  } finally {
    await s.close();
  }
});

test("a long list of configuration files scrolls with every name readable, also in a narrow window", async () => {
  const names = Array.from({ length: 14 }, (_, i) => `coolmod-part${String(i + 1).padStart(2, "0")}.cfg`);
  const s = await startSession((world) => {
    withGame(world);
    world.addLibraryZip("Cool Mod.zip", modZip("CoolMod", "com.example.coolmod"));
    for (const name of names) {
      fs.writeFileSync(path.join(world.gameDir, "BepInEx", "config", name), `[General]\nName = ${name}\n`);
    }
  });
  try {
    const { page } = s;
    await row(page, "Cool Mod").locator(".btn-mod-settings").click();
    await page.waitForFunction((n) => document.getElementById("config-editor-label")?.textContent === n, names[0]);
    const items = page.locator("#config-file-list .config-file-item");
    assert.deepEqual(await items.allTextContents(), names);

    /** Heights of the list's items, and whether the list itself scrolls. */
    const layout = () =>
      page.evaluate(() => {
        const list = /** @type {HTMLElement} */ (document.getElementById("config-file-list"));
        const pane = /** @type {HTMLElement} */ (list.parentElement);
        return {
          itemHeights: [...list.children].map((item) => item.getBoundingClientRect().height),
          scrolls: list.scrollHeight > list.clientHeight,
          paneHeight: pane.getBoundingClientRect().height,
        };
      });
    for (const [width, height] of [
      [960, 720],
      [720, 520],
    ]) {
      await page.setViewportSize({ width, height });
      const { itemHeights, scrolls, paneHeight } = await layout();
      const squashed = itemHeights.filter((h) => h < 24);
      assert.deepEqual(squashed, [], `no file name is squashed at ${width}x${height}`);
      assert.equal(scrolls, true, `the list scrolls at ${width}x${height}`);
      if (width <= 720) assert.ok(paneHeight <= 120, `file pane ${paneHeight}px high at ${width}x${height}`);
      await items.last().scrollIntoViewIfNeeded();
      if (width <= 720) await screenshot(page, "config-file-list");
    }

    // The last file, reached by scrolling, opens like any other.
    await items.last().click();
    await page.waitForFunction((n) => document.getElementById("config-editor-label")?.textContent === n, names.at(-1));
    assert.equal(await page.inputValue("#config-editor"), `[General]\nName = ${names.at(-1)}\n`);
  } finally {
    await s.close();
  }
});

test("Save link links a mod to the Nexus mod that a pasted address names", async (t) => {
  let nexus;
  const s = await startSession(async (world) => {
    await linkedLibrary(world);
    nexus = await startNexus(world);
  });
  try {
    const { page, world } = s;
    if (!(await needCommands(t, s.url, ["link_nexus_mod"]))) return;
    await row(page, "Plain").locator(".btn-mod-settings").click();
    await page.fill("#nexus-url", "  https://www.nexusmods.com/quillmarsh/mods/42?tab=files ");
    await page.click("#btn-nexus-link");
    await statusIs(page, "Linked Plain to Nexus.");
    assert.ok(nexus.queries > 0);
    assert.match((await page.locator("#nexus-link-status").textContent()) ?? "", /^Linked to Upstream Name/);
    assert.equal(await page.locator("#btn-nexus-unlink").isVisible(), true);
    assert.equal(await row(page, "Plain").locator(".btn-nexus-open").getAttribute("aria-hidden"), "false");
    const links = JSON.parse(fs.readFileSync(path.join(world.dataDir, "nexus_links.json"), "utf8")).links;
    assert.equal(links.plain.nexusModId, 42);
    assert.equal(links.plain.linkSource, "manual");
  } finally {
    await s.close();
  }
});
