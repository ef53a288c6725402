#!/usr/bin/env python3
"""Writes the turn fixtures of the turn-rule tests, with every checksum
computed here, independently of the C++ under test.

  make_turn_fixtures.py SOURCE_DIR           rewrite tests/customer_turn/fixtures/
  make_turn_fixtures.py SOURCE_DIR --check   fail when a committed fixture differs

Checksums:
- prompt and question: SHA-256 of the UTF-8 bytes of the text;
- input, examples and output schema of an advisor turn: SHA-256 of the compact
  text with sorted members and every non-ASCII character escaped as UTF-16
  units, which is what json.dumps(sort_keys=True, separators=(",", ":"),
  ensure_ascii=True) writes for values of strings, integers, booleans and
  null without U+007F.
"""
import hashlib
import json
import os
import sys


def sha_text(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def canonical_sha(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")).hexdigest()


RESEARCH_TOOLS = ["search_corpus", "open_passages", "open_provision", "find_in_document", "get_adjacent_passages",
                  "get_document_metadata", "list_document_structure", "calculate_decimal"]
OWNER_TOOLS = ["commission_preparer", "commission_reviewer", "commission_preparer_revision",
               "commission_reviewer_recheck", "await_delegation"]
EFFORT = {"owner": "max", "preparer": "medium", "reviewer": "xhigh"}


def tool(name, description):
    return {
        "type": "function",
        "name": name,
        "description": description,
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"],
                       "additionalProperties": False},
        "strict": True,
    }


def customer_turn(role, phase, tools, invocation_id, run_id):
    instructions = ("You are the " + role + " of a Maltese VAT research memorandum. "
                    "Cite the provision for every statement; say when the sources are silent.")
    return {
        "contract_version": "velmo-customer-responses-turn-v1",
        "workflow_contract": "agentic-memo-max-owner-v2",
        "tenant_id": "5f0c8f7e-3c1a-4d2b-9e8f-0a1b2c3d4e5f",
        "user_id": "0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b",
        "device_id": "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
        "execution_session_id": "11111111-2222-4333-8444-555555555555",
        "case_id": "9c8b7a6f-5e4d-4c3b-a2b1-0f9e8d7c6b5a",
        "run_id": run_id,
        "invocation_id": invocation_id,
        "role": role,
        "phase": phase,
        "profile_id": "max-owner-" + role,
        "profile_version": "2.3.0",
        "prompt_checksum_sha256": sha_text(instructions),
        "input_checksum_sha256": "0123456789abcdef" * 4,
        "output_schema_checksum_sha256": "fedcba9876543210" * 4,
        "requested_model_identifier": "gpt-6.1-sol",
        "funding_source": "customer_managed",
        "idempotency_key": "turn:" + invocation_id + ":1",
        "timeout_seconds": 300,
        "max_input_tokens": 400000,
        "body": {
            "model": "gpt-6.1-sol",
            "instructions": instructions,
            "input": [
                {"role": "user", "content": [{"type": "input_text", "text": "Is the supply of e-books taxed at 5%?"}]},
                {"type": "function_call_output", "call_id": "call_1", "output": "{\"passages\":[]}"},
            ],
            "store": False,
            "reasoning": {"effort": EFFORT[role]},
            "include": ["reasoning.encrypted_content"],
            "tools": tools,
            "tool_choice": "auto",
            "parallel_tool_calls": True,
            "max_output_tokens": 32000,
            "text": {"format": {"type": "json_schema", "name": "owner_step", "schema": {
                "type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"],
                "additionalProperties": False}, "strict": True}},
            "safety_identifier": "c6f1e1d4a5b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c",
            "metadata": {"velmo_invocation_id": invocation_id, "velmo_role": role, "velmo_attempt": "1"},
        },
    }


