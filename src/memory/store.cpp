/*
 * Keeps agent memories as page files and finds them again by reading the files on each call, with
 * no index. A write checks the namespace, looks the title up among the pages whose front matter
 * names that namespace's folder, seals or encrypts the body to suit the page, then goes through
 * store_meta, which renders, re-parses and replaces the file. Functions that change an existing
 * page take its page lock before they read what they write back. The lookup itself runs outside
 * that lock; lock_memory_writes is there for callers to hold around both.
 */
#include "memory/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "memory/plain_text.hpp"
#include "pages/listing.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/secret_walk.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"

namespace nuvrel::memory {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOpenTag = "<nuvrel-unreviewed-memory";
constexpr std::string_view kCloseTag = "</nuvrel-unreviewed-memory>";

fs::path memory_root(const fs::path& vault) {
    return vault / "ai" / "memory";
}

// True when the folder exists as a real folder, reached through no link.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_directory(st);
}

// Both levels are tested because symlink_status does not follow the last part of a path but does
// follow the parts before it: a link at "ai" would go unnoticed if "ai/memory" were tested alone.
bool memory_root_exists(const fs::path& vault) {
    return is_real_dir(vault / "ai") && is_real_dir(memory_root(vault));
}

// Tags, ttl_hours and custom_meta are replaced even when the write leaves them empty, so an update
// without tags clears the old ones. Kind, the two validity dates, superseded_by and verified_on
// are set when given and otherwise keep what the page had; a write therefore cannot clear them.
void apply_memory_fields(PageMeta& m, std::string_view ns, const MemoryWrite& w,
                         const std::optional<MemoryWriter>& writer, const base::UtcDateTime& now) {
    m.tags = w.tags;
    m.agent_ns = std::string(ns);
    m.memory_type = "persistent";
    m.ttl_hours = w.ttl_hours;
    m.custom_meta = w.custom_meta;
    if (w.kind) m.memory_kind = std::string(kind_name(*w.kind));
    if (w.valid_from) m.valid_from = w.valid_from;
    if (w.valid_until) m.valid_until = w.valid_until;
    if (w.superseded_by) m.superseded_by = w.superseded_by;
    if (w.verified_on) m.verified_on = w.verified_on;
    stamp_memory_writer(m, writer);
    m.updated_at = now;
}

// Last step of a rewrite, run while the caller holds the page lock. The body is taken as it is to
// be stored, already sealed or encrypted, and comes back in the same form.
PageResult<Page> store_meta(const fs::path& vault, std::string_view path, const PageMeta& meta, std::string_view body) {
    auto full = pages::resolve_page_path(vault, path);
    NUVREL_CHECK(full);
    auto text = pages::render_page_text(meta, body);
    NUVREL_CHECK(text);
    // A front matter the reader would refuse must never reach the disk.
    NUVREL_CHECK(pages::parse_page_text(*text));
    NUVREL_CHECK(pages::replace_page_file(*full, *text));
    return Page{meta, std::string(body), std::string(path)};
}

bool may_hold_block(std::string_view text) {
    return text.find(":::secret") != std::string_view::npos;
}

std::string keep_final_lf(std::string_view original, std::string out) {
    if (original.ends_with('\n') && !out.ends_with('\n')) out += '\n';
    return out;
}

}  // namespace

PageResult<std::string> seal_secret_blocks(std::string_view text, std::span<const std::uint8_t> key) {
    if (!may_hold_block(text)) return std::string(text);
    return pages::encrypt_secret_blocks(text, key);
}

std::string open_secret_blocks(std::string_view text, std::span<const std::uint8_t> key) {
    if (!may_hold_block(text)) return std::string(text);
    return pages::decrypt_secret_blocks(text, key);
}

std::string redact_memory_blocks(std::string_view text) {
    if (!may_hold_block(text)) return std::string(text);
    return keep_final_lf(text, pages::redact_secret_blocks(text));
}

