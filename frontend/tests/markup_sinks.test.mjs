// Service texts, the memorandum among them, reach the page only as text: no
// page source may hand a string to the HTML parser or to the script compiler.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { dirname, join, relative } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), "..");
const SKIPPED = new Set(["node_modules", "tests", "dist"]);
// A sink's name is refused wherever it stands, so that dot and bracket
// access, object keys and Reflect calls are all seen; the names that are also
// ordinary words (write, eval, Function) only where they reach the document
// or the compiler.
const SINK_NAMES = /\b(innerHTML|outerHTML|insertAdjacentHTML|setHTML|setHTMLUnsafe|parseHTMLUnsafe|srcdoc|createContextualFragment|DOMParser)\b/g;
const COMPILERS = /\bdocument\s*\??\.\s*write|\beval\s*\(|\bFunction\s*\(/g;
const BRACKETED = /\[\s*(["'`])(?:write|writeln|eval|Function)\1\s*\]/g;

async function* sources(folder) {
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    if (SKIPPED.has(entry.name)) continue;
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sources(path);
    else if (entry.name.endsWith(".js")) yield path;
  }
}

// An escape of a letter, digit, "_" or "$" read as the character itself: JS
// accepts "inner\u0048TML" as a string and as a name.
function withNameEscapesRead(text) {
  return text.replace(/\\x([0-9a-fA-F]{2})|\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})/g, (escape, ...codes) => {
    const code = parseInt(codes.slice(0, 3).find((digits) => digits !== undefined), 16);
    return code < 0x80 && /^[A-Za-z0-9_$]$/.test(String.fromCharCode(code)) ? String.fromCharCode(code) : escape;
  });
}

// The lines of a source that reach a sink, as "<line>: <text>".
function sinksIn(source) {
  const text = withNameEscapesRead(source);
  const lines = text.split("\n");
  const starts = new Set();
  for (const rule of [SINK_NAMES, COMPILERS, BRACKETED]) {
    for (const match of text.matchAll(rule)) starts.add(text.slice(0, match.index).split("\n").length);
  }
  return [...starts].sort((a, b) => a - b).map((line) => `${line}: ${lines[line - 1].trim()}`);
}

test("every way of naming a sink is seen", () => {
  const planted = [
    'panel.innerHTML = answer;',
    'panel["innerHTML"] = answer;',
    "panel['outerHTML'] = answer;",
    "panel[`insertAdjacentHTML`]('beforeend', answer);",
    'panel [ "innerHTML" ] = answer;',
    'panel[\n  "innerHTML"\n] = answer;',
    'panel?.["innerHTML"];',
    'Object.assign(panel, { innerHTML: answer });',
    'Reflect.set(panel, "outerHTML", answer);',
    'panel["inner\\u0048TML"] = answer;',
    'panel["inner\\x48TML"] = answer;',
    'panel.inner\\u{48}TML = answer;',
    'document.write(answer);',
    'document?.writeln(answer);',
    'document["write"](answer);',
    "globalThis.document['writeln'](answer);",
    'eval(answer);',
    'globalThis["eval"](answer);',
    'new Function(answer);',
    'new globalThis["Function"](answer);',
    'range.createContextualFragment(answer);',
    'new DOMParser().parseFromString(answer, "text/html");',
  ];
  for (const source of planted) assert.notDeepEqual(sinksIn(source), [], source);

  const harmless = [
    'panel.textContent = answer;',
    'panel.append(document.createTextNode(answer));',
    'item.setAttribute("href", url);',
    'const value = record["innerText"];',
    'showInfo("Preparing the merchant\\u2019s secure checkout\\u2026");',
    'const smile = "\\u{1F600}";',
    'const text = writer.write(chunk);',
    'const evaluated = retrieval(answer);',
  ];
  for (const source of harmless) assert.deepEqual(sinksIn(source), [], source);
});

test("a sink is reported with its line", () => {
  assert.deepEqual(sinksIn('const a = 1;\nconst b = 2;\nel["innerHTML"] = a;'), ['3: el["innerHTML"] = a;']);
});

test("no page source parses text as markup or code", async () => {
  const found = [];
  const read = [];
  for await (const path of sources(FRONTEND)) {
    read.push(relative(FRONTEND, path));
    for (const sink of sinksIn(await readFile(path, "utf8"))) found.push(`${relative(FRONTEND, path)}:${sink}`);
  }
  assert.ok(read.includes(join("case", "memorandum.js")), "the page's sources were read");
  assert.deepEqual(found, []);
});
