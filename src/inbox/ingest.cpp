/*
 * Takes one inbox file through a fixed order of steps: read it, look it up among the sources
 * already imported, split off the header, encrypt the body if needed, create the page, tag it,
 * refresh the search index, record the change and delete the source. Deletion comes last, so a
 * failure on the way leaves the file in the inbox or in the quarantine. The descriptors and status
 * taken by the read serve the delete too, which compares against them. A source that could not be
 * deleted is remembered by status and digest, so meeting it again deletes it without making a
 * second page.
 */
#include "inbox/ingest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "history/git_state.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"

namespace nuvrel::inbox {
namespace fs = std::filesystem;
namespace {

using base::FileHandle;

// Takes off the whole run of `c` at each end, balanced or not: `""a"` stripped of quotes gives
// `a`, and a string of nothing but `c` ends up empty. The result points into `s`.
std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Trimmed, then quotes, then apostrophes taken off both ends.
std::string header_value(std::string_view rest) {
    // The order shows with nested marks: `"'x'"` gives `x`, but `'"x"'` gives `"x"`, because the
    // quotes are tried before the apostrophes are gone.
    return std::string(strip_all(strip_all(base::utf8::trim(rest), '"'), '\''));
}

// Admits a single folder name only. The leading dot rule keeps out `..` as well as hidden folders
// such as `.inbox`; a refused name leaves the parser's earlier or default folder in force.
bool accepted_folder(std::string_view f) {
    return !f.empty() && f.find('/') == std::string_view::npos && f.find('\\') == std::string_view::npos &&
           f.front() != '.';
}

// Brackets are optional and empty entries vanish: `[a, "b", , c]` gives a, b and c. Commas split
// before quotes are looked at, so `"a,b"` becomes two tags.
std::vector<std::string> header_tags(std::string_view rest) {
    std::string_view list = strip_all(strip_all(base::utf8::trim(rest), '['), ']');
    std::vector<std::string> tags;
    for (;;) {
        const auto comma = list.find(',');
        // With no comma left, `substr(0, npos)` takes the whole remainder, so the last tag is
        // stored before the loop ends.
        std::string tag = header_value(list.substr(0, comma));
        if (!tag.empty()) tags.push_back(std::move(tag));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return tags;
}

// The file as it was read: what the source must still be before it is deleted.
bool same_file(const struct stat& a, const struct stat& b) {
    // Device and inode say which file it is; size and modification time, to the nanosecond, say
    // whether it was written since.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Both descriptors stay open from the read to the delete. The open file keeps its inode from being
// reused, so an equal inode number later really means the same file, and `name` is looked up in
// the folder that was opened, even if that folder is renamed meanwhile.
struct Source {
    FileHandle dir;
    FileHandle file;
    std::string name;
    struct stat st {};
};

// `Stays` leaves the entry untouched in the inbox; `Quarantine` is for content that can't be
// imported, being too large or not UTF-8.
enum class ReadOutcome { Read, Stays, Quarantine };

// Opens the entry once, through the inbox folder, never following a link and never waiting on
// a FIFO; only a regular file with one link and at most the size limit is read.
ReadOutcome read_source(const fs::path& path, Source& src, std::string& text) {
    auto fail = [&](std::string why) {
        base::log::warn(kInboxTarget, "[inbox] Failed to read {}: {}", shown_path(path), why);
    };
    src.name = path.filename().native();
    src.dir = FileHandle(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (src.dir.fd() < 0) {
        fail(base::IoError::from_errno(errno).to_string());
        return ReadOutcome::Stays;
    }
    src.file = FileHandle(::openat(src.dir.fd(), src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.file.fd() < 0) {
        if (errno == ELOOP) {
            base::log::warn(kInboxTarget, "[inbox] Ignoring symlink: {}", shown_path(path));
        } else {
            fail(base::IoError::from_errno(errno).to_string());
        }
        return ReadOutcome::Stays;
    }
    // The checks below use the status of the open descriptor, not of the path, so they describe
    // the very file that is read even if the name is replaced in between.
    if (::fstat(src.file.fd(), &src.st) != 0) {
        fail(base::IoError::from_errno(errno).to_string());
        return ReadOutcome::Stays;
    }
    if (S_ISDIR(src.st.st_mode)) {
        fail(base::IoError::from_errno(EISDIR).to_string());
        return ReadOutcome::Stays;
    }
    if (!S_ISREG(src.st.st_mode)) {
        fail("not a regular file");
        return ReadOutcome::Stays;
    }
    // A second name may belong to a file outside the vault.
    if (src.st.st_nlink != 1) {
        fail("the file has more than one link");
        return ReadOutcome::Stays;
    }
    const std::string too_large = fmt::format("larger than {} bytes", kMaxInboxFileBytes);
    // A file of exactly the limit passes. This test spares reading a file already too large; the
    // one in the loop catches a file that grows during the read.
    if (static_cast<std::uint64_t>(src.st.st_size) > kMaxInboxFileBytes) {
        fail(too_large);
        return ReadOutcome::Quarantine;
    }
    // Read straight into the text, which is wiped after use: no other copy of the plaintext.
    text.reserve(static_cast<std::size_t>(src.st.st_size) + 65536);
    // Each round grows the text by a block before reading, even the last round that gets nothing.
    // The extra 65536 bytes reserved above cover that, so a file that keeps its size never makes
    // the string reallocate and leave an unwiped copy behind.
    for (;;) {
        const std::size_t had = text.size();
        text.resize(had + 65536);
        const ssize_t n = ::read(src.file.fd(), text.data() + had, 65536);
        // Cuts the text back to the bytes received. After an error that is `had`, so a read
        // interrupted by a signal can simply be repeated.
        text.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(base::IoError::from_errno(errno).to_string());
            return ReadOutcome::Stays;
        }
        if (n == 0) break;
        if (text.size() > kMaxInboxFileBytes) {
            fail(too_large);
            return ReadOutcome::Quarantine;
        }
    }
    // Checked on the whole text rather than per block, since a character may be split across two
    // reads.
    if (!base::utf8::is_valid(text)) {
        fail("stream did not contain valid UTF-8");
        return ReadOutcome::Quarantine;
    }
    return ReadOutcome::Read;
}

// Declare it after the string it wipes: locals are destroyed in reverse order, so the wipe then
// runs while the string still exists.
struct ZeroOnExit {
    std::string& s;
    ~ZeroOnExit() { base::secure_zero(s.data(), s.size()); }
};

// Whether the open source still holds exactly `text`. Its status alone cannot tell: a file
// rewritten within one tick of the clock keeps its size and times.
bool still_holds(const Source& src, std::string_view text) {
    // The one byte of extra room reveals growth: for a text of 5 bytes, a file now holding 6 fills
    // the buffer, and `got` no longer equals the text's size.
    std::string now(text.size() + 1, '\0');
    ZeroOnExit wipe{now};
    std::size_t got = 0;
    while (got < now.size()) {
        // `pread` names its own offset, so it starts at the beginning although the first read left
        // the descriptor's position at the end.
        const ssize_t n = ::pread(src.file.fd(), now.data() + got, now.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == text.size() && std::string_view(now.data(), got) == text;
}

// Deletes the source only while it is still the file that was read, holding what was read; a
// writer that went on leaves it for its next notification. False when it is still there or elsewhere.
bool delete_source(const fs::path& path, const Source& src, std::string_view text) {
    // Looks at what the name stands for now, without following a link, so a symlink put in its
    // place shows its own inode and fails the comparison.
    struct stat now {};
    if (::fstatat(src.dir.fd(), src.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        base::log::warn(kInboxTarget, "[inbox] Failed to delete {}: {}", shown_path(path),
                        base::IoError::from_errno(errno).to_string());
        return false;
    }
    // The two tests cover different changes: the status comes from the name and notices another
    // file there, while the content comes from the open descriptor and notices a rewrite in place.
    if (!same_file(now, src.st) || !still_holds(src, text)) {
        base::log::warn(kInboxTarget, "[inbox] Failed to delete {}: {}", shown_path(path),
                        "it changed after it was read");
        return false;
    }
    if (::unlinkat(src.dir.fd(), src.name.c_str(), 0) != 0) {
        base::log::warn(kInboxTarget, "[inbox] Failed to delete {}: {}", shown_path(path),
                        base::IoError::from_errno(errno).to_string());
        return false;
    }
    return true;
}

// The path is not part of the identity, so a file that comes back under another name still
// matches. The status is the one taken at the read, not a later one.
ImportedSources::Source source_identity(const Source& src, std::string_view text) {
    ImportedSources::Source id{src.st.st_dev,         src.st.st_ino,          src.st.st_size,
                               src.st.st_mtim.tv_sec, src.st.st_mtim.tv_nsec, {}};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), id.digest.data());
    return id;
}

}  // namespace

// Holds at most 64 sources: the 65th pushes out the oldest, which would be imported anew if it
// came back.
void ImportedSources::remember(const Source& s) {
    std::lock_guard lock(mutex_);
    if (kept_.size() == kKept) kept_.pop_front();
    kept_.push_back(s);
}

// Look-up and removal happen under one lock. Since a match is forgotten at once, a caller that
// then fails to delete the file has to remember it again.
bool ImportedSources::take(const Source& s) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(kept_.begin(), kept_.end(), s);
    if (it == kept_.end()) return false;
    kept_.erase(it);
    return true;
}

// For `---\ntitle: A\n---\nhi` the closing mark is found at offset 8 of the rest, giving the
// header `title: A` and the body `hi`. An opening line without a closing one, or one ending in a
// carriage return, makes no header, and the text is kept whole.
InboxFrontMatter parse_inbox_front_matter(std::string_view text) {
    InboxFrontMatter fm;
    std::string_view header;
    bool has_header = false;
    if (text.starts_with("---\n")) {
        const std::string_view rest = text.substr(4);
        if (const auto close = rest.find("\n---\n"); close != std::string_view::npos) {
            header = rest.substr(0, close);
            fm.body = std::string(rest.substr(close + 5));
            has_header = true;
        }
    }
    if (!has_header) {
        fm.body = std::string(text);
        return fm;
    }
    // Later lines win: a second `title:` or `tags:` replaces the first instead of adding to it,
    // and a second `folder:` does so only if accepted. Other lines are skipped.
    for (;;) {
        const auto lf = header.find('\n');
        std::string_view line = header.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::utf8::trim(line);
        if (line.starts_with("title:")) {
            fm.title = header_value(line.substr(6));
        } else if (line.starts_with("folder:")) {
            std::string f = header_value(line.substr(7));
            if (accepted_folder(f)) fm.folder = std::move(f);
        } else if (line.starts_with("tags:")) {
            fm.tags = header_tags(line.substr(5));
        }
        if (lf == std::string_view::npos) break;
        header.remove_prefix(lf + 1);
    }
    return fm;
}

std::string inbox_page_title(const InboxFrontMatter& fm, const fs::path& file) {
    if (fm.title) return *fm.title;
    std::string_view body = fm.body;
    for (;;) {
        const auto lf = body.find('\n');
        const std::string_view line = body.substr(0, lf);
        // Only a first-level heading at the very start of a line counts: `# Plan` gives `Plan`,
        // while `## Part` is passed over.
        if (line.starts_with("# ")) {
            std::string_view t = line;
            while (t.starts_with('#')) t.remove_prefix(1);
            return std::string(base::utf8::trim(t));
        }
        if (lf == std::string_view::npos) break;
        body.remove_prefix(lf + 1);
    }
    if (!file.has_filename()) return "Untitled";
    return base::utf8::lossy(file.stem().native());
}

bool resolve_inbox_path(const fs::path& path, const fs::path& inbox_dir) {
    if (!path.has_filename() || !pages::is_page_file_name(path.filename().native())) return false;
    std::error_code ec;
    // Looks at the entry itself, and must come before `canonical`, which follows links. If the
    // status can't be read, `canonical` below gets to report the failure.
    const auto st = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(st)) {
        base::log::warn(kInboxTarget, "[inbox] Ignoring symlink: {}", shown_path(path));
        return false;
    }
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
        base::log::warn(kInboxTarget, "[inbox] Could not resolve {}; skipping", shown_path(path));
        return false;
    }
    const fs::path real_inbox = fs::canonical(inbox_dir, ec);
    if (ec) {
        base::log::warn(kInboxTarget, "[inbox] Could not resolve {}; skipping", shown_path(path));
        return false;
    }
    // Both paths are canonical, so a vault reached through a link still matches. Comparing whole
    // components keeps `/v/.inbox2/a.md` from passing as part of `/v/.inbox`, which a plain string
    // prefix would allow.
    auto a = real.begin();
    for (auto b = real_inbox.begin(); b != real_inbox.end(); ++a, ++b) {
        if (a == real.end() || *a != *b) {
            base::log::warn(kInboxTarget, "[inbox] Path escapes inbox dir: {}", shown_path(path));
            return false;
        }
    }
    return true;
}

void quarantine_inbox_file(const fs::path& path, const fs::path& vault_dir, const base::Clock& clock) {
    const fs::path failed = vault_dir / ".inbox" / "failed";
    std::error_code ec;
    fs::create_directories(failed, ec);
    if (ec) {
        base::log::error(kInboxTarget, "[inbox] Could not create {}: {}; leaving {} in place", shown_path(failed),
                         base::IoError::from_errno(ec.value()).to_string(), shown_path(path));
        return;
    }
    if (!path.has_filename()) return;
    const std::string name = path.filename().native();
    const std::string stamp = base::UtcDateTime::now(clock).format("%Y%m%d-%H%M%S");
    const std::string stem = path.stem().native();
    const std::string ext = path.extension().native();
    // The name, then the time-stamped name, then numbered ones: a quarantined file is never
    // replaced by a later one.
    for (unsigned n = 1;; ++n) {
        // For `a.md` the names tried are `a.md`, STAMP-a.md, STAMP-a-2.md, STAMP-a-3.md and so on,
        // with the stamp taken once before the loop.
        const fs::path target = failed / (n == 1   ? name
                                          : n == 2 ? fmt::format("{}-{}", stamp, name)
                                                   : fmt::format("{}-{}-{}{}", stamp, stem, n - 1, ext));
        const auto moved = base::rename_no_replace(path, target);
        if (moved) {
            base::log::warn(kInboxTarget, "[inbox] Quarantined {} -> {}", shown_path(path), shown_path(target));
            return;
        }
        // Only a taken name is worth another try; other errors end the loop at once, and the bound
        // ends it if every name is taken.
        if (moved.error().os_code != EEXIST || n > 100000) {
            base::log::error(kInboxTarget, "[inbox] Could not quarantine {}: {}; leaving it in place", shown_path(path),
                             moved.error().to_string());
            return;
        }
    }
}

// Expects a path that `resolve_inbox_path` accepted. Failures end in the log, so a caller going
// through several files just carries on with the next.
void ingest_inbox_file(const fs::path& path, const IngestContext& ctx) {
    const base::Clock& clock = ctx.clock ? *ctx.clock : base::system_clock();
    Source src;
    std::string text;
    ZeroOnExit wipe_text{text};
    switch (read_source(path, src, text)) {
        case ReadOutcome::Read:
            break;
        case ReadOutcome::Stays:
            return;
        case ReadOutcome::Quarantine:
            quarantine_inbox_file(path, ctx.vault_dir, clock);
            return;
    }
    // Moved away while it was imported and back since: its page exists already.
    const auto identity = source_identity(src, text);
    if (ctx.imported && ctx.imported->take(identity)) {
        base::log::info(kInboxTarget, "[inbox] Already imported: {}", shown_path(path));
        // `take` has already forgotten the source, so it is put back when the delete fails;
        // otherwise its next appearance would create a second page.
        if (!delete_source(path, src, text)) ctx.imported->remember(identity);
        return;
    }

    InboxFrontMatter fm = parse_inbox_front_matter(text);
    // The body is a copy separate from `text` and needs a wipe of its own.
    ZeroOnExit wipe_body{fm.body};
    const std::string title = inbox_page_title(fm, path);

    // A plaintext credential outside a block makes the page encrypted whole, as a save would.
    auto stored = pages::protect_page_body(fm.body, false, ctx.key);
    if (!stored) {
        base::log::error(kInboxTarget, "[inbox] Refusing to ingest {}: secret encryption failed: {}", shown_path(path),
                         stored.error().to_string());
        quarantine_inbox_file(path, ctx.vault_dir, clock);
        return;
    }
    auto page = pages::create_new_page(ctx.vault_dir, title, fm.folder, stored->stored,
                                       pages::NewPageFlags{stored->encrypted, stored->auto_encrypted}, clock);
    // The source stays in the inbox here, so the scan of a later start tries it again.
    if (!page) {
        base::log::warn(kInboxTarget, "[inbox] Failed to create page from {}: {}", shown_path(path),
                        page.error().to_string());
        return;
    }
    if (!fm.tags.empty()) {
        // A failure to tag keeps the page as created and the import goes on; on success the tagged
        // page is the one the steps below use.
        if (auto tagged = pages::set_page_tags(ctx.vault_dir, page->path, fm.tags, clock)) page = std::move(tagged);
    }
    if (ctx.search) {
        // The stored content may be encrypted, so the index gets a copy of the page carrying the
        // plain body, wiped right after use.
        pages::Page plain = *page;
        plain.content = fm.body;
        search::refresh_page_in_index(plain, *ctx.search);
        base::secure_zero(plain.content.data(), plain.content.size());
    }
    if (ctx.git) (void)history::record_git_change(*ctx.git, page->meta.title);
    base::log::info(kInboxTarget, "[inbox] Ingested: {} -> {}", shown_path(path), page->path);
    if (ctx.events) ctx.events->emit("pages-changed", "null");
    // The identity dates from the read, so a source that was rewritten since won't match it and is
    // imported as new content.
    if (!delete_source(path, src, text) && ctx.imported) ctx.imported->remember(identity);
}

std::string shown_path(const fs::path& p) {
    return base::utf8::lossy(p.native());
}

}  // namespace nuvrel::inbox
