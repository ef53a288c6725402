// The carrier of connector failure codes, and how any error becomes the code
// reported to the service.
import { ServiceHttpError } from "../api/errors.js";

export class ConnectorError extends Error {
  constructor(code) {
    super(code);
    this.name = "ConnectorError";
    this.code = code;
  }
}

export const CONNECTOR_CODE = /^connector_[a-z0-9_:-]{1,180}$/;

// The code a claimed task's failure is reported with. Native rejections are
// bare code texts; those outside the connector family are not passed on.
export function connectorFailureCode(error) {
  if (error instanceof ConnectorError) return error.code;
  if (error instanceof ServiceHttpError) return `desktop_api_${String(error.errorCode).toLowerCase()}`;
  if (error !== null && typeof error === "object" && error.name === "AbortError") return "connector_aborted";
  if (error instanceof Error && CONNECTOR_CODE.test(error.message)) return error.message;
  if (typeof error === "string" && CONNECTOR_CODE.test(error)) return error;
  return "connector_execution_failed";
}

// A refusal that repeating the call cannot change. Status 0 (made by the
// client itself), 408, 425, 429 and 5xx may pass on a later try.
export function isFinalServiceError(error) {
  return error instanceof ServiceHttpError && error.status >= 400 && error.status <= 499
    && error.status !== 408 && error.status !== 425 && error.status !== 429;
}
