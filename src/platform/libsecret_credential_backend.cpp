#include "platform/libsecret_credential_backend.h"

// The object-path calls of libsecret: one D-Bus round trip per step, without
// building a proxy object for every collection and item touched. A value
// write on the window's thread is up to a hundred entry operations.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace velmo::platform {
namespace {

constexpr const char* kSchemaName = "org.velmo.desktop.Credential";

const SecretSchema* velmo_schema() {
    static const SecretSchema schema = {
        kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// GError holds D-Bus texts only; they are dropped, never shown or logged.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { if (error) g_error_free(error); }
};
struct GFreeString {
    gchar* text = nullptr;
    ~GFreeString() { g_free(text); }
};
struct PathLists {
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    ~PathLists() {
        g_strfreev(unlocked);
        g_strfreev(locked);
    }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const noexcept { if (t) g_hash_table_unref(t); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;

HashTable attributes_for(const std::string& name) {
    HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kCredentialServiceName.data()));
    g_hash_table_insert(table.get(), const_cast<char*>("name"), const_cast<char*>(name.c_str()));
    return table;
}

bool name_fits(std::string_view name) {
    // Attribute values are NUL-terminated strings on the wire.
    return !name.empty() && name.size() <= kCredentialNameLimit && name.find('\0') == std::string_view::npos;
}

// The session's secret service connection; libsecret keeps one per process.
struct Keyring {
    SecretService* service = nullptr;  // owned reference
    ~Keyring() { if (service) g_object_unref(service); }
};

bool connect(Keyring& out) {
    ErrorSlot err;
    out.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
    return out.service != nullptr;
}

enum class CollectionState { ready, missing, failed };

// The object path of the user's default collection, checked unlocked. A
// missing default collection holds nothing; a locked one cannot say what it
// holds, so it is a failure.
CollectionState default_collection(const Keyring& keyring, std::string& path_out) {
    ErrorSlot err;
    GFreeString path;
    path.text = secret_service_read_alias_dbus_path_sync(keyring.service, "default", nullptr, &err.error);
    if (err.error) return CollectionState::failed;
    if (!path.text) return CollectionState::missing;
    path_out = path.text;
    GDBusProxy* proxy = G_DBUS_PROXY(keyring.service);
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path_out.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.error);
    if (!reply) return CollectionState::failed;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const bool typed = boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN);
    const bool locked = !typed || g_variant_get_boolean(boxed);
    if (boxed) g_variant_unref(boxed);
    g_variant_unref(reply);
    return locked ? CollectionState::failed : CollectionState::ready;
}

enum class SearchState { found, none, failed };

// The one item of this name, in whichever collection holds it: the user may
// have made another keyring the default since it was stored, and a stored
// key taken for absent would be made anew. A match in a locked collection,
// or several matches, make the answer uncertain: a failure.
SearchState find_item(const Keyring& keyring, const std::string& name, std::string& item_path) {
    auto attributes = attributes_for(name);
    PathLists paths;
    ErrorSlot err;
    if (!secret_service_search_for_dbus_paths_sync(keyring.service, velmo_schema(), attributes.get(), nullptr,
                                                   &paths.unlocked, &paths.locked, &err.error)) {
        return SearchState::failed;
    }
    if (paths.locked && *paths.locked) return SearchState::failed;
    int matches = 0;
    for (gchar** p = paths.unlocked; p && *p; ++p) {
        // Replacing writes keep one item per name; several means someone else
        // wrote here, and picking one would be a guess.
        if (++matches > 1) return SearchState::failed;
        item_path = *p;
    }
    return matches == 1 ? SearchState::found : SearchState::none;
}

// Where nothing of this name was found, the answer is "absent" only when the
// default collection (where a write would have put it) is readable or there
// is none.
bool absence_is_certain(const Keyring& keyring) {
    std::string path;
    return default_collection(keyring, path) != CollectionState::failed;
}

// An item's collection: its object path less the last element.
std::string collection_of(const std::string& item_path) { return item_path.substr(0, item_path.rfind('/')); }

