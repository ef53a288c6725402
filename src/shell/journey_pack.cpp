/*
 * Loads the recorded journey pack named by the --journey value and checks that it fits this build
 * before the page gets it. read_recorded_pack accepts only a regular file, not a link, within the
 * size cap, holding JSON without duplicate members. check_recorded_pack then tests the pack's
 * shape, answering journey_config_invalid on failure. Next it tests the pack's binding to this
 * deployment and derivation, answering journey_config_not_build_bound on failure.
 * journey_config_for connects these steps to the JourneyArgument cell and answers JSON null when
 * no journey was requested.
 */
#include "shell/journey_pack.h"

#include <sys/stat.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>

#include "common/file_read.h"
#include "common/json_reader.h"

namespace velmo {
namespace {

constexpr std::string_view kPackSchema = "velmo-recorded-windows-journey-pack-v2";
constexpr std::string_view kEvidenceClass = "content_addressed_offline_regression";
constexpr std::string_view kDerivationSchema = "velmo-recorded-regression-derivation-v1";
constexpr std::string_view kSourceEvidenceClass = "codex_subscription_development";
constexpr std::string_view kConnectorKind = "fake_local";
constexpr std::size_t kQuestionMaxBytes = 10'000;
constexpr std::size_t kRecordingSourcesMax = 100;

// These are the only codes a rebound boundary may carry; any other string fails boundaries_valid.
constexpr std::array<std::string_view, 5> kBoundaryCodes = {
    "backend_feedback_contract_update",
    "backend_semantic_feedback_contract_update",
    "backend_desktop_transport_contract_update",
    "backend_desktop_transport_and_feedback_contract_update",
    "backend_desktop_transport_and_semantic_feedback_contract_update",
};

// The member, or nullptr when absent (also when the value is not an object).
const Json* member(const Json& object, std::string_view name) {
    // Returning nullptr for a non-object makes every member test below false, so callers need not
    // check the type first.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_object_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_object();
}

bool is_array_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_array();
}

bool is_string_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    return value != nullptr && value->is_string();
}

bool string_member_is(const Json& object, std::string_view name, std::string_view expected) {
    const Json* value = member(object, name);
    // The bytes are compared exactly. A member that is present but is not a string fails, just
    // like an absent member.
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool false_member(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    // Only a literal false passes: true, 0, null and a missing member all fail.
    return value != nullptr && value->is_boolean() && !value->get<bool>();
}

// An integer written without sign, fraction or exponent: 30.0, 3e1, -30 and
// "-0" all fail.
bool unsigned_integer(const Json* value, std::uint64_t& out) {
    if (value == nullptr) return false;
    const auto count = json_digits_only_integer(*value);
    if (!count) return false;
    out = *count;
    return true;
}

bool integer_member_is(const Json& object, std::string_view name, std::uint64_t expected) {
    std::uint64_t value = 0;
    return unsigned_integer(member(object, name), value) && value == expected;
}

bool is_hex_digest(const Json* value) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    // The digest must be exactly 64 lowercase hex digits, so an uppercase digest with the same
    // value fails.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Both strings with the same bytes, or neither a string.
bool answer_checksums_agree(const Json& expected_result) {
    const Json* initial = member(expected_result, "initial_answer_text_sha256");
    const Json* final = member(expected_result, "final_answer_text_sha256");
    const bool initial_text = initial != nullptr && initial->is_string();
    const bool final_text = final != nullptr && final->is_string();
    // One string with one non-string fails. Two absent members, or two nulls, count as agreeing.
    if (initial_text != final_text) return false;
    return !initial_text || initial->get_ref<const std::string&>() == final->get_ref<const std::string&>();
}

bool boundaries_valid(const Json& boundaries) {
    // The bitset is indexed by ordinal, so bit 0 is unused and each ordinal from 1 to
    // kJourneyPackSteps has its own bit.
    std::bitset<kJourneyPackSteps + 1> seen;
    for (const Json& boundary : boundaries) {
        if (!boundary.is_object()) return false;
        std::uint64_t ordinal = 0;
        if (!unsigned_integer(member(boundary, "ordinal"), ordinal)) return false;
        if (ordinal < 1 || ordinal > kJourneyPackSteps) return false;
        // The caller requires exactly kJourneyPackSteps boundaries. Together with refusing repeats
        // within 1..N, this means every ordinal appears exactly once. With N = 3, ordinals 1, 3, 3
        // fail here, and ordinal 0 fails the range test.
        if (seen.test(ordinal)) return false;
        seen.set(ordinal);
        const Json* code = member(boundary, "code");
        if (code == nullptr || !code->is_string()) return false;
        bool known = false;
        for (const auto candidate : kBoundaryCodes) known = known || code->get_ref<const std::string&>() == candidate;
        if (!known) return false;
        const Json* source = member(boundary, "source_normalized_request_sha256");
        const Json* current = member(boundary, "current_request_sha256");
        if (!is_hex_digest(source) || !is_hex_digest(current)) return false;
        // A boundary whose source and current digests are equal fails.
        if (source->get_ref<const std::string&>() == current->get_ref<const std::string&>()) return false;
    }
    return true;
}

}  // namespace

