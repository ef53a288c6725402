// The credential store against the real desktop keyring (gnome-keyring's
// secret service in a private D-Bus session; see run-with-keyring.sh).
#include "../backend_conformance.h"
#include "../crypto_peer.h"
#include "common/base64.h"
#include "credentials/chunked_credential.h"
#include "credentials/credential_store.h"
#include "credentials/device_crypto.h"
#include "credentials/device_identity.h"
#include "credentials/task_envelope.h"
#include "platform/libsecret_credential_backend.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn below, so the helper gets this process's environment and reaches the same
// session keyring that the test uses.
extern char** environ;

namespace velmo::credentials {
namespace {

// Turns a status into "ok" or its error text, so the tests can compare outcomes against code names
// such as "credential_store_unavailable" with a single EXPECT_EQ.
std::string error_of(const Status& s) { return s ? "ok" : s.error().text(); }
template <typename T>
std::string error_of(const Result<T>& r) { return r ? "ok" : r.error().text(); }

// Folds the three outcomes of credential_get into one string: the error text on failure, "<null>"
// when nothing is stored, or the stored text itself.
std::string get_text(std::string_view name) {
    auto r = credential_get(name);
    if (!r) return r.error().text();
    return *r ? std::string((*r)->view()) : "<null>";
}

// Builds deterministic printable text of length n. Each character is '0' plus a value from 0 to
// 74. For example, seed 1 gives (13 + 0) % 75 = 13, which is '=', at index 0, and 20, which is
// 'D', at index 1. Different seeds give different values of the same length, so an old value and a
// new one can be told apart.
std::string value_of(std::size_t n, int seed) {
    std::string v(n, ' ');
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>('0' + (seed * 13 + i * 7) % 75);
    return v;
}

// killed is true only when the helper died from SIGKILL. exit_code stays -1 unless the helper
// exited normally. out holds everything the helper wrote to stdout.
struct HelperRun {
    bool killed = false;
    int exit_code = -1;
    std::string out;
};

// args is taken by value so that data() yields the mutable char* that argv needs.
// VELMO_CRASH_HELPER supplies the path of the helper program.
HelperRun run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), VELMO_CRASH_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    // If the pipe cannot be made, the result is a default HelperRun: not killed, with exit code
    // -1. Callers then fail on the exit code.
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its stdout into the pipe, and its copy of the read end is closed so that
    // only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    HelperRun run;
    // The parent closes its own write end just above. Without that close, the read loop would
    // never see end of file, since EOF comes only once every write end is closed.
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // When the spawn failed there is no child to wait for, so waitpid is skipped and exit_code
    // stays -1.
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by SIGKILL is told apart from a normal exit, because the helper kills itself with
    // that signal at its chosen step.
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    return run;
}

// Calls the secret service directly over the session bus; null on any error.
GVariant* call_secrets(const char* path, const char* interface, const char* method, GVariant* args,
                       const char* reply_type) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return nullptr;
    }
    // The reply must match reply_type, or the call fails and null is returned. Floating argument
    // variants built by callers are consumed by this call. Each call waits at most 10000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    if (error) g_error_free(error);
    g_object_unref(bus);
    return reply;
}

// Object path of the secret service. Every Service-interface and tool call below targets it.
constexpr const char* kService = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// gnome-keyring's interface for tools: collections made and unlocked with a
// password given in the call, without a prompt.
constexpr const char* kToolInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// Asks the service which collection the "default" alias points to. Returns an empty string if the
// call fails.
std::string default_collection_path() {
    GVariant* alias = call_secrets(kService, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) return {};
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    // "&o" only borrows the string held by the reply, so it is copied before the reply is
    // released.
    std::string result = path;
    g_variant_unref(alias);
    return result;
}