std::string_view kind_name(MemoryKind kind) noexcept {
    switch (kind) {
        case MemoryKind::Episodic:
            return "episodic";
        case MemoryKind::Semantic:
            return "semantic";
        case MemoryKind::Procedural:
            return "procedural";
    }
    return "episodic";
}

std::expected<MemoryKind, std::string> parse_memory_kind(std::string_view text) {
    std::string t(base::utf8::trim(text));
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "episodic") return MemoryKind::Episodic;
    if (t == "semantic") return MemoryKind::Semantic;
    if (t == "procedural") return MemoryKind::Procedural;
    return std::unexpected(fmt::format("memory kind must be episodic, semantic or procedural, got '{}'", t));
}

// The name becomes a folder under ai/memory, so the accepted set matters: without '/' and '.', it
// stays a single path part and cannot be "..". Bytes of 128 and up fail the ranges too, so the
// limit of 64 bytes is also one of 64 characters.
PageResult<void> validate_agent_namespace(std::string_view ns) {
    if (ns.empty() || ns.size() > 64)
        return std::unexpected(PageError::invalid_folder_name("agent namespace must be 1-64 characters"));
    for (unsigned char c : ns) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return std::unexpected(PageError::invalid_folder_name(
                "agent namespace must contain only alphanumeric, hyphens, and underscores"));
    }
    return {};
}

std::string namespace_folder(std::string_view ns) {
    return fmt::format("ai/memory/{}", ns);
}

// Walks the whole memory tree even when a folder is wanted, since the front matter decides which
// folder a page belongs to, not where its file lies. A page that fails to load is skipped without
// an error, so one bad file does not hide the rest.
std::vector<MemoryPageEntry> list_memory_page_files(const fs::path& vault, const std::optional<std::string>& folder) {
    std::vector<MemoryPageEntry> out;
    if (!memory_root_exists(vault)) return out;
    pages::walk_page_files(memory_root(vault), [&](const pages::WalkedFile& f) {
        const std::string rel = "ai/memory/" + f.relative;
        auto page = pages::load_page(vault, rel);
        if (!page) return;
        if (folder && page->meta.folder != *folder) return;
        std::string preview =
            page->meta.encrypted ? std::string("[Encrypted page]") : pages::page_preview(page->content);
        out.push_back({std::move(page->meta), rel, std::move(preview)});
    });
    return out;
}

PageResult<std::vector<MemoryPageEntry>> list_namespace_memories(const fs::path& vault, std::string_view ns,
                                                                 const std::optional<std::string>& tag) {
    NUVREL_CHECK(validate_agent_namespace(ns));
    if (!memory_root_exists(vault) || !is_real_dir(memory_root(vault) / std::string(ns)))
        return std::vector<MemoryPageEntry>{};
    auto all = list_memory_page_files(vault, namespace_folder(ns));
    if (tag)
        std::erase_if(all, [&](const MemoryPageEntry& e) {
            return std::find(e.meta.tags.begin(), e.meta.tags.end(), *tag) == e.meta.tags.end();
        });
    std::stable_sort(all.begin(), all.end(), [](const MemoryPageEntry& a, const MemoryPageEntry& b) {
        return a.meta.updated_at > b.meta.updated_at;
    });
    return all;
}