Status check_recorded_pack(const Json& pack, const DeploymentConfig& config) {
    // Shape: what the page needs to read the pack at all.
    if (!pack.is_object()) return fail(error_journey_config_invalid());
    // The shape checks run first, so a pack the page cannot read at all answers
    // journey_config_invalid, never not_build_bound.
    if (!is_object_member(pack, "recorded_pack")) return fail(error_journey_config_invalid());
    const Json& recorded = *member(pack, "recorded_pack");
    if (!is_array_member(recorded, "steps")) return fail(error_journey_config_invalid());
    if (!is_string_member(recorded, "pack_checksum_sha256")) return fail(error_journey_config_invalid());
    if (!is_string_member(pack, "question")) return fail(error_journey_config_invalid());

    // Binding: the pack was recorded for this build and this derivation.
    const auto not_bound = [] { return fail(error_journey_config_not_build_bound()); };
    if (!is_object_member(recorded, "regression_derivation")) return not_bound();
    const Json& derivation = *member(recorded, "regression_derivation");
    if (!is_array_member(derivation, "rebound_static_boundaries")) return not_bound();
    const Json& boundaries = *member(derivation, "rebound_static_boundaries");
    if (!is_array_member(recorded, "recording_sources")) return not_bound();
    if (!is_object_member(recorded, "expected_result")) return not_bound();
    const Json& expected = *member(recorded, "expected_result");

    // Each deployment field must equal the compiled-in DeploymentConfig byte for byte, so a pack
    // recorded against another deployment is refused.
    if (!string_member_is(pack, "connector_kind", kConnectorKind)) return not_bound();
    if (!string_member_is(pack, "service_origin", config.serviceOrigin)) return not_bound();
    if (!string_member_is(pack, "supabase_url", config.supabaseUrl)) return not_bound();
    if (!string_member_is(pack, "supabase_anon_key", config.supabaseAnonKey)) return not_bound();
    if (!string_member_is(recorded, "schema_version", kPackSchema)) return not_bound();
    if (!string_member_is(recorded, "evidence_class", kEvidenceClass)) return not_bound();
    if (!false_member(recorded, "certification_eligible")) return not_bound();
    if (!false_member(recorded, "production_activation_eligible")) return not_bound();

    const auto& question = member(pack, "question")->get_ref<const std::string&>();
    // The pack's question must match the recorded journey_question exactly. The length cap is
    // tested after the match, and both failures answer not_build_bound.
    if (!string_member_is(recorded, "journey_question", question)) return not_bound();
    if (question.empty() || question.size() > kQuestionMaxBytes) return not_bound();
    // Any presence of this member fails, even with a null value, because member returns the null
    // element itself.
    if (member(recorded, "historical_request_adaptations") != nullptr) return not_bound();

    if (!string_member_is(derivation, "schema_version", kDerivationSchema)) return not_bound();
    if (!string_member_is(derivation, "source_response_evidence_class", kSourceEvidenceClass)) return not_bound();
    if (!is_hex_digest(member(derivation, "source_pack_checksum_sha256"))) return not_bound();
    if (!is_hex_digest(member(derivation, "request_set_checksum_sha256"))) return not_bound();

    // The number of boundaries, the number of steps and kJourneyPackSteps must all agree. Steps
    // was already checked to be an array, so its size is defined here.
    if (boundaries.size() != member(recorded, "steps")->size() || boundaries.size() != kJourneyPackSteps) {
        return not_bound();
    }
    const std::size_t sources = member(recorded, "recording_sources")->size();
    // The pack needs between 1 and kRecordingSourcesMax sources; the entries themselves are not
    // inspected.
    if (sources < 1 || sources > kRecordingSourcesMax) return not_bound();
    if (!integer_member_is(expected, "initial_model_step_count", kJourneyPackSteps)) return not_bound();
    // The initial step count must equal kJourneyPackSteps and the repair count must be exactly 0,
    // both written as bare digits.
    if (!integer_member_is(expected, "targeted_repair_step_count", 0)) return not_bound();
    if (!answer_checksums_agree(expected)) return not_bound();
    // This member's presence as a string was a shape check. Its hex form is a binding check, so a
    // malformed checksum answers not_build_bound.
    if (!is_hex_digest(member(recorded, "pack_checksum_sha256"))) return not_bound();
    if (!boundaries_valid(boundaries)) return not_bound();
    return {};
}