// SetAlias answers with an empty tuple. Success is judged only by whether a reply arrived.
bool set_default_collection(const std::string& path) {
    GVariant* reply = call_secrets(kService, kServiceInterface, "SetAlias", g_variant_new("(so)", "default", path.c_str()), "()");
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Success means the service answered with the (aoo) shape. The returned list of objects is not
// inspected.
bool lock_collection(const std::string& path) {
    // The ^ao format takes a null-terminated array of object paths.
    const gchar* objects[] = {path.c_str(), nullptr};
    GVariant* reply = call_secrets(kService, kServiceInterface, "Lock", g_variant_new("(^ao)", objects), "(aoo)");
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Runs a tool call that takes the password as a secret of a plain session.
template <typename MakeArgs>
GVariant* with_password(const char* password, const char* method, const char* reply_type, MakeArgs make_args) {
    // A null password, for example when the environment variable is unset, makes every password
    // call fail before anything is sent.
    if (!password) return nullptr;
    // Opens a "plain" session, so the secret travels without transport encryption. The session's
    // object path is needed inside the secret struct.
    GVariant* session = call_secrets(kService, kServiceInterface, "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!session) return nullptr;
    GVariant* ignored = nullptr;
    const gchar* session_path = nullptr;
    // session_path is borrowed from the session reply, which is therefore released only after the
    // tool call has used it.
    g_variant_get(session, "(v&o)", &ignored, &session_path);
    // Secret struct (o, ay, ay, s): the session path, empty parameters, the password bytes without
    // a terminator, and the content type.
    GVariant* secret = g_variant_new("(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
                                     "text/plain");
    // make_args wraps the floating secret into the method's full argument tuple, and the call
    // consumes it.
    GVariant* reply = call_secrets(kService, kToolInterface, method, make_args(secret), reply_type);
    if (ignored) g_variant_unref(ignored);
    g_variant_unref(session);
    return reply;
}

// UnlockWithMasterPassword takes the collection path and the secret and returns an empty tuple.
bool unlock_collection(const std::string& path, const char* password) {
    GVariant* reply = with_password(password, "UnlockWithMasterPassword", "()", [&](GVariant* secret) {
        return g_variant_new("(o@(oayays))", path.c_str(), secret);
    });
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

// Unlocks the default collection with its password over D-Bus.
bool unlock_default_collection(const char* password) {
    // An empty path means the alias lookup failed, and the unlock call is then skipped.
    const std::string path = default_collection_path();
    return !path.empty() && unlock_collection(path, password);
}

// Makes a second keyring, unlocked, as any keyring manager would.
std::string create_collection(const char* label, const char* password) {
    // The collection gets a label property and is created unlocked with the given password.
    // Returns its object path, or an empty string on failure.
    GVariant* reply = with_password(password, "CreateWithMasterPassword", "(o)", [&](GVariant* secret) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label));
        return g_variant_new("(a{sv}@(oayays))", &properties, secret);
    });
    if (!reply) return {};
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
}

// The object paths of every item stored under an entry name, in any
// collection, locked or not.
std::vector<std::string> items_named(const std::string& entry_name) {
    // Matches items whose attributes include both of these pairs. SearchItems returns unlocked and
    // locked matches as two separate lists, and both are collected.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "velmo-desktop");
    g_variant_builder_add(&attributes, "{ss}", "name", entry_name.c_str());
    GVariant* reply = call_secrets(kService, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
    std::vector<std::string> paths;
    if (!reply) return paths;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    // Each "ao" fills a new iterator, which must be freed after use.
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) paths.emplace_back(path);
    while (g_variant_iter_next(locked, "&o", &path)) paths.emplace_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(reply);
    return paths;
}

// Before each test, a new libsecret backend is installed as the one the credential functions use.
class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override { platform::install_credential_backend(std::make_unique<platform::LibsecretCredentialBackend>()); }
};

// The conformance checks run on a separate local backend object, not on the installed one.
TEST_F(KeyringTest, MeetsTheBackendContract) {
    platform::LibsecretCredentialBackend backend;
    testing_support::expect_backend_conformance(backend);
}

