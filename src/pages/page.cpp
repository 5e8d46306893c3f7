/*
 * Turns page metadata, pages and list entries into JSON, and gives a page's version tag and the
 * text of page errors. JSON comes about in two ways that must agree on keys, order and presence:
 * one builds an ordered_json tree and dumps it, the other appends text straight to the caller's
 * string. On text that is not UTF-8 the first returns an error, while the second replaces the bad
 * bytes. One function reads the archived flag and the folder back out of an appended list entry,
 * so it depends on the order in which the keys were written. The functions keep no state between
 * calls.
 */
#include "pages/page.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/page_json.hpp"

namespace nuvrel::pages {

std::string page_etag(const PageMeta& meta) {
    return meta.updated_at.to_rfc3339_offset();
}

// Blanks are trimmed once, before the quotes, so blanks inside the quotes stay. A value that
// parses is judged by its instant alone: "2024-05-01T12:00:00+02:00" names a page updated at 10:00
// UTC. The text comparison is reached only when parsing fails.
bool etag_names(const PageMeta& meta, std::string_view value) {
    std::string_view v = base::utf8::trim(value);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    if (auto t = UtcDateTime::parse_rfc3339(v)) return *t == meta.updated_at;
    return v == page_etag(meta);
}

std::string PageError::to_string() const {
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // that has no text here.
    switch (kind_) {
        case PageErrorKind::PageNotFound:
            return fmt::format("page not found: {}", detail_);
        case PageErrorKind::VaultNotOpen:
            return "vault not open";
        case PageErrorKind::InvalidFrontmatter:
            return fmt::format("invalid frontmatter: {}", detail_);
        case PageErrorKind::Io:
            // This kind keeps its cause in io_; detail_ is empty for it.
            return fmt::format("I/O error: {}", io_.to_string());
        case PageErrorKind::Yaml:
            return fmt::format("YAML error: {}", detail_);
        case PageErrorKind::Trash:
            return fmt::format("trash error: {}", detail_);
        case PageErrorKind::Crypto:
            return fmt::format("crypto error: {}", detail_);
        case PageErrorKind::FolderExists:
            return fmt::format("folder already exists: {}", detail_);
        case PageErrorKind::InvalidFolderName:
            return fmt::format("invalid folder name: {}", detail_);
        case PageErrorKind::CannotModifyDefaultFolder:
            return "cannot modify default folder";
        case PageErrorKind::FolderNotFound:
            return fmt::format("folder not found: {}", detail_);
        case PageErrorKind::InvalidMedia:
            return fmt::format("invalid media: {}", detail_);
        case PageErrorKind::SecretBlockError:
            return fmt::format("secret block error: {}", detail_);
    }
    // Reached only if kind_ holds a value that no case lists.
    return detail_;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. A field added, moved or made conditional here needs the same change in
// append_page_meta_json.
nlohmann::ordered_json page_meta_object(const PageMeta& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = m.id;
    j["title"] = m.title;
    j["created_at"] = m.created_at.to_rfc3339();
    j["updated_at"] = m.updated_at.to_rfc3339();
    j["pinned"] = m.pinned;
    j["archived"] = m.archived;
    if (!m.tags.empty()) j["tags"] = m.tags;
    j["folder"] = m.folder;
    j["encrypted"] = m.encrypted;
    if (m.auto_encrypted) j["auto_encrypted"] = true;
    if (m.agent_ns) j["agent_ns"] = *m.agent_ns;
    if (m.memory_type) j["memory_type"] = *m.memory_type;
    if (m.ttl_hours) j["ttl_hours"] = *m.ttl_hours;
    // The map is tested for presence, not for content: a present empty map gives "custom_meta":{}.
    // Starting from object() matters for that, since a default json value would dump as null.
    if (m.custom_meta) {
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        for (const auto& [k, v] : *m.custom_meta) c[k] = v;
        j["custom_meta"] = std::move(c);
    }
    if (m.written_by_client) j["written_by_client"] = *m.written_by_client;
    if (m.written_by_name) j["written_by_name"] = *m.written_by_name;
    if (m.memory_kind) j["memory_kind"] = *m.memory_kind;
    if (m.valid_from) j["valid_from"] = m.valid_from->to_rfc3339();
    if (m.valid_until) j["valid_until"] = m.valid_until->to_rfc3339();
    if (m.superseded_by) j["superseded_by"] = *m.superseded_by;
    if (m.verified_on) j["verified_on"] = m.verified_on->to_rfc3339();
    // Tests whether the optional is set, not the flag in it, so a stored false is still written.
    if (m.reviewed) j["reviewed"] = *m.reviewed;
    return j;
}

void page_meta_to_json(nlohmann::ordered_json& object, const PageMeta& meta) {
    object["meta"] = page_meta_object(meta);
}

nlohmann::ordered_json page_object(const Page& page) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    page_meta_to_json(j, page.meta);
    j["content"] = page.content;
    j["path"] = page.path;
    return j;
}

nlohmann::ordered_json page_list_entry_object(const PageListEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    page_meta_to_json(j, e.meta);
    j["path"] = e.path;
    j["snippet"] = e.snippet;
    return j;
}

namespace {

using base::json::append_json_string;

// `key` is the quoted key and its colon; every member but the first is led by a comma.
void member(std::string& out, std::string_view key) {
    // The key is copied as it is, without escaping, so it has to be valid JSON text already.
    out += ',';
    out += key;
}
void member_string(std::string& out, std::string_view key, std::string_view value) {
    member(out, key);
    append_json_string(out, value);
}
// A date's text is printable ASCII with no quote or backslash: quoted, it is its JSON string.
void member_date(std::string& out, std::string_view key, const UtcDateTime& value) {
    member(out, key);
    out += '"';
    value.append_rfc3339(out);
    out += '"';
}
void member_bool(std::string& out, std::string_view key, bool value) {
    member(out, key);
    out += value ? "true" : "false";
}

}  // namespace

// Keys, order and presence as page_meta_object.
void append_page_meta_json(std::string& out, const PageMeta& m) {
    // The first member is written by hand because member() would put a comma right after the
    // brace.
    out += R"({"id":)";
    append_json_string(out, m.id);
    member_string(out, R"("title":)", m.title);
    member_date(out, R"("created_at":)", m.created_at);
    member_date(out, R"("updated_at":)", m.updated_at);
    member_bool(out, R"("pinned":)", m.pinned);
    member_bool(out, R"("archived":)", m.archived);
    if (!m.tags.empty()) {
        // The key text carries the opening bracket too; the matching one is added after the loop.
        member(out, R"("tags":[)");
        for (std::size_t i = 0; i < m.tags.size(); ++i) {
            if (i) out += ',';
            append_json_string(out, m.tags[i]);
        }
        out += ']';
    }
    member_string(out, R"("folder":)", m.folder);
    member_bool(out, R"("encrypted":)", m.encrypted);
    if (m.auto_encrypted) member_bool(out, R"("auto_encrypted":)", true);
    if (m.agent_ns) member_string(out, R"("agent_ns":)", *m.agent_ns);
    if (m.memory_type) member_string(out, R"("memory_type":)", *m.memory_type);
    if (m.ttl_hours) {
        member(out, R"("ttl_hours":)");
        base::json::append_json_number(out, *m.ttl_hours);
    }
    if (m.custom_meta) {
        member(out, R"("custom_meta":{)");
        bool first = true;
        // std::map iterates in key order, which gives the same sequence as the tree built in
        // page_meta_object.
        for (const auto& [k, v] : *m.custom_meta) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, k);
            out += ':';
            append_json_string(out, v);
        }
        out += '}';
    }
    if (m.written_by_client) member_string(out, R"("written_by_client":)", *m.written_by_client);
    if (m.written_by_name) member_string(out, R"("written_by_name":)", *m.written_by_name);
    if (m.memory_kind) member_string(out, R"("memory_kind":)", *m.memory_kind);
    if (m.valid_from) member_date(out, R"("valid_from":)", *m.valid_from);
    if (m.valid_until) member_date(out, R"("valid_until":)", *m.valid_until);
    if (m.superseded_by) member_string(out, R"("superseded_by":)", *m.superseded_by);
    if (m.verified_on) member_date(out, R"("verified_on":)", *m.verified_on);
    if (m.reviewed) member_bool(out, R"("reviewed":)", *m.reviewed);
    out += '}';
}

