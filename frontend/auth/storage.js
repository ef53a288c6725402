// The authentication client's session storage: the program's credential
// store, never the web view's own storage. Each operation is exactly one
// native call; nothing is cached, retried or translated, so a rejected call
// rejects with the native error code and the client deals with it.
export const AUTH_CREDENTIAL_PREFIX = "supabase-auth:";

export class AuthCredentialStorage {
  #invoke;

  constructor(invoke) {
    this.#invoke = invoke;
  }

  async getItem(key) {
    const value = await this.#invoke("credential_get", { name: AUTH_CREDENTIAL_PREFIX + key });
    return value ?? null;
  }

  async setItem(key, value) {
    await this.#invoke("credential_set", { name: AUTH_CREDENTIAL_PREFIX + key, value });
  }

  async removeItem(key) {
    await this.#invoke("credential_delete", { name: AUTH_CREDENTIAL_PREFIX + key });
  }
}
