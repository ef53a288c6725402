// The page's one access point to the device-scoped native commands. A native
// rejection (a bare error code text) passes through unchanged.
import { bytesToBase64 } from "../proofs/encoding.js";

const SCOPE = /^[0-9a-f]{64}$/;

export class DeviceBridge {
  #scope = null;
  #invoke;

  // auth: the token source, an object with an asynchronous accessToken().
  // invoke: the host's invoke of a named native command.
  constructor(auth, invoke) {
    this.auth = auth;
    this.#invoke = invoke;
  }

  setDeviceScope(scope) {
    if (scope !== null && (typeof scope !== "string" || !SCOPE.test(scope))) throw new Error("DEVICE_SCOPE_INVALID");
    this.#scope = scope;
  }

  accessToken() {
    return this.auth.accessToken();
  }

  // Sets the scope first, so that it stays set even when the command fails.
  async devicePublicKeys(scope, createIfMissing) {
    this.setDeviceScope(scope);
    return this.#invoke("device_public_keys", { scope, createIfMissing });
  }

  async nextProofCounter() {
    return this.#invoke("next_proof_counter", { scope: this.#requireScope() });
  }

  async signWithDeviceKey(bytes) {
    const scope = this.#requireScope();
    return this.#invoke("sign_with_device_key", { payloadB64: bytesToBase64(bytes), scope });
  }

  async openTaskEnvelope(ciphertextB64) {
    return this.#invoke("open_task_envelope", { ciphertextB64, scope: this.#requireScope() });
  }

  #requireScope() {
    if (this.#scope === null) throw new Error("DEVICE_SCOPE_UNAVAILABLE");
    return this.#scope;
  }
}
