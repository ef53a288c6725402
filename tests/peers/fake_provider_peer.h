/*
 * Runs the fake provider script as a child process for the lifetime of one object. The constructor
 * spawns python3 with its stdin and stdout on pipes. It reads one JSON line giving the serving
 * port, control port and CA file, and keeps the write end of stdin open. Tests then drive the
 * script with HTTP requests to the control port, and decode recorded headers and bodies with the
 * static helpers. The destructor closes stdin, sends SIGTERM, reaps the child and removes the PKI
 * directory.
 */
#pragma once
// Starts tests/peers/fake_provider.py on loopback for one test program and
// talks to its control channel: script replies, read what it received.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// posix_spawn is handed this process's own environment.
extern char** environ;

namespace velmo::testing {

class FakeProviderPeer {
public:
    // pki_dir: where the throwaway CA is made (or reused when it exists); the
    // peer removes it when it ends.
    explicit FakeProviderPeer(const std::filesystem::path& pki_dir, int port = 0) : pki_dir_(pki_dir) {
        int to_child[2];
        int from_child[2];
        // O_CLOEXEC keeps the pipe ends out of the child. The dup2 copies onto descriptors 0 and 1
        // lose that flag, so only they are inherited.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        const std::string script = std::string(VELMO_SOURCE_DIR) + "/tests/peers/fake_provider.py";
        const std::string pki = pki_dir.string();
        // A port of 0 is passed through as given; the port actually used is read back from the
        // ready line.
        const std::string port_text = std::to_string(port);
        std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--pki", pki.c_str(),
                                         "--port", port_text.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
            throw std::runtime_error("cannot start the fake provider");
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends so that the read below sees end-of-file if the child
        // exits before writing.
        close(to_child[0]);
        close(from_child[1]);
        stdin_fd_ = to_child[1];
        std::string line;
        char c;
        while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(from_child[0]);
        if (line.empty()) throw std::runtime_error("the fake provider did not start");
        const auto ready = nlohmann::json::parse(line);
        port_ = ready.at("port").get<int>();
        control_port_ = ready.at("control_port").get<int>();
        ca_file_ = ready.at("ca_file").get<std::string>();
    }
    FakeProviderPeer(const FakeProviderPeer&) = delete;
    FakeProviderPeer& operator=(const FakeProviderPeer&) = delete;
    ~FakeProviderPeer() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(pki_dir_, ignored);
    }

    int port() const { return port_; }
    const std::string& ca_file() const { return ca_file_; }
    // The libcurl mapping that sends the given host's port 443 to this peer.
    std::string connect_to(const std::string& host = "api.openai.com") const {
        return host + ":443:127.0.0.1:" + std::to_string(port_);
    }

    void script(const nlohmann::json& replies) { control("POST", "/script", replies.dump()); }
    void reset() { control("POST", "/reset", "null"); }
    void release(const std::string& hold) { control("POST", "/release", nlohmann::json{{"name", hold}}.dump()); }
    nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/requests", "")); }

    // Header value of a recorded request (first match, case-insensitive name).
    static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
        for (const auto& pair : request.at("headers")) {
            const auto key = pair.at(0).get<std::string>();
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                // The peer keeps header bytes through latin-1; give the bytes back.
                std::string bytes;
                // Each code point becomes one byte again; values under 256 survive the cast.
                for (char32_t code : utf8_to_code_points(pair.at(1).get<std::string>())) bytes.push_back(static_cast<char>(code));
                return bytes;
            }
        }
        return std::nullopt;
    }
    static std::string body(const nlohmann::json& request) {
        return decode_base64(request.at("body_b64").get<std::string>());
    }

private:
    // The lead byte decides how many bytes form one code point. For example, C3 A9 gives (0x03 <<
    // 6) | 0x29 = 0xE9.
    static std::vector<char32_t> utf8_to_code_points(const std::string& text) {
        std::vector<char32_t> out;
        for (std::size_t i = 0; i < text.size();) {
            const unsigned char c = text[i];
            if (c < 0x80) { out.push_back(c); i += 1; }
            else if ((c & 0xE0) == 0xC0) { out.push_back(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)); i += 2; }
            else if ((c & 0xF0) == 0xE0) { out.push_back(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F)); i += 3; }
            else { out.push_back(((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F)); i += 4; }
        }
        return out;
    }
    // Each character adds 6 bits, and a byte is emitted whenever 8 are held. For example, "TQ"
    // gives 19 then 16, so buffer = 1232 and 1232 >> 4 = 77. Decoding stops at the first '='.
    static std::string decode_base64(const std::string& text) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned buffer = 0;
        int bits = 0;
        for (char c : text) {
            if (c == '=') break;
            buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
            }
        }
        return out;
    }
    // This is libcurl's write callback. Returning the full size tells libcurl every byte was
    // taken.
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    // Each request uses its own easy handle. NOPROXY "*" keeps the loopback call off any proxy set
    // in the environment, and NOSIGNAL keeps libcurl from using signals. A POST copies its body,
    // and any other method is sent as a GET. A transport failure or the 30-second timeout throws.
    std::string control(const std::string& method, const std::string& path, const std::string& body) {
        CURL* curl = curl_easy_init();
        std::string answer;
        const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        if (method == "POST") curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) throw std::runtime_error("fake provider control failed");
        return answer;
    }

    std::filesystem::path pki_dir_;
    // pid_ and stdin_fd_ hold -1 until the constructor sets them. The destructor acts on each only
    // when it was set.
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    int control_port_ = 0;
    std::string ca_file_;
};

}  // namespace velmo::testing
