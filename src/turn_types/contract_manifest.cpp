/*
 * Reads the embedded desktop contract document into a ContractManifest and shares one built result
 * for the whole process. load_contract_manifest parses the text, keeping the last of duplicated
 * members, then walks fixed JSON pointers in order: model catalogue, the customer turn's model
 * enum, protocol limits and the system contract's maxLength. The first failed check returns
 * connector_contract_manifest_invalid and no partial manifest. ContractManifestSlot runs that load
 * under std::call_once and keeps either the shared manifest or the failure in outcome_, which
 * every accessor reads; the free functions all go through one slot that is never destroyed.
 */
#include "turn_types/contract_manifest.h"

#include "common/json_reader.h"
#include "turn_types/desktop_contract.h"

namespace velmo {

namespace {

// A number written without fraction and exponent that fits in 64 bits
// unsigned; the reader keeps 10.0 and 1e1 as binary64 and -1 as signed.
std::optional<std::uint64_t> document_integer(const Json* value) {
    // Negative and floating values fail is_number_unsigned and give none; 0 passes here and is
    // refused by positive_limit.
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

// A missing, non-integer or zero limit gives none: repair_feedback_items of 0 or 2.5 fails the
// whole manifest.
std::optional<std::uint64_t> positive_limit(const Json& limits, const char* name) {
    auto it = limits.find(name);
    if (it == limits.end()) return std::nullopt;
    auto value = document_integer(&*it);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

const std::string* string_member(const Json& entry, const char* name) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return nullptr;
    // The pointer is into the parsed document; callers copy the text into the manifest before the
    // document goes out of scope.
    return it->get_ptr<const std::string*>();
}

}  // namespace

Result<ContractManifest> load_contract_manifest(std::string_view document_text) {
    auto invalid = [] { return fail(error_connector_contract_manifest_invalid()); };
    JsonReadOptions options;
    // With keep_last a duplicated member does not fail the parse; its later value is the one
    // checked.
    options.duplicate_members = JsonDuplicateMembers::keep_last;
    auto document = read_json(document_text, options);
    if (!document) return invalid();

    ContractManifest manifest;

    const Json* models = resolve_json_pointer(*document, "/model_catalogue/models");
    if (models == nullptr || !models->is_array()) return invalid();
    for (const Json& entry : *models) {
        const std::string* identifier = string_member(entry, "model_identifier");
        if (identifier == nullptr) return invalid();
        const std::string* status = string_member(entry, "selection_status");
        if (status == nullptr || (*status != "reference" && *status != "experimental")) return invalid();
        // Two entries with the same model_identifier reject the document, because emplace reports
        // the second as not inserted.
        if (!manifest.catalogue.emplace(*identifier, *status).second) return invalid();
    }
    if (manifest.catalogue.empty()) return invalid();

    const Json* turn_models =
        resolve_json_pointer(*document, "/models/CustomerResponsesTurn/properties/requested_model_identifier/enum");
    if (turn_models == nullptr || !turn_models->is_array()) return invalid();
    for (const Json& model : *turn_models) {
        if (!model.is_string()) return invalid();
        const auto& identifier = model.get_ref<const std::string&>();
        // Each enum value must already be catalogued, so the catalogue has to be read first; a
        // value repeated in the enum is rejected too.
        if (!manifest.catalogue.contains(identifier)) return invalid();
        if (!manifest.customer_turn_models.insert(identifier).second) return invalid();
    }
    if (manifest.customer_turn_models.empty()) return invalid();

    const Json* limits = resolve_json_pointer(*document, "/protocol/limits");
    if (limits == nullptr || !limits->is_object()) return invalid();
    auto items = positive_limit(*limits, "repair_feedback_items");
    if (!items) return invalid();
    auto item_chars = positive_limit(*limits, "repair_feedback_item_chars");
    if (!item_chars) return invalid();
    // The accepted ranges are 1 to 100 items and 1 to 1,000 characters per item.
    if (*items > 100 || *item_chars > 1000) return invalid();
    manifest.repair_feedback_items = *items;
    manifest.repair_feedback_item_chars = *item_chars;

    auto max_length =
        document_integer(resolve_json_pointer(*document, "/models/AdapterRequest/properties/system_contract/maxLength"));
    // A missing path gives a null pointer, which document_integer turns into none; the accepted
    // range is 1 to 4,194,304 inclusive.
    if (!max_length || *max_length < 1 || *max_length > 4194304) return invalid();
    manifest.system_contract_max_length = *max_length;

    // Only positivity is checked here; no upper bound applies.
    auto output_tokens = positive_limit(*limits, "customer_turn_output_tokens");
    if (!output_tokens) return invalid();
    manifest.customer_turn_output_tokens = *output_tokens;

    return manifest;
}

ContractManifestSlot::ContractManifestSlot(std::string document_text) : document_text_(std::move(document_text)) {}

Result<std::shared_ptr<const ContractManifest>> ContractManifestSlot::get() {
    // Concurrent first callers wait until one build finishes; a failed build is stored like a
    // success, so it is never tried again.
    std::call_once(once_, [this] {
        ++builds_;
        auto built = load_contract_manifest(document_text_);
        if (built) {
            outcome_.emplace(std::make_shared<const ContractManifest>(std::move(*built)));
        } else {
            outcome_.emplace(fail(built.error()));
        }
    });
    // Returns a copy of the stored outcome; every success shares the same const manifest through
    // the shared_ptr.
    return *outcome_;
}

bool ContractManifestSlot::is_catalogued_model(std::string_view identifier) {
    auto manifest = get();
    // The lookup builds a std::string key and compares bytes exactly; a failed build answers
    // false.
    return manifest && (*manifest)->catalogue.contains(std::string(identifier));
}

std::optional<std::string> ContractManifestSlot::catalogue_selection_status(std::string_view identifier) {
    auto manifest = get();
    if (!manifest) return std::nullopt;
    auto it = (*manifest)->catalogue.find(std::string(identifier));
    if (it == (*manifest)->catalogue.end()) return std::nullopt;
    return it->second;
}

int ContractManifestSlot::build_count() const {
    // Read after get() has returned; call_once orders the write before it.
    return builds_;
}

// Never destroyed: detached tasks may still read it while the process exits.
ContractManifestSlot& process_contract_manifest_slot() {
    // The local static is initialised once, safely across threads; the slot is allocated with new
    // and never freed, so it outlives static destructors.
    static ContractManifestSlot* slot = new ContractManifestSlot(std::string(desktop_contract_text()));
    return *slot;
}

// Whichever of these forwarding functions runs first triggers the build.
Result<std::shared_ptr<const ContractManifest>> contract_manifest() { return process_contract_manifest_slot().get(); }

bool is_catalogued_model(std::string_view identifier) { return process_contract_manifest_slot().is_catalogued_model(identifier); }

std::optional<std::string> catalogue_selection_status(std::string_view identifier) {
    return process_contract_manifest_slot().catalogue_selection_status(identifier);
}

}  // namespace velmo