TEST_F(KeyringTest, StoredValuesRoundTrip) {
    const std::string name = "supabase-auth:sb-roundtrip";
    // This expects nothing stored under the name at the start.
    EXPECT_EQ(get_text(name), "<null>");
    // 65536 is the largest length tried here, and one more byte is rejected below. 2049 and 65536
    // exercise values spread over several chunks.
    for (std::size_t length : {std::size_t{1}, std::size_t{2049}, std::size_t{65536}}) {
        const std::string value = value_of(length, static_cast<int>(length));
        ASSERT_TRUE(credential_set(name, value)) << length;
        EXPECT_EQ(get_text(name), value) << length;
    }
    // 65537 bytes, one past the largest value accepted above.
    EXPECT_EQ(error_of(credential_set(name, value_of(65537, 1))), "credential_value_invalid");
    // Three writes used slots a, b, a; only slot a remains.
    platform::LibsecretCredentialBackend backend;
    // Both reads must succeed. Every index below kMaxChunks must hold an item in slot a and none
    // in slot b, so nothing from slot b is left behind.
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
        auto a = backend.read(chunk_entry_name(name, "a", i));
        auto b = backend.read(chunk_entry_name(name, "b", i));
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(a->has_value()) << i;
        EXPECT_FALSE(b->has_value()) << i;
    }

    // The leading and trailing spaces and the two-byte UTF-8 é must come back unchanged.
    ASSERT_TRUE(credential_set("openai-api-key", " sk-test-\xC3\xA9 "));
    auto key = read_credential("openai-api-key");
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, " sk-test-\xC3\xA9 ");
    EXPECT_TRUE(read_openai_api_key());
    auto blob = backend.read("velmo.openai_api_key");
    ASSERT_TRUE(blob && *blob);
    // " sk-test-é " is 11 characters, and é is one UTF-16 unit, so 11 × 2 = 22 bytes.
    EXPECT_EQ((*blob)->size(), 2u * 11);  // UTF-16LE code units

    ASSERT_TRUE(credential_delete(name));
    ASSERT_TRUE(credential_delete("openai-api-key"));
    EXPECT_EQ(get_text(name), "<null>");
    // After deletion, the dedicated reader reports a missing connector credential rather than an
    // empty value.
    EXPECT_EQ(error_of(read_openai_api_key()), "connector_credential_missing");
}

TEST_F(KeyringTest, DeviceBundlesRoundTripAndServeEveryCommand) {
    const std::string scope(64, '7');
    // Without create, an identity that was never made is reported missing rather than made.
    EXPECT_EQ(error_of(device_public_keys(scope, false)), "device_credentials_missing");
    auto keys = device_public_keys(scope, true);
    ASSERT_TRUE(keys);
    // Another process sees the same identity.
    EXPECT_EQ(run_helper({"-1", "counter", scope}).out, "1\n");
    // The helper process handed out 1, so this process gets 2. The counter therefore lives in the
    // keyring, not in process memory.
    EXPECT_EQ(next_proof_counter(scope), Result<std::uint64_t>(2));
    auto again = device_public_keys(scope, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signing_public_key_b64, keys->signing_public_key_b64);
    EXPECT_EQ(again->encryption_public_key_b64, keys->encryption_public_key_b64);

    const std::string payload = "proof payload";
    // The payload goes in as base64 and the signature comes back as base64. It is checked with a
    // 32-byte Ed25519 public key and a 64-byte signature.
    auto signature = sign_with_device_key(base64_encode(payload), scope);
    ASSERT_TRUE(signature);
    const auto public_key = *base64_decode(keys->signing_public_key_b64);
    const auto raw_signature = *base64_decode(*signature);
    EXPECT_TRUE(ed25519_verify(std::span<const std::uint8_t, 32>(public_key.data(), 32), byte_span(payload),
                               std::span<const std::uint8_t, 64>(raw_signature.data(), 64)));

    // An external peer seals JSON to the device's encryption public key. Opening it with the same
    // scope must return the exact plaintext.
    auto sealed = testing_support::run_crypto_peer(
        {{"seal", {{{"device_public_b64", keys->encryption_public_key_b64}, {"plaintext_b64", base64_encode(std::string("{\"turn\":true}"))}}}}});
    ASSERT_TRUE(sealed.is_object());
    EXPECT_EQ(open_task_envelope(sealed["sealed"][0].get<std::string>(), scope), Result<std::string>("{\"turn\":true}"));

    ASSERT_TRUE(delete_device_credentials(scope));
    // After the device credentials are deleted, the counter reports the identity as missing.
    EXPECT_EQ(error_of(next_proof_counter(scope)), "device_credentials_missing");
}

