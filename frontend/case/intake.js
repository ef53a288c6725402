// The intake checks of a case of the current product: their error type and
// the gate that every entry into that product passes.
export class MaxOwnerIntakeFlowError extends Error {
  constructor(code) {
    super(code);
    this.name = "MaxOwnerIntakeFlowError";
    this.code = code;
  }
}

// The memorandum product must be switched on by the account configuration.
export function requireCurrentProduct(publicAccountConfig) {
  if (publicAccountConfig === null || typeof publicAccountConfig !== "object" || publicAccountConfig.max_owner_memo_enabled !== true) {
    throw new MaxOwnerIntakeFlowError("CUSTOMER_V2_UNAVAILABLE");
  }
}
