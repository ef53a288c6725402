// sign_with_device_key on a 2 MiB payload and open_task_envelope on a 4 MiB
// envelope, each against the bare OpenSSL operation on the same bytes. The
// difference is the command's own work: base64, the store read and the
// bundle check, UTF-8 check and the JSON reply text.
// The store is in memory unless VELMO_BENCH_KEYRING=1 (then the desktop
// keyring of the session is used; run under run-with-keyring.sh).
#include "common/base64.h"
#include "credentials/device_crypto.h"
#include "credentials/device_identity.h"
#include "credentials/task_envelope.h"
#include "platform/libsecret_credential_backend.h"
#include "platform/memory_credential_backend.h"

#include <benchmark/benchmark.h>
#include "common/json_writer.h"
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace velmo;
using namespace velmo::credentials;

const std::string kScope(64, 'b');
constexpr std::size_t kSignBytes = 2097152;
constexpr std::size_t kEnvelopeBytes = 4194304;

struct Fixture {
    std::string payload;
    std::string payload_b64;
    std::string envelope;
    std::string envelope_b64;
    SecretBytes signing_seed;
    SecretBytes encryption_key;

    Fixture() {
        const bool keyring = std::getenv("VELMO_BENCH_KEYRING") && std::string(std::getenv("VELMO_BENCH_KEYRING")) == "1";
        if (keyring) {
            platform::install_credential_backend(std::make_unique<platform::LibsecretCredentialBackend>());
        } else {
            platform::install_credential_backend(std::make_unique<platform::MemoryCredentialBackend>());
        }
        auto keys = device_public_keys(kScope, true);
        if (!keys) std::abort();
        // The private keys, read back the way the commands read them.
        auto lock = lock_credential_store();
        auto loaded = load_device_credentials(*lock, kScope);
        if (!loaded || !*loaded) std::abort();
        signing_seed = (*loaded)->keys.signing;
        encryption_key = (*loaded)->keys.encryption;

        payload.assign(kSignBytes, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
        payload_b64 = base64_encode(payload);

        // A 4 MiB envelope sealed for the device, JSON-like ASCII plaintext.
        std::vector<std::uint8_t> ephemeral(32, 0x42);
        auto ephemeral_public = x25519_public_key(std::span<const std::uint8_t, 32>(ephemeral.data(), 32));
        auto device_public = x25519_public_key(std::span<const std::uint8_t, 32>(encryption_key.data(), 32));
        auto shared = x25519_shared_secret(std::span<const std::uint8_t, 32>(ephemeral.data(), 32), *device_public);
        std::string info = std::string(kEnvelopeInfoLabel) +
                           std::string(ephemeral_public->begin(), ephemeral_public->end()) +
                           std::string(device_public->begin(), device_public->end());
        auto key = hkdf_sha256(*shared, {}, byte_span(info), 32);
        const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        std::string plaintext(kEnvelopeBytes - 62, 'a');
        for (std::size_t i = 0; i < plaintext.size(); i += 64) plaintext[i] = '"';
        auto sealed = aes_256_gcm_seal(std::span<const std::uint8_t, 32>(key->data(), 32), nonce, byte_span("A1"),
                                       byte_span(plaintext));
        envelope = "A1" + std::string(ephemeral_public->begin(), ephemeral_public->end()) +
                   std::string(nonce.begin(), nonce.end()) + std::string(sealed->begin(), sealed->end());
        envelope_b64 = base64_encode(envelope);
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void BM_SignCommand(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto signature = sign_with_device_key(f.payload_b64, kScope);
        if (!signature) state.SkipWithError("sign failed");
        std::string reply = write_json_sorted(Json(*signature));
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSignBytes));
}

// The command body alone, without building the reply text.
void BM_SignCommandBody(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto signature = sign_with_device_key(f.payload_b64, kScope);
        if (!signature) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(signature);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSignBytes));
}

void BM_SignBareOpenSsl(benchmark::State& state) {
    auto& f = fixture();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.signing_seed.data(), 32);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(f.payload.data()),
                           f.payload.size()) != 1) {
            state.SkipWithError("sign failed");
        }
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
    }
    EVP_PKEY_free(key);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSignBytes));
}

void BM_OpenEnvelopeCommand(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto plaintext = open_task_envelope(f.envelope_b64, kScope);
        if (!plaintext) state.SkipWithError("open failed");
        std::string reply = write_json_sorted(Json(*plaintext));
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelopeBytes));
}

void BM_OpenEnvelopeCommandBody(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto plaintext = open_task_envelope(f.envelope_b64, kScope);
        if (!plaintext) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plaintext);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelopeBytes));
}

void BM_OpenEnvelopeBareOpenSsl(benchmark::State& state) {
    auto& f = fixture();
    const auto* bytes = reinterpret_cast<const unsigned char*>(f.envelope.data());
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, f.encryption_key.data(), 32);
    unsigned char own_public[32];
    std::size_t own_public_length = 32;
    EVP_PKEY_get_raw_public_key(own, own_public, &own_public_length);
    std::vector<unsigned char> plaintext(f.envelope.size() - 62);
    for (auto _ : state) {
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes + 2, 32);
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own, nullptr);
        unsigned char shared[32];
        std::size_t shared_length = 32;
        EVP_PKEY_derive_init(derive);
        EVP_PKEY_derive_set_peer(derive, peer);
        EVP_PKEY_derive(derive, shared, &shared_length);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);

        unsigned char info[86];
        std::memcpy(info, "velmo-task-envelope-v1", 22);
        std::memcpy(info + 22, bytes + 2, 32);
        std::memcpy(info + 54, own_public, 32);
        unsigned char key[32];
        EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        std::size_t key_length = 32;
        EVP_PKEY_derive_init(hkdf);
        EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256());
        EVP_PKEY_CTX_set1_hkdf_key(hkdf, shared, 32);
        EVP_PKEY_CTX_add1_hkdf_info(hkdf, info, 86);
        EVP_PKEY_derive(hkdf, key, &key_length);
        EVP_PKEY_CTX_free(hkdf);

        EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_DecryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, key, bytes + 34);
        EVP_DecryptUpdate(gcm, nullptr, &length, bytes, 2);
        const int ciphertext_length = static_cast<int>(f.envelope.size() - 62);
        EVP_DecryptUpdate(gcm, plaintext.data(), &length, bytes + 46, ciphertext_length);
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 46 + ciphertext_length));
        if (EVP_DecryptFinal_ex(gcm, plaintext.data() + length, &length) != 1) state.SkipWithError("open failed");
        EVP_CIPHER_CTX_free(gcm);
        benchmark::DoNotOptimize(plaintext.data());
    }
    EVP_PKEY_free(own);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEnvelopeBytes));
}

BENCHMARK(BM_SignCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignCommandBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignBareOpenSsl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEnvelopeCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEnvelopeCommandBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEnvelopeBareOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace
