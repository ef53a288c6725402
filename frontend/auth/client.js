// The authentication client of the page: one instance for the page's life,
// made from the deployment configuration, keeping its session in the
// credential store.
import { AuthClient } from "@supabase/auth-js";

import { AuthCredentialStorage } from "./storage.js";

// "sb-" + the first label of the authentication host + "-auth-token": the
// key under which the client keeps the serialised session.
export function authStorageKey(supabaseUrl) {
  const label = new URL(supabaseUrl).hostname.split(".")[0];
  return `sb-${label}-auth-token`;
}

export function createAuthClient(deploymentConfig, invoke, { fetch } = {}) {
  const url = deploymentConfig.supabaseUrl.replace(/\/+$/, "");
  return new AuthClient({
    url: `${url}/auth/v1`,
    headers: { apikey: deploymentConfig.supabaseAnonKey },
    storageKey: authStorageKey(deploymentConfig.supabaseUrl),
    storage: new AuthCredentialStorage(invoke),
    persistSession: true,
    autoRefreshToken: true,
    detectSessionInUrl: false,
    ...(fetch ? { fetch } : {}),
  });
}

// The token source of the device bridge and the service client: the current
// session's access token, or "AUTH_SESSION_UNAVAILABLE".
export function authTokenSource(authClient) {
  return {
    async accessToken() {
      let result;
      try {
        result = await authClient.getSession();
      } catch {
        throw new Error("AUTH_SESSION_UNAVAILABLE");
      }
      const token = result?.error ? null : result?.data?.session?.access_token;
      if (typeof token !== "string" || token === "") throw new Error("AUTH_SESSION_UNAVAILABLE");
      return token;
    },
  };
}
