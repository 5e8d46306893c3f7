/*
 * Reads a markdown file within limits on size and content, works out what a preview proposes for
 * it, and writes that preview as JSON. read_markdown_import_file delivers the text;
 * preview_markdown_text splits it, takes title, tags and folder from the front matter where it
 * can, and falls back on the body and the file name for the title. mark_markdown_duplicate
 * compares the title and folder chosen there, so it has to run after the preview and before
 * markdown_preview_json. The split parts are views into the caller's text, while the preview owns
 * its strings.
 */
#include "transfer/markdown_import.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/listing.hpp"
#include "pages/yaml.hpp"

namespace nuvrel::transfer {
namespace markdown_import_detail {
namespace {

namespace utf8 = base::utf8;
using pages::yaml::Node;

constexpr std::size_t kMarkdownPreviewChars = 500;

// A scalar that reads as text: quoted or tagged, or plain and resolving to no other type.
const std::string* text_scalar(const Node& n) {
    if (n.kind != Node::Kind::Scalar) return nullptr;
    if (n.plain && pages::yaml::resolves_as_non_text(n.value)) return nullptr;
    return &n.value;
}

// items holds keys and values in turn, so the step is 2 and the bound leaves a value behind each
// key. With a repeated key the first one wins. The result points into map and lasts no longer than
// it does.
const Node* mapping_value(const Node& map, std::string_view key) {
    for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
        const Node& k = map.items[i];
        if (k.kind == Node::Kind::Scalar && k.value == key) return &map.items[i + 1];
    }
    return nullptr;
}

// The text of the first "# " heading line of the body, trimmed, when it is not empty.
std::string heading_title(std::string_view body) {
    while (!body.empty()) {
        const auto lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.starts_with("# ")) {
            const std::string_view rest = utf8::trim(line.substr(2));
            if (!rest.empty()) return std::string(rest);
        }
        if (lf == std::string_view::npos) break;
        body.remove_prefix(lf + 1);
    }
    return {};
}

std::string file_stem_title(std::string_view name) {
    // Only the last extension goes: "a.b.md" becomes "a.b". A dot in first place belongs to the
    // name, so ".notes" stays whole.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    if (name.empty() || !utf8::is_valid(name)) return "Untitled";
    return std::string(name);
}

std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        // next moves i forward, and a malformed sequence counts as the replacement character,
        // hence as part of a word. Words are runs between white space, so markup counts as well:
        // "- one two" gives 3.
        const bool space = utf8::is_white_space(utf8::next(text, i).value_or(utf8::kReplacement));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace
}  // namespace markdown_import_detail

MarkdownParts split_markdown_front_matter(std::string_view text) {
    MarkdownParts out;
    out.body = text;
    std::string_view rest;
    if (text.starts_with("---\n"))
        rest = text.substr(4);
    else if (text.starts_with("---\r\n"))
        rest = text.substr(5);
    else
        return out;
    // For "---\ntitle: A\n---\nHi" rest starts at "title", close is 8, the front matter is "title:
    // A" and the body, after four bytes and one line end, is "Hi". Without a closing line the
    // whole text stays the body.
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) return out;
    out.has_frontmatter = true;
    out.front_matter = rest.substr(0, close);
    std::string_view body = rest.substr(close + 4);
    if (body.starts_with('\n'))
        body.remove_prefix(1);
    else if (body.starts_with("\r\n"))
        body.remove_prefix(2);
    out.body = body;
    return out;
}

ImportResult<std::string> read_markdown_import_file(const std::string& path, MarkdownRead use) {
    using K = TextReadFailure::Kind;
    auto text = read_limited_text(path, kMaxMarkdownImportBytes);
    if (!text) {
        const auto& e = text.error();
        // Each kind returns, so text is dereferenced below only after a successful read; a new
        // kind needs its own return here.
        switch (e.kind) {
            case K::Open:
                return std::unexpected(ImportError::io(e.message));
            case K::TooLarge:
                return std::unexpected(ImportError::parse(fmt::format("File too large ({:.1f} MB). Maximum is 5 MB.",
                                                                      static_cast<double>(e.size) / 1'048'576.0)));
            case K::Read:
            case K::NotUtf8:
                return std::unexpected(use == MarkdownRead::Preview
                                           ? ImportError::parse("Not a valid text file: " + e.message)
                                           : ImportError::io(e.message));
        }
    }
    // A zero byte is valid UTF-8, so an encoding check does not catch it.
    if (text->find('\0') != std::string::npos)
        return std::unexpected(ImportError::parse("File contains null bytes \u2014 appears to be binary"));
    return std::move(*text);
}

