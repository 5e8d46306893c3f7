#include "pages/listing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "pages/secret_walk.hpp"
#include "pages/walk.hpp"

namespace fs = std::filesystem;

namespace nuvrel::pages {
namespace listing_detail {
namespace {

constexpr std::size_t kPreviewMax = 200;

std::optional<std::string> read_utf8(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!base::utf8::is_valid(out)) return std::nullopt;
    return out;
}

// Helpers for a parallel pass over the walked files: the CPUs this process may run on, not
// the machine's count, since a smaller affinity set would only queue the extra threads.
std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `work(i)` for every i below `count`, on a few threads: a vault of thousands of pages is
// read on every listing.
template <class F>
void for_each_parallel(std::size_t count, F&& work) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    };
    const std::size_t threads = std::min<std::size_t>({usable_cpus(), 8, count / 64 + 1});
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    drain();
}

std::optional<Page> load_walked_file(const WalkedFile& file) {
    auto text = read_utf8(file.absolute);
    if (!text) return std::nullopt;
    auto parsed = parse_page_text(*text);
    if (!parsed) return std::nullopt;
    return Page{std::move(parsed->meta), std::move(parsed->body), file.relative};
}

// Reads and parses the walked files, in walk order; files that fail are dropped.
std::vector<Page> load_walked(const std::vector<WalkedFile>& files) {
    std::vector<std::optional<Page>> slots(files.size());
    for_each_parallel(files.size(), [&](std::size_t i) { slots[i] = load_walked_file(files[i]); });
    std::vector<Page> out;
    out.reserve(files.size());
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

// The preview of a body with no secret opening among the lines it shows: those lines are all
// visible whatever follows. Nothing when such a line comes first.
std::optional<std::string> preview_before_secrets(std::string_view body) {
    std::string out;
    for (std::size_t start = 0; start < body.size();) {
        // Lines as split_body_lines cuts them.
        std::size_t lf = body.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? body.size() : lf;
        const std::size_t next = lf == std::string_view::npos ? body.size() : lf + 1;
        if (lf != std::string_view::npos && end > start && body[end - 1] == '\r') --end;
        const std::string_view line = body.substr(start, end - start);
        start = next;
        if (has_opening_prefix(line)) return std::nullopt;
        const std::string_view t = base::utf8::trim(line);
        if (t.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(t);
        if (out.size() >= kPreviewMax) {
            out.resize(base::utf8::truncate(out, kPreviewMax).size());
            break;
        }
    }
    return out;
}

std::vector<WalkedFile> walk_all(const fs::path& vault_dir) {
    std::vector<WalkedFile> files;
    walk_page_files(vault_dir, [&](const WalkedFile& f) { files.push_back(f); });
    return files;
}

// Pinned first, then newest updated_at; stable. Positions are sorted, not the records.
std::vector<PageListEntry> sorted_listing(std::vector<PageListEntry> entries) {
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const PageMeta& a = entries[x].meta;
        const PageMeta& b = entries[y].meta;
        if (a.pinned != b.pinned) return a.pinned;
        return a.updated_at > b.updated_at;
    });
    std::vector<PageListEntry> out;
    out.reserve(entries.size());
    for (std::size_t i : order) out.push_back(std::move(entries[i]));
    return out;
}

}  // namespace
}  // namespace listing_detail

std::vector<Page> load_all_pages(const fs::path& vault_dir) {
    return listing_detail::load_walked(listing_detail::walk_all(vault_dir));
}

std::vector<PageListEntry> list_vault_pages(const fs::path& vault_dir) {
    const std::vector<WalkedFile> files = listing_detail::walk_all(vault_dir);
    // Previews are made where the page is read, and the body is let go there.
    std::vector<std::optional<PageListEntry>> slots(files.size());
    listing_detail::for_each_parallel(files.size(), [&](std::size_t i) {
        auto page = listing_detail::load_walked_file(files[i]);
        if (!page) return;
        std::string snippet = page->meta.encrypted ? std::string("[Encrypted page]") : page_preview(page->content);
        slots[i] = PageListEntry{std::move(page->meta), std::move(page->path), std::move(snippet)};
    });
    std::vector<PageListEntry> entries;
    entries.reserve(files.size());
    for (auto& s : slots)
        if (s) entries.push_back(std::move(*s));
    return listing_detail::sorted_listing(std::move(entries));
}

std::vector<PageListEntry> list_vault_pages_reference(const fs::path& vault_dir) {
    std::vector<PageListEntry> entries;
    for (Page& p : load_all_pages(vault_dir)) {
        std::string snippet = p.meta.encrypted ? std::string("[Encrypted page]") : page_preview_reference(p.content);
        entries.push_back(PageListEntry{std::move(p.meta), std::move(p.path), std::move(snippet)});
    }
    return listing_detail::sorted_listing(std::move(entries));
}

std::string page_preview(std::string_view body) {
    if (base::utf8::trim(body).starts_with("enc:v1:")) return "[Encrypted page]";
    if (auto quick = listing_detail::preview_before_secrets(body)) return std::move(*quick);
    return page_preview_reference(body);
}

std::string page_preview_reference(std::string_view body) {
    if (base::utf8::trim(body).starts_with("enc:v1:")) return "[Encrypted page]";
    // The lists are shown to every client, so a snippet hides what redaction hides.
    const auto lines = walk_body(body);
    const auto roles = hidden_regions(lines);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (roles[i] == HiddenRole::Opening) {
            out += "[secret] ";
            continue;
        }
        if (roles[i] != HiddenRole::Visible) continue;
        const std::string_view t = base::utf8::trim(lines[i].text);
        if (t.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(t);
        if (out.size() >= listing_detail::kPreviewMax) {
            out.resize(base::utf8::truncate(out, listing_detail::kPreviewMax).size());
            break;
        }
    }
    return out;
}

}  // namespace nuvrel::pages
