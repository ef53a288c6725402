// Service texts, the memorandum among them, reach the page only as text: no
// page source may hand a string to the HTML parser or to the script compiler.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), "..");
const SKIPPED = new Set(["node_modules", "tests", "dist"]);
const SINKS = /\.(innerHTML|outerHTML|insertAdjacentHTML)\b|\bdocument\.write|\beval\s*\(|\bnew\s+Function\s*\(|createContextualFragment|DOMParser/;

async function* sources(folder) {
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    if (SKIPPED.has(entry.name)) continue;
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (entry.name.endsWith(".js")) yield path;
  }
}

test("no page source parses text as markup or code", async () => {
  const found = [];
  const read = [];
  for await (const path of sources(FRONTEND)) {
    read.push(relative(FRONTEND, path));
    (await readFile(path, "utf8")).split("\n").forEach((line, index) => {
      if (SINKS.test(line)) found.push(`${relative(FRONTEND, path)}:${index + 1}: ${line.trim()}`);
    });
  }
  assert.ok(read.includes(join("case", "memorandum.js")), "the page's sources were read");
  assert.deepEqual(found, []);
});
