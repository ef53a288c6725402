// The desktop contract as the page carries it: constant data and one
// validator per message model, both generated at build time from the one
// contract document.
import { model_catalogue, models, pinnedContractChecksum, protocol } from "./generated/contract_data.js";
import * as generatedValidators from "./generated/validators.js";

export { model_catalogue, models, pinnedContractChecksum, protocol };

function deepFreeze(value) {
  if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const member of Object.values(value)) deepFreeze(member);
  }
  return value;
}
deepFreeze(protocol);
deepFreeze(model_catalogue);
deepFreeze(models);

// Model name -> validator (value -> boolean). A map without a prototype, so
// names such as "toString" name nothing.
export const contractValidators = Object.freeze(Object.assign(Object.create(null), Object.fromEntries(
  Object.keys(models).map((name) => [name, (value) => generatedValidators[name](value) === true]),
)));

export class ContractValidationError extends Error {
  constructor(contractName) {
    super("BACKEND_CONTRACT_INVALID");
    this.name = "ContractValidationError";
    this.contractName = contractName;
  }
}

export function conformsToContract(name, value) {
  if (typeof name !== "string" || !Object.hasOwn(contractValidators, name)) return false;
  return contractValidators[name](value);
}

export function requireContract(name, value) {
  if (!conformsToContract(name, value)) throw new ContractValidationError(name);
  return value;
}

// The page's view of the catalogue entries, in catalogue order.
export const catalogueModels = Object.freeze(model_catalogue.models.map((entry) => Object.freeze({
  identifier: entry.model_identifier,
  label: entry.display_label,
  assuranceHint: entry.selection_status,
  recommended: entry.recommended,
  connectorKinds: entry.connector_kinds,
})));

// The models a connector kind may use, recommended ones first; otherwise in
// catalogue order (the sort is stable).
export function modelsForConnector(kind) {
  return catalogueModels
    .filter((model) => model.connectorKinds.includes(kind))
    .sort((a, b) => Number(b.recommended) - Number(a.recommended));
}

export function modelAssuranceHint(identifier) {
  return catalogueModels.find((model) => model.identifier === identifier)?.assuranceHint ?? "experimental";
}