void append_page_json(std::string& out, const Page& page) {
    out += R"({"meta":)";
    append_page_meta_json(out, page.meta);
    member_string(out, R"("content":)", page.content);
    member_string(out, R"("path":)", page.path);
    out += '}';
}

void append_page_list_entry_json(std::string& out, const PageListEntry& e) {
    append_page_list_entry_json(out, e.meta, e.path, e.snippet);
}

void append_page_list_entry_json(std::string& out, const PageMeta& meta, std::string_view path,
                                 std::string_view snippet) {
    out += R"({"meta":)";
    append_page_meta_json(out, meta);
    member_string(out, R"("path":)", path);
    member_string(out, R"("snippet":)", snippet);
    out += '}';
}

ListedPlace listed_place_of(std::string_view entry) {
    // Every string member before these is a JSON string, whose quotes are escaped: the first
    // unescaped key of each name is the meta's own.
    ListedPlace place;
    // A quote inside a string value is written as \", so a title containing ,"folder": appears as
    // ,\"folder\": and does not match. A tag named folder is followed by a comma or a bracket, not
    // a colon. custom_meta may hold a key of either name, but it is written after both members, so
    // the first match is the right one.
    constexpr std::string_view kArchived = R"(,"archived":)", kFolder = R"(,"folder":)";
    const auto archived = entry.find(kArchived);
    if (archived == std::string_view::npos) return place;
    place.archived = entry.substr(archived + kArchived.size()).starts_with("true");
    // The search starts at the archived member because folder is written after it. If no folder is
    // found, the archived flag already read is still returned.
    const auto folder = entry.find(kFolder, archived);
    if (folder == std::string_view::npos) return place;
    const std::size_t from = folder + kFolder.size();
    // `from` is at the opening quote and `to` starts just past it. The scan skips two characters
    // at a backslash, so an escaped quote does not end it: for "a\"b" it visits offsets 1, 2, 4
    // and stops at 5, giving a view of 6 characters, both quotes included.
    std::size_t to = from + 1;
    while (to < entry.size() && entry[to] != '"') to += entry[to] == '\\' ? 2 : 1;
    // Text cut off inside the string leaves `to` at or past the end, and folder stays empty. The
    // view points into `entry` and is valid only as long as that text.
    if (to < entry.size()) place.folder = entry.substr(from, to + 1 - from);
    return place;
}

