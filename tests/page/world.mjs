// What the page journeys run against: a temporary home with a data folder
// and (when asked) a game folder where Steam would keep it, real zips, the
// page test server (real dispatcher) and Debian's Chromium. Nothing here
// touches the real home folder or reaches beyond 127.0.0.1.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
const serverBinary =
  process.env.QMM_PAGE_SERVER ?? path.join(repoRoot, "build", "qmm_page_server");
export const artifactsDir =
  process.env.QMM_ARTIFACTS ?? path.join(path.dirname(serverBinary), "artifacts", "page");

// ---- Zips -----------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

/** CRC-32 as zip wants it (zlib.crc32 is too new for some Node.js releases). */
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/**
 * A zip archive of the given entries (name -> text or bytes), deflated.
 * @param {Record<string, string | Buffer>} entries
 */
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(entries)) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content);
    const packed = zlib.deflateRawSync(data);
    const nameBytes = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names are UTF-8
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(0, 10);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(0, 12);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const centralBytes = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(centralBytes.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, centralBytes, end]);
}

/** A mod zip: one plug-in DLL whose bytes name `identifier`. */
export function modZip(dllName, identifier = "") {
  return makeZip({ [`${dllName}.dll`]: `MZ fake plugin ${identifier} ` + "x".repeat(64) });
}

// ---- The world ---------------------------------------------------------------------

export class World {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "qmm-page-"));
    this.processScope = path.basename(this.root);
    this.home = path.join(this.root, "home");
    this.dataHome = path.join(this.root, "data");
    this.dataDir = path.join(this.dataHome, "com.varnu.quillmarsh-mod-manager");
    this.bin = path.join(this.root, "bin");
    this.openedLog = path.join(this.root, "opened.log");
    for (const dir of [this.home, this.dataHome, this.bin, path.join(this.root, "config"), path.join(this.root, "cache")])
      fs.mkdirSync(dir, { recursive: true });
    // What the back end hands to the desktop is recorded, not opened.
    const recorder = `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.openedLog}'\n`;
    fs.writeFileSync(path.join(this.bin, "xdg-open"), recorder, { mode: 0o755 });
    /** @type {Record<string, string>} */
    this.extraEnv = {};
    this.children = [];
    this.servers = [];
    /** @type {string | undefined} */
    this.quietUrl = undefined;
    /** @type {{ key: Buffer, cert: Buffer } | undefined} */
    this.tls = undefined;
    this.steamLog = "";
    this.steamGamePid = "";
  }

  get env() {
    return {
      PATH: `${this.bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      HOME: this.home,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: path.join(this.root, "config"),
      XDG_CACHE_HOME: path.join(this.root, "cache"),
      LANG: "C.UTF-8",
      // The back end's game-running check sees only the processes started
      // with this world's token: its own game, not another journey's.
      QMM_PROCESS_SCOPE: this.processScope,
      ...this.extraEnv,
    };
  }

  /** The game folder where Steam keeps it under this home. */
  get gameDir() {
    return path.join(this.home, ".steam", "steam", "steamapps", "common", "QuillMarsh");
  }

  /** Lays out a game folder; with `loader`, BepInEx is already there. */
  makeGame({ loader = true } = {}) {
    fs.mkdirSync(this.gameDir, { recursive: true });
    fs.writeFileSync(path.join(this.gameDir, "QuillMarsh.exe"), "MZ");
    if (loader) {
      for (const sub of ["core", "plugins", "config"])
        fs.mkdirSync(path.join(this.gameDir, "BepInEx", sub), { recursive: true });
      fs.writeFileSync(path.join(this.gameDir, "BepInEx", "core", "BepInEx.Unity.IL2CPP.dll"), "MZ");
    }
    return this.gameDir;
  }

  /** Writes settings.json as a player who finished the set-up would have it. */
  writeSettings(settings) {
    fs.mkdirSync(this.dataDir, { recursive: true });
    const full = {
      gamePath: "",
      // Nothing answers there unless a test starts a catalogue of its own.
      catalogUrl: this.quietUrl ?? "http://127.0.0.1:9",
      libraryPath: "",
      onboardingComplete: true,
      ...settings,
    };
    fs.writeFileSync(path.join(this.dataDir, "settings.json"), JSON.stringify(full, null, 2));
  }

  readSettings() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, "settings.json"), "utf8"));
  }

  get libraryDir() {
    return path.join(this.dataDir, "mods");
  }

  /** Puts a zip into the default library folder. */
  addLibraryZip(fileName, bytes) {
    fs.mkdirSync(this.libraryDir, { recursive: true });
    fs.writeFileSync(path.join(this.libraryDir, fileName), bytes);
  }

  opened() {
    try {
      return fs.readFileSync(this.openedLog, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }

  /** Starts the page test server; answers its address. */
  async startServer() {
    const child = spawn(serverBinary, ["--harness", path.join(here, "harness.js")], {
      env: this.env,
      stdio: ["ignore", "pipe", "inherit"],
    });
    this.children.push(child);
    const lines = readline.createInterface({ input: child.stdout });
    const url = await new Promise((resolve, reject) => {
      child.once("exit", (code) => reject(new Error(`page server exited with ${code}`)));
      lines.once("line", resolve);
    });
    return /** @type {string} */ (url);
  }

  /**
   * A local HTTP service on 127.0.0.1; handler(req, body) -> {status, type, body}.
   * With `secure`, it speaks HTTPS with a certificate from this world's own
   * authority, which the back end is told to trust (QMM_CA_FILE).
   */
  async serve(handler, { secure = false } = {}) {
    const respond = async (req, res) => {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const answer = await handler(req, Buffer.concat(chunks));
      res.writeHead(answer.status ?? 200, { "Content-Type": answer.type ?? "application/json" });
      res.end(answer.body ?? "");
    };
    const server = secure ? https.createServer(this.certificate(), respond) : http.createServer(respond);
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    this.servers.push(server);
    const address = /** @type {import("node:net").AddressInfo} */ (server.address());
    return `${secure ? "https" : "http"}://127.0.0.1:${address.port}`;
  }

  /** A certificate for 127.0.0.1 signed by an authority made for this world. */
  certificate() {
    if (this.tls) return this.tls;
    const dir = path.join(this.root, "tls");
    fs.mkdirSync(dir);
    const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=QMM page test authority",
      "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
      "-addext", "keyUsage=critical,keyCertSign,cRLSign");
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr");
    fs.writeFileSync(path.join(dir, "ext.cnf"),
      "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
      "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem");
    this.extraEnv.QMM_CA_FILE = path.join(dir, "ca.pem");
    this.tls = {
      key: fs.readFileSync(path.join(dir, "server.key")),
      cert: fs.readFileSync(path.join(dir, "server.pem")),
    };
    return this.tls;
  }

  /**
   * A Steam client where Steam keeps it under this home: it records how it
   * was started and then runs the "game" (a process named like it) for a
   * while, as Steam would.
   */
  makeSteamClient() {
    const exe = path.join(this.root, "QuillMarsh.exe");
    fs.copyFileSync("/bin/sleep", exe);
    fs.chmodSync(exe, 0o755);
    this.steamLog = path.join(this.root, "steam.log");
    this.steamGamePid = path.join(this.root, "steam-game.pid");
    const client = path.join(this.home, ".steam", "steam", "steam.sh");
    fs.mkdirSync(path.dirname(client), { recursive: true });
    fs.writeFileSync(
      client,
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.steamLog}'\necho $$ > '${this.steamGamePid}'\nexec '${exe}' 60\n`,
      { mode: 0o755 },
    );
  }

  /** Ends the game that the Steam client started, if it runs. */
  stopSteamGame() {
    try {
      process.kill(Number(fs.readFileSync(this.steamGamePid, "utf8")), "SIGTERM");
    } catch {
      // Not started, or already gone.
    }
  }

  /** Starts a process whose name is the game's; answers a stop function. */
  startGameProcess() {
    const exe = path.join(this.root, "QuillMarsh.exe");
    fs.copyFileSync("/bin/sleep", exe);
    fs.chmodSync(exe, 0o755);
    const child = spawn(exe, ["600"], { stdio: "ignore", env: this.env });
    this.children.push(child);
    return () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve(undefined);
        child.once("exit", () => resolve(undefined));
        child.kill("SIGTERM");
      });
  }

  async close() {
    if (this.steamGamePid) this.stopSteamGame();
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await exited;
      }
    }
    for (const server of this.servers) await new Promise((resolve) => server.close(resolve));
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// ---- The browser ----------------------------------------------------------------------

