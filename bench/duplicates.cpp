// The duplicate finder over a vault of sealed pages (labels: 300 site names written with
// spelling variants): collect_duplicate_entries and group_duplicates against python3 doing the
// same reading, decryption and grouping (tests/peers/duplicates_peer.py) on the same folder, in
// one run. Both must find the same groups. Prints both times and the ratio; fails above 0.1.
#include "utilities/duplicates.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "unit/utilities/vault_pages.hpp"

namespace {

// A made-up site name of 7 to 10 letters, the same for the same number in every run.
std::string site_name(int i) {
    std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(i + 1);
    std::string s;
    const int len = 7 + i % 4;
    for (int k = 0; k < len; ++k) {
        x = x * 1664525u + 1013904223u;
        s.push_back(static_cast<char>('a' + (x >> 24) % 26));
    }
    return s;
}

// The ways people write one site's name again.
std::string variant(const std::string& name, int v) {
    std::string s = name;
    switch (v % 6) {
        case 0:
            break;
        case 1:
            s[0] = static_cast<char>(s[0] - 'a' + 'A');
            break;
        case 2:
            s.erase(s.size() / 2, 1);
            break;
        case 3:
            s += "s";
            break;
        case 4:
            std::swap(s[3], s[4]);
            break;
        default:
            s += " login";
            break;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int pages = 10'000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--pages") pages = std::atoi(argv[i + 1]);

    nuvrel::testing::TempDir dir("nuvrel-bench-duplicates");
    const auto key = nuvrel::testing::test_key();
    for (int n = 0; n < pages; ++n) {
        const int site = n % 300;
        const std::string name = site_name(site);
        nuvrel::testing::PageSpec p{
            fmt::format("f{:02}/p{:05}.md", n % 50, n), fmt::format("Account {}", n),
            fmt::format("# Account\n\nnotes\n\n:::secret[{}]\nusername: user{}\npassword: pw-{}\n{}:::\n",
                        variant(name, n / 300), n % 97, n, n % 5 == 0 ? fmt::format("site: {}.com\n", name) : "")};
        std::filesystem::create_directories((dir / p.path).parent_path());
        nuvrel::testing::write_page(dir.path(), p, key);
    }

    const auto t0 = std::chrono::steady_clock::now();
    const auto groups =
        nuvrel::utilities::group_duplicates(nuvrel::utilities::collect_duplicate_entries(dir.path(), key));
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::size_t members = 0;
    for (const auto& g : groups) members += g.entries.size();

    std::string hex;
    for (auto b : key) hex += fmt::format("{:02x}", b);
    const auto peer =
        nuvrel::testing::run_command("/usr/bin/python3 " + std::string(NUVREL_SOURCE_DIR) +
                                     "/tests/peers/duplicates_peer.py " + dir.path().string() + " " + hex);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(peer.out);
    } catch (const std::exception&) {
        std::fprintf(stderr, "python peer did not run: %s\n", peer.out.c_str());
        return 2;
    }
    const double theirs = j["seconds"].get<double>();
    if (j["groups"].get<std::size_t>() != groups.size() || j["members"].get<std::size_t>() != members) {
        std::fprintf(stderr, "groups differ: ours %zu (%zu members), python %s\n", groups.size(), members,
                     peer.out.c_str());
        return 1;
    }
    const double ratio = ours / theirs;
    std::printf("%d pages, %zu groups (%zu blocks)\n", pages, groups.size(), members);
    return nuvrel::bench::print_result("duplicate groups / python", ours * 1000, theirs * 1000, "ms", ratio, true, 0.1)
               ? 0
               : 1;
}
