// Local stand-ins for the outside services the page's journeys need: the
// BepInEx builds site and the maker's catalogue service, both on 127.0.0.1.
import { createHash } from "node:crypto";
import { makeZip } from "./world.mjs";

export const LATEST_LOADER = "6.0.0-be.755";
const ARTIFACT = "artifacts/755/BepInEx-Unity.IL2CPP-win-x64-6.0.0-be.755%2B3fab71a.zip";

/** The loader's zip as the builds site offers it. */
export const loaderZip = makeZip({
  "BepInEx/core/BepInEx.Unity.IL2CPP.dll": "MZ loader",
  "BepInEx/core/BepInEx.Core.dll": "MZ core",
  "doorstop_config.ini": "[General]\nenabled = true\n",
  "winhttp.dll": "MZ proxy",
});

/**
 * A builds site whose page lists the loader's newest build; `state.online`
 * false makes the page unreachable (HTTP 503).
 * @param {import("./world.mjs").World} world
 */
export async function startBuildsSite(world) {
  const state = { online: true, downloads: 0 };
  const base = await world.serve((req) => {
    if (!state.online) return { status: 503, type: "text/plain", body: "down" };
    if (req.url === "/projects/bepinex_be") {
      return {
        type: "text/html",
        body:
          "<html><body><h1>Bleeding Edge builds</h1>" +
          '<a href="/projects/bepinex_be/artifacts/755/BepInEx-Unity.Mono-win-x64-6.0.0-be.755%2B3fab71a.zip">mono</a>' +
          `<a href="/projects/bepinex_be/${ARTIFACT}">il2cpp</a>` +
          "</body></html>",
      };
    }
    if (req.url === `/projects/bepinex_be/${ARTIFACT}`) {
      state.downloads += 1;
      return { type: "application/zip", body: loaderZip };
    }
    return { status: 404, type: "text/plain", body: "" };
  }, { secure: true });
  world.extraEnv.QMM_BEPINEX_BUILDS_URL = `${base}/projects/bepinex_be`;
  return state;
}

/**
 * A catalogue service that publishes no mods and, when `release` is given,
 * an application release with a portable build only.
 * @param {import("./world.mjs").World} world
 */
export async function startCatalogue(world, release) {
  const portable = makeZip({ "QuillMarshModManager.exe": "MZ portable build" });
  const state = { appRequests: 0 };
  const base = await world.serve((req) => {
    if (req.url === "/api/catalog") return { body: JSON.stringify({ mods: [] }) };
    if (req.url === "/api/app") {
      state.appRequests += 1;
      if (!release) return { body: "null" };
      return {
        body: JSON.stringify({
          version: release.version,
          changelog: release.changelog ?? "",
          publishedAt: "2026-12-01T00:00:00Z",
          installer: null,
          portable: {
            filename: "QuillMarshModManager-0.2.0-portable.zip",
            sha256: createHash("sha256").update(portable).digest("hex"),
            sizeBytes: portable.length,
            downloadUrl: `${base}/downloads/portable.zip`,
          },
        }),
      };
    }
    if (req.url === "/downloads/portable.zip") return { type: "application/zip", body: portable };
    return { status: 404, body: "" };
  });
  return { base, state };
}

/**
 * A Nexus Mods GraphQL endpoint that knows one QuillMarsh mod, 42, with one
 * main file; it sets QMM_NEXUS_GRAPHQL_URL.
 * @param {import("./world.mjs").World} world
 */
export async function startNexus(world) {
  const state = { queries: 0 };
  const base = await world.serve(
    (req, body) => {
      state.queries += 1;
      const query = String(JSON.parse(body.toString() || "{}").query ?? "");
      const node = { uid: String((7937n << 32n) | 42n), modId: 42, name: "Upstream Name", version: "2.5",
        updatedAt: "2026-11-30T10:00:00Z", game: { id: 7937, domainName: "quillmarsh" } };
      let data = {};
      if (query.includes("modsByUid")) data = { modsByUid: { nodes: [node] } };
      else if (query.includes("modFiles")) data = { modFiles: [{ fileId: 100, version: "2.5", date: 1764496800, category: "MAIN" }] };
      else if (query.includes("fileHash")) data = { fileHash: [] };
      else if (query.includes("mods(")) data = { mods: { nodes: [] } };
      return { body: JSON.stringify({ data }) };
    },
    { secure: true },
  );
  world.extraEnv.QMM_NEXUS_GRAPHQL_URL = `${base}/v2/graphql`;
  return state;
}
