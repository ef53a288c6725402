#!/usr/bin/env node
// Checks the desktop contract document and computes its checksum.
//
//   node contract/check-contract.mjs                 check only (exit 1 on any fault)
//   node contract/check-contract.mjs --write         store the recomputed checksum
//   node contract/check-contract.mjs --emit-cpp OUT  check, then write OUT: a C++
//                                                    source holding the document bytes
//   node contract/check-contract.mjs --print-checksum
//   --document PATH                                  check another copy (tests)
//
// The document is stored as two-space indented JSON with the members of every
// object sorted by key, integers only, non-ASCII characters written as
// themselves, and one final newline. contract_checksum_sha256 is the SHA-256 of
// the compact text of the document without that member: members sorted, no
// white space, and every character outside ASCII written as \u escapes of its
// UTF-16 code units in lower-case hexadecimal.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
let documentPath = path.join(here, 'desktop-contract.json');

const MODEL_NAMES = [
  'AdapterRequest', 'AdapterResponse', 'AdvisorResult', 'AgenticMemoQuestionV1', 'AssessmentCancel',
  'AssessmentDecision', 'AssessmentStatus', 'CaseMessageBody', 'CaseResponse', 'ChannelClaimResponse',
  'ChannelFailureRequest', 'ChannelTurnResultRequest', 'ClaimBody', 'ClaimedCustomerTurnResponse',
  'ClaimedQuestionAdvisorResponse', 'ClaimedTaskResponse', 'ClarificationBody', 'ConnectorInvocation',
  'CreateConversationalCaseBody', 'CreateProfessionalCaseBody', 'CustomerDeliveryStatus', 'CustomerResponsesTurn',
  'DesktopContractCompatibilityResponse', 'DeviceProofBody', 'EnrollDeviceBody', 'EnrollDeviceResponse',
  'ExecutionSessionBody', 'ExecutionSessionResponse', 'FactConfirmationsBody', 'FailBody', 'HeartbeatBody',
  'IntakeConfirmationV2', 'IntakeMessageV2', 'MaxOwnerQuestionV2', 'NoChannelResponse', 'NoTaskResponse',
  'PendingMessageResponse', 'ProfessionalCaseResponse', 'ProfessionalDecisionBody', 'ProfessionalMemoArtifact',
  'ProfessionalMessageBody', 'ProfessionalReviseBody', 'ProjectionConfirmationBatch', 'ProviderReply',
  'ProviderStartedBody', 'ProviderUsageReport', 'PublicAgenticCaseResponse', 'PublicMaxOwnerCaseResponse',
  'PublicVatResearchCaseResponse', 'PublicVatResearchMemoArtifact', 'QuestionAdvisorTurn',
  'RenderingReceiptRequestV2', 'RevokeDeviceBody', 'RevokeExecutionSessionBody', 'SemanticConfirmationBatch',
  'SignedCustomerTurnResult', 'SignedTaskResult', 'UnderstandingDecisionBody',
];

const KEYWORDS = new Set([
  'type', 'properties', 'required', 'additionalProperties', '$defs', '$ref', 'anyOf', 'oneOf', 'const', 'enum',
  'format', 'pattern', 'minLength', 'maxLength', 'minimum', 'maximum', 'exclusiveMinimum', 'minItems', 'maxItems',
  'items', 'title', 'description', 'default', 'discriminator',
]);
const FORMATS = new Set(['uuid', 'date-time', 'date']);

// The fixed structured-result schema of every question-advisor turn; turns are
// compared with it member for member, so it may not change by a character.
const ADVISOR_RESULT = {
  additionalProperties: false,
  properties: {
    reasons: { items: { maxLength: 300, minLength: 1, type: 'string' }, maxItems: 3, title: 'Reasons', type: 'array' },
    warn_user: { title: 'Warn User', type: 'boolean' },
  },
  required: ['warn_user', 'reasons'],
  title: 'AdvisorResult',
  type: 'object',
};

export function sortedValue(value) {
  if (Array.isArray(value)) return value.map(sortedValue);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sortedValue(value[key]);
    return out;
  }
  return value;
}

