/*
 * `ReplyOnce` guarantees that a page call gets at most one answer, and exactly one if its handle
 * was present. Every path to the host handle goes through `take`, whose atomic exchange lets only
 * the first caller get the handle. `PendingCall` unpacks a host call and wraps its reply.
 */
#include "shell/reply_once.h"

#include <utility>

namespace velmo::shell {

ReplyOnce::ReplyOnce(std::string command, std::unique_ptr<host::Reply> reply)
    : command_(std::move(command)), reply_(std::move(reply)), answered_(reply_ == nullptr) {}

ReplyOnce::ReplyOnce(ReplyOnce&& other) noexcept
    : command_(std::move(other.command_)),
      reply_(other.take()),
      answered_(reply_ == nullptr) {}

ReplyOnce::~ReplyOnce() {
    if (auto reply = take()) {
        try {
            // Exceptions are swallowed because a destructor must not throw.
            reply->reject(unanswered_text(command_));
        } catch (...) {
        }
    }
}

std::unique_ptr<host::Reply> ReplyOnce::take() noexcept {
    // The exchange makes the claim atomic: of concurrent callers only the first gets the handle,
    // the rest get null.
    if (answered_.exchange(true)) return nullptr;
    return std::move(reply_);
}

bool ReplyOnce::resolve(std::string json_text) noexcept {
    auto reply = take();
    if (!reply) return false;
    try {
        reply->resolve(std::move(json_text));
    } catch (...) {
    }
    // Returns true once the handle was taken, even if the host's call threw.
    return true;
}

bool ReplyOnce::reject(std::string json_text) noexcept {
    auto reply = take();
    if (!reply) return false;
    try {
        reply->reject(std::move(json_text));
    } catch (...) {
    }
    return true;
}

bool ReplyOnce::answered() const noexcept { return answered_.load(); }

std::string unanswered_text(const std::string& command) {
    // Dumped as a JSON string; the replace handler substitutes invalid UTF-8 in the command name
    // instead of throwing.
    return nlohmann::json("command `" + command + "` ended without a reply")
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PendingCall::PendingCall(host::IpcCall call)
    : command(std::move(call.command)),
      arguments(std::move(call.arguments)),
      app(std::move(call.app)),
      reply(command, std::move(call.reply)),
      repeated_members(std::move(call.repeated_members)) {}

}  // namespace velmo::shell