// An item's secret, decoded with the session libsecret opened for us; null
// on any failure (a locked item included). The call is made here, and its
// reply released here, rather than through
// secret_service_get_secret_for_dbus_path_sync: libsecret 0.20 never releases
// the reply that function decodes, so every read would keep its value's
// encrypted form and framing (1.3 KiB and more) until the process ends.
SecretValue* read_secret(const Keyring& keyring, const std::string& item_path) {
    const gchar* session = secret_service_get_session_dbus_path(keyring.service);
    if (!session) return nullptr;
    GDBusProxy* proxy = G_DBUS_PROXY(keyring.service);
    ErrorSlot err;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), item_path.c_str(),
        "org.freedesktop.Secret.Item", "GetSecret", g_variant_new("(o)", session), G_VARIANT_TYPE("((oayays))"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &err.error);
    if (!reply) return nullptr;
    GVariant* encoded = g_variant_get_child_value(reply, 0);
    SecretValue* value = secret_service_decode_dbus_secret(keyring.service, encoded);
    g_variant_unref(encoded);
    g_variant_unref(reply);
    return value;
}

}  // namespace

std::expected<std::optional<SecretBytes>, StoreFailure> LibsecretCredentialBackend::read(std::string_view entry_name) {
    if (!name_fits(entry_name)) return std::unexpected(StoreFailure{});
    Keyring keyring;
    if (!connect(keyring)) return std::unexpected(StoreFailure{});
    std::string item_path;
    switch (find_item(keyring, std::string(entry_name), item_path)) {
        case SearchState::failed: return std::unexpected(StoreFailure{});
        case SearchState::none:
            if (!absence_is_certain(keyring)) return std::unexpected(StoreFailure{});
            return std::optional<SecretBytes>{};
        case SearchState::found: break;
    }
    SecretValue* value = read_secret(keyring, item_path);
    if (!value) return std::unexpected(StoreFailure{});
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::expected<std::optional<SecretBytes>, StoreFailure> result = std::unexpected(StoreFailure{});
    if (data && length <= kCredentialBlobLimit) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        result = std::optional<SecretBytes>(SecretBytes(bytes, bytes + length));
    }
    secret_value_unref(value);
    return result;
}

std::expected<void, StoreFailure> LibsecretCredentialBackend::write(std::string_view entry_name,
                                                                    std::span<const std::uint8_t> value) {
    if (!name_fits(entry_name) || value.size() > kCredentialBlobLimit) return std::unexpected(StoreFailure{});
    Keyring keyring;
    if (!connect(keyring)) return std::unexpected(StoreFailure{});
    const std::string name(entry_name);
    // A value is replaced where it is stored; a new one goes to the default
    // collection (creating one would ask the user for a password).
    std::string item_path, collection;
    switch (find_item(keyring, name, item_path)) {
        case SearchState::failed: return std::unexpected(StoreFailure{});
        case SearchState::found: collection = collection_of(item_path); break;
        case SearchState::none:
            if (default_collection(keyring, collection) != CollectionState::ready) return std::unexpected(StoreFailure{});
            break;
    }

    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", std::string(kCredentialServiceName).c_str());
    g_variant_builder_add(&attributes, "{ss}", "name", name.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
    const std::string label = name + "." + std::string(kCredentialServiceName);
    HashTable properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));

    SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()),
                                           "application/octet-stream");
    ErrorSlot err;
    GFreeString created;
    created.text = secret_service_create_item_dbus_path_sync(keyring.service, collection.c_str(), properties.get(), secret,
                                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &err.error);
    secret_value_unref(secret);
    if (err.error || !created.text) return std::unexpected(StoreFailure{});
    return {};
}

std::expected<DeleteOutcome, StoreFailure> LibsecretCredentialBackend::remove(std::string_view entry_name) {
    if (!name_fits(entry_name)) return std::unexpected(StoreFailure{});
    Keyring keyring;
    if (!connect(keyring)) return std::unexpected(StoreFailure{});
    std::string item_path;
    switch (find_item(keyring, std::string(entry_name), item_path)) {
        case SearchState::failed: return std::unexpected(StoreFailure{});
        case SearchState::none:
            if (!absence_is_certain(keyring)) return std::unexpected(StoreFailure{});
            return DeleteOutcome::absent;
        case SearchState::found: break;
    }
    ErrorSlot err;
    if (!secret_service_delete_item_dbus_path_sync(keyring.service, item_path.c_str(), nullptr, &err.error)) {
        return std::unexpected(StoreFailure{});
    }
    return DeleteOutcome::deleted;
}

}  // namespace velmo::platform
