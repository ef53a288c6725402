// The sidecar test double. Tests place it (or a link to it) as
// "velmo-codex-sidecar" in a scratch folder beside the executable under
// test, together with a scenario file. The desktop clears the sidecar's
// environment, so the scenario is found beside argv[0], never through a
// variable:
//
//   <folder>/velmo-codex-sidecar.scenario.json   what to do, by mode word
//   <folder>/velmo-codex-sidecar.record.jsonl    what it saw (one line per fact)
//
// Its "start" record holds its arguments, environment, folder, process group
// and the descriptors it found open ({"<fd>": "<what it refers to>"}).
//
// Scenario: {"<mode word>" | "*": behaviour}. One-shot behaviour members, in
// the order they act: "read_stdin" (default true: read standard input to its
// end and record it), "grandchild_ms" (fork a grandchild that keeps standard
// output open for that long), "stderr" (text), "stdout" (text written as is),
// "stdout_fill" (that many bytes of "x" after it), "sleep_ms", then
// "signal" (kill itself with it) or "exit_code" (default 0). With
// "await_cancel" (the sign-in's behaviour; give "read_stdin": false) it then
// reads input lines until "cancel" or end of input, recording each line, and
// follows that member's own "stdout", "sleep_ms" and exit members. With
// "on_sigusr1" it first records "awaiting_sigusr1" and waits for that signal,
// then writes that member's "stdout" (so a test can time output to the
// instant of its own action).
//
// Runtime modes ("customer-runtime", "advisor-runtime") read one request per
// line and answer by "replies"[i] (falling back to "default_reply", then to
// {"id":<id>,"result":null}). A reply object may hold "delay_ms",
// "result" (the result value), "error_code", "id_offset" (added to the id),
// "raw" (text written instead of a reply, no line feed added), "raw_hex"
// (the same for bytes that are no valid text),
// "pad_to" (spaces appended so the line has exactly that many bytes before its
// line feed), "duplicate" (write the line twice), "crash" (die by SIGKILL
// instead of answering), "eof_mid_line" (write half a reply and exit 0),
// "grandchild_ms" (fork a grandchild holding standard output first).
// At end of input it follows "at_eof": {"stdout_fill", "sleep_ms",
// "exit_code", "signal"} (default: exit 0 at once), recording "eof" when the
// input ends and "ending" right before it exits.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

std::filesystem::path g_folder;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void record(json fact) {
    fact["pid"] = ::getpid();
    const std::string line = dump(fact) + "\n";
    const int fd = ::open((g_folder / "velmo-codex-sidecar.record.jsonl").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: O_APPEND keeps lines of concurrent doubles whole.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

[[noreturn]] void finish(const json& behaviour) {
    if (behaviour.contains("signal")) {
        ::kill(::getpid(), behaviour["signal"].get<int>());
        sleep_ms(10'000);
    }
    std::fflush(nullptr);
    ::_exit(behaviour.value("exit_code", 0));
}

void start_grandchild(long ms) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps the inherited standard output open while it sleeps.
        sleep_ms(ms);
        ::_exit(0);
    }
    record({{"event", "grandchild"}, {"grandchild", pid}});
}

bool read_line(std::string& carry, std::string& line);

[[noreturn]] void one_shot(const json& behaviour) {
    if (behaviour.value("read_stdin", true)) {
        std::string input;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) break;
            input.append(buffer, static_cast<std::size_t>(n));
        }
        record({{"event", "stdin"}, {"hex", to_hex(input)}});
    }
    if (behaviour.contains("grandchild_ms")) start_grandchild(behaviour["grandchild_ms"].get<long>());
    if (behaviour.contains("stderr")) write_all(2, behaviour["stderr"].get<std::string>());
    if (behaviour.contains("stdout")) write_all(1, behaviour["stdout"].get<std::string>());
    if (behaviour.contains("stdout_fill")) write_all(1, std::string(behaviour["stdout_fill"].get<std::size_t>(), 'x'));
    sleep_ms(behaviour.value("sleep_ms", 0L));
    if (behaviour.contains("on_sigusr1")) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
        record({{"event", "awaiting_sigusr1"}});
        int taken = 0;
        ::sigwait(&usr1, &taken);
        const json then = behaviour["on_sigusr1"];
        if (then.contains("stdout")) write_all(1, then["stdout"].get<std::string>());
    }
    if (behaviour.contains("await_cancel")) {
        const json after = behaviour["await_cancel"];
        std::string carry, line;
        while (read_line(carry, line)) {
            record({{"event", "input_line"}, {"line", line}});
            if (line == "cancel") break;
        }
        if (after.contains("stdout")) write_all(1, after["stdout"].get<std::string>());
        sleep_ms(after.value("sleep_ms", 0L));
        finish(after);
    }
    finish(behaviour);
}