MarkdownImportPreview preview_markdown_text(std::string_view text, std::string_view file_name) {
    using namespace markdown_import_detail;
    MarkdownImportPreview p;
    const MarkdownParts parts = split_markdown_front_matter(text);
    p.has_frontmatter = parts.has_frontmatter;
    std::string fm_title;
    if (parts.has_frontmatter) {
        auto doc = pages::yaml::parse_document(parts.front_matter);
        // Front matter that does not parse or is no mapping is not an error: has_frontmatter stays
        // true and the fallbacks below fill in title and folder. Values of another type are passed
        // over one by one, so a single odd tag does not lose the others.
        if (doc && doc->kind == Node::Kind::Mapping) {
            if (const Node* t = mapping_value(*doc, "title"))
                if (const std::string* s = text_scalar(*t)) fm_title = *s;
            if (const Node* tags = mapping_value(*doc, "tags"); tags && tags->kind == Node::Kind::Sequence)
                for (const Node& item : tags->items)
                    if (const std::string* s = text_scalar(item)) p.tags.push_back(*s);
            if (const Node* f = mapping_value(*doc, "folder"))
                if (const std::string* s = text_scalar(*f); s && !s->empty()) p.suggested_folder = *s;
        }
    }
    if (p.suggested_folder.empty()) p.suggested_folder = "general";
    // Each source is asked only when the one before gave an empty title, and file_stem_title never
    // returns one.
    p.title = !fm_title.empty() ? fm_title : heading_title(parts.body);
    if (p.title.empty()) p.title = file_stem_title(file_name);

    const std::string_view body = parts.body;
    p.has_secrets = body.find(":::secret") != std::string_view::npos;
    p.has_media_refs =
        body.find("(_media/") != std::string_view::npos || body.find("(<_media/") != std::string_view::npos;
    p.word_count = count_words(body);
    p.content_preview = std::string(base::utf8::take_chars(body, kMarkdownPreviewChars));
    if (p.has_secrets) p.warnings.emplace_back("Contains :::secret blocks \u2014 values will be encrypted on import");
    if (p.has_media_refs)
        p.warnings.emplace_back("Contains _media/ image references \u2014 media files are not copied during import");
    return p;
}

void mark_markdown_duplicate(MarkdownImportPreview& preview, const std::filesystem::path& vault_dir) {
    // Both sides are lowercased, so "Notes" in "General" matches "notes" in "general". Returning
    // at the first match keeps it to one warning per call; without a match the preview is left
    // unchanged.
    const std::string title = base::utf8::to_lower(preview.title);
    const std::string folder = base::utf8::to_lower(preview.suggested_folder);
    for (const auto& entry : pages::list_vault_pages(vault_dir)) {
        if (base::utf8::to_lower(entry.meta.title) == title && base::utf8::to_lower(entry.meta.folder) == folder) {
            preview.duplicate_exists = true;
            preview.warnings.emplace_back("A page with this title already exists in the target folder");
            return;
        }
    }
}

namespace {

// Ties each JSON key to a member; a member added to MarkdownImportPreview is missing from the
// output until it is listed here.
constexpr base::json::Record kMarkdownPreview{
    base::json::field("title", &MarkdownImportPreview::title),
    base::json::field("suggested_folder", &MarkdownImportPreview::suggested_folder),
    base::json::field("tags", &MarkdownImportPreview::tags),
    base::json::field("has_frontmatter", &MarkdownImportPreview::has_frontmatter),
    base::json::field("has_secrets", &MarkdownImportPreview::has_secrets),
    base::json::field("has_media_refs", &MarkdownImportPreview::has_media_refs),
    base::json::field("word_count", &MarkdownImportPreview::word_count),
    base::json::field("content_preview", &MarkdownImportPreview::content_preview),
    base::json::field("warnings", &MarkdownImportPreview::warnings),
    base::json::field("duplicate_exists", &MarkdownImportPreview::duplicate_exists),
};

}  // namespace

std::string markdown_preview_json(const MarkdownImportPreview& p) {
    return base::json::compact(kMarkdownPreview.object(p));
}

}  // namespace nuvrel::transfer