std::string page_list_json(const std::vector<PageListEntry>& entries) {
    // Sized from the texts plus the keys and dates, with some room for escapes and for the
    // transport's wrapping: one allocation, the text never moved while it grows.
    std::size_t guess = 64;
    for (const auto& e : entries) {
        // An entry with 200 bytes of these texts and one 5-byte tag brings the guess to 64 + 320 +
        // 200 + 8 = 592, and 592 + 37 = 629 bytes are reserved. Optional fields such as
        // custom_meta are not counted; a low guess costs a regrowth, not correctness.
        guess += 320 + e.meta.id.size() + e.meta.title.size() + e.meta.folder.size() + e.path.size() + e.snippet.size();
        // Two quotes and a comma for each tag.
        for (const auto& t : e.meta.tags) guess += 3 + t.size();
    }
    std::string out;
    out.reserve(guess + guess / 16);
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        append_page_list_entry_json(out, entries[i]);
    }
    out += ']';
    return out;
}

namespace {
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& j) {
    try {
        // With its default settings dump() throws on invalid UTF-8. Only the library's own
        // exceptions become an error value; others, such as a failed allocation, pass through.
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}
}  // namespace

std::expected<std::string, std::string> page_to_json(const Page& page) {
    return dump(page_object(page));
}
std::expected<std::string, std::string> page_meta_json(const PageMeta& meta) {
    return dump(page_meta_object(meta));
}
std::expected<std::string, std::string> page_list_entry_json(const PageListEntry& entry) {
    return dump(page_list_entry_object(entry));
}

}  // namespace nuvrel::pages
