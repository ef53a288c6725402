#pragma once
// The host's update facility. It takes its endpoint list, verification key
// and insecure-transport switch from the update settings of the context; with
// no endpoint it refuses to build an update request, so every check fails at
// once without any network access.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmo::host {

class UpdateFacility {
public:
    explicit UpdateFacility(const nlohmann::json& settings);

    // Resolves with the offered update (JSON object) or null; the error is
    // the facility's own text.
    std::expected<nlohmann::json, std::string> check() const;
    // Download and install act on an update that a check offered; none can
    // exist here, so every handle is unknown.
    std::expected<void, std::string> download(std::uint64_t rid) const;
    std::expected<void, std::string> install(std::uint64_t rid) const;
    std::expected<void, std::string> download_and_install(std::uint64_t rid) const;

    const std::vector<std::string>& endpoints() const { return endpoints_; }

private:
    std::vector<std::string> endpoints_;
    bool insecure_transport_allowed_ = false;
};

inline constexpr char kUpdateNoEndpointText[] = "update check refused: no update endpoint is configured";
inline constexpr char kUpdateUnsupportedText[] = "update check refused: this build cannot install updates";
inline constexpr char kUpdateUnknownHandleText[] = "update not found: the handle names no offered update";

}  // namespace velmo::host
