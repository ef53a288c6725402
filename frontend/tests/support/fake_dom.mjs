// Just enough of a document for the page's alert and panel helpers in Node:
// elements by id with text, attributes, classes and the hidden flag.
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
}

export function fakeDocument(ids) {
  const elements = new Map(ids.map((id) => [id, new FakeElement(id)]));
  return { getElementById: (id) => elements.get(id) ?? null, body: new FakeElement("body") };
}
