// Errors of the service client. Callers tell them apart by status and
// errorCode only; the message is what the page's alert shows.
export class ServiceHttpError extends Error {
  // status: the reply's HTTP status, or 0 when the client made the error.
  constructor(status, errorCode) {
    super(`${status}:${errorCode}`);
    this.name = "ServiceHttpError";
    this.status = status;
    this.errorCode = errorCode;
  }
}

export class ServiceOriginError extends Error {
  constructor(code) {
    super(code);
    this.name = "ServiceOriginError";
    this.code = code;
  }
}

// The execution session was replaced or is gone.
export const isSessionReplacementAllowed = (error) =>
  error instanceof ServiceHttpError && error.status === 410 && error.errorCode === "EXECUTION_SESSION_REPLACEMENT_ALLOWED";

export const isNotFound = (error) => error instanceof ServiceHttpError && error.status === 404 && error.errorCode === "NOT_FOUND";
