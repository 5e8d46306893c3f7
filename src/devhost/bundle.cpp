// Test-only access to the sync bundle and its container:
//   nuvrel-devhost bundle snapshot VAULT             the snapshot bundle on standard output
//   nuvrel-devhost bundle incremental VAULT [BASIS]  HEAD since BASIS (the whole history without one)
//   nuvrel-devhost bundle apply VAULT                applies the bundle on standard input, prints the result
//   nuvrel-devhost bundle seal KEYHEX KIND           standard input sealed (KIND 1 or incremental, 2 or snapshot)
//   nuvrel-devhost bundle open KEYHEX                the container on standard input opened, its kind on
//                                                    standard error
// A failure prints its text on standard error (apply: as a JSON string on standard output) and exits 1;
// a usage error exits 2.
#include "devhost/bundle.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/secret.hpp"
#include "history/git_state.hpp"
#include "sync/apply.hpp"
#include "sync/bundle.hpp"
#include "sync/container.hpp"

namespace nuvrel::devhost {
namespace {

constexpr const char* kUsage =
    "usage: nuvrel-devhost bundle snapshot VAULT | incremental VAULT [BASIS] | apply VAULT | seal KEYHEX KIND | open "
    "KEYHEX\n";

std::vector<std::uint8_t> read_stdin() {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool write_stdout(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<base::SecretBytes> key_from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    base::SecretBytes key;
    for (std::size_t i = 0; i < 64; i += 2) {
        const int hi = base::hex_digit(hex[i]), lo = base::hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return key;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int emit(const std::expected<sync::Bytes, sync::SyncError>& bundle) {
    if (!bundle) return fail(bundle.error().to_string());
    return write_stdout(*bundle) ? 0 : 1;
}

int apply(const std::string& vault) {
    const auto bundle = read_stdin();
    // The history state an unlocked vault has: its batch is flushed and its commit lock held.
    history::GitState git(history::GitStateOptions{.start_worker = false});
    history::set_git_vault_path(git, vault);
    auto r = sync::apply_bundle(vault, bundle, sync::ApplyOptions{.git = &git});
    if (!r) {
        std::cout << nlohmann::json(r.error().to_string()).dump() << std::endl;
        return 1;
    }
    std::cout << sync::apply_result_json(*r) << std::endl;
    return 0;
}

}  // namespace

int run_bundle(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);  // a[0] == "bundle"
    if (a.size() < 3) return usage();
    const std::string& what = a[1];
    if (what == "snapshot" && a.size() == 3) {
        // Written out as it is made: the bundle of a large vault is never whole in memory.
        auto made = sync::write_snapshot_bundle(a[2], write_stdout);
        return made ? 0 : fail(made.error().to_string());
    }
    if (what == "incremental" && (a.size() == 3 || a.size() == 4))
        return emit(sync::create_incremental_bundle(a[2], a.size() == 4 ? std::optional(a[3]) : std::nullopt));
    if (what == "apply" && a.size() == 3) return apply(a[2]);
    if ((what == "seal" && a.size() == 4) || (what == "open" && a.size() == 3)) {
        auto key = key_from_hex(a[2]);
        if (!key) return fail("the key must be 64 hex digits");
        const auto input = read_stdin();
        if (what == "seal") {
            std::optional<sync::BundleType> kind = sync::bundle_type_from_wire(a[3]);
            if (a[3] == "1") kind = sync::BundleType::Incremental;
            if (a[3] == "2") kind = sync::BundleType::Snapshot;
            if (!kind) return usage();
            auto sealed = sync::seal_bundle_container(*key, input, *kind);
            if (!sealed) return fail(sealed.error().to_string());
            return write_stdout(*sealed) ? 0 : 1;
        }
        auto opened = sync::open_bundle_container(*key, input);
        if (!opened) return fail(opened.error().to_string());
        std::fprintf(stderr, "kind %d\n", static_cast<int>(opened->kind));
        return write_stdout(opened->bundle) ? 0 : 1;
    }
    return usage();
}

}  // namespace nuvrel::devhost
