/*
 * Asks polkit, over the system bus, whether the user may perform kUnlockAction, letting polkit
 * prompt them. Calls into GIO go through the function table that gio() fills once, so its problem
 * must be found empty before anything else here is used. verify blocks its thread until the
 * authority answers, while cancel, called from another thread, ends that wait. The two share only
 * pending_, guarded by mutex_, and each works on references of its own. default_user_verifier
 * picks between this verifier and one set by a test.
 */
#include "platform/user_verifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "nuvrel_test_build.hpp"
#include "platform/opened_library.hpp"

namespace nuvrel::platform {

namespace {

// The one answer for GIO not loading, the bus not being reachable and the authority not listing
// the action.
constexpr const char* kUnavailable = "no user verifier on this platform";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kCancelledError = "org.freedesktop.PolicyKit1.Error.Cancelled";
constexpr std::uint32_t kAllowUserInteraction = 1;
// Asking the authority what it knows is quick; only the prompt waits on the user.
constexpr int kQueryTimeoutMs = 10'000;

// GIO is opened on first use, like the keychain's library: most starts never verify anyone.
struct GioLibrary {
    // Empty only when every function below was found. Otherwise some pointers may be null and none
    // may be called.
    std::string problem;
    // decltype takes each signature from the GIO headers without referring to the function itself,
    // so nothing has to be linked. A new entry also needs its bind line in gio().
    decltype(&::g_cancellable_cancel) g_cancellable_cancel = nullptr;
    decltype(&::g_cancellable_is_cancelled) g_cancellable_is_cancelled = nullptr;
    decltype(&::g_cancellable_new) g_cancellable_new = nullptr;
    decltype(&::g_dbus_address_get_for_bus_sync) g_dbus_address_get_for_bus_sync = nullptr;
    decltype(&::g_dbus_connection_call_sync) g_dbus_connection_call_sync = nullptr;
    decltype(&::g_dbus_connection_close_sync) g_dbus_connection_close_sync = nullptr;
    decltype(&::g_dbus_connection_new_for_address_sync) g_dbus_connection_new_for_address_sync = nullptr;
    decltype(&::g_dbus_error_get_remote_error) g_dbus_error_get_remote_error = nullptr;
    decltype(&::g_dbus_error_strip_remote_error) g_dbus_error_strip_remote_error = nullptr;
    decltype(&::g_error_free) g_error_free = nullptr;
    decltype(&::g_free) g_free = nullptr;
    decltype(&::g_object_ref) object_ref = nullptr;  // g_object_ref is also a macro
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::g_variant_builder_add) g_variant_builder_add = nullptr;
    decltype(&::g_variant_builder_new) g_variant_builder_new = nullptr;
    decltype(&::g_variant_builder_unref) g_variant_builder_unref = nullptr;
    decltype(&::g_variant_get_boolean) g_variant_get_boolean = nullptr;
    decltype(&::g_variant_get_child_value) g_variant_get_child_value = nullptr;
    decltype(&::g_variant_get_string) g_variant_get_string = nullptr;
    decltype(&::g_variant_n_children) g_variant_n_children = nullptr;
    decltype(&::g_variant_new) g_variant_new = nullptr;
    decltype(&::g_variant_new_int32) g_variant_new_int32 = nullptr;
    decltype(&::g_variant_new_uint32) g_variant_new_uint32 = nullptr;
    decltype(&::g_variant_new_uint64) g_variant_new_uint64 = nullptr;
    decltype(&::g_variant_unref) g_variant_unref = nullptr;
};

const GioLibrary& gio() {
    // A local static is initialised once even when several threads arrive together, and later
    // calls only read it.
    static const GioLibrary lib = [] {
        GioLibrary l;
        // This object goes at the end of the lambda, but it has no destructor that closes the
        // handle, so the pointers copied into the table stay valid.
        OpenedLibrary so("libgio-2.0.so.0");
        so.bind(l.g_cancellable_cancel, "g_cancellable_cancel");
        so.bind(l.g_cancellable_is_cancelled, "g_cancellable_is_cancelled");
        so.bind(l.g_cancellable_new, "g_cancellable_new");
        so.bind(l.g_dbus_address_get_for_bus_sync, "g_dbus_address_get_for_bus_sync");
        so.bind(l.g_dbus_connection_call_sync, "g_dbus_connection_call_sync");
        so.bind(l.g_dbus_connection_close_sync, "g_dbus_connection_close_sync");
        so.bind(l.g_dbus_connection_new_for_address_sync, "g_dbus_connection_new_for_address_sync");
        so.bind(l.g_dbus_error_get_remote_error, "g_dbus_error_get_remote_error");
        so.bind(l.g_dbus_error_strip_remote_error, "g_dbus_error_strip_remote_error");
        so.bind(l.g_error_free, "g_error_free");
        so.bind(l.g_free, "g_free");
        so.bind(l.object_ref, "g_object_ref");
        so.bind(l.g_object_unref, "g_object_unref");
        so.bind(l.g_variant_builder_add, "g_variant_builder_add");
        so.bind(l.g_variant_builder_new, "g_variant_builder_new");
        so.bind(l.g_variant_builder_unref, "g_variant_builder_unref");
        so.bind(l.g_variant_get_boolean, "g_variant_get_boolean");
        so.bind(l.g_variant_get_child_value, "g_variant_get_child_value");
        so.bind(l.g_variant_get_string, "g_variant_get_string");
        so.bind(l.g_variant_n_children, "g_variant_n_children");
        so.bind(l.g_variant_new, "g_variant_new");
        so.bind(l.g_variant_new_int32, "g_variant_new_int32");
        so.bind(l.g_variant_new_uint32, "g_variant_new_uint32");
        so.bind(l.g_variant_new_uint64, "g_variant_new_uint64");
        so.bind(l.g_variant_unref, "g_variant_unref");
        // Taken after the last bind, since each bind may still record a missing function.
        l.problem = so.problem();
        return l;
    }();
    return lib;
}

// G_VARIANT_TYPE without its checking call into the library.
const GVariantType* type(const char* text) {
    // A GVariantType is represented by its type string, so the cast is enough, but nothing checks
    // the text: it must be a well-formed type.
    return reinterpret_cast<const GVariantType*>(text);
}

// One GError, freed with the library it came from.
struct Error {
    // Must be null when its address is handed to a GIO call, which sets it only on failure.
    GError* e = nullptr;
    ~Error() {
        if (e) gio().g_error_free(e);
    }
    std::string message() const { return e && e->message ? e->message : "unknown D-Bus error"; }
    // The authority's own error name, or empty for a local or bus failure.
    std::string remote_name() const {
        // GIO returns a newly allocated string here, so it is copied and then freed with g_free.
        gchar* n = e ? gio().g_dbus_error_get_remote_error(e) : nullptr;
        std::string out = n ? n : "";
        if (n) gio().g_free(n);
        return out;
    }
};

struct VariantRef {
    // Holds one reference of its own. g_variant_get_child_value returns a new reference each time,
    // so every child taken out of a reply gets its own VariantRef.
    GVariant* v = nullptr;
    ~VariantRef() {
        if (v) gio().g_variant_unref(v);
    }
};

struct ObjectRef {
    gpointer p = nullptr;
    // Takes over the caller's reference and adds none.
    explicit ObjectRef(gpointer obj) : p(obj) {}
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() {
        if (p) gio().g_object_unref(p);
    }
};

// A connection of our own, closed when its use ends.
struct Connection : ObjectRef {
    using ObjectRef::ObjectRef;
    // Runs before the base destructor drops the reference, so the object still exists while it is
    // closed. Closing ends the connection for other holders of a reference as well.
    ~Connection() {
        if (p) gio().g_dbus_connection_close_sync(static_cast<GDBusConnection*>(p), nullptr, nullptr);
    }
    GDBusConnection* get() const { return static_cast<GDBusConnection*>(p); }
};

// polkit tells processes apart by their pid and start time (field 22 of /proc/self/stat).
std::uint64_t process_start_time() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the last closing one marks its end. In "42 (a) b) S 1" that is the one
    // before S.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping the parenthesis and the space puts field 3 first, which is why the count starts at
    // 3. Field 22 is thus the twentieth word read.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) return std::stoull(field);
    }
    return 0;
}

