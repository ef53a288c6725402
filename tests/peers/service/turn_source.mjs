// Turns the service hands out: built from the committed turn fixtures with
// the session's binding and fresh ids, their checksums recomputed here, and
// sealed to the device's X25519 key with Node's crypto in the envelope form
// the native side opens ("A1", ephemeral key, nonce, AES-256-GCM over the
// text with "A1" as associated data, the key from HKDF-SHA256 over the
// agreement with the label and both public keys as info).
import { createCipheriv, createPublicKey, diffieHellman, generateKeyPairSync, hkdfSync, randomBytes, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { digestText, sha256Hex } from "./proof_check.mjs";

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "customer_turn", "fixtures");
const X25519_SPKI_PREFIX = Buffer.from("302a300506032b656e032100", "hex");
const ENVELOPE_LABEL = "velmo-task-envelope-v1";

export function loadFixture(name) {
  if (!/^[a-z0-9-]+$/.test(name)) throw new Error("fixture names are lower-case words");
  return JSON.parse(readFileSync(path.join(FIXTURES, `${name}.json`), "utf8"));
}

// A new turn of the fixture for the session: new invocation and provider
// idempotency key, the session's user, device, session and model, and every
// checksum computed again from the turn's own texts. edit(turn), when given,
// changes the fixture first (a question check puts its question in).
export function turnForSession(fixture, session, changes = {}, edit = null) {
  const turn = structuredClone(loadFixture(fixture));
  edit?.(turn);
  const invocation = randomUUID();
  turn.user_id = session.user_id;
  turn.device_id = session.device_id;
  turn.execution_session_id = session.execution_session_id;
  turn.requested_model_identifier = session.requested_model_identifier;
  turn.body.model = session.requested_model_identifier;
  turn.invocation_id = invocation;
  turn.body.metadata.velmo_invocation_id = invocation;
  const advisor = turn.contract_version === "question-suitability-advisor-v1";
  turn.idempotency_key = `${advisor ? "advisor" : "turn"}:${invocation}:1`;
  Object.assign(turn, changes);
  turn.prompt_checksum_sha256 = sha256Hex(turn.body.instructions);
  if (advisor) {
    turn.connector_kind = session.connector_kind;
    const input = JSON.parse(turn.body.input[0].content);
    turn.output_schema_checksum_sha256 = sha256Hex(digestText(turn.body.text.format.schema));
    turn.input_checksum_sha256 = sha256Hex(digestText(input));
    turn.question_checksum_sha256 = sha256Hex(input.question);
    turn.examples_checksum_sha256 = sha256Hex(digestText(input.examples));
  }
  return turn;
}

// Pads the output of the turn's first tool-call result so that the turn's
// JSON text is exactly `bytes` UTF-8 bytes (a turn as large as a test needs).
export function padTurn(turn, bytes) {
  const item = turn.body.input.find((entry) => entry.type === "function_call_output");
  if (!item) throw new Error("the turn has no tool-call result to pad");
  const missing = bytes - Buffer.byteLength(JSON.stringify(turn));
  if (missing < 0) throw new Error("the turn is already larger");
  item.output += "a".repeat(missing);
  return turn;
}

export function sealEnvelope(text, encryptionPublicKeyB64) {
  const devicePublic = Buffer.from(encryptionPublicKeyB64, "base64");
  const ephemeral = generateKeyPairSync("x25519");
  const ephemeralPublic = Buffer.from(ephemeral.publicKey.export({ format: "jwk" }).x, "base64url");
  const shared = diffieHellman({
    privateKey: ephemeral.privateKey,
    publicKey: createPublicKey({ key: Buffer.concat([X25519_SPKI_PREFIX, devicePublic]), format: "der", type: "spki" }),
  });
  const info = Buffer.concat([Buffer.from(ENVELOPE_LABEL), ephemeralPublic, devicePublic]);
  const key = Buffer.from(hkdfSync("sha256", shared, Buffer.alloc(0), info, 32));
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", key, nonce);
  cipher.setAAD(Buffer.from("A1"));
  const sealed = Buffer.concat([cipher.update(text, "utf8"), cipher.final()]);
  return Buffer.concat([Buffer.from("A1"), ephemeralPublic, nonce, sealed, cipher.getAuthTag()]).toString("base64");
}
