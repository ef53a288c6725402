/*
 * Writes the request to a temporary file, runs the peer script with that file as its standard
 * input, gathers everything it prints, and parses it as JSON. A discarded value results when the
 * peer cannot run or prints no valid JSON.
 */
#pragma once
// Runs the Python peer (tests/credentials/crypto_peer.py, Debian's
// python3-cryptography) on one request and returns its JSON answer.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace velmo::testing_support {

inline nlohmann::json run_crypto_peer(const nlohmann::json& request) {
    // Prefers the fixed path and otherwise leaves the lookup to the shell's PATH.
    const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The process id in the name keeps concurrent test processes apart.
    const std::string input = (std::filesystem::temp_directory_path() /
                               ("velmo-crypto-peer-" + std::to_string(::getpid()) + ".json")).string();
    {
        // The inner block closes the stream, so the request is flushed before the child reads it.
        std::ofstream out(input, std::ios::binary);
        out << request.dump();
    }
    // VELMO_SOURCE_DIR must expand to a string literal for this concatenation to compile.
    const std::string command = std::string(python) + " " VELMO_SOURCE_DIR "/tests/credentials/crypto_peer.py < " + input;
    std::string answer;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(input);
    // Callers test is_object to tell a failed run from an answer.
    return nlohmann::json::parse(answer, nullptr, false);
}

}  // namespace velmo::testing_support
