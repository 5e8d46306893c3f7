/*
 * Walks a source folder for markdown files, splits each into a title and a body, and stores it as
 * a new page under the target folder of the vault. import_markdown_folder runs the whole pass:
 * check the source, create the target, collect, sort, then read, split and store one file at a
 * time. A failure before the first file is read ends the import with an error. From then on, a
 * file that cannot be read or stored only adds a line to the errors, and the loop goes on. The
 * body is a view into the text just read, so that text must stay alive and unchanged until the
 * page is stored.
 */
#include "transfer/folder_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/markdown_store.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "pages/yaml.hpp"

namespace fs = std::filesystem;

namespace nuvrel::transfer {
namespace folder_import_detail {
namespace {

using pages::PageError;

// The comparison is exact, so "a.MD" is not taken. A file named just ".md" has no extension for
// std::filesystem and is not taken either.
bool is_markdown_name(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".md" || ext == ".markdown";
}

// One read of the file itself: no link followed, nothing but a regular file (a FIFO would
// stall the import), at most the size limit.
std::expected<std::string, std::string> read_markdown_file(const fs::path& path) {
    // O_NOFOLLOW makes a link fail here, and O_NONBLOCK lets the open of a FIFO return at once, so
    // the S_ISREG test below can refuse it. The checks use this descriptor, so they judge the very
    // file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::IoError::from_errno(errno).to_string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(base::IoError::from_errno(errno).to_string());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > kFolderImportFileLimit)
        return std::unexpected(fmt::format("file is larger than {} bytes", kFolderImportFileLimit));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::IoError::from_errno(errno).to_string());
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size from fstat can be out of date by now. This second check stops a file that grows
        // while it is read, at most one buffer past the limit.
        if (text.size() > kFolderImportFileLimit)
            return std::unexpected(fmt::format("file is larger than {} bytes", kFolderImportFileLimit));
    }
    if (!base::utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// The title of a front matter that the page model's YAML reader accepts: its "title" text, or
// none (then the stem) when it has none. Not accepted: nothing.
std::optional<std::optional<std::string>> yaml_title(std::string_view front) {
    if (base::utf8::trim(front).empty()) return std::optional<std::string>{};
    auto doc = pages::yaml::parse_document(front);
    if (!doc) return std::nullopt;
    if (doc->kind != pages::yaml::Node::Kind::Mapping) {
        // A null document counts as accepted front matter with no title. A list or any other
        // scalar is refused and goes to the line rule.
        if (doc->kind == pages::yaml::Node::Kind::Scalar && doc->is_null()) return std::optional<std::string>{};
        return std::nullopt;
    }
    // A mapping holds its keys and values alternately in items, hence the step of two. The first
    // "title" key decides: if its value is null, blank or not a scalar, later keys are not looked
    // at.
    for (std::size_t i = 0; i + 1 < doc->items.size(); i += 2) {
        const auto& k = doc->items[i];
        const auto& v = doc->items[i + 1];
        if (k.kind != pages::yaml::Node::Kind::Scalar || k.value != "title") continue;
        if (v.kind == pages::yaml::Node::Kind::Scalar && !v.is_null() && !base::utf8::trim(v.value).empty())
            return std::optional<std::string>{std::string(base::utf8::trim(v.value))};
        return std::optional<std::string>{};
    }
    return std::optional<std::string>{};
}

// The line rule for a front matter the YAML reader refuses: the first non-empty "title:" line,
// its quotes stripped.
std::optional<std::string> line_title(std::string_view front) {
    for (std::string_view line : [&] {
             std::vector<std::string_view> v;
             std::size_t i = 0;
             // The test is <= so that the text after the last line feed is taken too, even when
             // empty. For "a\nb" the starts are 0 and 2; then i becomes 4, past the size of 3, and
             // the loop ends.
             while (i <= front.size()) {
                 std::size_t e = front.find('\n', i);
                 if (e == std::string_view::npos) e = front.size();
                 v.push_back(front.substr(i, e - i));
                 i = e + 1;
             }
             return v;
         }()) {
        const std::string_view t = base::utf8::trim(line);
        if (!t.starts_with("title:")) continue;
        // 6 is the length of "title:". Double quotes go first, then single ones, so "'Plan'" in
        // double quotes gives Plan, while '"Plan"' in single quotes keeps its double quotes. A
        // value left empty lets the search go on to the next line.
        std::string_view v = base::utf8::trim(t.substr(6));
        while (v.starts_with('"')) v.remove_prefix(1);
        while (v.ends_with('"')) v.remove_suffix(1);
        while (v.starts_with('\'')) v.remove_prefix(1);
        while (v.ends_with('\'')) v.remove_suffix(1);
        if (!v.empty()) return std::string(v);
    }
    return std::nullopt;
}

std::string_view drop_leading_line_feeds(std::string_view s) {
    while (s.starts_with('\n')) s.remove_prefix(1);
    return s;
}

}  // namespace
}  // namespace folder_import_detail

using namespace folder_import_detail;

// The ordered JSON type keeps the keys in the order they are set here. The pages themselves are
// left out of the reply.
std::string folder_import_json(const FolderImportResult& r) {
    nlohmann::ordered_json j;
    j["imported"] = r.imported;
    j["skipped"] = r.skipped;
    j["errors"] = r.errors;
    return base::json::compact(j);
}

pages::PageResult<void> collect_markdown_files(const fs::path& folder, std::vector<fs::path>& out) {
    // Folders still to be read wait on this stack instead of in recursive calls, so deep nesting
    // costs no call stack. The name rules below apply to subfolders only; the starting folder is
    // read whatever its name.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(PageError::io(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(PageError::io(ec));
            const fs::path& p = it->path();
            const std::string name = p.filename().string();
            std::error_code sec;
            // The status is that of the entry itself, so a link to a folder is not entered. A link
            // named "x.md" is still collected; read_markdown_file then refuses it, and it shows up
            // among the errors.
            const fs::file_status st = it->symlink_status(sec);
            if (!sec && fs::is_directory(st)) {
                if (!name.starts_with('.') && name != "_media") pending.push_back(p);
                continue;
            }
            if (is_markdown_name(p)) out.push_back(p);
        }
    }
    return {};
}