// A private connection to the system bus for each use: the bus may come and go while the
// program runs, and the shared one would end the process when it closes.
GDBusConnection* connect_system_bus(Error& err) {
    const GioLibrary& g = gio();
    // Both calls can share err because the second is made only when the first succeeded and left
    // it null.
    gchar* address = g.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err.e);
    if (!address) return nullptr;
    // The first flag performs the client's side of the authentication, the second registers with
    // the bus to get a name there. Messages are routed to the authority only after both.
    GDBusConnection* c = g.g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
    g.g_free(address);
    return c;
}

// Whether the authority answers and lists the program's action (its policy file is installed).
bool authority_knows_action(GDBusConnection* c) {
    const GioLibrary& g = gio();
    Error err;
    // g_variant_new returns a floating reference that the call takes over, so the arguments are
    // not freed here. A reply of another type than the one given counts as an error.
    VariantRef reply{g.g_dbus_connection_call_sync(
        c, kAuthority, kAuthorityPath, kAuthorityInterface, "EnumerateActions", g.g_variant_new("(s)", ""),
        type("(a(ssssssuuua{ss}))"), G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs, nullptr, &err.e)};
    if (!reply.v) return false;
    // The reply is a tuple of one value. Child 0 is the array of actions, and child 0 of each
    // action is its id.
    VariantRef actions{g.g_variant_get_child_value(reply.v, 0)};
    const gsize n = g.g_variant_n_children(actions.v);
    for (gsize i = 0; i < n; ++i) {
        VariantRef action{g.g_variant_get_child_value(actions.v, i)};
        VariantRef id{g.g_variant_get_child_value(action.v, 0)};
        if (std::string_view(g.g_variant_get_string(id.v, nullptr)) == kUnlockAction) return true;
    }
    return false;
}

