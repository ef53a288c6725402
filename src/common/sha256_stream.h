#pragma once
// An incremental SHA-256 state, for digests fed piece by piece so that the
// hashed text is never assembled in memory.

#include "common/sha256.h"

#include <memory>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace velmo {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the stream; the state must not be fed afterwards.
    Sha256Digest finish();

private:
    evp_md_ctx_st* context_;
};

}  // namespace velmo
