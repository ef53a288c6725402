// Builds the page into <out>/index.html and <out>/assets/ (default ../dist):
// one script module and one style sheet under the names the document uses.
// The contract modules are generated first from the shared contract document;
// a document whose checksum differs fails the build. Prints each file's size,
// raw and Brotli-compressed (as the asset table stores it).
import { build } from "esbuild";
import { copyFile, mkdir, readFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlib } from "node:zlib";

import { generateContractModules } from "./generate_contract.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "..", "dist"));

export const MODULE_ASSET = "/assets/index-CZdrN6pb.js";
export const STYLE_ASSET = "/assets/index-zKgY4yxE.css";

const documentText = await readFile(join(here, "index.html"), "utf8");
for (const asset of [MODULE_ASSET, STYLE_ASSET]) {
  if (!documentText.includes(`"${asset}"`)) {
    throw new Error(`index.html does not load ${asset}`);
  }
}

try {
  await generateContractModules();
} catch (error) {
  console.error(error.message);
  process.exit(1);
}

await mkdir(join(out, "assets"), { recursive: true });
const common = { bundle: true, minify: true, legalComments: "none", logLevel: "warning" };
await build({
  ...common,
  entryPoints: [join(here, "app", "main.js")],
  outfile: join(out, MODULE_ASSET),
  format: "esm",
  platform: "browser",
  target: ["es2022"],
});
await build({
  ...common,
  entryPoints: [join(here, "styles", "index.css")],
  outfile: join(out, STYLE_ASSET),
});
await copyFile(join(here, "index.html"), join(out, "index.html"));

for (const file of ["/index.html", MODULE_ASSET, STYLE_ASSET]) {
  const bytes = await readFile(join(out, file));
  const compressed = brotliCompressSync(bytes, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${file}: ${bytes.length} bytes, ${compressed.length} bytes Brotli`);
}
