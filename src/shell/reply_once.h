#pragma once
// One answer per page call. A ReplyOnce owns the host's reply handle: the
// first resolve or reject goes through, later ones are dropped, and a call
// whose handling ended without any answer (an early return, an exception, a
// task destroyed before it ran) is rejected when the ReplyOnce goes away, so
// the page's promise never stays open.

#include <atomic>
#include <memory>
#include <string>

#include "host/host.h"

namespace velmo::shell {

class ReplyOnce {
public:
    ReplyOnce(std::string command, std::unique_ptr<host::Reply> reply);
    ReplyOnce(ReplyOnce&& other) noexcept;
    ReplyOnce& operator=(ReplyOnce&&) = delete;
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;
    ~ReplyOnce();

    // Both return false (and send nothing) when the call was already answered.
    bool resolve(std::string json_text) noexcept;
    bool reject(std::string json_text) noexcept;
    bool answered() const noexcept;

private:
    std::unique_ptr<host::Reply> take() noexcept;

    std::string command_;
    std::unique_ptr<host::Reply> reply_;
    std::atomic<bool> answered_{false};
};

// The rejection text of a call that ended without an answer.
std::string unanswered_text(const std::string& command);

// A call of one of the program's commands while it is being handled.
struct PendingCall {
    std::string command;
    std::variant<nlohmann::json, host::RawPayload> arguments;
    std::shared_ptr<host::Application> app;
    ReplyOnce reply;
    std::vector<RepeatedMember> repeated_members;

    explicit PendingCall(host::IpcCall call);
};

}  // namespace velmo::shell