/** @type {Promise<import("playwright-core").Browser> | null} */
let browserStarting = null;
let browserHome = "";

// One Chromium per test file (it takes seconds to start), on the fresh
// temporary profile that Playwright gives each launch; each page gets a
// fresh context of its own.
function browser() {
  if (!browserStarting) {
    browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "qmm-page-browser-"));
    browserStarting = chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        HOME: browserHome,
        XDG_CONFIG_HOME: path.join(browserHome, "config"),
        XDG_CACHE_HOME: path.join(browserHome, "cache"),
        XDG_DATA_HOME: path.join(browserHome, "data"),
      },
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  }
  return browserStarting;
}

export async function closeBrowser() {
  if (!browserStarting) return;
  const started = await browserStarting;
  browserStarting = null;
  await started.close();
  fs.rmSync(browserHome, { recursive: true, force: true });
}

/**
 * Opens the page in a fresh browser context at the given window size.
 * @param {World} world
 * @param {string} url
 */
export async function openPage(world, url, { width = 960, height = 720, query = "", clock = false } = {}) {
  const context = await (await browser()).newContext({ viewport: { width, height } });
  // The page's own timers on a clock the test can stop and move (it runs on
  // with real time until then).
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("dialog", (dialog) => {
    problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
    void dialog.dismiss();
  });
  // Nothing may be requested from anywhere but the page's own server.
  const origin = new URL(url).origin;
  await context.route("**/*", (route) => {
    const target = route.request().url();
    if (target.startsWith(origin) || target.startsWith("data:")) return route.continue();
    problems.push(`request outside the page's origin: ${target}`);
    return route.abort();
  });
  await page.goto(url + query);
  return { context, page, problems };
}

/** Saves a screenshot as a review artefact. */
export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const size = page.viewportSize();
  const file = path.join(artifactsDir, `${name}-${size?.width}x${size?.height}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** The page's status line: [text, kind]. */
export async function status(page) {
  return page.locator("#status-message").evaluate((el) => [
    el.textContent,
    el.classList.contains("error") ? "error" : el.classList.contains("ok") ? "ok" : "info",
  ]);
}

/** The harness's record of shell calls. */
export function shellCalls(page, service, op) {
  return page.evaluate(
    ([s, o]) => window.__QMM_TEST__.calls.filter((c) => c.service === s && (!o || c.op === o)),
    [service, op],
  );
}

/** Waits until the page has finished its start-up (the status line is written). */
export async function pageReady(page) {
  await page.waitForFunction(() => {
    const text = document.getElementById("status-message")?.textContent ?? "";
    return text !== "Import a .zip to add it to your library.";
  });
}

/** The names of the commands the back end answers, from the page server. */
export async function commandNames(url) {
  const response = await fetch(new URL("/__test__/commands", url));
  return /** @type {string[]} */ (await response.json());
}
