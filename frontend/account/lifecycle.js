// The account's lifecycle requests: the verified data export saved as a
// file, the deletion request, the controlled subject-access review, and the
// line that shows the latest of them.
import { ServiceHttpError } from "../api/errors.js";
import { page } from "../page/state.js";
import { el, idempotencyKey, showInfo } from "../page/ui.js";
import { accountHooks, withButtonDisabled, wireQueuedButton } from "./billing.js";
import {
  accountLifecycleRequests, downloadAccountDataExport, requestAccountDataExport, requestAccountDeletion,
  requestSubjectAccessReview,
} from "./operations.js";

const spaced = (text) => text.replaceAll("_", " ");
const KINDS = { data_export: "Data export", subject_access_review: "Additional-data review" };

export function lifecycleLineText(requests, formatDate = (date) => date.toLocaleDateString()) {
  if (requests.length === 0) return "No account data or deletion request is currently recorded.";
  return requests.slice(0, 3).map((request) =>
    `${KINDS[request.request_type] ?? "Account deletion"}: ${spaced(request.status)} ` +
    `(${formatDate(new Date(request.requested_at))})`).join(" · ");
}

// A refused list leaves the line as it was.
export async function drawLifecycleLine() {
  const requests = await accountLifecycleRequests(page.apiClient);
  el("account-lifecycle-status").textContent = lifecycleLineText(requests);
}

export async function exportAccountData() {
  if (!page.apiClient) throw new Error("configuration required");
  await withButtonDisabled("request-account-export-button", async () => {
    const request = await requestAccountDataExport(page.apiClient, idempotencyKey("account-export"));
    // A pending export is not waited for: asking again later makes a new request.
    if (request.status !== "ready" && request.status !== "completed") {
      throw new ServiceHttpError(0, "ACCOUNT_EXPORT_NOT_READY");
    }
    const artifact = await downloadAccountDataExport(page.apiClient, request.request_id);
    const path = await accountHooks.invoke("export_memorandum", { caseId: request.request_id, content: artifact.content });
    await drawLifecycleLine();
    showInfo(`Your account data export was verified and saved to ${path}`);
  });
}

export async function requestDeletion() {
  const version = page.publicAccountConfig?.deletion_policy_version;
  if (!page.apiClient || page.publicAccountConfig?.enabled !== true || typeof version !== "string" || version === "") {
    throw new Error("configuration required");
  }
  const question = `Request deletion of this VELMO account under policy ${version}? Product access will be revoked, ` +
    "while records the policy requires may be retained.";
  if (!accountHooks.confirm(question)) return;
  await withButtonDisabled("request-account-deletion-button", async () => {
    const reply = await requestAccountDeletion(page.apiClient, idempotencyKey("account-deletion"), version);
    await drawLifecycleLine();
    showInfo(reply.created
      ? "Your account deletion request was recorded for controlled processing."
      : "An active account deletion request already exists; its current status is shown below.");
  });
}

export async function requestAccessReview() {
  const reference = page.publicAccountConfig?.subject_access_policy_reference;
  if (!page.apiClient || page.publicAccountConfig?.controlled_subject_access_review_enabled !== true ||
      typeof reference !== "string" || reference === "") {
    throw new Error("SUBJECT_ACCESS_REVIEW_UNAVAILABLE");
  }
  if (!accountHooks.confirm(`Request controlled review of additional account-linked data under ${reference}?`)) return;
  await withButtonDisabled("request-subject-access-review-button", async () => {
    const review = await requestSubjectAccessReview(page.apiClient, idempotencyKey("subject-access-review"), reference);
    await drawLifecycleLine();
    showInfo(review.status === "pending"
      ? "Your controlled subject-access review was recorded and awaits an operator."
      : `Your controlled subject-access review is ${spaced(review.status)}.`);
  });
}

export function wireAccountRequests() {
  wireQueuedButton("request-account-export-button", exportAccountData);
  wireQueuedButton("request-account-deletion-button", requestDeletion);
  wireQueuedButton("request-subject-access-review-button", requestAccessReview);
}