PageResult<std::vector<std::string>> list_memory_namespaces(const fs::path& vault) {
    std::vector<std::string> out;
    if (!memory_root_exists(vault)) return out;
    std::error_code ec;
    fs::directory_iterator it(memory_root(vault), ec);
    if (ec) return std::unexpected(PageError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(PageError::io(ec));
        std::error_code sec;
        if (it->is_symlink(sec) || sec || !it->is_directory(sec) || sec) continue;
        std::string name = it->path().filename().string();
        if (!base::utf8::is_valid(name)) continue;
        out.push_back(std::move(name));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check and the error has to be picked up here.
    if (ec) return std::unexpected(PageError::io(ec));
    std::sort(out.begin(), out.end());
    return out;
}

// Puts the namespace into a path without checking it; the callers here run
// validate_agent_namespace first. If two pages hold the same title, the first in walk order is
// taken.
PageResult<std::optional<MemoryPageEntry>> find_memory_by_title(const fs::path& vault, std::string_view ns,
                                                                std::string_view title) {
    const std::string folder = namespace_folder(ns);
    if (!memory_root_exists(vault) || !is_real_dir(vault / "ai" / "memory" / std::string(ns)))
        return std::optional<MemoryPageEntry>{};
    for (auto& e : list_memory_page_files(vault, folder))
        if (e.meta.title == title) return std::optional<MemoryPageEntry>(std::move(e));
    return std::optional<MemoryPageEntry>{};
}

PageResult<Page> load_memory_by_title(const fs::path& vault, std::string_view ns, std::string_view title) {
    NUVREL_CHECK(validate_agent_namespace(ns));
    auto found = find_memory_by_title(vault, ns, title);
    NUVREL_CHECK(found);
    if (!*found)
        return std::unexpected(
            PageError::page_not_found(fmt::format("Memory '{}' not found in namespace '{}'", title, ns)));
    return pages::load_page(vault, (*found)->path);
}

// Without a writer the earlier client and review state stay as they were. With one, the page goes
// back to unreviewed, even if it had been reviewed.
void stamp_memory_writer(PageMeta& meta, const std::optional<MemoryWriter>& writer) {
    if (!writer) return;
    meta.written_by_client = writer->client_id;
    meta.written_by_name = writer->client_name;
    meta.reviewed = false;
}

// Reloads the front matter under the lock and changes the memory fields in it, so id, title,
// folder, creation time and the encrypted flag survive. write_memory_page calls this while holding
// the same page's lock, so it relies on lock_page letting one thread lock a page twice.
PageResult<Page> rewrite_memory_page(const fs::path& vault, std::string_view path, std::string_view stored_body,
                                     std::string_view ns, const MemoryWrite& w,
                                     const std::optional<MemoryWriter>& writer, const base::Clock& clock) {
    const pages::PageLock lock = pages::lock_page(vault, path);
    auto current = pages::load_page(vault, path);
    NUVREL_CHECK(current);
    PageMeta meta = std::move(current->meta);
    apply_memory_fields(meta, ns, w, writer, base::UtcDateTime::now(clock));
    return store_meta(vault, path, meta, stored_body);
}

// A rehearsal of write_memory_page: it builds the front matter that write would store, renders it
// with an empty body and parses it back, without writing a file. For an existing title it starts
// from the page's own front matter, so fields the write does not set count towards the size.
PageResult<void> check_memory_write_readable(const fs::path& vault, std::string_view ns, const MemoryWrite& w,
                                             const std::optional<MemoryWriter>& writer) {
    NUVREL_CHECK(validate_agent_namespace(ns));
    auto found = find_memory_by_title(vault, ns, w.title);
    NUVREL_CHECK(found);
    PageMeta meta;
    if (*found) {
        meta = (*found)->meta;
    } else {
        // The longest forms a new page can take: a UUID and nine fraction digits.
        meta.id = "00000000-0000-4000-8000-000000000000";
        meta.title = w.title;
        meta.created_at = base::UtcDateTime::from_unix(4102444799, 999999999);
        meta.folder = namespace_folder(ns);
    }
    apply_memory_fields(meta, ns, w, writer, base::UtcDateTime::from_unix(4102444799, 999999999));
    auto text = pages::render_page_text(meta, "");
    NUVREL_CHECK(text);
    NUVREL_CHECK(pages::parse_page_text(*text));
    return {};
}

PageResult<Page> write_memory_page(const fs::path& vault, std::string_view ns, const MemoryWrite& w,
                                   std::span<const std::uint8_t> key, const std::optional<MemoryWriter>& writer,
                                   const base::Clock& clock) {
    NUVREL_CHECK(validate_agent_namespace(ns));
    const std::string folder = namespace_folder(ns);
    // The body in plain form; the caller gets its own copy back.
    std::string body = strip_unreviewed_markers(w.content);
    const WipeOnExit wipe_body(body);
    auto found = find_memory_by_title(vault, ns, w.title);
    NUVREL_CHECK(found);

    Page written;
    if (*found) {
        // The form the body is sealed in is the page's as it is when written.
        const pages::PageLock lock = pages::lock_page(vault, (*found)->path);
        auto current = pages::load_page(vault, (*found)->path);
        NUVREL_CHECK(current);
        auto stored = current->meta.encrypted ? pages::encrypt_full_body(body, key) : seal_secret_blocks(body, key);
        NUVREL_CHECK(stored);
        auto r = rewrite_memory_page(vault, (*found)->path, *stored, ns, w, writer, clock);
        NUVREL_CHECK(r);
        written = std::move(*r);
    } else {
        std::error_code ec;
        fs::create_directories(vault / folder, ec);
        if (ec) return std::unexpected(PageError::io(ec));
        auto stored = seal_secret_blocks(body, key);
        NUVREL_CHECK(stored);
        auto created = pages::create_new_page(vault, w.title, folder, *stored, false, clock);
        NUVREL_CHECK(created);
        auto r = rewrite_memory_page(vault, created->path, *stored, ns, w, writer, clock);
        NUVREL_CHECK(r);
        written = std::move(*r);
    }
    // The rewrite returned the body as stored, while the caller is promised plain text. This has
    // to be a copy, since wipe_body clears body on return.
    written.content = body;
    return written;
}

// Nothing is encrypted here: new_body must already be in the form the page is stored in, with
// sealed blocks for a plain page or as ciphertext for an encrypted one.
PageResult<Page> replace_memory_body(const fs::path& vault, std::string_view path, std::string_view new_body,
                                     const std::optional<MemoryWriter>& writer, const base::Clock& clock) {
    const pages::PageLock lock = pages::lock_page(vault, path);
    auto current = pages::load_page(vault, path);
    NUVREL_CHECK(current);
    PageMeta meta = std::move(current->meta);
    stamp_memory_writer(meta, writer);
    meta.updated_at = base::UtcDateTime::now(clock);
    return store_meta(vault, path, meta, new_body);
}

// Takes no writer, so the client and review fields stay untouched. One reading of the clock serves
// both times, which makes them equal.
PageResult<Page> mark_memory_verified(const fs::path& vault, std::string_view path, const base::Clock& clock) {
    const pages::PageLock lock = pages::lock_page(vault, path);
    auto current = pages::load_page(vault, path);
    NUVREL_CHECK(current);
    PageMeta meta = std::move(current->meta);
    const auto now = base::UtcDateTime::now(clock);
    meta.verified_on = now;
    meta.updated_at = now;
    return store_meta(vault, path, meta, current->content);
}

// A missing memory is created through write_memory_page; an existing one gets the text behind its
// body through replace_memory_body. Both paths return the body as stored, not in plain form, which
// is why the first one wipes the plain result of the write and loads the page again.
PageResult<Page> append_to_memory_page(const fs::path& vault, std::span<const std::uint8_t> key, std::string_view ns,
                                       std::string_view title, std::string_view text,
                                       const std::optional<MemoryWriter>& writer, const base::Clock& clock) {
    NUVREL_CHECK(validate_agent_namespace(ns));
    std::string text2 = strip_unreviewed_markers(text);
    const WipeOnExit wipe_text(text2);
    auto found = find_memory_by_title(vault, ns, title);
    NUVREL_CHECK(found);
    if (!*found) {
        MemoryWrite w;
        const WipeOnExit wipe_content(w.content);
        w.title = std::string(title);
        w.content = text2;
        auto r = write_memory_page(vault, ns, w, key, writer, clock);
        NUVREL_CHECK(r);
        base::secure_zero(r->content.data(), r->content.capacity());
        return load_memory_by_title(vault, ns, title);
    }
    // From the read to the write: the appended text goes behind the body as it is on disk.
    const pages::PageLock lock = pages::lock_page(vault, (*found)->path);
    auto page = pages::load_page(vault, (*found)->path);
    NUVREL_CHECK(page);
    const auto lines = pages::walk_body(page->content);
    // Text added after an unclosed block would become part of that block, so the append is refused
    // before anything is changed.
    for (const auto& b : pages::outer_blocks(lines))
        if (b.close == pages::kNoClose)
            return std::unexpected(PageError::secret_block(
                fmt::format("Memory '{}' ends inside an unclosed :::secret block; repair it before appending", title)));
    std::string new_body;
    if (page->meta.encrypted) {
        auto plain = pages::decrypt_full_body(page->content, key);
        NUVREL_CHECK(plain);
        const WipeOnExit wipe_plain(*plain);
        // Sized once, so no grown-out buffer of plain text is left unwiped.
        std::string joined;
        const WipeOnExit wipe_joined(joined);
        joined.reserve(plain->size() + 1 + text2.size());
        joined.append(*plain);
        // An empty body gets no leading line feed. "ab" and "cd" give "ab", a line feed and "cd",
        // 5 bytes, which the reserve above allows for with its + 1.
        if (!joined.empty() && joined.back() != '\n') joined += '\n';
        joined += text2;
        auto enc = pages::encrypt_full_body(joined, key);
        NUVREL_CHECK(enc);
        new_body = std::move(*enc);
    } else {
        // Just the new text is sealed. The body already on the page is carried over as stored,
        // without being decrypted.
        auto enc = seal_secret_blocks(text2, key);
        NUVREL_CHECK(enc);
        new_body = page->content;
        if (!new_body.empty() && new_body.back() != '\n') new_body += '\n';
        new_body += *enc;
    }
    return replace_memory_body(vault, (*found)->path, new_body, writer, clock);
}

// A marker is recognised after trimming, so indentation and the line ending do not matter, but
// letter case does. Kept lines are copied untrimmed, with their own ending. A tag with other text
// before it on the line stays in; neutralise_unreviewed_tags deals with those.
std::string strip_unreviewed_markers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (auto line : keep_lf_lines(text)) {
        const auto t = base::utf8::trim(line);
        if (t == kCloseTag || (t.starts_with(kOpenTag) && t.ends_with('>'))) continue;
        out.append(line);
    }
    return out;
}