// Reads one line from standard input (without its line feed); false at end
// of input.
bool read_line(std::string& carry, std::string& line) {
    for (;;) {
        const auto at = carry.find('\n');
        if (at != std::string::npos) {
            line = carry.substr(0, at);
            carry.erase(0, at + 1);
            return true;
        }
        char buffer[65536];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return false;
        carry.append(buffer, static_cast<std::size_t>(n));
    }
}

void answer(const json& reply, long long id) {
    if (reply.contains("grandchild_ms")) start_grandchild(reply["grandchild_ms"].get<long>());
    sleep_ms(reply.value("delay_ms", 0L));
    if (reply.value("crash", false)) {
        ::kill(::getpid(), SIGKILL);
    }
    std::string line;
    if (reply.contains("raw")) {
        write_all(1, reply["raw"].get<std::string>());
        return;
    }
    if (reply.contains("raw_hex")) {
        const std::string hex = reply["raw_hex"].get<std::string>();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        write_all(1, bytes);
        return;
    }
    json body = json::object();
    body["id"] = id + reply.value("id_offset", 0LL);
    if (reply.contains("error_code")) {
        body["error_code"] = reply["error_code"];
    } else {
        body["result"] = reply.contains("result") ? reply["result"] : json(nullptr);
    }
    line = dump(body);
    if (reply.contains("pad_to")) {
        const std::size_t target = reply["pad_to"].get<std::size_t>();
        if (line.size() < target) line.append(target - line.size(), ' ');
    }
    if (reply.value("eof_mid_line", false)) {
        write_all(1, line.substr(0, line.size() / 2));
        std::fflush(nullptr);
        ::_exit(0);
    }
    line.push_back('\n');
    write_all(1, line);
    if (reply.value("duplicate", false)) write_all(1, line);
}

[[noreturn]] void runtime(const json& behaviour) {
    std::string carry, line;
    std::size_t index = 0;
    const json replies = behaviour.value("replies", json::array());
    while (read_line(carry, line)) {
        record({{"event", "request"}, {"line", line}});
        long long id = -1;
        try {
            id = json::parse(line).at("id").get<long long>();
        } catch (...) {
        }
        json reply = index < replies.size() ? replies[index] : behaviour.value("default_reply", json::object());
        ++index;
        answer(reply, id);
    }
    record({{"event", "eof"}, {"leftover", carry}});
    const json at_eof = behaviour.value("at_eof", json::object());
    if (at_eof.contains("stdout_fill")) write_all(1, std::string(at_eof["stdout_fill"].get<std::size_t>(), 'x'));
    sleep_ms(at_eof.value("sleep_ms", 0L));
    record({{"event", "ending"}});
    finish(at_eof);
}

}  // namespace

// The descriptors open at start, each with what it refers to: the desktop
// must hand over its three standard streams and nothing else.
json open_descriptors() {
    json descriptors = json::object();
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return descriptors;
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        char target[4096] = {};
        const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        descriptors[name] = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
    }
    ::closedir(listing);
    return descriptors;
}

int main(int argc, char** argv, char** envp) {
    g_folder = std::filesystem::path(argv[0]).parent_path();
    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    json environment = json::array();
    for (char** e = envp; *e != nullptr; ++e) environment.push_back(*e);
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    record({{"event", "start"},
            {"argv", args},
            {"env", environment},
            {"cwd", cwd},
            {"pgid", ::getpgrp()},
            {"descriptors", open_descriptors()}});

    json scenario = json::object();
    std::ifstream in(g_folder / "velmo-codex-sidecar.scenario.json");
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        scenario = json::parse(text, nullptr, false);
        if (scenario.is_discarded()) scenario = json::object();
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    json behaviour = scenario.contains(mode) ? scenario[mode] : scenario.value("*", json::object());
    if (mode == "customer-runtime" || mode == "advisor-runtime") runtime(behaviour);
    one_shot(behaviour);
}
