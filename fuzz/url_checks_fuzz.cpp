// The URL checks: a link that passes comes out as its serialisation, which
// is https, free of white space and (within the length limit) passes again
// unchanged; an
// authentication URL that passes also passes as an origin.

#include "common/url_checks.h"
#include "fuzz_check.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    if (auto link = check_external_https_url(text)) {
        VELMO_FUZZ_CHECK(link->starts_with("https://"));
        VELMO_FUZZ_CHECK(link->find_first_of(" \t\r\n") == std::string::npos);
        // Percent-encoding can lengthen a link past the 2,048 bytes the
        // check allows its input; within them, the serialisation is final.
        if (link->size() <= 2048) {
            auto again = check_external_https_url(*link);
            VELMO_FUZZ_CHECK(again.has_value() && *again == *link);
        }
    } else {
        VELMO_FUZZ_CHECK(link.error().text() == "external_url_invalid");
    }
    // The authentication URL is an origin with more conditions.
    if (check_deployment_url(text, DeploymentUrlMode::authentication))
        VELMO_FUZZ_CHECK(check_deployment_url(text, DeploymentUrlMode::origin));
    return 0;
}
