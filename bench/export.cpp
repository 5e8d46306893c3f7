// The vault export of 10,000 pages against `7z a -tzip -mx=6 -mmt=1` of a plain copy of the same
// pages (what our entries hold), in one run: plain and with a password (`-mem=AES256`). Prints the
// medians and the ratios and fails when the plain ratio passes 2 or the password ratio 1. Then the
// memory an export of a 400 MB vault (4,000 pages of 100 kB) adds to the process, plain and with a
// password, started as right after an unlock, beside the unlock's rotation scan: the peak resident
// set, reset just before, above the set held before, which must stay at most 64 MiB whatever the
// vault's size.
// Usage: bench_export [PAGES [RUNS [MEMORY_PAGES]]]
#include "transfer/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.hpp"
#include "bench_result.hpp"
#include "commands/unlock_jobs.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;

namespace {

const std::array<std::uint8_t, 32> kKey = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return k;
}();

// Lines of words drawn from a made-up vocabulary: text that, like prose, Deflate shrinks about by
// half, so the archive is about as large as the pages are.
std::uint64_t next(std::uint64_t& s) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
}

std::string prose(std::size_t bytes, std::uint64_t& seed) {
    static const std::vector<std::string> vocabulary = [] {
        std::vector<std::string> v;
        std::uint64_t s = 1;
        for (int w = 0; w < 5000; ++w) {
            std::string word;
            for (std::uint64_t n = 2 + next(s) % 9; n > 0; --n) word += static_cast<char>('a' + next(s) % 26);
            v.push_back(std::move(word));
        }
        return v;
    }();
    std::string out;
    while (out.size() < bytes) {
        for (int w = 0; w < 12; ++w) {
            if (w) out += ' ';
            out += vocabulary[next(seed) % vocabulary.size()];
        }
        out += '\n';
    }
    return out;
}

// Writes `pages` pages of about `body_bytes` each into the vault (secret blocks encrypted) and,
// when `copy` is set, the plain pages our archive entries hold into `copy`. The pages hold
// numbered lines, or `words` of prose.
void make_vault(const fs::path& vault, const fs::path* copy, int pages, std::size_t body_bytes, bool words = false) {
    std::uint64_t seed = 7;
    const char* folders[] = {"credentials", "general", "identities", "personal", "shared"};
    for (int i = 0; i < pages; ++i) {
        const std::string rel = std::string(folders[i % 5]) + "/sub" + std::to_string(i % 23);
        pages::PageMeta m;
        m.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        m.title = "Page number " + std::to_string(i);
        m.created_at = pages::UtcDateTime::from_unix(1'700'000'000 + i, 0);
        m.updated_at = m.created_at;
        m.folder = folders[i % 5];
        std::string body = "# Heading " + std::to_string(i) + "\n\n";
        if (words) body += prose(body_bytes - body.size(), seed);
        for (int l = 0; body.size() < body_bytes; ++l)
            body += "Ordinary text of page " + std::to_string(i) + ", line " + std::to_string(l) +
                    ", with a few words that vary: " + std::to_string((i * 7919 + l * 104729) % 1000003) + ".\n";
        body += ":::secret[Login]\nuser: me" + std::to_string(i) + "\npassword: pw-" + std::to_string(i * 31) + "\n:::";
        const auto stored = pages::encrypt_secret_blocks(body, kKey);
        const std::string name = std::to_string(i) + ".md";
        if (!stored || !testing::spit(vault / rel / name, *pages::render_page_text(m, *stored))) std::exit(2);
        if (copy && !testing::spit(*copy / rel / name, *pages::render_page_text(m, body))) std::exit(2);
    }
}

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void ours(const fs::path& vault, const fs::path& out, const char* password) {
    auto r = transfer::export_vault_complete(vault, out.string(),
                                             password ? std::optional<std::string_view>(password) : std::nullopt, kKey);
    if (!r) {
        std::fprintf(stderr, "export failed: %s\n", r.error().to_string().c_str());
        std::exit(2);
    }
}

void peer(const fs::path& copy, const fs::path& out, const char* password) {
    fs::remove(out);
    std::string cmd = "cd '" + copy.string() + "' && 7z a -tzip -mx=6 -mmt=1 ";
    if (password) cmd += std::string("-mem=AES256 -p'") + password + "' ";
    cmd += "'" + out.string() + "' . >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "7z failed\n");
        std::exit(2);
    }
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    return -1;
}

// The peak resident set while `f` runs above the set held just before it, in MiB.
template <class F>
double memory_added_mib(F&& f) {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0 || ::write(fd, "5", 1) != 1) nuvrel::bench::die("cannot reset the peak resident set");
    ::close(fd);
    const long before = status_kib("VmRSS");
    f();
    return static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int memory_pages = argc > 3 ? std::max(0, std::atoi(argv[3])) : 4'000;
    // The Deflate work is what both measure: the pages stay in the page cache.
    testing::TempDir dir("nuvrel-bench-export");
    const fs::path vault = dir / "vault", copy = dir / "copy";
    make_vault(vault, &copy, pages, 1500);

    const double plain_ours = median_ms(runs, [&] { ours(vault, dir / "ours.zip", nullptr); });
    const double plain_peer = median_ms(runs, [&] { peer(copy, dir / "peer.zip", nullptr); });
    const double pw_ours = median_ms(runs, [&] { ours(vault, dir / "ours-pw.zip", "bench password"); });
    const double pw_peer = median_ms(runs, [&] { peer(copy, dir / "peer-pw.zip", "bench password"); });
    const double plain_ratio = plain_ours / plain_peer, pw_ratio = pw_ours / pw_peer;
    std::printf("export of %d pages\n", pages);
    bool ok = nuvrel::bench::print_result("export / 7z", plain_ours, plain_peer, "ms", plain_ratio, true, 2);
    ok =
        nuvrel::bench::print_result("export with a password / 7z AES-256", pw_ours, pw_peer, "ms", pw_ratio, true, 1) &&
        ok;

    if (memory_pages > 0) {
        const fs::path big = dir / "big";
        make_vault(big, nullptr, memory_pages, 100'000, true);
        fs::remove_all(copy);
        std::uintmax_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(big))
            if (e.is_regular_file()) bytes += e.file_size();
        const double vault_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
        for (const char* password : {static_cast<const char*>(nullptr), "bench password"}) {
            const double added = memory_added_mib([&] {
                std::thread reminders(
                    [&] { commands::run_rotation_reminders(big, base::SecretBytes(kKey.begin(), kKey.end()), 180); });
                ours(big, dir / "big.zip", password);
                reminders.join();
            });
            const std::string measure = "export memory above the opened vault (MiB; peer: the vault's MiB), " +
                                        std::to_string(memory_pages) + " pages of 100 kB" +
                                        (password ? ", with a password" : "");
            ok = nuvrel::bench::print_result(measure, added, vault_mib, "MiB", added, true, 64) && ok;
            fs::remove(dir / "big.zip");
        }
    }
    return ok ? 0 : 1;
}
