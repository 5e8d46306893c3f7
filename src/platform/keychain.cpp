/*
 * Stores, reads and deletes named secrets in the desktop's Secret Service through libsecret, whose
 * functions are called through pointers bound at run time. Each operation first opens the service,
 * which is also where a library that failed to load is reported, so no pointer is called before
 * that check. Reading and deleting then search by attributes, while storing goes to the default
 * collection. Locked items or collections are answered with an error and no attempt to unlock
 * them. Callers reach this through a default that a test build can replace with its own keychain.
 */
#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <string>

#include "base/expected.hpp"
#include "nuvrel_test_build.hpp"
#include "platform/opened_library.hpp"

namespace nuvrel::platform {

namespace {

// The Secret Service library and the GLib it brings are opened on first use, so that a start
// which never reaches the keychain (most of the command line) does not load them.
struct SecretLibrary {
    std::string problem;  // why it could not be opened; empty when it was
    // decltype takes each type from the library's own header without evaluating the name, so the
    // pointers match the real signatures and the program gets no link-time need for the symbols.
    decltype(&::g_error_free) g_error_free = nullptr;
    decltype(&::g_hash_table_unref) g_hash_table_unref = nullptr;
    decltype(&::g_list_free_full) g_list_free_full = nullptr;
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::secret_attributes_build) secret_attributes_build = nullptr;
    decltype(&::secret_collection_for_alias_sync) secret_collection_for_alias_sync = nullptr;
    decltype(&::secret_collection_get_locked) secret_collection_get_locked = nullptr;
    decltype(&::secret_item_create_sync) secret_item_create_sync = nullptr;
    decltype(&::secret_item_delete_sync) secret_item_delete_sync = nullptr;
    decltype(&::secret_item_get_locked) secret_item_get_locked = nullptr;
    decltype(&::secret_item_get_secret) secret_item_get_secret = nullptr;
    decltype(&::secret_service_get_sync) secret_service_get_sync = nullptr;
    decltype(&::secret_service_search_sync) secret_service_search_sync = nullptr;
    decltype(&::secret_value_get) secret_value_get = nullptr;
    decltype(&::secret_value_new) secret_value_new = nullptr;
    decltype(&::secret_value_unref) secret_value_unref = nullptr;
};

const SecretLibrary& secret_library() {
    // Runs once, on the first call, even when threads race for it. A failure is kept as well: the
    // problem text stays for the life of the process and opening is not tried again.
    static const SecretLibrary lib = [] {
        SecretLibrary l;
        OpenedLibrary so("libsecret-1.so.0");
        so.bind(l.g_error_free, "g_error_free");
        so.bind(l.g_hash_table_unref, "g_hash_table_unref");
        so.bind(l.g_list_free_full, "g_list_free_full");
        so.bind(l.g_object_unref, "g_object_unref");
        so.bind(l.secret_attributes_build, "secret_attributes_build");
        so.bind(l.secret_collection_for_alias_sync, "secret_collection_for_alias_sync");
        so.bind(l.secret_collection_get_locked, "secret_collection_get_locked");
        so.bind(l.secret_item_create_sync, "secret_item_create_sync");
        so.bind(l.secret_item_delete_sync, "secret_item_delete_sync");
        so.bind(l.secret_item_get_locked, "secret_item_get_locked");
        so.bind(l.secret_item_get_secret, "secret_item_get_secret");
        so.bind(l.secret_service_get_sync, "secret_service_get_sync");
        so.bind(l.secret_service_search_sync, "secret_service_search_sync");
        so.bind(l.secret_value_get, "secret_value_get");
        so.bind(l.secret_value_new, "secret_value_new");
        so.bind(l.secret_value_unref, "secret_value_unref");
        l.problem = so.problem();
        return l;
    }();
    return lib;
}

// Both attributes are strings, and the entry with the null name ends the list. With
// DONT_MATCH_NAME a search compares the attributes alone and not the schema's name, so "service"
// must be among them to keep other programs' entries out.
const SecretSchema* entry_schema() {
    static const SecretSchema schema = {NUVREL_APP_ID,
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Takes ownership of err, which may be null. The message is copied out before the error that holds
// it is freed; the fallback serves when there is no error or it has no text.
KeychainError take_error(GError* err, std::string_view fallback) {
    KeychainError e{err && err->message ? std::string(err->message) : std::string(fallback)};
    if (err) secret_library().g_error_free(err);
    return e;
}

// Owning wrappers for the GLib objects of one call.
struct ObjectRef {
    gpointer p = nullptr;
    ObjectRef() = default;
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() {
        // The null check also matters when the library did not open: p was never set then, and the
        // function pointer may be null too.
        if (p) secret_library().g_object_unref(p);
    }
};
struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    // Lets search() hand its list out. The source is emptied, so the items are released once, by
    // the last holder.
    ItemList(ItemList&& o) noexcept : list(o.list) { o.list = nullptr; }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() {
        // Releases the list's links and the reference held on each item, so an item taken from the
        // list must not be used after this.
        if (list) secret_library().g_list_free_full(list, secret_library().g_object_unref);
    }
};
struct Attributes {
    GHashTable* table;
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    // The names and values are variadic arguments, read in pairs up to the closing nullptr. Their
    // names and types must agree with entry_schema().
    Attributes(const std::string& entry)
        : table(secret_library().secret_attributes_build(entry_schema(), "service", NUVREL_APP_ID, "entry",
                                                         entry.c_str(), nullptr)) {}
    ~Attributes() {
        if (table) secret_library().g_hash_table_unref(table);
    }
};

// The returned pointer is borrowed: the reference belongs to holder, which the caller must keep
// alive for as long as it uses the service.
std::expected<SecretService*, KeychainError> open_service(ObjectRef& holder) {
    // This error is built directly and not through take_error(), as there is no GError yet and
    // nothing of the library may be called.
    if (const auto& lib = secret_library(); !lib.problem.empty())
        return std::unexpected(KeychainError{"Secret Service not reachable: " + lib.problem});
    GError* err = nullptr;
    SecretService* service = secret_library().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) return std::unexpected(take_error(err, "Secret Service not reachable"));
    holder.p = service;
    return service;
}

// With load set, the secrets are fetched and at most one match comes back, which is enough for
// get(). Without it, all matches come back without their secrets, as remove() needs.
std::expected<ItemList, KeychainError> search(SecretService* service, const std::string& entry, bool load) {
    Attributes attrs(entry);
    GError* err = nullptr;
    ItemList items;
    items.list = secret_library().secret_service_search_sync(
        service, entry_schema(), attrs.table, load ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_ALL, nullptr, &err);
    // An empty list is no failure by itself, so err decides and not the list pointer.
    if (err) return std::unexpected(take_error(err, "search failed"));
    return items;
}

class SecretServiceKeychain final : public Keychain {
public:
    std::expected<std::optional<base::SecretString>, KeychainError> get(std::string_view entry) override {
        ObjectRef holder;
        auto service = open_service(holder);
        NUVREL_CHECK(service);
        auto items = search(*service, std::string(entry), true);
        NUVREL_CHECK(items);
        // No such entry is a successful answer with an empty optional; errors are kept for a
        // keychain that could not be asked or would not give the secret.
        if (!items->list) return std::optional<base::SecretString>{};
        auto* item = static_cast<SecretItem*>(items->list->data);
        // Checked before the secret is asked for, because the search does not load the secret of a
        // locked item.
        if (secret_library().secret_item_get_locked(item))
            return std::unexpected(KeychainError{"the keychain entry is locked"});
        SecretValue* value = secret_library().secret_item_get_secret(item);
        if (!value) return std::unexpected(KeychainError{"the keychain entry has no secret"});
        gsize len = 0;
        const gchar* bytes = secret_library().secret_value_get(value, &len);
        // The bytes belong to value and are taken with their length, so the string is built before
        // value is released.
        base::SecretString out(std::string_view(bytes, len));
        secret_library().secret_value_unref(value);
        return std::optional<base::SecretString>(std::move(out));
    }