MarkdownTitleBody split_markdown_file(std::string_view text, std::string_view stem) {
    std::size_t open = 0;
    if (text.starts_with("---\n"))
        open = 4;
    else if (text.starts_with("---\r\n"))
        open = 5;
    if (open) {
        // The search starts at 3, the line feed of the opening "---\n", so that an empty front
        // matter closes too. For "---\n---\nText" close is 3 and open is 4, and the test below
        // gives an empty front instead of a wrapped length. Without a closing line the text falls
        // through to the heading rule.
        if (const std::size_t close = text.find("\n---", 3); close != std::string_view::npos) {
            const std::string_view front = close > open ? text.substr(open, close - open) : std::string_view();
            // 4 is the length of "\n---". In "---\ntitle: A\n---\n\nBody" close is 12, the front
            // is the 8 characters from 4, and the rest from 16 loses its two line feeds to give
            // "Body".
            const std::string_view body = drop_leading_line_feeds(text.substr(close + 4));
            // The YAML reader's value: a quoted title keeps the quotes that belong to it.
            if (auto t = yaml_title(front)) return {t->value_or(std::string(stem)), body};
            return {line_title(front).value_or(std::string(stem)), body};
        }
    }
    std::size_t eol = text.find('\n');
    // Without a line feed eol is npos, and the whole text is the first line; a heading then leaves
    // an empty body.
    std::string_view first = text.substr(0, eol);
    if (first.ends_with('\r')) first.remove_suffix(1);
    if (first.starts_with("# ")) {
        const std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        return {std::string(base::utf8::trim(first.substr(2))), drop_leading_line_feeds(rest)};
    }
    return {std::string(stem), text};
}

pages::PageResult<FolderImportResult> import_markdown_folder(const fs::path& vault_dir,
                                                             std::span<const std::uint8_t> key, const fs::path& source,
                                                             std::string_view target) {
    std::error_code ec;
    if (!fs::is_directory(source, ec))
        return std::unexpected(PageError::page_not_found(fmt::format("Source folder not found: {}", source.string())));
    auto target_dir = pages::resolve_vault_relative_path(vault_dir, pages::checked_folder_path(target));
    NUVREL_CHECK(target_dir);
    // The target is created before the source is walked, so a walk that fails can leave an empty
    // target folder behind.
    fs::create_directories(*target_dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));

    std::vector<fs::path> files;
    NUVREL_CHECK(collect_markdown_files(source, files));
    // Directory order is not fixed. Sorting by path gives the pages and errors the same order on
    // every run over the same files.
    std::sort(files.begin(), files.end());

    FolderImportResult result;
    for (const fs::path& file : files) {
        const std::string stem = file.stem().string();
        if (stem.empty()) {
            ++result.skipped;
            continue;
        }
        auto text = read_markdown_file(file);
        if (!text) {
            result.errors.push_back(fmt::format("{}: {}", stem, text.error()));
            continue;
        }
        const MarkdownTitleBody tb = split_markdown_file(*text, stem);
        // For source "/a" and file "/a/b/c.md" rel is "b", so with target "in" the page goes to
        // "in/b". A file directly in the source gives "." and goes to the target itself.
        const std::string rel = file.parent_path().lexically_relative(source).generic_string();
        const std::string folder = rel.empty() || rel == "." || rel.starts_with("..")
                                       ? std::string(target)
                                       : fmt::format("{}/{}", target, rel);
        auto page = pages::store_markdown_page(vault_dir, tb.title, folder, tb.body, {}, key);
        // The wipe has to follow the store, since tb.body points into this text. The title is a
        // copy of its own and can still be used in the error line below.
        base::secure_zero(text->data(), text->size());
        if (!page) {
            result.errors.push_back(fmt::format("{}: {}", tb.title, page.error().to_string()));
            continue;
        }
        ++result.imported;
        result.pages.push_back(std::move(*page));
    }
    return result;
}

}  // namespace nuvrel::transfer
