#pragma once
// The seam between the program and its window/web-view host. The shell talks
// only to these types; the GTK/WebKitGTK backend and the in-memory double used
// by tests and the command tool implement them.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_reader.h"

namespace velmo::host {

// Answers one page call. resolve/reject take compact JSON text. Implementations
// must accept the call from any thread and deliver on the host's main thread.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string json_text) = 0;
};

// A one-way message channel from a running command to the page.
class ProgressChannel {
public:
    virtual ~ProgressChannel() = default;
    // Sends one JSON message (compact text); false when the page is gone.
    virtual bool send(std::string json_text) = 0;
};

// The application handle that commands may take as a host-supplied argument.
class Application {
public:
    virtual ~Application() = default;
    // Asks the event loop to end the process with this code; returns at once.
    // Callable from any thread. If the loop cannot be reached it ends the
    // process itself with the code.
    virtual void request_exit(int code) = 0;
    // Turns the page's channel reference (the JSON value of an argument) into
    // a channel, or nothing when it is not a channel reference.
    virtual std::shared_ptr<ProgressChannel> channel_from_reference(const nlohmann::json& reference) = 0;
};

using RawPayload = std::vector<std::uint8_t>;

// One call of a program command, as the host hands it over.
struct IpcCall {
    std::string command;
    std::variant<nlohmann::json, RawPayload> arguments;
    std::unique_ptr<Reply> reply;
    std::shared_ptr<Application> app;
    // The member names the arguments' text repeated (the last value is kept),
    // with pointers into `arguments`; record arguments refuse them.
    std::vector<RepeatedMember> repeated_members = {};
};

// The program's single IPC handler: true when handled. Called on the main
// thread; consumes the call either way. When not handled, the host rejects
// the call with its own not-found text.
using CommandHandler = std::function<bool(IpcCall call)>;

// The host's rejection texts, shared by every backend so the page sees one form.
std::string not_found_text(const std::string& command);
std::string argument_error_text(const std::string& command, const std::string& key, const std::string& reason);

// A run event of the event loop, delivered to the hook on the main thread.
struct ExitRequested {
    std::optional<int> code;
    bool prevented = false;
    void prevent() { prevented = true; }
};
using RunEvent = std::variant<ExitRequested>;
using RunEventHook = std::function<void(Application& app, RunEvent& event)>;

}  // namespace velmo::host
