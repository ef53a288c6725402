/*
 * Puts four probe commands in front of a program command handler: probe_direct, probe_channel,
 * probe_report and probe_done are answered here, and every other call is passed on to the wrapped
 * handler, whose boolean result is returned. CapturedReply lets the probe call the program's
 * handler itself and keep the answer as JSON, which probe_direct then sends back to the page. The
 * wrapped handler is copied into the returned lambda and defaults to program_command_handler()
 * when none is given.
 */
#pragma once
// The probe's own commands in front of the program's handler.

#include <cstdio>
#include <iostream>

#include "host/host.h"
#include "context/deployment_constants.h"

namespace velmo::probe {

// The program's handler that the probe delegates to.
host::CommandHandler program_command_handler();

// Captures the answer of a synchronous command given straight to the handler.
class CapturedReply final : public host::Reply {
public:
    // Writes into the caller's JSON object, which must outlive this reply; each resolve or reject
    // replaces what was there.
    explicit CapturedReply(nlohmann::json& out) : out_(out) {}
    void resolve(std::string json) override { out_ = {{"resolved", true}, {"value", nlohmann::json::parse(json)}}; }
    void reject(std::string json) override { out_ = {{"resolved", false}, {"error", nlohmann::json::parse(json)}}; }

private:
    nlohmann::json& out_;
};

inline host::CommandHandler probe_command_handler(host::CommandHandler program = program_command_handler()) {
    return [program](host::IpcCall call) -> bool {
        if (call.command == "probe_direct") {
            // The same command handed to the program's handler directly,
            // without the page and the bridge in between.
            const auto* args = std::get_if<nlohmann::json>(&call.arguments);
            const std::string command = args && args->is_object() ? args->value("command", "") : "";
            nlohmann::json answer = nullptr;
            // Only the command name is forwarded: the page's other arguments are dropped and the
            // program gets an empty object, and a missing or non-object argument gives an empty
            // command name.
            host::IpcCall direct{command, nlohmann::json::object(), std::make_unique<CapturedReply>(answer), call.app};
            const bool handled = program(std::move(direct));
            call.reply->resolve(nlohmann::json{{"handled", handled}, {"answer", answer}}.dump());
            return true;
        }
        if (call.command == "probe_channel") {
            const auto* args = std::get_if<nlohmann::json>(&call.arguments);
            if (args == nullptr || !args->is_object() || !args->contains("onProgress")) {
                call.reply->reject(host::argument_error_text(call.command, "onProgress", "missing"));
                return true;
            }
            auto channel = call.app->channel_from_reference((*args)["onProgress"]);
            if (!channel) {
                call.reply->reject(host::argument_error_text(call.command, "onProgress", "expected a channel"));
                return true;
            }
            // A count of 3 sends {"n":1}, {"n":2} and {"n":3} on the channel and resolves with 3;
            // zero or a negative count sends nothing.
            const int count = args->value("count", 0);
            for (int n = 1; n <= count; ++n) channel->send(nlohmann::json{{"n", n}}.dump());
            call.reply->resolve(std::to_string(count));
            return true;
        }
        if (call.command == "probe_report" || call.command == "probe_done") {
            const auto* args = std::get_if<nlohmann::json>(&call.arguments);
            if (call.command == "probe_report") {
                std::cout << (args ? args->dump() : "null") << std::endl;
                call.reply->resolve("null");
            } else {
                int code = 0;
                // A missing or non-integer code leaves the exit code at 0, and the reply is
                // resolved before the exit is requested.
                if (args && args->contains("code") && (*args)["code"].is_number_integer()) code = (*args)["code"];
                call.reply->resolve("null");
                call.app->request_exit(code);
            }
            return true;
        }
        return program(std::move(call));
    };
}

}  // namespace velmo::probe
