// The GSSAPI functions the libgit2 archive calls (its Negotiate login to HTTP remotes), opened on
// first call instead of linked: a linked Kerberos would load seven libraries at every start, and
// the program reaches no remote through libgit2. Hidden, so the window's libraries, which may load
// the real library, never bind to these.
#include <cstddef>
#include <cstdint>

#include "platform/opened_library.hpp"

#pragma GCC visibility push(hidden)

namespace {

using OM_uint32 = std::uint32_t;
// Passed to and from the real library by pointer, so its layout must stay that of the GSSAPI's own
// OID descriptor.
struct OidDesc {
    OM_uint32 length;
    void* elements;
};
using Oid = OidDesc*;

// GSS_S_FAILURE: the routine error "failure" in its field of the major status.
constexpr OM_uint32 kFailure = 13u << 16;

// The entry points of the opened library. They may be called only when usable is true, which means
// that every one of them was found.
struct Gssapi {
    bool usable = false;
    Oid hostbased_service = nullptr;
    OM_uint32 (*delete_sec_context)(OM_uint32*, void**, void*) = nullptr;
    OM_uint32 (*display_status)(OM_uint32*, OM_uint32, int, Oid, OM_uint32*, void*) = nullptr;
    OM_uint32 (*import_name)(OM_uint32*, void*, Oid, void**) = nullptr;
    OM_uint32 (*indicate_mechs)(OM_uint32*, void**) = nullptr;
    OM_uint32 (*init_sec_context)(OM_uint32*, void*, void**, void*, Oid, OM_uint32, OM_uint32, void*, void*, Oid*,
                                  void*, OM_uint32*, OM_uint32*) = nullptr;
    OM_uint32 (*release_buffer)(OM_uint32*, void*) = nullptr;
    OM_uint32 (*release_name)(OM_uint32*, void**) = nullptr;
    OM_uint32 (*release_oid_set)(OM_uint32*, void**) = nullptr;
};

const Gssapi& gssapi() {
    // Set up once, even when several threads call first at the same time. A failed opening is kept
    // as well, so later calls fail at once without another try.
    static const Gssapi lib = [] {
        Gssapi g;
        nuvrel::platform::OpenedLibrary so("libgssapi_krb5.so.2");
        // The library exports a variable that holds an Oid, so binding yields the address of that
        // variable, one level further out than the value wanted.
        Oid* hostbased = nullptr;
        so.bind(hostbased, "GSS_C_NT_HOSTBASED_SERVICE");
        so.bind(g.delete_sec_context, "gss_delete_sec_context");
        so.bind(g.display_status, "gss_display_status");
        so.bind(g.import_name, "gss_import_name");
        so.bind(g.indicate_mechs, "gss_indicate_mechs");
        so.bind(g.init_sec_context, "gss_init_sec_context");
        so.bind(g.release_buffer, "gss_release_buffer");
        so.bind(g.release_name, "gss_release_name");
        so.bind(g.release_oid_set, "gss_release_oid_set");
        // One missing symbol makes the whole set unusable, so the functions below need a single
        // test and never meet a null pointer.
        g.usable = so.problem().empty();
        // Read only after the check, because hostbased may still be null when the opening failed.
        if (g.usable) g.hostbased_service = *hostbased;
        return g;
    }();
    return lib;
}

// Stands for the library's own name type until it is open: the same value (1.2.840.113554.1.2.1.4).
OidDesc hostbased_service_stand_in{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

// Only minor is written, and only if given; the caller's other output arguments stay as they were.
// The status returned is 13 << 16, or 0xD0000.
OM_uint32 unavailable(OM_uint32* minor) {
    if (minor) *minor = 0;
    return kFailure;
}

}  // namespace

extern "C" {

// Callers read this variable without calling anything, which gives no moment to open the library,
// so it has to hold a usable value from the start.
Oid GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service_stand_in;

OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** context, void* token) {
    const Gssapi& g = gssapi();
    return g.usable ? g.delete_sec_context(minor, context, token) : unavailable(minor);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, Oid mech, OM_uint32* message_context,
                             void* text) {
    const Gssapi& g = gssapi();
    return g.usable ? g.display_status(minor, status, type, mech, message_context, text) : unavailable(minor);
}

OM_uint32 gss_import_name(OM_uint32* minor, void* name, Oid type, void** out) {
    const Gssapi& g = gssapi();
    if (!g.usable) return unavailable(minor);
    return g.import_name(minor, name, type == &hostbased_service_stand_in ? g.hostbased_service : type, out);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, void** mechs) {
    const Gssapi& g = gssapi();
    return g.usable ? g.indicate_mechs(minor, mechs) : unavailable(minor);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, void* credential, void** context, void* target, Oid mech,
                               OM_uint32 flags, OM_uint32 time, void* bindings, void* input, Oid* actual_mech,
                               void* output, OM_uint32* ret_flags, OM_uint32* time_rec) {
    // Handles and buffers pass through as untyped pointers, since nothing here looks inside them.
    // The order of the arguments must match the pointer's type in Gssapi, as swapped void pointers
    // would still compile.
    const Gssapi& g = gssapi();
    return g.usable ? g.init_sec_context(minor, credential, context, target, mech, flags, time, bindings, input,
                                         actual_mech, output, ret_flags, time_rec)
                    : unavailable(minor);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, void* buffer) {
    // The library's state does not change once set, so a buffer it filled is always released by
    // that same library. If it never opened, it filled none.
    const Gssapi& g = gssapi();
    return g.usable ? g.release_buffer(minor, buffer) : unavailable(minor);
}

OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
    const Gssapi& g = gssapi();
    return g.usable ? g.release_name(minor, name) : unavailable(minor);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, void** set) {
    const Gssapi& g = gssapi();
    return g.usable ? g.release_oid_set(minor, set) : unavailable(minor);
}

}  // extern "C"

#pragma GCC visibility pop
