#include "pages/listing.hpp"

#include <fcntl.h>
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

// Reads and parses the walked files, in walk order; files that fail are dropped. Parsing is
// spread over a few threads because a vault of thousands of pages is read on every listing.
std::vector<Page> load_walked(const std::vector<WalkedFile>& files) {
    std::vector<std::optional<Page>> slots(files.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            auto text = read_utf8(files[i].absolute);
            if (!text) continue;
            auto parsed = parse_page_text(*text);
            if (!parsed) continue;
            slots[i] = Page{std::move(parsed->meta), std::move(parsed->body), files[i].relative};
        }
    };
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({hw, 8, files.size() / 64 + 1});
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    work();
    pool.clear();
    std::vector<Page> out;
    out.reserve(files.size());
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

std::vector<WalkedFile> walk_all(const fs::path& vault_dir) {
    std::vector<WalkedFile> files;
    walk_page_files(vault_dir, [&](const WalkedFile& f) { files.push_back(f); });
    return files;
}

}  // namespace

std::vector<Page> load_all_pages(const fs::path& vault_dir) {
    return load_walked(walk_all(vault_dir));
}

std::vector<PageListEntry> list_vault_pages(const fs::path& vault_dir) {
    std::vector<Page> pages = load_all_pages(vault_dir);
    // Sort positions, not the large records themselves.
    std::vector<std::size_t> order(pages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const PageMeta& a = pages[x].meta;
        const PageMeta& b = pages[y].meta;
        if (a.pinned != b.pinned) return a.pinned;
        return a.updated_at > b.updated_at;
    });
    std::vector<PageListEntry> out;
    out.reserve(pages.size());
    for (std::size_t i : order) {
        Page& p = pages[i];
        std::string snippet = p.meta.encrypted ? std::string("[Encrypted page]") : page_preview(p.content);
        out.push_back(PageListEntry{std::move(p.meta), std::move(p.path), std::move(snippet)});
    }
    return out;
}

std::string page_preview(std::string_view body) {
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
        if (out.size() >= kPreviewMax) {
            out.resize(base::utf8::truncate(out, kPreviewMax).size());
            break;
        }
    }
    return out;
}

}  // namespace nuvrel::pages
