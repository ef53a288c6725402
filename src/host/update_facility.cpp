#include "host/update_facility.h"

namespace velmo::host {

UpdateFacility::UpdateFacility(const nlohmann::json& settings) {
    // Only the three members the facility acts on are read; the placeholder
    // verification key is never taken for a key.
    if (settings.is_object()) {
        const auto endpoints = settings.find("endpoints");
        if (endpoints != settings.end() && endpoints->is_array()) {
            for (const auto& endpoint : *endpoints) {
                if (endpoint.is_string()) endpoints_.push_back(endpoint.get<std::string>());
            }
        }
        const auto insecure = settings.find("insecureTransportAllowed");
        insecure_transport_allowed_ = insecure != settings.end() && insecure->is_boolean() && insecure->get<bool>();
    }
}

std::expected<nlohmann::json, std::string> UpdateFacility::check() const {
    if (endpoints_.empty()) return std::unexpected(std::string(kUpdateNoEndpointText));
    // A release configuration names endpoints; fetching, verifying and
    // installing a package is not part of this build.
    return std::unexpected(std::string(kUpdateUnsupportedText));
}

std::expected<void, std::string> UpdateFacility::download(std::uint64_t) const {
    return std::unexpected(std::string(kUpdateUnknownHandleText));
}

std::expected<void, std::string> UpdateFacility::install(std::uint64_t) const {
    return std::unexpected(std::string(kUpdateUnknownHandleText));
}

std::expected<void, std::string> UpdateFacility::download_and_install(std::uint64_t) const {
    return std::unexpected(std::string(kUpdateUnknownHandleText));
}

}  // namespace velmo::host