// A writer killed before each of its changes leaves the old value or the new
// one readable, never a broken one.
TEST_F(KeyringTest, KilledChunkedWritesLeaveOneWholeValue) {
    const std::string name = "supabase-auth:sb-crash";
    std::string current = value_of(5000, 0);
    ASSERT_TRUE(credential_set(name, current));
    std::set<std::string> kill_points;
    // Run k kills the helper before its k-th step, counted from 0. So k = 0 dies before the first
    // change, and each later run gets one step further.
    for (int k = 0;; ++k) {
        // Lengths cycle through 3000, 4100 and 5200, and the seed k + 1 makes each new value
        // differ from the one stored.
        const std::string next = value_of(3000 + 1100 * (k % 3), k + 1);
        const HelperRun run = run_helper({std::to_string(k), "set", name, next});
        const std::string seen = get_text(name);
        ASSERT_TRUE(seen == current || seen == next) << "kill at step " << k << ": " << seen.substr(0, 40);
        // Whichever value survived becomes the baseline that the next run may replace.
        current = seen;
        // A run that was not killed means k passed the helper's last step, so the whole write
        // completed.
        if (!run.killed) {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(seen, next);
            EXPECT_GT(k, 60);  // 32 + chunks + manifest + 32 changes were all cut once
            break;
        }
        // This bounds the loop if the helper keeps dying.
        ASSERT_LT(k, 200);
    }
    // A later write through a fresh process still works after all of that.
    ASSERT_EQ(run_helper({"-1", "set", name, "final"}).exit_code, 0);
    EXPECT_EQ(get_text(name), "final");
    ASSERT_TRUE(credential_delete(name));
}

// A proof counter cut short anywhere is never handed out twice: a value is
// stored before it is handed out.
TEST_F(KeyringTest, KilledCounterUpdatesNeverRepeatAValue) {
    const std::string scope(64, '9');
    // Creates the identity that the counter belongs to.
    ASSERT_TRUE(device_public_keys(scope, true));
    std::set<std::uint64_t> handed_out;
    std::uint64_t highest = 0;
    // Each round goes like this: a kill at step 0 stores nothing; a kill at step 1 stores a value
    // that is never printed; step 2 completes and prints the next value; then one more value is
    // taken in process. Round one thus loses 1, hands out 2 and 3, and three rounds end at 9.
    for (int round = 0; round < 3; ++round) {
        for (int k = 0;; ++k) {
            const HelperRun run = run_helper({std::to_string(k), "counter", scope});
            if (!run.killed) {
                ASSERT_EQ(run.exit_code, 0);
                // The helper prints the value followed by a newline, which stoull ignores.
                const std::uint64_t value = std::stoull(run.out);
                // Each value must be above every earlier one, including values taken in this
                // process, and must never have been seen before.
                EXPECT_GT(value, highest);
                EXPECT_TRUE(handed_out.insert(value).second);
                highest = value;
                break;
            }
            ASSERT_LT(k, 5);
        }
        auto value = next_proof_counter(scope);
        ASSERT_TRUE(value);
        EXPECT_GT(*value, highest);
        EXPECT_TRUE(handed_out.insert(*value).second);
        highest = *value;
    }
    // Kills before the store and after it, but before the reply: 2 per round.
    EXPECT_EQ(highest, 3u * 3);
    ASSERT_TRUE(delete_device_credentials(scope));
}

