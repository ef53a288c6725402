"""A recorded-journey pack that passes every check of this build, written
independently of the program's own code: the tests that run whole programs
make their packs here."""
import hashlib
import json


def _digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def valid_pack(deployment, question="Is VAT due on a sale of goods from Malta to Italy?"):
    """deployment: the program's deployment_config answer."""
    codes = ["backend_feedback_contract_update", "backend_semantic_feedback_contract_update",
             "backend_desktop_transport_contract_update", "backend_desktop_transport_and_feedback_contract_update",
             "backend_desktop_transport_and_semantic_feedback_contract_update"]
    boundaries = [{"ordinal": (i * 11) % 30 + 1, "code": codes[i % 5],
                   "source_normalized_request_sha256": _digest(f"source {i}"),
                   "current_request_sha256": _digest(f"current {i}")} for i in range(30)]
    return {
        "question": question,
        "connector_kind": "fake_local",
        "service_origin": deployment["serviceOrigin"],
        "supabase_url": deployment["supabaseUrl"],
        "supabase_anon_key": deployment["supabaseAnonKey"],
        "recorded_pack": {
            "schema_version": "velmo-recorded-windows-journey-pack-v2",
            "evidence_class": "content_addressed_offline_regression",
            "certification_eligible": False,
            "production_activation_eligible": False,
            "journey_question": question,
            "steps": [{"n": i} for i in range(30)],
            "pack_checksum_sha256": _digest("pack"),
            "recording_sources": ["recording-1"],
            "regression_derivation": {
                "schema_version": "velmo-recorded-regression-derivation-v1",
                "source_response_evidence_class": "codex_subscription_development",
                "source_pack_checksum_sha256": _digest("source pack"),
                "request_set_checksum_sha256": _digest("request set"),
                "rebound_static_boundaries": boundaries,
            },
            "expected_result": {"initial_model_step_count": 30, "targeted_repair_step_count": 0},
        },
    }


def write_pack(path, deployment, **kwargs):
    with open(path, "w") as out:
        json.dump(valid_pack(deployment, **kwargs), out, indent=2)


def valid_receipt():
    return {"schema_version": "velmo-windows-journey-receipt-v1",
            "case_id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
            "final_state": "CANDIDATE_COMPLETED", "disposition": "candidate_answered",
            "connector_kind": "fake_local", "exported": True, "export_path_present": True,
            "completed_at": "2024-05-06T07:08:09.010Z"}


def receipt_file_bytes(receipt):
    """The receipt file as the program must write it: two-space JSON in the
    record's order, no final newline."""
    return json.dumps(receipt, indent=2, ensure_ascii=False).encode()


def failure_file_pattern(stage, code):
    """The failure record's exact bytes, with the time left as a group."""
    import re
    text = json.dumps({"schema_version": "velmo-windows-journey-failure-v1", "stage": stage, "error_code": code,
                       "outcome": "failed", "failed_at": "unix-ms:TIME"}, indent=2)
    return re.compile(re.escape(text).replace("TIME", "([1-9][0-9]*)").encode() + b"\\Z")
