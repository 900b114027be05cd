// One journey's surroundings: a world, its page server and a Chromium page,
// closed together. Every session also checks, when it ends, that the page
// raised no script error, broke none of its security policy and asked for
// nothing outside its own server.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after } from "node:test";
import { World, closeBrowser, openPage } from "./world.mjs";

after(closeBrowser);

/**
 * @param {(world: World) => (void | Promise<void>)} prepare lays out the world before the server starts
 * @param {{ width?: number, height?: number, ready?: boolean, query?: string, clock?: boolean }} [options]
 *   clock: the page's timers run on a clock the test moves (page.clock)
 */
export async function startSession(prepare, options = {}) {
  const world = new World();
  // The loader's builds site and the catalogue are local: by default a
  // builds page that lists nothing and a catalogue that publishes nothing.
  if (!world.extraEnv.QMM_BEPINEX_BUILDS_URL) {
    const quiet = await world.serve(() => ({ status: 404, body: "" }));
    world.extraEnv.QMM_BEPINEX_BUILDS_URL = `${quiet}/projects/bepinex_be`;
    world.quietUrl = quiet;
  }
  await prepare(world);
  const url = await world.startServer();
  const { context, page, problems } = await openPage(world, url, options);
  if (options.ready !== false) await waitForStart(page);
  const session = {
    world,
    page,
    url,
    context,
    problems,
    /** Opens the page again in the same world (a second start of the program). */
    async restart() {
      await context.close();
      const again = await openPage(world, url, options);
      Object.assign(session, { page: again.page, context: again.context });
      problems.push(...again.problems);
      if (options.ready !== false) await waitForStart(again.page);
      return again.page;
    },
    async close() {
      try {
        const violations = await session.page
          .evaluate(() => window.__QMM_TEST__.violations)
          .catch(() => []);
        assert.deepEqual(violations, [], "content-security policy violations");
        assert.deepEqual(problems, [], "page problems");
      } finally {
        await session.context.close().catch(() => {});
        await world.close();
      }
    },
  };
  return session;
}

/** The page's start-up has ended when the status line has been rewritten. */
export async function waitForStart(page) {
  await page.waitForFunction(
    () => document.getElementById("status-message")?.textContent !== "Import a .zip to add it to your library.",
  );
}

/**
 * Polls `check` until it holds: for what a detached process (the desktop's
 * opener, a game's launcher) writes in its own time, which a loaded machine
 * may take seconds to start. Fails naming `what` after 30 seconds.
 * @param {() => boolean} check
 * @param {string} what
 */
export async function waitFor(check, what) {
  const end = Date.now() + 30_000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** A world with a game folder (loader in place) whose settings name it. */
export function withGame(world, settings = {}) {
  world.makeGame();
  world.writeSettings({ gamePath: world.gameDir, ...settings });
}

/** Files under a folder, relative, sorted. */
export function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    if (!fs.existsSync(d)) return;
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) walk(full);
      else out.push(path.relative(dir, full));
    }
  };
  walk(dir);
  return out.sort();
}

/** The names of the rows shown, in order. */
export function rowNames(page) {
  return page.locator("#mod-list .mod-row .mod-name").allTextContents();
}

/** The row of a mod by its shown name. */
export function row(page, name) {
  return page.locator("#mod-list .mod-row").filter({
    has: page.locator(".mod-name", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }),
  });
}

/** The commands the page has called so far, by name. */
export function commandsCalled(page, name) {
  return page.evaluate((n) => window.__QMM_TEST__.commands.filter((c) => c.cmd === n), name);
}

/** The message boxes shown so far. */
export function messageBoxes(page) {
  return page.evaluate(() =>
    window.__QMM_TEST__.calls.filter((c) => c.service === "dialog" && c.op === "message").map((c) => c.args),
  );
}
