#include "platform/libsecret_credential_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace velmo::platform {
namespace {

const SecretSchema* velmo_schema() {
    static const SecretSchema schema = {
        "org.velmo.desktop.Credential",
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

struct GObjectUnref {
    void operator()(gpointer p) const noexcept { if (p) g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct HashTableUnref {
    void operator()(GHashTable* t) const noexcept { if (t) g_hash_table_unref(t); }
};

// GError holds D-Bus texts only; they are dropped, never shown or logged.
struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { if (error) g_error_free(error); }
};

std::unique_ptr<GHashTable, HashTableUnref> attributes_for(const std::string& name) {
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kCredentialServiceName.data()));
    g_hash_table_insert(table.get(), const_cast<char*>("name"), const_cast<char*>(name.c_str()));
    return table;
}

bool name_fits(std::string_view name) {
    // Attribute values are NUL-terminated strings on the wire.
    return !name.empty() && name.size() <= kCredentialNameLimit && name.find('\0') == std::string_view::npos;
}

enum class CollectionState { ready, missing, failed };

// The user's default collection, unlocked. A missing default collection holds
// nothing of ours; a locked one cannot say what it holds, so it is a failure.
CollectionState default_collection(GPtr<SecretCollection>& out) {
    ErrorSlot err;
    GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error));
    if (!service) return CollectionState::failed;
    GPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error));
    if (err.error) return CollectionState::failed;
    if (!collection) return CollectionState::missing;
    if (secret_collection_get_locked(collection.get())) return CollectionState::failed;
    out = std::move(collection);
    return CollectionState::ready;
}

}  // namespace

std::expected<std::optional<SecretBytes>, StoreFailure> LibsecretCredentialBackend::read(std::string_view entry_name) {
    if (!name_fits(entry_name)) return std::unexpected(StoreFailure{});
    GPtr<SecretCollection> collection;
    switch (default_collection(collection)) {
        case CollectionState::failed: return std::unexpected(StoreFailure{});
        case CollectionState::missing: return std::optional<SecretBytes>{};
        case CollectionState::ready: break;
    }
    const std::string name(entry_name);
    auto attributes = attributes_for(name);
    ErrorSlot err;
    ItemList items;
    items.list = secret_collection_search_sync(collection.get(), velmo_schema(), attributes.get(),
                                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                               nullptr, &err.error);
    if (err.error) return std::unexpected(StoreFailure{});
    if (!items.list) return std::optional<SecretBytes>{};
    // Replacing writes keep one item per name; several means someone else
    // wrote here, and picking one would be a guess.
    if (items.list->next) return std::unexpected(StoreFailure{});
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) return std::unexpected(StoreFailure{});
    SecretValue* value = secret_item_get_secret(item);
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
    GPtr<SecretCollection> collection;
    // Creating a default collection would ask the user for a password.
    if (default_collection(collection) != CollectionState::ready) return std::unexpected(StoreFailure{});
    const std::string name(entry_name);
    auto attributes = attributes_for(name);
    const std::string label = name + "." + std::string(kCredentialServiceName);
    SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()),
                                           "application/octet-stream");
    ErrorSlot err;
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), velmo_schema(), attributes.get(), label.c_str(), secret,
                                                  SECRET_ITEM_CREATE_REPLACE, nullptr, &err.error));
    secret_value_unref(secret);
    if (err.error || !item) return std::unexpected(StoreFailure{});
    return {};
}

std::expected<DeleteOutcome, StoreFailure> LibsecretCredentialBackend::remove(std::string_view entry_name) {
    if (!name_fits(entry_name)) return std::unexpected(StoreFailure{});
    GPtr<SecretCollection> collection;
    switch (default_collection(collection)) {
        case CollectionState::failed: return std::unexpected(StoreFailure{});
        case CollectionState::missing: return DeleteOutcome::absent;
        case CollectionState::ready: break;
    }
    const std::string name(entry_name);
    auto attributes = attributes_for(name);
    ErrorSlot err;
    ItemList items;
    items.list = secret_collection_search_sync(collection.get(), velmo_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                               nullptr, &err.error);
    if (err.error) return std::unexpected(StoreFailure{});
    if (!items.list) return DeleteOutcome::absent;
    for (GList* l = items.list; l; l = l->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return std::unexpected(StoreFailure{});
    }
    for (GList* l = items.list; l; l = l->next) {
        ErrorSlot del_err;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &del_err.error)) {
            return std::unexpected(StoreFailure{});
        }
    }
    return DeleteOutcome::deleted;
}

}  // namespace velmo::platform
