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
// or the compiler. execCommand is refused whole: its "insertHTML" parses
// markup, and the content security policy does not stop it.
//
// What a text check cannot see, and review has to: a name made at run time
// (`panel[name]`, `"inner" + "HTML"`); the document reached through a
// function's parameter or result (`show(document)`, `document.open()`,
// `node.getRootNode()`), through `this`, or kept in an array or object and
// taken out again; a sink method called through call, apply, bind or
// Reflect.apply (`item.setAttribute.call(item, "onclick", code)`); an
// attribute name or a timer's code held in a variable before the call
// (`item.setAttribute(name, value)`, `setTimeout(code)`); and markup or code
// that never passes through a page source (the document itself, whose inline
// scripts the content security policy refuses).
const SINK_NAMES = /\b(innerHTML|outerHTML|insertAdjacentHTML|setHTML|setHTMLUnsafe|parseHTMLUnsafe|srcdoc|createContextualFragment|DOMParser|execCommand)\b/g;
const COMPILERS = /\beval\s*\(|\bFunction\s*\(/g;
const BRACKETED = /\[\s*(["'`])(?:write|writeln|eval|Function)\1\s*\]/g;
// The call of a method named `name`, by dot, optional or bracket access, up
// to its opening parenthesis.
const called = (name) => `\\b${name}\\s*(?:["'\`]\\s*\\])?\\s*(?:\\?\\.\\s*)?\\(\\s*`;
// An event-handler attribute: its value is compiled as script.
const HANDLER_ATTRIBUTES = new RegExp(
  `${called("(?:setAttribute|createAttribute)")}["'\`]\\s*on|${called("(?:setAttributeNS|createAttributeNS)")}[^,()]*,\\s*["'\`]\\s*on`, "gi");
// A timer handed a string compiles it.
const STRING_TIMERS = new RegExp(`${called("set(?:Timeout|Interval)")}["'\`]`, "g");
const DOCUMENTS = ["document", "ownerDocument", "contentDocument"];
const IDENTIFIER = "[A-Za-z_$][\\w$]*";
const literally = (name) => name.replace(/\$/g, "\\$");

// The names the document goes by in a source: its own, and every name it is
// assigned to (`const d = document`, `doc = item.ownerDocument`,
// `const { document: d } = globalThis`), followed through further aliases.
function documentNames(text) {
  const names = new Set(DOCUMENTS);
  for (let size = 0; size !== names.size;) {
    size = names.size;
    for (const name of [...names]) {
      const assigned = new RegExp(
        `(?<![\\w$])(${IDENTIFIER})\\s*=(?![=>])\\s*(?:${IDENTIFIER}\\s*\\??\\.\\s*)*${literally(name)}\\s*(?=[;,)\\]}\\n]|$)`, "g");
      const destructured = new RegExp(`(?<![\\w$])${literally(name)}\\s*:\\s*(${IDENTIFIER})`, "g");
      for (const rule of [assigned, destructured]) {
        for (const match of text.matchAll(rule)) names.add(match[1]);
      }
    }
  }
  return names;
}

// A write or writeln called on the document under any of its names.
function documentWrites(text) {
  const names = [...documentNames(text)].map(literally).join("|");
  return new RegExp(`(?<![\\w$])(?:${names})\\s*\\??\\.\\s*write(?:ln)?\\b`, "g");
}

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
  for (const rule of [SINK_NAMES, COMPILERS, BRACKETED, HANDLER_ATTRIBUTES, STRING_TIMERS, documentWrites(text)]) {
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
    'document.execCommand("insertHTML", false, answer);',
    'globalThis.document["execCommand"]("insertHTML", false, answer);',
    'const d = document;\nd.write(answer);',
    'const d = globalThis.document;\nd?.writeln(answer);',
    'let doc;\ndoc = panel.ownerDocument;\ndoc.write(answer);',
    'const { document: $d } = globalThis;\n$d.write(answer);',
    'const d = document, e = d;\ne.writeln(answer);',
    'panel.ownerDocument.write(answer);',
    'frame.contentDocument?.writeln(answer);',
    'item.setAttribute("onclick", answer);',
    "item.setAttribute('ONMOUSEOVER', answer);",
    'item["setAttribute"](`onerror`, answer);',
    'item?.setAttribute?.("onload", answer);',
    'item.setAttributeNS(null, "onfocus", answer);',
    'item.setAttribute("on\\u0063lick", answer);',
    'item.setAttributeNode(document.createAttribute("onblur"));',
    'setTimeout("run(" + answer + ")", 10);',
    'globalThis.setInterval(`tick(${answer})`, 1_000);',
    'globalThis["setTimeout"]("tick()", 0);',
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
    'const body = document.body;\nbody.write(chunk);',
    'if (node == document) stream.write(chunk);',
    'item.setAttribute("open", "");',
    'item.setAttribute(name, "one");',
    'setTimeout(() => tick("now"), 10);',
    'const timer = setInterval(poll, 1_000);',
    'const command = "insert";',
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
