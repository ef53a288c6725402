// Reads a reply body under a byte cap and decodes it as strict UTF-8 while
// reading, without keeping the bytes.
import { ServiceHttpError } from "./errors.js";

const tooLarge = () => new ServiceHttpError(0, "RESPONSE_TOO_LARGE");

export async function readBodyCapped(response, cap) {
  const declared = response.headers.get("content-length");
  if (declared !== null) {
    const length = Number(declared);
    if (!Number.isInteger(length) || length < 0 || length > cap) {
      await response.body?.cancel().catch(() => {});
      throw tooLarge();
    }
  }
  if (!response.body) return "";
  const reader = response.body.getReader();
  // Fatal: invalid UTF-8 is an error. A leading byte-order mark is dropped.
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const parts = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > cap) {
        await reader.cancel().catch(() => {});
        throw tooLarge();
      }
      parts.push(decoder.decode(value, { stream: true }));
    }
    parts.push(decoder.decode());
    return parts.join("");
  } catch (error) {
    if (error instanceof ServiceHttpError) throw error;
    throw new ServiceHttpError(0, "RESPONSE_INVALID");
  } finally {
    try {
      reader.releaseLock();
    } catch {
      // A reader with a read still pending cannot be released; it goes with the stream.
    }
  }
}
