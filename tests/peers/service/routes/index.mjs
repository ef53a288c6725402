// Each group of endpoints lives in its own module; a module exports `routes`
// (method, path with :params, name, auth "bearer" or "none", idempotency,
// prove, handle), and optionally `init(state)`, `controls` and
// `allowedHeaders`. Add a module here to add its endpoints.
import * as account from "./account.mjs";
import * as assessments from "./assessments.mjs";
import * as auth from "./auth.mjs";
import * as billing from "./billing.mjs";
import * as cases from "./cases.mjs";
import * as channels from "./channels.mjs";
import * as contract from "./contract.mjs";
import * as devices from "./devices.mjs";
import * as lifecycle from "./lifecycle.mjs";
import * as sessions from "./sessions.mjs";
import * as turns from "./turns.mjs";

export const routeModules = [account, auth, contract, devices, sessions, turns, channels, assessments, cases, billing, lifecycle];
