// Errors and ids shared by the service and its route modules.
import { randomUUID } from "node:crypto";

// Lower-case version-4 ids, as the service issues them.
export const newId = () => randomUUID().toLowerCase();

// A refusal: the reply's status and its {"error_code"}.
export class ServiceError extends Error {
  constructor(status, code) {
    super(`${status}:${code}`);
    this.status = status;
    this.code = code;
  }
}

export const fail = (status, code) => {
  throw new ServiceError(status, code);
};
