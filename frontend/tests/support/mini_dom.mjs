// A small document tree for screen code in Node: elements with children,
// attributes, text, the hidden and disabled flags, click listeners, focus and
// lookups by id and by tag name. Enough to read what a screen drew.
class Element {
  constructor(document, tagName) {
    this.ownerDocument = document;
    this.tagName = tagName.toUpperCase();
    this.children = [];
    this.parent = null;
    this.attributes = new Map();
    this.listeners = new Map();
    this.hidden = false;
    this.disabled = false;
    this.value = "";
    this.className = "";
    this.type = "";
    this.ownText = "";
    const names = () => this.className.split(" ").filter(Boolean);
    this.classList = {
      add: (n) => { if (!names().includes(n)) this.className = [...names(), n].join(" "); },
      remove: (n) => { this.className = names().filter((each) => each !== n).join(" "); },
      contains: (n) => names().includes(n),
    };
  }
  get id() { return this.attributes.get("id") ?? ""; }
  set id(value) { this.attributes.set("id", String(value)); }
  get textContent() { return this.ownText + this.children.map((child) => child.textContent).join(""); }
  set textContent(value) { this.ownText = String(value); this.children = []; }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  removeAttribute(name) { this.attributes.delete(name); }
  append(...nodes) { for (const node of nodes) { node.remove(); node.parent = this; this.children.push(node); } }
  replaceChildren(...nodes) { for (const child of this.children) child.parent = null; this.children = []; this.append(...nodes); }
  remove() { if (this.parent) { this.parent.children = this.parent.children.filter((c) => c !== this); this.parent = null; } }
  after(node) {
    node.remove();
    const siblings = this.parent.children;
    siblings.splice(siblings.indexOf(this) + 1, 0, node);
    node.parent = this.parent;
  }
  contains(node) { for (let at = node; at; at = at.parent) if (at === this) return true; return false; }
  get isConnected() { return this.ownerDocument.body.contains(this); }
  *walk() { for (const child of this.children) { yield child; yield* child.walk(); } }
  querySelectorAll(selector) {
    const tags = selector.split(",").map((t) => t.trim().toUpperCase());
    return [...this.walk()].filter((node) => tags.includes(node.tagName));
  }
  querySelector(selector) { return this.querySelectorAll(selector)[0] ?? null; }
  addEventListener(type, listener) { if (!this.listeners.has(type)) this.listeners.set(type, []); this.listeners.get(type).push(listener); }
  // Resolves when every listener's promise has settled.
  click() {
    if (this.disabled) return Promise.resolve();
    return Promise.all((this.listeners.get("click") ?? []).map((listener) => listener({ type: "click" })));
  }
  focus() { this.ownerDocument.activeElement = this; }
}

// A text node: text only, never an element, so a lookup by tag cannot find it.
class Text {
  constructor(text) { this.tagName = "#text"; this.ownText = String(text); this.children = []; this.parent = null; }
  get textContent() { return this.ownText; }
  remove() { if (this.parent) { this.parent.children = this.parent.children.filter((c) => c !== this); this.parent = null; } }
  *walk() {}
}

// A document whose body holds elements of the given ids (tag: "div" unless named).
export function miniDocument(ids) {
  const document = { activeElement: null };
  document.createElement = (tag) => new Element(document, tag);
  document.createTextNode = (text) => new Text(text);
  document.body = new Element(document, "body");
  document.getElementById = (id) => [...document.body.walk()].find((node) => node.id === id) ?? null;
  document.querySelector = (selector) => document.body.querySelector(selector);
  document.querySelectorAll = (selector) => document.body.querySelectorAll(selector);
  for (const [id, tag = "div", parentId = null] of ids) {
    const element = new Element(document, tag);
    element.id = id;
    (parentId ? document.getElementById(parentId) : document.body).append(element);
  }
  return document;
}

export const texts = (root, tag) => root.querySelectorAll(tag).map((node) => node.textContent);
