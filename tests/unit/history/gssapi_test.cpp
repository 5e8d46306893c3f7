// The GSSAPI functions libgit2 calls are opened on first call (src/git_gssapi): they must answer as
// the library itself does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using OM_uint32 = std::uint32_t;
// Laid out as the library's own buffer descriptor, since the library reads and fills it through a
// pointer; the order and width of the fields must not change.
struct Buffer {
    std::size_t length;
    void* value;
};
struct OidDesc {
    OM_uint32 length;
    void* elements;
};

}  // namespace

extern "C" {
// C linkage makes these names match the exported symbols. The linker compares names only, so a
// wrong parameter type here would go unnoticed until the call.
extern OidDesc* GSS_C_NT_HOSTBASED_SERVICE;
OM_uint32 gss_display_status(OM_uint32*, OM_uint32, int, OidDesc*, OM_uint32*, Buffer*);
OM_uint32 gss_import_name(OM_uint32*, Buffer*, OidDesc*, void**);
OM_uint32 gss_indicate_mechs(OM_uint32*, void**);
OM_uint32 gss_release_buffer(OM_uint32*, Buffer*);
OM_uint32 gss_release_name(OM_uint32*, void**);
OM_uint32 gss_release_oid_set(OM_uint32*, void**);
}

namespace nuvrel::history {
namespace {

// Routine errors sit in the bits from 16 up, so this is 131072.
constexpr OM_uint32 kBadName = 2u << 16;  // GSS_S_BAD_NAME
constexpr int kGssCode = 1;               // GSS_C_GSS_CODE

TEST(GitGssapi, StatusTextIsTheLibrarys) {
    // RTLD_LOCAL keeps this handle's symbols out of the global scope, so the library is reached
    // here through dlsym, while the plain calls below go to the linked functions.
    void* so = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!so) GTEST_SKIP() << "no GSSAPI library here";
    auto direct = reinterpret_cast<decltype(&gss_display_status)>(::dlsym(so, "gss_display_status"));
    auto direct_release = reinterpret_cast<decltype(&gss_release_buffer)>(::dlsym(so, "gss_release_buffer"));
    ASSERT_TRUE(direct && direct_release);

    OM_uint32 minor = 0, context = 0;
    Buffer ours{0, nullptr}, theirs{0, nullptr};
    ASSERT_EQ(gss_display_status(&minor, kBadName, kGssCode, nullptr, &context, &ours), 0u);
    // The context tells which message of a status comes next; it goes back to 0 so that both calls
    // ask for the first one.
    context = 0;
    ASSERT_EQ(direct(&minor, kBadName, kGssCode, nullptr, &context, &theirs), 0u);
    EXPECT_EQ(std::string(static_cast<const char*>(ours.value), ours.length),
              std::string(static_cast<const char*>(theirs.value), theirs.length));
    // Each text is released through the same route that allocated it.
    gss_release_buffer(&minor, &ours);
    direct_release(&minor, &theirs);
}

TEST(GitGssapi, HostServiceNamesAndMechanisms) {
    if (void* so = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL); !so) GTEST_SKIP() << "no GSSAPI library";
    OM_uint32 minor = 0;
    void* mechs = nullptr;
    ASSERT_EQ(gss_indicate_mechs(&minor, &mechs), 0u);
    EXPECT_NE(mechs, nullptr);
    EXPECT_EQ(gss_release_oid_set(&minor, &mechs), 0u);

    std::string text = "HTTP@localhost";
    // The length leaves out the terminating zero, as the name is a counted buffer, and text must
    // outlive the import call that reads it.
    Buffer name{text.size(), text.data()};
    void* imported = nullptr;
    ASSERT_EQ(gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &imported), 0u);
    EXPECT_NE(imported, nullptr);
    EXPECT_EQ(gss_release_name(&minor, &imported), 0u);
}

}  // namespace
}  // namespace nuvrel::history