    std::expected<void, KeychainError> set(std::string_view entry, std::string_view secret) override {
        ObjectRef holder;
        auto service = open_service(holder);
        NUVREL_CHECK(service);
        GError* err = nullptr;
        ObjectRef collection;
        collection.p = secret_library().secret_collection_for_alias_sync(*service, SECRET_COLLECTION_DEFAULT,
                                                                         SECRET_COLLECTION_NONE, nullptr, &err);
        if (err) return std::unexpected(take_error(err, "no default collection"));
        // A missing default collection comes back as null without an error, hence a check apart
        // from the one above.
        if (!collection.p) return std::unexpected(KeychainError{"the keychain has no default collection"});
        auto* col = static_cast<SecretCollection*>(collection.p);
        if (secret_library().secret_collection_get_locked(col))
            return std::unexpected(KeychainError{"the keychain is locked"});
        const std::string name(entry);
        Attributes attrs(name);
        SecretValue* value =
            secret_library().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        const std::string label = name + " (" + NUVREL_APP_ID + ")";
        // REPLACE overwrites an item with the same attributes, so storing an entry twice leaves
        // the newer secret and no duplicate.
        SecretItem* item = secret_library().secret_item_create_sync(col, entry_schema(), attrs.table, label.c_str(),
                                                                    value, SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
        // Our reference is dropped before the result is looked at, so that success and failure
        // both release it.
        secret_library().secret_value_unref(value);
        if (!item) return std::unexpected(take_error(err, "the entry could not be stored"));
        secret_library().g_object_unref(item);
        return {};
    }

    std::expected<bool, KeychainError> remove(std::string_view entry) override {
        ObjectRef holder;
        auto service = open_service(holder);
        NUVREL_CHECK(service);
        auto items = search(*service, std::string(entry), false);
        NUVREL_CHECK(items);
        bool removed = false;
        for (GList* l = items->list; l; l = l->next) {
            GError* err = nullptr;
            // Stops at the first failure, and earlier deletions stay: if the second of three
            // matches fails, the first is gone, the third is untouched and the caller gets the
            // error.
            if (!secret_library().secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err))
                return std::unexpected(take_error(err, "the entry could not be deleted"));
            removed = true;
        }
        return removed;
    }
};

// The slot is built on first use, so it is ready even for a call made while other statics are
// being initialised. It does not own the keychain it points to.
std::atomic<Keychain*>& override_slot() {
    static std::atomic<Keychain*> slot{nullptr};
    return slot;
}

}  // namespace

Keychain& secret_service_keychain() {
    static SecretServiceKeychain kc;
    return kc;
}

Keychain& default_keychain() {
    // Loaded once, so the pointer tested is the one used even if another thread changes the slot
    // in between.
    if (Keychain* k = override_slot().load()) return *k;
    return secret_service_keychain();
}

#ifdef NUVREL_TEST_BUILD
// Null brings the Secret Service keychain back. The object passed in must outlive its use,
// including references already handed out by default_keychain().
void set_default_keychain_for_test(Keychain* keychain) {
    override_slot().store(keychain);
}
#endif

}  // namespace nuvrel::platform
