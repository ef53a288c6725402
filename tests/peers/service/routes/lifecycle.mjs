// The account's lifecycle requests: the portable data export and its
// artifact (with the SHA-256 of the body in "x-velmo-content-sha256"), the
// deletion request under the current deletion policy, the controlled
// subject-access review, and the list of them, newest first. Owner only.
//
// Controls:
//   POST /lifecycle/plan   {export_status?: "ready" (default) | "pending" | ...,
//                           artifact?: null | "upper" (the checksum header in upper case) | "missing" (no header)
//                                      | "tamper" (one byte of the body changed after hashing)
//                                      | "oversize" (a valid body of more than 4 MiB)}
//   GET  /lifecycle/state  {requests: [...], reviews: [...], artifacts: [{request_id, text, checksum}]}
import { createHash } from "node:crypto";

import { fail, newId } from "../common.mjs";
import { nowText, ownerTenant } from "./account.mjs";

const CONTENT_HEADER = "x-velmo-content-sha256";
const DEFAULT_PLAN = { export_status: "ready", artifact: null };
const SCHEMA_VERSION = "account-portable-data-export-1.2";
const OVERSIZE_BYTES = 4 * 1024 * 1024 + 4096;

export function init(state) {
  state.extra.lifecycle = { plan: { ...DEFAULT_PLAN }, requests: [], reviews: [], artifacts: new Map() };
}

const store = (state) => state.extra.lifecycle;
const RESOLVED = ["completed", "rejected", "canceled"];

const publicRequest = ({ tenant_id: _t, ...request }, created) => ({ ...request, created });

function newRequest(ctx, tenantId, type, status) {
  const at = nowText();
  const request = {
    request_id: newId(), request_type: type, status, requested_at: at, updated_at: at,
    resolved_at: RESOLVED.includes(status) ? at : null, tenant_id: tenantId,
  };
  store(ctx.state).requests.unshift(request);
  return request;
}

// The artifact's body: the organisation's data as the service exports it.
// Its text carries characters beyond ASCII, so the checksum is over UTF-8.
function artifactText(ctx, account, tenant, request, oversize) {
  const artifact = {
    export_schema_version: SCHEMA_VERSION,
    request_id: request.request_id,
    tenant_id: account.tenant_id,
    exported_at: nowText(),
    organization: { name: account.organization_name, country: "Malta", locality: "Ħal Qormi" },
    members: tenant.members.map(({ email, role, status }) => ({ email, role, status })),
    lifecycle_requests: store(ctx.state).requests
      .filter((r) => r.tenant_id === account.tenant_id)
      .map(({ request_id, request_type, status }) => ({ request_id, request_type, status })),
    note: "Security and internal qualification records are excluded · see the privacy notice",
  };
  if (oversize) artifact.padding = "x".repeat(OVERSIZE_BYTES);
  return `${JSON.stringify(artifact, null, 2)}\n`;
}

const sha256 = (text) => createHash("sha256").update(Buffer.from(text, "utf8")).digest("hex");

export const routes = [
  {
    name: "account_export_request",
    method: "POST",
    path: "/v1/account/export-requests",
    idempotency: "required",
    handle: (ctx) => {
      const { account } = ownerTenant(ctx);
      if (ctx.json?.export_format !== "json") fail(400, "REQUEST_BODY_INVALID");
      const request = newRequest(ctx, account.tenant_id, "data_export", store(ctx.state).plan.export_status);
      return { status: 200, body: publicRequest(request, true) };
    },
  },
  {
    name: "account_export_artifact",
    method: "GET",
    path: "/v1/account/export-requests/:request_id/artifact",
    handle: (ctx) => {
      const { account, tenant } = ownerTenant(ctx);
      const request = store(ctx.state).requests.find((r) => r.request_id === ctx.params.request_id);
      if (!request || request.tenant_id !== account.tenant_id || request.request_type !== "data_export") fail(404, "NOT_FOUND");
      if (request.status !== "ready" && request.status !== "completed") fail(409, "ACCOUNT_EXPORT_NOT_READY");
      const { artifact: knob } = store(ctx.state).plan;
      const text = artifactText(ctx, account, tenant, request, knob === "oversize");
      const checksum = sha256(text);
      store(ctx.state).artifacts.set(request.request_id, { request_id: request.request_id, text, checksum });
      const headers = {};
      if (knob === "upper") headers[CONTENT_HEADER] = checksum.toUpperCase();
      else if (knob !== "missing") headers[CONTENT_HEADER] = checksum;
      // One byte changed in transit: "Malta" becomes "Malte".
      const sent = knob === "tamper" ? text.replace('"Malta"', '"Malte"') : text;
      if (request.status === "ready") Object.assign(request, { status: "completed", updated_at: nowText(), resolved_at: nowText() });
      return { status: 200, text: sent, headers };
    },
  },
  {
    name: "account_deletion_request",
    method: "POST",
    path: "/v1/account/deletion-requests",
    idempotency: "required",
    handle: (ctx) => {
      const { account } = ownerTenant(ctx);
      if (ctx.json?.confirm_account_deletion_request !== true) fail(400, "REQUEST_BODY_INVALID");
      if (ctx.json.acknowledged_deletion_policy_version !== ctx.state.configuration?.deletion_policy_version) {
        fail(409, "ACCOUNT_DELETION_POLICY_STALE");
      }
      const active = store(ctx.state).requests.find((r) =>
        r.tenant_id === account.tenant_id && r.request_type === "account_deletion" && !RESOLVED.includes(r.status));
      if (active) return { status: 200, body: publicRequest(active, false) };
      return { status: 200, body: publicRequest(newRequest(ctx, account.tenant_id, "account_deletion", "pending"), true) };
    },
  },
  {
    name: "subject_access_review_request",
    method: "POST",
    path: "/v1/account/subject-access-review-requests",
    idempotency: "required",
    handle: (ctx) => {
      const { account } = ownerTenant(ctx);
      const config = ctx.state.configuration ?? {};
      if (config.controlled_subject_access_review_enabled !== true) fail(409, "SUBJECT_ACCESS_REVIEW_UNAVAILABLE");
      if (ctx.json?.confirm_controlled_review_request !== true ||
          ctx.json.acknowledged_subject_access_policy_reference !== config.subject_access_policy_reference) {
        fail(400, "REQUEST_BODY_INVALID");
      }
      const request = newRequest(ctx, account.tenant_id, "subject_access_review", "pending");
      const review = {
        review_id: newId(), request_id: request.request_id, status: "pending", outcome: null, reason_codes: [],
        disclosure_checksum_sha256: null, created_at: request.requested_at, updated_at: request.requested_at, completed_at: null,
      };
      store(ctx.state).reviews.push(review);
      return { status: 200, body: review };
    },
  },
  {
    name: "account_lifecycle_requests",
    method: "GET",
    path: "/v1/account/lifecycle-requests",
    handle: (ctx) => {
      const { account } = ownerTenant(ctx);
      const requests = store(ctx.state).requests.filter((r) => r.tenant_id === account.tenant_id).slice(0, 100);
      return { status: 200, body: { requests: requests.map((r) => publicRequest(r, false)) } };
    },
  },
];

export const controls = [
  {
    method: "POST",
    path: "/lifecycle/plan",
    handle: ({ state, json }) => {
      store(state).plan = { ...DEFAULT_PLAN, ...json };
      return { body: store(state).plan };
    },
  },
  {
    method: "GET",
    path: "/lifecycle/state",
    handle: ({ state }) => ({
      body: { requests: store(state).requests, reviews: store(state).reviews, artifacts: [...store(state).artifacts.values()] },
    }),
  },
];
