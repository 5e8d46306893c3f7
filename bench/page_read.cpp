// Reading each page of a vault of 10,000 pages once by its path (load_page, as a page read of the
// local API does) against the same reads through the real locations of vault and page asked every
// time (load_page_reference). Prints both medians and their ratio (target: at most 0.5).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "page_vault.hpp"
#include "pages/page_ops.hpp"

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
    const fs::path dir = fs::temp_directory_path() / ("nuvrel-bench-page-read-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    nuvrel::bench::make_page_vault(dir, kPages);
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".md") paths.push_back(fs::relative(e.path(), dir).string());

    std::size_t read = 0;
    const auto read_all = [&](auto load) {
        read = 0;
        for (const auto& p : paths) read += load(dir, p).has_value();
    };
    read_all(load_page);  // warm the page cache for both sides
    const double ours = median_ms([&] { read_all(load_page); });
    const std::size_t ours_read = read;
    const double peer = median_ms([&] { read_all(load_page_reference); });
    fs::remove_all(dir);

    std::printf("pages read: %zu of %zu\n", ours_read, paths.size());
    std::printf("load_page:           %.1f ms (median of %d)\n", ours, kRuns);
    std::printf("load_page_reference: %.1f ms (median of %d)\n", peer, kRuns);
    nuvrel::bench::print_result("reading 10,000 pages by path / real locations asked", ours, peer, "ms", ours / peer,
                                true, 0.5);
    return ours_read == static_cast<std::size_t>(kPages) && read == ours_read ? 0 : 1;
}
