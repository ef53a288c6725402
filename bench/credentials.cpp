// sign_with_device_key on a 2 MiB payload and open_task_envelope on a 4 MiB
// envelope, each with its reply text, side by side in one process with the
// bare OpenSSL operations on the same bytes (OpenSSL's base64 decoder, then
// the signature or the key agreement and decryption). The difference is the
// command's own work: the strict decoder, the store read and the bundle
// check, the UTF-8 check and the JSON reply text.
// The store is in memory unless VELMO_BENCH_KEYRING=1 (then the desktop
// keyring of the session is used; run under run-with-keyring.sh).
#include "common/base64.h"
#include "credentials/device_crypto.h"
#include "credentials/device_identity.h"
#include "credentials/task_envelope.h"
#include "platform/libsecret_credential_backend.h"
#include "platform/memory_credential_backend.h"

#include "shell/command_result.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <cstring>
#include <memory>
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
    // The identity made for the run is deleted at exit, so a run against the
    // session's keyring leaves nothing behind.
    static Fixture* f = [] {
        auto* made = new Fixture();
        std::atexit([] { (void)delete_device_credentials(kScope); });
        return made;
    }();
    return *f;
}

// OpenSSL's own base64 decoder into a fresh buffer, as any command must
// allocate one per call; the decoded length less the padding.
std::unique_ptr<unsigned char[]> openssl_decode(const std::string& text, std::size_t& length) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[text.size() / 4 * 3]);
    const int decoded = EVP_DecodeBlock(out.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return nullptr;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    length = static_cast<std::size_t>(decoded) - padding;
    return out;
}

// The command as the page calls it (decode, store read, signature, reply
// text) against OpenSSL's decode and Ed25519 signature of the same bytes.
void BM_SignCommand(benchmark::State& state) {
    auto& f = fixture();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.signing_seed.data(), 32);
    auto ours = [&](bench::Stopwatch&) {
        auto signature = sign_with_device_key(f.payload_b64, kScope);
        if (!signature) return false;
        std::string reply = shell::ResultWriter<std::string>::write(*signature);
        benchmark::DoNotOptimize(reply);
        return true;
    };
    auto bare = [&](bench::Stopwatch&) {
        std::size_t length = 0;
        auto payload = openssl_decode(f.payload_b64, length);
        if (!payload || length != kSignBytes) return false;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t signature_length = sizeof signature;
        const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestSign(ctx, signature, &signature_length, payload.get(), length) == 1;
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
        return ok;
    };
    bench::side_by_side(state, 1.3, ours, bare);
    EVP_PKEY_free(key);
}

// The command as the page calls it (decode, store read, key agreement,
// decryption, UTF-8 check, reply text) against OpenSSL's decode, key
// agreement and AES-256-GCM open of the same bytes.
void BM_OpenEnvelopeCommand(benchmark::State& state) {
    auto& f = fixture();
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, f.encryption_key.data(), 32);
    unsigned char own_public[32];
    std::size_t own_public_length = 32;
    EVP_PKEY_get_raw_public_key(own, own_public, &own_public_length);
    auto ours = [&](bench::Stopwatch&) {
        auto plaintext = open_task_envelope(f.envelope_b64, kScope);
        if (!plaintext) return false;
        std::string reply = shell::ResultWriter<std::string>::write(*plaintext);
        benchmark::DoNotOptimize(reply);
        return true;
    };
    auto bare = [&](bench::Stopwatch&) {
        std::size_t envelope_length = 0;
        auto envelope = openssl_decode(f.envelope_b64, envelope_length);
        if (!envelope || envelope_length != f.envelope.size()) return false;
        const unsigned char* bytes = envelope.get();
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

        const int ciphertext_length = static_cast<int>(envelope_length - 62);
        std::unique_ptr<unsigned char[]> plaintext(new unsigned char[ciphertext_length]);
        EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
        int length = 0;
        EVP_DecryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, key, bytes + 34);
        EVP_DecryptUpdate(gcm, nullptr, &length, bytes, 2);
        EVP_DecryptUpdate(gcm, plaintext.get(), &length, bytes + 46, ciphertext_length);
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 46 + ciphertext_length));
        const bool ok = EVP_DecryptFinal_ex(gcm, plaintext.get() + length, &length) == 1;
        EVP_CIPHER_CTX_free(gcm);
        benchmark::DoNotOptimize(plaintext.get());
        return ok;
    };
    bench::side_by_side(state, 2.0, ours, bare);
    EVP_PKEY_free(own);
}

BENCHMARK(BM_SignCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_OpenEnvelopeCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