// Compact sorted text with every non-ASCII UTF-16 code unit escaped.
export function canonicalJson(value) {
  return JSON.stringify(sortedValue(value)).replace(
    /[\u0080-\uffff]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'),
  );
}

export function contractChecksum(document) {
  const rest = { ...document };
  delete rest.contract_checksum_sha256;
  return createHash('sha256').update(canonicalJson(rest), 'utf8').digest('hex');
}

export function storedForm(document) {
  return JSON.stringify(sortedValue(document), null, 2) + '\n';
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const titleOf = (name) =>
  name.split('_').map((w) => (w ? w[0].toUpperCase() + w.slice(1).toLowerCase() : w)).join(' ');
const deepEqual = (a, b) => JSON.stringify(sortedValue(a)) === JSON.stringify(sortedValue(b));

function checkValues(value, where, faults) {
  if (typeof value === 'number' && !Number.isSafeInteger(value)) faults.push(`${where}: ${value} is not an integer`);
  if (Array.isArray(value)) value.forEach((v, i) => checkValues(v, `${where}/${i}`, faults));
  if (isPlainObject(value)) {
    for (const [k, v] of Object.entries(value)) {
      // Sorting by UTF-16 units and by UTF-8 bytes agree only for ASCII keys.
      if (!/^[\x20-\x7e]*$/.test(k)) faults.push(`${where}: key ${JSON.stringify(k)} is not printable ASCII`);
      checkValues(v, `${where}/${k}`, faults);
    }
  }
}

function checkSchema(schema, where, defs, faults, isProperty) {
  if (!isPlainObject(schema)) {
    faults.push(`${where}: schema is not an object`);
    return;
  }
  for (const key of Object.keys(schema)) {
    if (!KEYWORDS.has(key)) faults.push(`${where}: unknown keyword ${key}`);
  }
  if ('$ref' in schema) {
    const m = /^#\/\$defs\/(.+)$/.exec(schema.$ref);
    if (!m || !defs || !(m[1] in defs)) faults.push(`${where}: reference ${schema.$ref} does not resolve in its model`);
  }
  if ('format' in schema && !FORMATS.has(schema.format)) faults.push(`${where}: format ${schema.format}`);
  if ('properties' in schema) {
    if (schema.type !== 'object') faults.push(`${where}: properties without type object`);
    if (schema.additionalProperties !== false) faults.push(`${where}: additionalProperties is not false`);
    const names = Object.keys(schema.properties);
    const required = schema.required;
    if (!Array.isArray(required) || required.length !== names.length || !names.every((n) => required.includes(n))) {
      faults.push(`${where}: required does not name every property`);
    }
    for (const [name, prop] of Object.entries(schema.properties)) {
      const refers = '$ref' in prop || (Array.isArray(prop.anyOf) && prop.anyOf.some((b) => '$ref' in b));
      if (refers && 'title' in prop) faults.push(`${where}/properties/${name}: a reference carries no title`);
      if (!refers && prop.title !== titleOf(name)) {
        faults.push(`${where}/properties/${name}: title should be ${JSON.stringify(titleOf(name))}`);
      }
      if (Array.isArray(prop.anyOf) && !prop.anyOf.some((b) => deepEqual(b, { type: 'null' }))) {
        faults.push(`${where}/properties/${name}: anyOf without a null branch`);
      }
      checkSchema(prop, `${where}/properties/${name}`, defs, faults, true);
    }
  } else if (schema.type === 'object' && schema.additionalProperties === false) {
    faults.push(`${where}: a closed object without properties`);
  }
  if (isPlainObject(schema.additionalProperties)) checkSchema(schema.additionalProperties, `${where}/additionalProperties`, defs, faults);
  if ('items' in schema) checkSchema(schema.items, `${where}/items`, defs, faults);
  for (const key of ['anyOf', 'oneOf']) {
    if (key in schema) schema[key].forEach((b, i) => checkSchema(b, `${where}/${key}/${i}`, defs, faults));
  }
  void isProperty;
}

export function checkDocument(text) {
  const faults = [];
  let document;
  try {
    document = JSON.parse(text);
  } catch (error) {
    return { faults: [`not JSON: ${error.message}`] };
  }
  if (!isPlainObject(document)) return { faults: ['the document is not an object'] };
  if (storedForm(document) !== text) {
    faults.push('not in the stored form (two-space indent, sorted members, integers as integers, final newline)');
  }
  checkValues(document, '', faults);
  const top = Object.keys(document).sort().join(',');
  if (top !== 'contract_checksum_sha256,model_catalogue,models,protocol,schema_version') {
    faults.push(`top-level members are ${top}`);
  }
  if (document.schema_version !== 'velmo-desktop-contract-manifest-v1') faults.push('schema_version');
  if (!/^[0-9a-f]{64}$/.test(document.contract_checksum_sha256 ?? '')) faults.push('contract_checksum_sha256 form');

  const models = document.models ?? {};
  const names = Object.keys(models).sort();
  if (names.join(',') !== [...MODEL_NAMES].sort().join(',')) faults.push('the models are not the 58 record names');
  for (const name of names) {
    const schema = models[name];
    if (schema?.title !== name) faults.push(`/models/${name}: title is not the model name`);
    if (schema?.type !== 'object') faults.push(`/models/${name}: not an object schema`);
    const defs = schema?.$defs;
    if (defs) {
      for (const [defName, def] of Object.entries(defs)) {
        if (def?.title !== defName) faults.push(`/models/${name}/$defs/${defName}: title is not its name`);
        checkSchema(def, `/models/${name}/$defs/${defName}`, defs, faults);
      }
    }
    checkSchema(schema, `/models/${name}`, defs, faults);
  }
  if (!deepEqual(models.AdvisorResult, ADVISOR_RESULT)) faults.push('/models/AdvisorResult differs from the fixed schema');
  if (!deepEqual(models.AssessmentStatus?.$defs?.AdvisorResult, ADVISOR_RESULT)) {
    faults.push('/models/AssessmentStatus/$defs/AdvisorResult differs from the fixed schema');
  }
  return { document, faults };
}

function cppSource(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 24) lines.push(Array.from(bytes.subarray(i, i + 24)).join(','));
  return `// Generated from contract/desktop-contract.json by contract/check-contract.mjs. Do not edit.
#include "turn_types/desktop_contract.h"

namespace velmo {
namespace {
constexpr unsigned char kDesktopContract[${bytes.length}] = {
${lines.join(',\n')}
};
}  // namespace

std::string_view desktop_contract_text() noexcept {
    return std::string_view(reinterpret_cast<const char*>(kDesktopContract), sizeof kDesktopContract);
}

}  // namespace velmo
`;
}

function main(argv) {
  const at = argv.indexOf('--document');
  if (at >= 0) documentPath = argv[at + 1];
  const bytes = fs.readFileSync(documentPath);
  const text = bytes.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(bytes)) {
    console.error('desktop-contract.json: not valid UTF-8');
    return 1;
  }
  const { document, faults } = checkDocument(text);
  if (document) {
    const checksum = contractChecksum(document);
    if (argv.includes('--write')) {
      document.contract_checksum_sha256 = checksum;
      fs.writeFileSync(documentPath, storedForm(document));
      console.log(`contract_checksum_sha256 = ${checksum}`);
      return main(argv.filter((a) => a !== '--write'));
    }
    if (argv.includes('--print-checksum')) console.log(checksum);
    if (document.contract_checksum_sha256 !== checksum) {
      faults.push(
        `contract_checksum_sha256 is ${document.contract_checksum_sha256}, the document's checksum is ${checksum} ` +
          '(run node contract/check-contract.mjs --write after a deliberate change)',
      );
    }
  }
  if (faults.length) {
    for (const f of faults) console.error(`desktop-contract.json: ${f}`);
    return 1;
  }
  const emit = argv.indexOf('--emit-cpp');
  if (emit >= 0) {
    const out = argv[emit + 1];
    if (!out) {
      console.error('--emit-cpp needs an output path');
      return 1;
    }
    fs.mkdirSync(path.dirname(out), { recursive: true });
    const source = cppSource(bytes);
    // Leave an unchanged file alone so that the build does not recompile it.
    if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== source) fs.writeFileSync(out, source);
  }
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
