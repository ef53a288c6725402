// The constants of the service transport, shared by the client and every
// operation module: the time limits, the reply cap and the form of an id.

// The contract check and the device, session, turn and question-check
// operations.
export const SHORT_TIME_LIMIT_MS = 45_000;
// Every call that names no limit of its own.
export const DEFAULT_TIME_LIMIT_MS = 1_260_000;
export const REPLY_CAP_BYTES = 8_388_608;

// Execution session ids and the ids that go into paths.
export const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
