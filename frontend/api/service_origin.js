// The check of the configured service origin. Plain http is allowed only for
// a loopback host (local development and tests).
import { ServiceOriginError } from "./errors.js";

const IPV4 = /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/;

export function checkServiceOrigin(text) {
  if (typeof text !== "string" || text.trim() === "") throw new ServiceOriginError("service_origin_missing");
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    throw new ServiceOriginError("service_origin_invalid");
  }
  const loopback = url.protocol === "http:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost");
  if (url.protocol !== "https:" && !loopback) throw new ServiceOriginError("service_origin_not_https");
  // The serialised URL shows an empty query or fragment that search and hash hide.
  const afterHost = url.href.slice(url.origin.length);
  if (url.username || url.password || (url.pathname !== "" && url.pathname !== "/") || afterHost.includes("?")
      || afterHost.includes("#") || (url.protocol === "https:" && url.port !== "")) {
    throw new ServiceOriginError("service_origin_not_exact");
  }
  if (IPV4.test(url.hostname) && !loopback) throw new ServiceOriginError("service_origin_is_ip_literal");
  return url.origin;
}
