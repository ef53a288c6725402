#pragma once
// ErrorCode: the one failure value that crosses subsystems and the IPC
// boundary. It is only the code text; no cause, message or path travels with it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmo {

class ErrorCode {
public:
    explicit ErrorCode(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
    friend bool operator==(const ErrorCode& code, std::string_view text) { return code.text_ == text; }

private:
    std::string text_;
};

// True when the text has the form of a code: lower-case ASCII letters, digits
// and underscores, not empty.
bool is_error_code_text(std::string_view text) noexcept;

#define VELMO_ERROR_CODE(name) inline ErrorCode error_##name() { return ErrorCode(#name); }
#include "common/error_codes.def"
#undef VELMO_ERROR_CODE

// "connector_provider_http_" followed by the status in decimal digits.
ErrorCode error_connector_provider_http(std::uint16_t status);

// Publishing a journal entry under its final name: an existing target is a
// conflict, anything else an I/O failure. The I/O error itself is discarded.
ErrorCode journal_publish_error(std::error_code error);

template <typename T>
using Result = std::expected<T, ErrorCode>;
using Status = std::expected<void, ErrorCode>;

inline std::unexpected<ErrorCode> fail(ErrorCode code) { return std::unexpected<ErrorCode>(std::move(code)); }

}  // namespace velmo

// Returns early with the error of a failed Result/Status; otherwise yields the
// value (GNU statement expression, as g++ and clang both accept).
#define VELMO_TRY(expr)                                                        \
    ({                                                                         \
        auto velmo_try_result_ = (expr);                                       \
        if (!velmo_try_result_) return ::velmo::fail(std::move(velmo_try_result_).error()); \
        std::move(velmo_try_result_).value();                                  \
    })

#define VELMO_TRY_STATUS(expr)                                                 \
    do {                                                                       \
        auto velmo_try_result_ = (expr);                                       \
        if (!velmo_try_result_) return ::velmo::fail(std::move(velmo_try_result_).error()); \
    } while (0)
