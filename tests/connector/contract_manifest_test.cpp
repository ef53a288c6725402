/*
 * Checks the embedded desktop contract text and the manifest built from it. The embedded bytes are
 * compared with the JSON file in the source tree, then parsed so that JSON pointer lookups and the
 * manifest's derived values can be checked. Broken variants come from mutated, which parses the
 * shipped document, replaces or erases one node by pointer and writes the text back; each variant
 * must fail with one error code, while edge values must still build. A ContractManifestSlot builds
 * on first get, keeps the success or the failure, and counts builds through build_count, which the
 * single-thread and eight-thread tests read.
 */
#include "turn_types/contract_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "turn_types/desktop_contract.h"

namespace velmo {
namespace {

// Reads in binary mode so the comparison sees every byte, line endings included; a missing file
// yields an empty string, which the caller asserts against.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Returns a fresh parse on each call, so each test or case edits its own copy without affecting
// others.
Json shipped_document() { return *read_json(desktop_contract_text()); }

TEST(DesktopContractTest, EmbeddedBytesAreTheDocumentFile) {
    // VELMO_SOURCE_DIR must be defined by the build as the source tree root; the embedded text
    // must equal that file exactly, including its final newline.
    std::string file = read_file(std::string(VELMO_SOURCE_DIR) + "/contract/desktop-contract.json");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(desktop_contract_text(), file);
    EXPECT_EQ(file.back(), '\n');
}

TEST(DesktopContractTest, JsonPointerResolution) {
    // Member names contain an escaped slash and tilde, and one member has the empty name, so both
    // escapes and the empty token can be exercised.
    Json doc = *read_json(R"({"a/b":{"m~n":[10,{"x":null}]},"":1})");
    // The empty pointer names the whole document and returns the address of doc itself, not a
    // copy.
    EXPECT_EQ(resolve_json_pointer(doc, ""), &doc);
    ASSERT_NE(resolve_json_pointer(doc, "/a~1b/m~0n/1/x"), nullptr);
    EXPECT_TRUE(resolve_json_pointer(doc, "/a~1b/m~0n/1/x")->is_null());
    EXPECT_EQ(*resolve_json_pointer(doc, "/a~1b/m~0n/0"), Json(10));
    // A lone slash is one empty token, so it selects the member whose name is the empty string,
    // not the root.
    EXPECT_EQ(*resolve_json_pointer(doc, "/"), Json(1));
    // An array index with a leading zero is refused, as is index 2 of the two-element array on the
    // next line.
    EXPECT_EQ(resolve_json_pointer(doc, "/a~1b/m~0n/01"), nullptr);
    EXPECT_EQ(resolve_json_pointer(doc, "/a~1b/m~0n/2"), nullptr);
    // Stepping into a number, or a pointer without a leading slash, yields nullptr rather than
    // throwing.
    EXPECT_EQ(resolve_json_pointer(doc, "/a~1b/m~0n/0/x"), nullptr);
    EXPECT_EQ(resolve_json_pointer(doc, "a"), nullptr);
}

TEST(ContractManifestTest, ShippedDocumentValues) {
    // The result holds a pointer-like handle to the built manifest; the double dereference reads
    // through both the result and the handle.
    auto manifest = contract_manifest();
    ASSERT_TRUE(manifest);
    const ContractManifest& m = **manifest;
    // Six catalogued identifiers, each mapped to its selection status, with exactly one marked
    // reference.
    EXPECT_EQ(m.catalogue, (std::map<std::string, std::string>{
                               {"gpt-6.1-sol", "reference"},
                               {"gpt-6-astra", "experimental"},
                               {"gpt-5.6-sol", "experimental"},
                               {"gpt-5.6-terra", "experimental"},
                               {"gpt-5.6-luna", "experimental"},
                               {"claude-opus-5", "experimental"},
                           }));
    // These two are the identifiers listed by the requested_model_identifier enums checked in the
    // next test.
    EXPECT_EQ(m.customer_turn_models, (std::set<std::string>{"gpt-6.1-sol", "gpt-6-astra"}));
    EXPECT_EQ(m.customer_turn_output_tokens, 200000u);
    EXPECT_EQ(m.system_contract_max_length, 24000u);
    EXPECT_EQ(m.repair_feedback_items, 10u);
    EXPECT_EQ(m.repair_feedback_item_chars, 200u);

    // The same outcome, not a rebuild, on every later call.
    auto again = contract_manifest();
    ASSERT_TRUE(again);
    EXPECT_EQ(manifest->get(), again->get());

    EXPECT_TRUE(is_catalogued_model("claude-opus-5"));
    EXPECT_TRUE(is_catalogued_model("gpt-5.6-luna"));
    // Lookups are exact string matches: a dated suffix, a change of case or the empty string is
    // not catalogued.
    EXPECT_FALSE(is_catalogued_model("gpt-6.1-sol-2026-01-01"));
    EXPECT_FALSE(is_catalogued_model("GPT-6.1-SOL"));
    EXPECT_FALSE(is_catalogued_model(""));
    EXPECT_EQ(catalogue_selection_status("gpt-6.1-sol"), "reference");
    EXPECT_EQ(catalogue_selection_status("claude-opus-5"), "experimental");
    // An unknown identifier gives nullopt rather than an empty status.
    EXPECT_EQ(catalogue_selection_status("gpt-7"), std::nullopt);
}

TEST(ContractManifestTest, ShippedDocumentHoldsTheValuesOtherRulesRead) {
    Json doc = shipped_document();
    // Values are read straight from the document, independent of the loader, to pin the content
    // the manifest and other checks depend on.
    EXPECT_EQ(doc["schema_version"], "velmo-desktop-contract-manifest-v1");
    EXPECT_EQ(doc["model_catalogue"]["catalogue_version"], "velmo-model-catalogue-1.4");
    EXPECT_EQ(doc["model_catalogue"]["reference_model_identifier"], "gpt-6.1-sol");
    EXPECT_EQ(doc["models"].size(), 58u);
    // Both turn types must list the same two identifiers, which the manifest exposes as
    // customer_turn_models.
    const Json advisor_enum = *read_json(R"(["gpt-6.1-sol","gpt-6-astra"])");
    EXPECT_TRUE(json_equal(*resolve_json_pointer(doc, "/models/QuestionAdvisorTurn/properties/requested_model_identifier/enum"),
                           advisor_enum));
    EXPECT_TRUE(json_equal(*resolve_json_pointer(doc, "/models/CustomerResponsesTurn/properties/requested_model_identifier/enum"),
                           advisor_enum));
    const Json advisor_result = *read_json(
        R"({"additionalProperties":false,"properties":{"reasons":{"items":{"maxLength":300,"minLength":1,"type":"string"},)"
        R"("maxItems":3,"title":"Reasons","type":"array"},"warn_user":{"title":"Warn User","type":"boolean"}},)"
        R"("required":["warn_user","reasons"],"title":"AdvisorResult","type":"object"})");
    EXPECT_TRUE(json_equal(doc["models"]["AdvisorResult"], advisor_result));
    // Besides the limits the manifest exposes, this pins the byte caps; 4194304 here also appears
    // below as the largest system_contract maxLength that still builds.
    const Json limits = *read_json(
        R"({"absolute_output_tokens":100000,"customer_turn_output_tokens":200000,"repair_feedback_item_chars":200,)"
        R"("repair_feedback_items":10,"sealed_payload_bytes":4194304,"structured_result_bytes":2097152})");
    EXPECT_TRUE(json_equal(doc["protocol"]["limits"], limits));
}

// A copy of the shipped document with one value replaced (or removed).
std::string mutated(const char* pointer, const char* value_text) {
    // Edits one node of a fresh copy, addressed by a JSON pointer string such as
    // /protocol/limits/repair_feedback_items.
    Json doc = shipped_document();
    Json::json_pointer at(pointer);
    // Removal erases the last token by name from its parent, so it is used here only on object
    // members.
    if (value_text == nullptr) {
        doc[at.parent_pointer()].erase(at.back());
    } else {
        // Assignment through the pointer replaces the node; the replacement is parsed, so 10.0 and
        // 10 stay different values for the loader.
        doc[at] = *read_json(value_text);
    }
    // Written back to text because load_contract_manifest takes text, not a parsed value.
    return write_json_record(doc);
}

TEST(ContractManifestTest, BrokenDocumentsFail) {
    struct Case {
        const char* pointer;
        const char* value;  // nullptr: remove the member
    };
    // Each case breaks one rule: statuses come from a fixed lower-case set, identifiers are unique
    // strings, the catalogue is a non-empty array, the enum is a non-empty array of distinct
    // catalogued strings, and limits are plain integers in range. 10.0 and 1e1 fail although both
    // equal the shipped 10, so fraction and exponent forms are refused.
    const std::vector<Case> cases = {
        {"/model_catalogue/models/0/selection_status", R"("Reference")"},
        {"/model_catalogue/models/0/selection_status", R"("reviewed")"},
        {"/model_catalogue/models/0/selection_status", nullptr},
        {"/model_catalogue/models/1/model_identifier", R"(7)"},
        {"/model_catalogue/models/1/model_identifier", R"("gpt-6.1-sol")"},
        {"/model_catalogue/models/2", R"("gpt-5.6-sol")"},
        {"/model_catalogue/models", R"([])"},
        {"/model_catalogue/models", R"({})"},
        {"/model_catalogue", nullptr},
        {"/models/CustomerResponsesTurn/properties/requested_model_identifier/enum", R"([])"},
        {"/models/CustomerResponsesTurn/properties/requested_model_identifier/enum", R"(["gpt-6.1-sol","gpt-6.1-sol"])"},
        {"/models/CustomerResponsesTurn/properties/requested_model_identifier/enum", R"(["gpt-7"])"},
        {"/models/CustomerResponsesTurn/properties/requested_model_identifier/enum", R"(["gpt-6.1-sol",1])"},
        {"/models/CustomerResponsesTurn/properties/requested_model_identifier/enum", R"("gpt-6.1-sol")"},
        {"/models/CustomerResponsesTurn/properties/requested_model_identifier", nullptr},
        {"/protocol/limits", R"([])"},
        {"/protocol/limits/repair_feedback_items", R"(10.0)"},
        {"/protocol/limits/repair_feedback_items", R"(1e1)"},
        {"/protocol/limits/repair_feedback_items", R"(0)"},
        {"/protocol/limits/repair_feedback_items", R"(101)"},
        {"/protocol/limits/repair_feedback_items", R"(-1)"},
        {"/protocol/limits/repair_feedback_items", nullptr},
        {"/protocol/limits/repair_feedback_item_chars", R"(1001)"},
        {"/protocol/limits/repair_feedback_item_chars", R"("200")"},
        {"/protocol/limits/repair_feedback_item_chars", nullptr},
        {"/models/AdapterRequest/properties/system_contract/maxLength", R"(0)"},
        {"/models/AdapterRequest/properties/system_contract/maxLength", R"(4194305)"},
        {"/models/AdapterRequest/properties/system_contract/maxLength", R"(24000.0)"},
        {"/models/AdapterRequest/properties/system_contract/maxLength", nullptr},
        {"/protocol/limits/customer_turn_output_tokens", R"(0)"},
        {"/protocol/limits/customer_turn_output_tokens", R"(200000.5)"},
        {"/protocol/limits/customer_turn_output_tokens", R"(18446744073709551616)"},
        {"/protocol/limits/customer_turn_output_tokens", nullptr},
    };
    // All failures share one error code, so the pointer and value are streamed to identify the
    // failing case.
    for (const auto& c : cases) {
        auto built = load_contract_manifest(mutated(c.pointer, c.value));
        ASSERT_FALSE(built) << c.pointer << " = " << (c.value ? c.value : "(removed)");
        EXPECT_EQ(built.error(), "connector_contract_manifest_invalid") << c.pointer;
    }
    // Text that is not JSON, is empty, or is not an object also fails; only the failure itself is
    // checked here.
    EXPECT_FALSE(load_contract_manifest("{"));
    EXPECT_FALSE(load_contract_manifest(""));
    EXPECT_FALSE(load_contract_manifest("[]"));
}

TEST(ContractManifestTest, DocumentsAtTheLimitsBuild) {
    struct Case {
        const char* pointer;
        const char* value;
    };
    // Boundary values that must build: 100 items and 1000 chars are the upper limits whose next
    // values, 101 and 1001, fail above; maxLength runs from 1 to 4194304, and the output token
    // limit reaches 18446744073709551615 while one more fails.
    const std::vector<Case> cases = {
        {"/protocol/limits/customer_turn_output_tokens", "5000000"},
        {"/protocol/limits/customer_turn_output_tokens", "18446744073709551615"},
        {"/protocol/limits/repair_feedback_items", "100"},
        {"/protocol/limits/repair_feedback_item_chars", "1000"},
        {"/models/AdapterRequest/properties/system_contract/maxLength", "4194304"},
        {"/models/AdapterRequest/properties/system_contract/maxLength", "1"},
        {"/model_catalogue/models/0/model_identifier", R"("")"},  // becomes "" and the enum loses its first entry
    };
    for (const auto& c : cases) {
        std::string text = mutated(c.pointer, c.value);
        // Without rewriting the enum to the new empty identifier, the enum would name a model that
        // is no longer catalogued and loading would fail.
        if (std::string_view(c.pointer) == "/model_catalogue/models/0/model_identifier") {
            Json doc = *read_json(text);
            doc["models"]["CustomerResponsesTurn"]["properties"]["requested_model_identifier"]["enum"] =
                *read_json(R"(["","gpt-6-astra"])");
            text = write_json_record(doc);
        }
        auto built = load_contract_manifest(text);
        EXPECT_TRUE(built) << c.pointer << " = " << c.value;
    }
    // A value 25 times the shipped 200000 is carried unchanged into the built manifest.
    auto big = load_contract_manifest(mutated("/protocol/limits/customer_turn_output_tokens", "5000000"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->customer_turn_output_tokens, 5000000u);
}

TEST(ContractManifestTest, FailureIsRememberedAndNeverRebuilt) {
    // Building waits for the first get rather than running in the constructor, as the count of 0
    // shows.
    ContractManifestSlot slot(mutated("/protocol/limits/repair_feedback_items", "0"));
    EXPECT_EQ(slot.build_count(), 0);
    // On each of three uses the stored failure is returned, and the lookups answer false and
    // nullopt instead of failing differently.
    for (int use = 0; use < 3; ++use) {
        auto manifest = slot.get();
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error(), "connector_contract_manifest_invalid");
        EXPECT_FALSE(slot.is_catalogued_model("gpt-6.1-sol"));
        EXPECT_EQ(slot.catalogue_selection_status("gpt-6.1-sol"), std::nullopt);
    }
    // One build in total shows the failure was stored, not retried.
    EXPECT_EQ(slot.build_count(), 1);
}

TEST(ContractManifestTest, FirstUseFromManyThreadsBuildsOnce) {
    // Each of the eight threads writes only its own seen slot, so the test needs no lock of its
    // own.
    ContractManifestSlot slot{std::string(desktop_contract_text())};
    std::vector<std::thread> threads;
    std::vector<const ContractManifest*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto manifest = slot.get();
            if (manifest) seen[i] = manifest->get();
        });
    }
    for (auto& t : threads) t.join();
    // One build and one shared address show concurrent first use is serialised inside the slot.
    EXPECT_EQ(slot.build_count(), 1);
    for (auto* m : seen) EXPECT_EQ(m, seen[0]);
    // Checking seen[0] for null rules out all threads having failed alike, which the equality loop
    // alone would miss.
    EXPECT_NE(seen[0], nullptr);
    EXPECT_TRUE(slot.is_catalogued_model("gpt-5.6-terra"));
    EXPECT_EQ(slot.catalogue_selection_status("gpt-6-astra"), "experimental");
}

}  // namespace
}  // namespace velmo
