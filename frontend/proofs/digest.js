// SHA-256 digests through the web platform's cryptography interface.
import { bytesToHex, typedCanonicalText } from "./encoding.js";

const encoder = new TextEncoder();

export async function sha256BytesHex(bytes) {
  return bytesToHex(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)));
}

// The text's UTF-8 encoding (an unpaired surrogate as U+FFFD, as the text
// encoder writes it).
export async function sha256Hex(text) {
  return sha256BytesHex(encoder.encode(text));
}

// The typed canonical text is ASCII, so its bytes are its code units.
export async function typedChecksum(value) {
  return sha256BytesHex(encoder.encode(typedCanonicalText(value)));
}