// Runs as a ctest entry of its own: it moves the session's default keyring.
// Any keyring manager lets the user make another keyring the default; what
// was stored before must still be found where it is, never read as absent
// (a new identity or new journal keys would follow).
TEST_F(KeyringTest, AnotherDefaultCollectionStillFindsStoredValues) {
    // Null when unset, which makes the collection creation and unlock below fail.
    const char* password = std::getenv("VELMO_TEST_KEYRING_PASSWORD");
    const std::string scope(64, '8');
    const std::string name = "supabase-auth:sb-moved";
    const std::string value = value_of(4000, 5);  // several chunk items
    ASSERT_TRUE(credential_set(name, value));
    ASSERT_TRUE(credential_set("openai-api-key", "sk-moved"));
    auto keys = device_public_keys(scope, true);
    ASSERT_TRUE(keys);

    const std::string first = default_collection_path();
    // The new collection becomes the default below, while everything written above stays in the
    // first.
    const std::string second = create_collection("second", password);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_NE(first, second);
    ASSERT_TRUE(set_default_collection(second));
    ASSERT_EQ(default_collection_path(), second);

    // Values written before the default moved must still be found in the first collection, not
    // read as absent.
    EXPECT_TRUE(get_text(name) == value) << get_text(name).substr(0, 60);
    auto key = read_credential("openai-api-key");
    ASSERT_TRUE(key && *key) << error_of(key);
    EXPECT_EQ(**key, "sk-moved");
    // Even with create true, the identity in the old collection must be reused rather than a
    // second one made.
    for (bool create : {false, true}) {
        auto same = device_public_keys(scope, create);
        ASSERT_TRUE(same) << error_of(same);
        EXPECT_EQ(same->signing_public_key_b64, keys->signing_public_key_b64);
        EXPECT_EQ(same->encryption_public_key_b64, keys->encryption_public_key_b64);
    }
    // The first counter value of a fresh identity is 1, and moving the default must not reset or
    // skip it.
    EXPECT_EQ(next_proof_counter(scope), Result<std::uint64_t>(1));

    // A replaced value stays in its keyring; a new one goes to the default.
    ASSERT_TRUE(credential_set("openai-api-key", "sk-replaced"));
    auto replaced = read_credential("openai-api-key");
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ(**replaced, "sk-replaced");
    // Exactly one item means the replacement updated the existing item rather than adding a copy
    // to the new default. Item paths start with their collection's path.
    const auto key_items = items_named("velmo.openai_api_key");
    ASSERT_EQ(key_items.size(), 1u);
    EXPECT_TRUE(key_items[0].starts_with(first + "/")) << key_items[0];
    ASSERT_TRUE(credential_set("supabase-auth:sb-new", "fresh"));
    EXPECT_EQ(get_text("supabase-auth:sb-new"), "fresh");

    // The keyring that holds them locked: unavailable, never absent, and
    // no second identity is made.
    ASSERT_TRUE(lock_collection(first));
    // With the first collection locked, values stored there must read as unavailable. Creating the
    // identity must fail rather than make a new one.
    const std::string unavailable = "credential_store_unavailable";
    EXPECT_EQ(get_text(name), unavailable);
    EXPECT_EQ(error_of(read_credential("openai-api-key")), unavailable);
    EXPECT_EQ(error_of(device_public_keys(scope, true)), unavailable);
    EXPECT_EQ(error_of(credential_set(name, "other")), unavailable);
    EXPECT_EQ(error_of(credential_delete(name)), unavailable);
    // Still readable, so this value lives outside the locked first collection.
    EXPECT_EQ(get_text("supabase-auth:sb-new"), "fresh");

    // Unlocking shows whether any refused call above changed the stored values.
    ASSERT_TRUE(unlock_collection(first, password));
    EXPECT_TRUE(get_text(name) == value) << get_text(name).substr(0, 60);
    auto same = device_public_keys(scope, false);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->signing_public_key_b64, keys->signing_public_key_b64);
    ASSERT_TRUE(credential_delete(name));
    EXPECT_EQ(get_text(name), "<null>");
    // Deletion must leave no chunk item, in either slot, in any collection.
    for (std::size_t i = 0; i < kMaxChunks; ++i) {
        for (const char* slot : {"a", "b"}) EXPECT_TRUE(items_named(chunk_entry_name(name, slot, i)).empty()) << i;
    }
    // Restores the original default for whatever uses the session next.
    ASSERT_TRUE(set_default_collection(first));
}