class PolkitVerifier final : public UserVerifier {
public:
    bool available() override {
        // Nothing is remembered between calls: each opens a connection and asks again, without
        // prompting anyone. It can block for the query's time limit.
        if (!gio().problem.empty()) return false;
        Error err;
        Connection conn{connect_system_bus(err)};
        return conn.p && authority_knows_action(conn.get());
    }

    std::expected<Verification, std::string> verify(std::string_view prompt) override {
        if (!gio().problem.empty()) return std::unexpected(std::string(kUnavailable));
        const GioLibrary& g = gio();
        Error err;
        Connection conn{connect_system_bus(err)};
        GDBusConnection* c = conn.get();
        if (!c || !authority_knows_action(c)) return std::unexpected(std::string(kUnavailable));

        ObjectRef cancellable{g.g_cancellable_new()};
        // The process id and a rising count make the id: process 4321 uses nuvrel-4321-1, then
        // nuvrel-4321-2. cancel names the check to the authority by it.
        const std::string id = "nuvrel-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_);
        {
            std::lock_guard lock(mutex_);
            // Stored before the check is sent, with extra references for cancel to find. If cancel
            // comes in between, the call below is given a cancellable already triggered and fails
            // at once.
            pending_ = {g.object_ref(c), g.object_ref(cancellable.p), id};
        }
        GVariantBuilder* subject = g.g_variant_builder_new(type("a{sv}"));
        // The pid alone could be reused by a later process, so the start time goes with it.
        g.g_variant_builder_add(subject, "{sv}", "pid", g.g_variant_new_uint32(static_cast<guint32>(::getpid())));
        g.g_variant_builder_add(subject, "{sv}", "start-time", g.g_variant_new_uint64(process_start_time()));
        g.g_variant_builder_add(subject, "{sv}", "uid", g.g_variant_new_int32(static_cast<gint32>(::getuid())));
        // polkit lets only uid 0 word the prompt; anyone else gets the message of the policy file.
        GVariantBuilder* details = g.g_variant_builder_new(type("a{ss}"));
        // A string_view need not end in a zero, which the C string passed on must.
        const std::string message(prompt);
        if (::geteuid() == 0) g.g_variant_builder_add(details, "{ss}", "polkit.message", message.c_str());
        // Building the tuple uses up the contents of both builders but not the builders
        // themselves, so they are still released below.
        GVariant* args = g.g_variant_new("((sa{sv})sa{ss}us)", "unix-process", subject, kUnlockAction, details,
                                         kAllowUserInteraction, id.c_str());
        g.g_variant_builder_unref(subject);
        g.g_variant_builder_unref(details);
        // No time limit: the user takes as long as they take.
        VariantRef reply{g.g_dbus_connection_call_sync(
            c, kAuthority, kAuthorityPath, kAuthorityInterface, "CheckAuthorization", args, type("((bba{ss}))"),
            G_DBUS_CALL_FLAGS_NONE, G_MAXINT, static_cast<GCancellable*>(cancellable.p), &err.e)};
        // Used only when there is no reply. An answer that arrived counts even if a cancel came at
        // the same moment.
        const bool cancelled = g.g_cancellable_is_cancelled(static_cast<GCancellable*>(cancellable.p));
        // Comes before every return below, so that a later cancel finds nothing to act on and the
        // extra references are dropped.
        release_pending();
        if (!reply.v) {
            // A cancel shows up either as the local cancellable or as the authority's own error,
            // and both mean not verified rather than a failure.
            if (cancelled || err.remote_name() == kCancelledError) return Verification::NotVerified;
            // Stripping removes the remote name from the message, so remote_name has to be read
            // first.
            g.g_dbus_error_strip_remote_error(err.e);
            return std::unexpected(err.message());
        }
        // The reply wraps one structure, whose first field says whether the user is authorized.
        // The other fields are not read.
        VariantRef result{g.g_variant_get_child_value(reply.v, 0)};
        VariantRef authorized{g.g_variant_get_child_value(result.v, 0)};
        return g.g_variant_get_boolean(authorized.v) ? Verification::Verified : Verification::NotVerified;
    }

