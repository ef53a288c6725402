/*
 * Reads page calls one per line, numbers them, hands each to a delivery callback and writes each
 * answer as one output line when it arrives, in whatever order answers come. The constructor also
 * routes the application's channel messages and exit requests to the same output, so write_line
 * serializes every writer with one mutex. A separate count of calls delivered but not yet answered
 * lets wait_all_answered, called after serve returns, block until the last answer is written.
 */
#include "ipc_line_server.h"

#include "common/json_reader.h"

#include <istream>
#include <ostream>

namespace velmo::tools {
IpcLineServer::IpcLineServer(std::ostream& out, host::MemoryApplication& app) : out_(out) {
    app.set_channel_sink([this](std::uint32_t channel, const std::string& message) {
        write_line("{\"channel\":" + std::to_string(channel) + ",\"message\":" + message + "}");
    });
    app.set_exit_observer([this](int code) { write_line("{\"exit_requested\":" + std::to_string(code) + "}"); });
}

void IpcLineServer::write_line(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    out_ << line << '\n';
    out_.flush();
}

void IpcLineServer::serve(std::istream& in, const Deliver& deliver) {
    std::uint64_t id = 0;
    std::string line;
    while (std::getline(in, line)) {
        // Dropping a trailing carriage return makes CRLF input read the same as LF input.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank or whitespace-only lines are skipped before the id is incremented, so input "a",
        // "", "b" answers with ids 1 and 2.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        ++id;
        const std::string prefix = "{\"id\":" + std::to_string(id);
        const auto start = line.find_first_not_of(" \t");
        // The command is the first run of non-blank characters; end is npos when nothing follows
        // it.
        const auto end = line.find_first_of(" \t", start);
        std::string command = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        nlohmann::json arguments = nlohmann::json::object();
        std::vector<RepeatedMember> repeated;
        // Arguments are read only when something other than blanks follows the command, so "status
        // " is called with {}.
        if (end != std::string::npos && line.find_first_not_of(" \t", end) != std::string::npos) {
            // The page's own reading of a call's arguments.
            auto read = read_call_arguments_json(std::string_view(line).substr(end), &repeated);
            if (!read) {
                // This line is answered at once and never counted as outstanding, so
                // wait_all_answered does not wait for it.
                write_line(prefix + ",\"tool_error\":\"the arguments are not one JSON value\"}");
                continue;
            }
            arguments = std::move(*read);
        }
        {
            // Counted before delivery, so the answer's decrement can never come before this
            // increment and wrap the unsigned count.
            std::lock_guard lock(count_mutex_);
            ++outstanding_;
        }
        auto slot = deliver(std::move(command), std::move(arguments), std::move(repeated));
        // The prefix is captured by value so the answer keeps its line's id even if later lines
        // were read first; record.text is placed unquoted, as a JSON value.
        slot->on_answer([this, prefix](const host::ReplyRecord& record) {
            const bool ok = record.state == host::ReplyRecord::State::resolved;
            write_line(prefix + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + record.text + "}");
            {
                std::lock_guard lock(count_mutex_);
                --outstanding_;
            }
            all_answered_.notify_all();
        });
    }
}

void IpcLineServer::wait_all_answered() {
    std::unique_lock lock(count_mutex_);
    // Returns at once when nothing is outstanding, including when the input had no calls.
    all_answered_.wait(lock, [&] { return outstanding_ == 0; });
}

}  // namespace velmo::tools