std::string neutralise_unreviewed_tags(std::string_view text) {
    // Both tags share this stem after their "<" or "</".
    constexpr std::string_view stem = "nuvrel-unreviewed-memory";
    std::string out;
    out.reserve(text.size());
    auto stem_at = [&](std::size_t i) {
        if (i + stem.size() > text.size()) return false;
        for (std::size_t k = 0; k < stem.size(); ++k) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != stem[k]) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Looks one byte on for an opening tag and two for a closing one. Just the bracket is
        // replaced; the name behind it is copied by later rounds in its own letter case.
        if (text[i] == '<' && (stem_at(i + 1) || (i + 1 < text.size() && text[i + 1] == '/' && stem_at(i + 2)))) {
            out += "&lt;";
            continue;
        }
        out += text[i];
    }
    return out;
}

// Presence is enough for superseded_by, whatever it holds. A memory with neither field set does
// not go stale, and one whose valid_until equals now is still current.
bool is_memory_stale(const PageMeta& meta, const base::UtcDateTime& now) {
    if (meta.superseded_by) return true;
    return meta.valid_until && *meta.valid_until < now;
}

bool is_memory_reviewed(const PageMeta& meta) {
    if (meta.reviewed) return *meta.reviewed;
    return !meta.written_by_client;
}

// The functions above do not take this lock themselves. It is a plain mutex, so a thread that
// already holds it must not ask again; the returned object releases it when destroyed.
std::unique_lock<std::mutex> lock_memory_writes() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m);
}

}  // namespace nuvrel::memory