    void cancel() override {
        Pending p;
        {
            std::lock_guard lock(mutex_);
            // With no check under way there is nothing to do. A connection stored here also proves
            // that GIO was loaded, so its problem need not be tested again.
            if (!pending_.connection) return;
            const GioLibrary& g = gio();
            // Own references keep both objects alive if verify finishes meanwhile. The lock is not
            // held during the bus call, or release_pending would have to wait for it.
            p = {g.object_ref(pending_.connection), g.object_ref(pending_.cancellable), pending_.id};
        }
        const GioLibrary& g = gio();
        // The authority closes the agent's dialog; the check must be cancelled on its own connection.
        Error err;
        // Sent before the cancellable is triggered: that makes verify return and close this
        // connection, after which the authority could not be told over it. A failure here is
        // ignored.
        VariantRef done{g.g_dbus_connection_call_sync(static_cast<GDBusConnection*>(p.connection), kAuthority,
                                                      kAuthorityPath, kAuthorityInterface, "CancelCheckAuthorization",
                                                      g.g_variant_new("(s)", p.id.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs, nullptr, &err.e)};
        // Whatever the authority did, the waiting call returns now.
        g.g_cancellable_cancel(static_cast<GCancellable*>(p.cancellable));
        g.g_object_unref(p.connection);
        g.g_object_unref(p.cancellable);
    }

private:
    struct Pending {
        // Plain pointers with no destructor behind them: whoever holds a filled Pending must
        // release both references.
        gpointer connection = nullptr;
        gpointer cancellable = nullptr;
        std::string id;
    };

    void release_pending() {
        Pending p;
        {
            std::lock_guard lock(mutex_);
            // The swap leaves pending_ empty under the lock, and the references are then dropped
            // outside it.
            std::swap(p, pending_);
        }
        if (p.connection) gio().g_object_unref(p.connection);
        if (p.cancellable) gio().g_object_unref(p.cancellable);
    }

    std::mutex mutex_;
    Pending pending_;
    std::atomic<std::uint64_t> serial_{0};
};

std::atomic<UserVerifier*>& override_slot() {
    static std::atomic<UserVerifier*> slot{nullptr};
    return slot;
}

}  // namespace

UserVerifier& default_user_verifier() {
    // Looked up on each call, so a change of the override takes effect at the next one. The polkit
    // verifier is built only when first needed without an override.
    if (UserVerifier* v = override_slot().load()) return *v;
    static PolkitVerifier platform;
    return platform;
}

void cancel_user_verification() {
    default_user_verifier().cancel();
}

#ifdef NUVREL_TEST_BUILD
// Only the pointer is kept, so the verifier must outlive its use here. Null brings the polkit one
// back.
void set_user_verifier_for_test(UserVerifier* verifier) {
    override_slot().store(verifier);
}
#endif

}  // namespace nuvrel::platform