def advisor_turn(question, language, examples, connector_kind, content_text=None, content=None):
    instructions = "Judge whether the customer's question should be split into separate enquiries."
    with open(os.path.join(SOURCE_DIR, "contract", "desktop-contract.json"), encoding="utf-8") as f:
        schema = json.load(f)["models"]["AdvisorResult"]
    if content is None:
        content = {"question": question, "language": language, "examples": examples}
    if content_text is None:
        # Not canonical on purpose: the checksum is over the parsed content.
        content_text = "\n " + json.dumps(content, indent=1, ensure_ascii=False) + " \n"
    invocation_id = "7d3e2f1a-0b9c-4d8e-af6b-5c4d3e2f1a0b"
    assessment_id = "3f2e1d0c-9b8a-4f6e-8d5c-4b3a2f1e0d9c"
    return {
        "contract_version": "question-suitability-advisor-v1",
        "tenant_id": "5f0c8f7e-3c1a-4d2b-9e8f-0a1b2c3d4e5f",
        "user_id": "0e6d7c8b-9a0f-4e1d-8c2b-3a4f5e6d7c8b",
        "device_id": "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
        "execution_session_id": "11111111-2222-4333-8444-555555555555",
        "assessment_id": assessment_id,
        "invocation_id": invocation_id,
        "connector_kind": connector_kind,
        "requested_model_identifier": "gpt-6.1-sol",
        "funding_source": "customer_managed",
        "profile_id": "question-suitability-advisor",
        "profile_version": "1.0.0",
        "profile_checksum_sha256": "00112233445566778899aabbccddeeff" * 2,
        "question_checksum_sha256": sha_text(content["question"]),
        "prompt_checksum_sha256": sha_text(instructions),
        "examples_checksum_sha256": canonical_sha(content["examples"]),
        "input_checksum_sha256": canonical_sha(content),
        "output_schema_checksum_sha256": canonical_sha(schema),
        "idempotency_key": "advisor:" + invocation_id,
        "timeout_seconds": 120,
        "max_input_tokens": 200000,
        "body": {
            "model": "gpt-6.1-sol",
            "instructions": instructions,
            "input": [{"role": "user", "content": content_text}],
            "store": False,
            "reasoning": {"effort": "max"},
            "include": ["reasoning.encrypted_content"],
            "tools": [],
            "tool_choice": "auto",
            "parallel_tool_calls": False,
            "max_output_tokens": 4000,
            "text": {"format": {"type": "json_schema", "name": "advisor_result", "schema": schema, "strict": True}},
            "safety_identifier": "c6f1e1d4a5b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c",
            "metadata": {"velmo_invocation_id": invocation_id, "velmo_assessment_id": assessment_id,
                         "velmo_purpose": "question-suitability-advisor-v1"},
        },
    }


def examples():
    return {
        "version": "question-advisor-examples-v1",
        "examples": [
            {"label": "A", "question_text": "What VAT rate applies to hotel stays in Malta?",
             "observed_outcome": "One focused memorandum.", "workload_annotation": "single issue"},
            {"label": "B", "question_text": "Explain VAT on imports, exports, property and payroll.",
             "observed_outcome": "Split into four enquiries.", "workload_annotation": "four unrelated issues"},
        ],
    }


def fixtures():
    out = {}
    out["customer-intake-owner.json"] = customer_turn(
        "owner", "intake", [], "2b3c4d5e-6f70-4819-aa2b-3c4d5e6f7081", None)
    out["customer-research-preparer.json"] = customer_turn(
        "preparer", "research", [tool(n, "Research tool " + n + ".") for n in RESEARCH_TOOLS],
        "2B3C4D5E-6F70-4819-AA2B-3C4D5E6F7082", "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d")
    owner_tools = [tool(n, "Tool " + n + ".") for n in RESEARCH_TOOLS + OWNER_TOOLS]
    owner_tools[-1]["description"] = ""
    out["customer-research-owner.json"] = customer_turn(
        "owner", "research", owner_tools, "2b3c4d5e-6f70-4819-aa2b-3c4d5e6f7083", "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d")
    out["advisor-ascii.json"] = advisor_turn(
        "We sell software subscriptions to EU consumers and also rent out a flat in Sliema. What VAT applies?",
        "en", examples(), "openai_api")
    ex = examples()
    ex["examples"][0]["observed_outcome"] = "Un seul m\u00e9morandum \U0001F600."
    out["advisor-non-ascii.json"] = advisor_turn(
        "Quelle TVA s'applique \u00e0 un caf\u00e9 \u00e0 La Valette ? \U0001F600 \u201cr\u00e9ponse\u201d",
        "fr-MT", ex, "codex_subscription")
    # A content text that repeats a member: the last occurrence counts, and the
    # checksum is over the parsed object, where the member appears once.
    content = {"question": "Is a repeated member hashed once?", "language": "en", "examples": examples()}
    text = ('{"question":"Is a repeated member hashed once?","language":"xx","language":"en","examples":'
            + json.dumps(examples(), separators=(",", ":")) + "}")
    out["advisor-repeated-member.json"] = advisor_turn(None, None, None, "openai_api", content_text=text, content=content)
    return out


def render(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


if __name__ == "__main__":
    SOURCE_DIR = sys.argv[1]
    folder = os.path.join(SOURCE_DIR, "tests", "customer_turn", "fixtures")
    check = "--check" in sys.argv
    status = 0
    for name, value in fixtures().items():
        path = os.path.join(folder, name)
        text = render(value)
        if check:
            with open(path, encoding="utf-8") as f:
                if f.read() != text:
                    print(f"{name} differs from what the script computes", file=sys.stderr)
                    status = 1
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    sys.exit(status)
