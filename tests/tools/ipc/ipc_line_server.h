#pragma once
// The line protocol of the command tool and the entry double: one page call
// per input line, one answer per output line, in the order answers arrive.
//
// Input line:  <command> [<JSON arguments>]       (no arguments: {})
// Output lines:
//   {"id":<n>,"ok":true,"value":<resolved JSON>}
//   {"id":<n>,"ok":false,"error":<rejection JSON>}   (a bare code string, or the host's text)
//   {"id":<n>,"tool_error":"<why the line is not a call>"}
//   {"channel":<c>,"message":<JSON>}                 (a progress message; a channel
//                                                     reference argument is {"channel":<c>})
//   {"exit_requested":<code>}                        (a command asked the application to exit)
// <n> numbers the non-empty input lines from 1.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "host/memory_host.h"

namespace velmo::tools {

class IpcLineServer {
public:
    using Deliver = std::function<std::shared_ptr<host::ReplySlot>(std::string command, nlohmann::json arguments,
                                                                   std::vector<RepeatedMember> repeated_members)>;

    IpcLineServer(std::ostream& out, host::MemoryApplication& app);

    // Reads calls from in until it ends; each call goes through deliver.
    void serve(std::istream& in, const Deliver& deliver);
    // Waits until every call read so far has been answered.
    void wait_all_answered();

private:
    void write_line(const std::string& line);

    std::ostream& out_;
    std::mutex write_mutex_;
    std::mutex count_mutex_;
    std::condition_variable all_answered_;
    std::uint64_t outstanding_ = 0;
};

}  // namespace velmo::tools