Result<Json> read_recorded_pack(const std::filesystem::path& path) {
    // The path's own entry first, without following it: a link is refused
    // outright, and a device or pipe is refused before it is ever opened.
    struct stat entry {};
    // Any lstat failure, such as a missing path, answers journey_config_unavailable. An entry of
    // the wrong kind or size answers invalid.
    if (::lstat(path.c_str(), &entry) != 0) return fail(error_journey_config_unavailable());
    if (!S_ISREG(entry.st_mode)) return fail(error_journey_config_invalid());
    // A file of exactly kJourneyPackMaxBytes bytes passes; one byte more is invalid without the
    // file being opened.
    if (static_cast<std::uintmax_t>(entry.st_size) > kJourneyPackMaxBytes) return fail(error_journey_config_invalid());

    // Opened once, without following a link that replaced the file since,
    // without waiting, and read with the cap whatever the entry said.
    auto bytes = read_file_capped(path, kJourneyPackMaxBytes, FileLinks::refuse);
    if (!bytes) {
        const auto kind = bytes.error().kind;
        // The read's own kind and size failures get the same code as the lstat checks above; every
        // other read failure answers unavailable.
        if (kind == FileReadErrorKind::not_a_file || kind == FileReadErrorKind::too_large) {
            return fail(error_journey_config_invalid());
        }
        return fail(error_journey_config_unavailable());
    }
    // A pack that repeats a member name is refused as invalid.
    auto pack = read_json(*bytes, JsonReadOptions{.duplicate_members = JsonDuplicateMembers::refuse});
    if (!pack) return fail(error_journey_config_invalid());
    return std::move(*pack);
}

Result<Json> journey_config_for(const JourneyOutcome* argument) {
    if (argument == nullptr) return fail(error_journey_argument_unavailable());
    if (const auto* code = std::get_if<ErrorCode>(argument)) return fail(*code);
    const auto* path = std::get_if<std::string>(argument);
    // JourneyNone means no pack was requested, which is answered as JSON null rather than as an
    // error.
    if (path == nullptr) return Json(nullptr);

    // The pack is read before the deployment config is built, so a bad pack file is reported even
    // when the deployment URLs would also fail.
    Json pack = VELMO_TRY(read_recorded_pack(*path));
    const DeploymentConfig config = VELMO_TRY(deployment_config());
    VELMO_TRY_STATUS(check_recorded_pack(pack, config));
    return pack;
}

Result<Json> journey_config() { return journey_config_for(journey_argument()); }

}  // namespace velmo
