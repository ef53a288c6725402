// Just enough of a document for the page's alert and panel helpers in Node:
// elements by id with text, attributes, classes, the hidden flag and
// listeners (kept, never called).
class FakeClassList {
  #names = new Set();
  add(name) { this.#names.add(name); }
  remove(name) { this.#names.delete(name); }
  contains(name) { return this.#names.has(name); }
}

class FakeElement {
  constructor(id) {
    this.id = id;
    this.textContent = "";
    this.hidden = false;
    this.classList = new FakeClassList();
    this.attributes = new Map();
  }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.get(name) ?? null; }
  removeAttribute(name) { this.attributes.delete(name); }
  reset() { this.resets = (this.resets ?? 0) + 1; }
  replaceChildren(...children) { this.children = children; }
  append(...children) { this.children = [...(this.children ?? []), ...children]; }
  addEventListener(type, listener) { (this.listeners ??= []).push([type, listener]); }
}

// Elements of the given ids; with ids null, any id names an element.
export function fakeDocument(ids = null) {
  const elements = new Map((ids ?? []).map((id) => [id, new FakeElement(id)]));
  const getElementById = (id) => {
    if (!elements.has(id) && ids === null) elements.set(id, new FakeElement(id));
    return elements.get(id) ?? null;
  };
  return {
    getElementById, body: new FakeElement("body"), querySelector: () => null, createElement: (tag) => new FakeElement(tag),
  };
}
