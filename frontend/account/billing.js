// Billing: the paid plan's hosted checkout and the hosted billing portal. The
// service prepares a hosted session; the page waits until it is ready and
// hands its link to the desktop's opener, only on the host the public
// account configuration names. Payment and entitlement stay at the service.
import { ServiceHttpError } from "../api/errors.js";
import { invoke } from "../page/host.js";
import { page } from "../page/state.js";
import { el, idempotencyKey, queueOnClick, showInfo } from "../page/ui.js";
import { billingHostedSession, requestBillingCheckout, requestBillingCustomerPortal } from "./operations.js";

// The page's collaborators of the account actions; tests hand in their own.
export const accountHooks = {
  confirm: (text) => globalThis.confirm(text),
  delay: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
  invoke: (command, args) => invoke(command, args),
};
export function setAccountHooks(given) {
  Object.assign(accountHooks, given);
}

const POLL_INTERVAL_MS = 1_000;
const MAX_POLLS = 30;

// Waits from the request's reply until its hosted session is ready: at most
// 30 polls, one second apart.
export async function awaitHostedSession(first, apiClient = page.apiClient, delay = accountHooks.delay) {
  if (!apiClient) throw new Error("configuration required");
  let reply = first;
  for (let polls = 0; ; polls += 1) {
    if (reply.status === "ready") return reply;
    if (reply.status === "failed" || reply.status === "expired") {
      throw new ServiceHttpError(409, "BILLING_HOSTED_SESSION_UNAVAILABLE");
    }
    if (polls === MAX_POLLS) throw new ServiceHttpError(503, "BILLING_HOSTED_SESSION_PENDING");
    await delay(POLL_INTERVAL_MS);
    reply = await billingHostedSession(apiClient, first.request_id);
  }
}

// The serialised link of a ready session, or BILLING_HOSTED_SESSION_INVALID:
// an https link on exactly the allowed host, on its default port, without
// credentials or fragment, that has not expired. A link that does not parse
// at all is refused the same way.
export function checkedHostedLink(session, allowedHost, now) {
  const invalid = () => new ServiceHttpError(0, "BILLING_HOSTED_SESSION_INVALID");
  if (session.hosted_url === null || session.hosted_url_expires_at === null) throw invalid();
  if (typeof allowedHost !== "string" || allowedHost === "") throw invalid();
  if (!(Date.parse(session.hosted_url_expires_at) > now)) throw invalid();
  let url;
  try {
    url = new URL(session.hosted_url);
  } catch {
    throw invalid();
  }
  // An empty fragment ("#") leaves hash empty but is still a fragment.
  if (url.protocol !== "https:" || url.hostname !== allowedHost || url.port !== "" || url.username !== "" ||
      url.password !== "" || url.href.includes("#")) {
    throw invalid();
  }
  return url.href;
}

export async function openHostedSession(session) {
  const link = checkedHostedLink(session, page.publicAccountConfig?.billing_hosted_url_hostname, accountHooks.now());
  await accountHooks.invoke("open_external_https", { url: link });
}

export async function withButtonDisabled(id, action) {
  const button = el(id);
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.disabled = false;
  }
}

export async function startCheckout() {
  if (!page.apiClient || page.publicAccountConfig?.billing_checkout_enabled !== true) {
    throw new Error("configuration required");
  }
  await withButtonDisabled("request-billing-checkout-button", async () => {
    showInfo("Preparing the merchant\u2019s secure checkout\u2026");
    const reply = await requestBillingCheckout(page.apiClient, idempotencyKey("billing-checkout"));
    await openHostedSession(await awaitHostedSession(reply));
    showInfo("Secure checkout opened. VELMO waits for the verified payment event.");
  });
}

export async function openBillingPortal() {
  if (!page.apiClient || page.publicAccountConfig?.billing_enabled !== true) throw new Error("configuration required");
  await withButtonDisabled("request-billing-portal-button", async () => {
    showInfo("Preparing your secure billing portal\u2026");
    const reply = await requestBillingCustomerPortal(page.apiClient, idempotencyKey("billing-portal"));
    await openHostedSession(await awaitHostedSession(reply));
    showInfo("Billing portal opened in your browser.");
  });
}

// A button whose action sends a paid or one-shot request: disabled at the
// click and while its action waits and runs (see queueOnClick), so clicks
// made while another action holds the queue add nothing; the next click
// after it settles is a new request.
export function wireQueuedButton(id, action) {
  queueOnClick(el(id), action);
}

export function wireBilling() {
  wireQueuedButton("request-billing-checkout-button", startCheckout);
  wireQueuedButton("request-billing-portal-button", openBillingPortal);
}
