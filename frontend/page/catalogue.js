// The model catalogue's reference model, from the contract the page embeds.
import { model_catalogue as modelCatalogue } from "../contract/contract.js";

export function referenceModelIdentifier() {
  return modelCatalogue.reference_model_identifier;
}
