// Listing a vault of 10,000 pages (walk, read, parse, sort, previews) against
// `grep -rl --include='*.md' '^title:'` over the same folder in the same run.
// Prints both medians and their ratio (target: at most 0.5).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "page_vault.hpp"
#include "pages/listing.hpp"
#include "pages/page.hpp"

namespace fs = std::filesystem;
using namespace nuvrel::pages;

namespace {

constexpr int kPages = 10'000;
constexpr int kRuns = 7;

template <class F>
double median_ms(F&& f) {
    std::vector<double> t;
    for (int r = 0; r < kRuns; ++r) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("nuvrel-bench-pages-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    nuvrel::bench::make_page_vault(dir, kPages);
    const std::string grep = "grep -rl --include='*.md' '^title:' '" + dir.string() + "' > /dev/null";

    std::size_t listed = list_vault_pages(dir).size();  // warm the page cache for both sides
    if (std::system(grep.c_str()) != 0) std::fprintf(stderr, "grep failed\n");

    const double ours = median_ms([&] { listed = list_vault_pages(dir).size(); });
    const double peer = median_ms([&] { (void)std::system(grep.c_str()); });
    fs::remove_all(dir);

    std::printf("pages listed: %zu\n", listed);
    std::printf("list_vault_pages: %.1f ms (median of %d)\n", ours, kRuns);
    std::printf("grep -rl:         %.1f ms (median of %d)\n", peer, kRuns);
    std::printf("ratio ours/grep:  %.2f (target <= 0.5)\n", ours / peer);
    nuvrel::bench::print_result("listing 10,000 pages / grep -rl", ours, peer, "ms", ours / peer, true, 0.5);
    return listed == static_cast<std::size_t>(kPages) ? 0 : 1;
}
