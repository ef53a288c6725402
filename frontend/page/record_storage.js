// Texts too large for the web view's local storage, kept in the page origin's
// IndexedDB: one object store of texts under the same keys local storage
// would use. Local storage holds about 5.2 million characters per origin,
// fewer than one sealed delivery record of the largest claim may need.
//
// Every change is conditional: a write or a removal happens only when the
// stored text is exactly the one the caller expects, checked and done in one
// transaction, and resolves only once that transaction has committed, so a
// caller that acts after it acts on a durable record.
//
// Records an earlier version kept in local storage are moved on the first
// opening: each is written here, read back, and only then removed from local
// storage. Every operation waits for that move; while it cannot be done,
// every operation fails, so nothing runs as if those records did not exist.
export const RECORD_DATABASE = "velmo-records";
export const RECORD_STORE = "records";
const VERSION = 1;

export class RecordStorageError extends Error {}

const failure = (what, cause) => new RecordStorageError(`${what}: ${cause?.name ?? cause?.message ?? cause ?? "unknown"}`);

function requestResult(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

export class IndexedRecordStorage {
  #factory;
  #name;
  #legacy;
  #moves;
  #opening = null;
  #db = null;

  // factory: the IDBFactory (globalThis.indexedDB in the page); legacy: the
  // local storage whose entries `moves(key)` selects are moved here.
  constructor(factory, { name = RECORD_DATABASE, legacy = null, moves = () => false } = {}) {
    this.#factory = factory;
    this.#name = name;
    this.#legacy = legacy;
    this.#moves = moves;
  }

  // Opens the database and moves the local-storage records once; a failure
  // is reported to the caller and the next operation tries again.
  ready() {
    if (this.#opening === null) {
      this.#opening = this.#open().then(async (db) => {
        try {
          await this.#moveLegacy(db);
        } catch (error) {
          this.#forget(db);
          db.close();
          throw error;
        }
        return db;
      });
      this.#opening.catch(() => {
        this.#opening = null;
      });
    }
    return this.#opening;
  }

  async #open() {
    let request;
    try {
      request = this.#factory.open(this.#name, VERSION);
    } catch (error) {
      throw failure("open", error);
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(RECORD_STORE)) db.createObjectStore(RECORD_STORE);
    };
    let db;
    try {
      db = await requestResult(request);
    } catch (error) {
      throw failure("open", error);
    }
    // A newer version elsewhere, or the engine closing the connection: the
    // next operation opens again.
    db.onversionchange = () => {
      db.close();
      this.#forget(db);
    };
    db.onclose = () => this.#forget(db);
    this.#db = db;
    return db;
  }

  #forget(db) {
    if (this.#db !== db) return;
    this.#db = null;
    this.#opening = null;
  }

  // One transaction over the store; resolves with what `body` produced once
  // the transaction has committed.
  #transaction(db, mode, body) {
    return new Promise((resolve, reject) => {
      let tx;
      try {
        tx = mode === "readwrite" ? db.transaction(RECORD_STORE, mode, { durability: "strict" }) : db.transaction(RECORD_STORE, mode);
      } catch (error) {
        // A connection the engine has closed: the next operation opens again.
        this.#forget(db);
        reject(failure("transaction", error));
        return;
      }
      let outcome;
      tx.oncomplete = () => resolve(outcome);
      tx.onabort = () => reject(failure("transaction", tx.error));
      try {
        body(tx.objectStore(RECORD_STORE), (value) => {
          outcome = value;
        });
      } catch (error) {
        try {
          tx.abort();
        } catch {
          // Already finished: the abort handler or the rejection below reports it.
        }
        reject(failure("transaction", error));
      }
    });
  }

  #get(db, key) {
    return this.#transaction(db, "readonly", (store, settle) => {
      store.get(key).onsuccess = (event) => settle(event.target.result ?? null);
    });
  }

  // Puts `text` (or deletes, when null) when the stored value is `expected`
  // (null: no entry). Resolves true when changed, false when the stored
  // value was another and nothing was written.
  #change(db, key, text, expected) {
    return this.#transaction(db, "readwrite", (store, settle) => {
      store.get(key).onsuccess = (event) => {
        const current = event.target.result ?? null;
        if (current !== expected) {
          settle(false);
          return;
        }
        if (text === null) store.delete(key);
        else store.put(text, key);
        settle(true);
      };
    });
  }

  async #moveLegacy(db) {
    const legacy = this.#legacy;
    if (!legacy) return;
    const keys = [];
    for (let i = 0; i < legacy.length; i += 1) {
      const key = legacy.key(i);
      if (key !== null && this.#moves(key)) keys.push(key);
    }
    for (const key of keys) {
      const text = legacy.getItem(key);
      if (text === null) continue;
      // An entry already here was moved before (and may have changed since):
      // it is the record, and the local copy is an outdated one.
      await this.#change(db, key, text, null);
      if (await this.#get(db, key) === null) throw new RecordStorageError("move: the record did not read back");
      legacy.removeItem(key);
    }
  }

  // The text under the key, or null.
  async read(key) {
    return this.#get(await this.ready(), key);
  }

  // Writes `text` when the stored value is `expected` (null: no entry).
  // Resolves true once committed; false when the stored value differs and
  // nothing was written. Rejects when the database fails (for example over
  // its quota).
  async write(key, text, expected) {
    if (typeof text !== "string") throw new RecordStorageError("write: not a text");
    return this.#change(await this.ready(), key, text, expected);
  }

  // Removes the entry when the stored value is `expected`; as `write`.
  async remove(key, expected) {
    return this.#change(await this.ready(), key, null, expected);
  }
}
