// The page test server itself, without a browser: what it answers must be
// JSON whatever the command name holds.
import assert from "node:assert/strict";
import { test } from "node:test";
import { World, commandNames } from "./world.mjs";

test("an unknown command's answer is JSON naming it, quotes and all", async () => {
  const world = new World();
  try {
    const url = await world.startServer();
    for (const name of ['no"such', "back\\slash", "tab\there", "plain"]) {
      const response = await fetch(new URL("/__qmm/invoke/" + encodeURIComponent(name), url), {
        method: "POST",
        body: "{}",
      });
      assert.equal(response.status, 404, name);
      assert.equal(JSON.parse(await response.text()), `Command ${name} not found`);
    }
    const names = await commandNames(url);
    assert.ok(names.includes("get_settings"));
  } finally {
    await world.close();
  }
});
