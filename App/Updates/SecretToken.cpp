/*
 * Looks up the repository's token in the Secret Service. A schema matches items by their service
 * and account attributes, one blocking search loads secrets without unlocking anything, and the
 * first unlocked item whose secret is valid UTF-8 supplies the token. The search results, the
 * attribute table and the service are all released before the function returns.
 */
#include "SecretToken.h"

#include <libsecret/secret.h>

namespace quorvane::updates {
namespace {

const SecretSchema& tokenSchema() {
    // Built on first use; the language initialises a function-local static once, even when several
    // threads call this at the same time.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = kTokenService;
        // DONT_MATCH_NAME: items are found by their attributes alone, whatever schema name they
        // were stored under.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

}  // namespace

std::optional<std::string> readSecretStoreToken(const std::string& repository) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GHashTable* attributes = secret_attributes_build(&tokenSchema(), "service", kTokenService,
                                                     "account", repository.c_str(), nullptr);
    // No SECRET_SEARCH_UNLOCK: a locked item is returned without its secret, never unlocked.
    GList* items = secret_service_search_sync(service, &tokenSchema(), attributes,
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_hash_table_unref(attributes);
    // A failed search leaves items null, so the loop below does nothing and the result is empty.
    g_clear_error(&error);
    std::optional<std::string> token;
    for (GList* it = items; it != nullptr && !token; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (secret_item_get_locked(item)) {
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) {
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        if (bytes != nullptr && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
            token = std::string(bytes, length);
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return token;
}

}  // namespace quorvane::updates