// Runs as a ctest entry of its own: it locks the session's keyring.
TEST_F(KeyringTest, LockedKeyringIsUnavailableAndOverwritesNothing) {
    const std::string scope(64, '5');
    const std::string name = "supabase-auth:sb-locked";
    const std::string value = value_of(4000, 3);
    ASSERT_TRUE(credential_set(name, value));
    ASSERT_TRUE(credential_set("openai-api-key", "sk-locked"));
    auto keys = device_public_keys(scope, true);
    ASSERT_TRUE(keys);
    // This is the first counter value, so the refused call below can be checked by the next one.
    ASSERT_EQ(next_proof_counter(scope), Result<std::uint64_t>(1));

    {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        ASSERT_TRUE(service);
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        ASSERT_TRUE(collection);
        // The list only borrows the collection pointer, so only the list itself is freed, and the
        // collection is released separately.
        GList* objects = g_list_append(nullptr, collection);
        ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
        g_list_free(objects);
        g_object_unref(collection);
        g_object_unref(service);
    }

    const std::string other_scope(64, '6');
    const std::string unavailable = "credential_store_unavailable";
    EXPECT_EQ(get_text(name), unavailable);
    EXPECT_EQ(get_text("supabase-auth:never-written"), unavailable);  // not "nothing stored"
    EXPECT_EQ(error_of(credential_set(name, "replacement")), unavailable);
    EXPECT_EQ(error_of(credential_set("openai-api-key", "sk-other")), unavailable);
    EXPECT_EQ(error_of(credential_delete(name)), unavailable);
    EXPECT_EQ(error_of(read_openai_api_key()), unavailable);
    EXPECT_EQ(error_of(device_public_keys(scope, true)), unavailable);
    // A scope with no identity must also report unavailable, not missing, and must not get an
    // identity made.
    EXPECT_EQ(error_of(device_public_keys(other_scope, true)), unavailable);
    EXPECT_EQ(error_of(next_proof_counter(scope)), unavailable);
    EXPECT_EQ(error_of(sign_with_device_key("", scope)), unavailable);
    EXPECT_EQ(error_of(delete_device_credentials(scope)), unavailable);

    // Unlock it again with the test password, through gnome-keyring's own
    // interface for tools (no prompt): whatever the refused calls had
    // changed would now be visible.
    ASSERT_TRUE(unlock_default_collection(std::getenv("VELMO_TEST_KEYRING_PASSWORD")));
    // The stored value must be the original, so the refused set and delete changed nothing.
    const bool unlocked = get_text(name) == value;
    ASSERT_TRUE(unlocked);
    auto key = read_credential("openai-api-key");
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "sk-locked");
    auto same = device_public_keys(scope, false);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->signing_public_key_b64, keys->signing_public_key_b64);
    EXPECT_EQ(same->encryption_public_key_b64, keys->encryption_public_key_b64);
    // 2 follows the 1 taken before the lock, so the refused counter call used up no value.
    EXPECT_EQ(next_proof_counter(scope), Result<std::uint64_t>(2));
    // Still missing, so the refused create for this scope wrote nothing.
    EXPECT_EQ(error_of(device_public_keys(other_scope, false)), "device_credentials_missing");
}

}  // namespace
}  // namespace velmo::credentials
