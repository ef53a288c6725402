#pragma once
// ContractManifest: the few values the native rules draw from the embedded
// desktop contract document, built once per process on first use. A build
// failure is remembered and answered as "connector_contract_manifest_invalid"
// for the rest of the process; it is never retried.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error_code.h"

namespace velmo {

struct ContractManifest {
    // Each catalogue entry's model_identifier to its selection_status
    // ("reference" or "experimental").
    std::map<std::string, std::string> catalogue;
    // The models a customer turn may request; each is catalogued.
    std::set<std::string> customer_turn_models;
    std::uint64_t customer_turn_output_tokens = 0;
    std::uint64_t system_contract_max_length = 0;
    std::uint64_t repair_feedback_items = 0;
    std::uint64_t repair_feedback_item_chars = 0;
};

// Builds a manifest from a contract document text; every failure is
// "connector_contract_manifest_invalid". The process builds it from the
// embedded document only (through contract_manifest()); tests call it on
// documents of their own.
Result<ContractManifest> load_contract_manifest(std::string_view document_text);

// One set-once slot: the first access builds the manifest from the document
// it was given, every later access returns the same outcome. Safe to use from
// any thread.
class ContractManifestSlot {
public:
    explicit ContractManifestSlot(std::string document_text);

    Result<std::shared_ptr<const ContractManifest>> get();
    bool is_catalogued_model(std::string_view identifier);
    std::optional<std::string> catalogue_selection_status(std::string_view identifier);
    // How many times the document was read (0 before first use, 1 after).
    int build_count() const;

private:
    std::string document_text_;
    std::once_flag once_;
    std::optional<Result<std::shared_ptr<const ContractManifest>>> outcome_;
    int builds_ = 0;
};

// The process-wide slot over the embedded contract document.
ContractManifestSlot& process_contract_manifest_slot();

// The process-wide manifest drawn from the embedded contract document.
Result<std::shared_ptr<const ContractManifest>> contract_manifest();
// True when the identifier is catalogued, whatever its selection status;
// false when the manifest failed to build. Byte for byte.
bool is_catalogued_model(std::string_view identifier);
// "reference" or "experimental" for a catalogued identifier; none when it is
// not catalogued or the manifest failed to build.
std::optional<std::string> catalogue_selection_status(std::string_view identifier);

}  // namespace velmo
