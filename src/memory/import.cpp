/*
 * Turns exports from other memory tools, and rule files written for coding assistants, into inputs
 * for this store. import_memories picks a parser by source: Markdown is cut into sections, a rule
 * file becomes at most one record, and the remaining sources share a lenient JSON reader that
 * tries a list of known keys. The parsers produce ImportedMemory values; build_memory_inputs then
 * drops repeated contents, makes repeated titles distinct and folds in the creation time. Nothing
 * is written to a vault here.
 */
#include "memory/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace nuvrel::memory {
namespace {

namespace json = base::json;
using base::UtcDateTime;
using base::utf8::trim;

// Lines at "\n", a "\r" before it dropped; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; a "\r"
    // at the end of an unterminated last line stays.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file name without its last extension; a name whose only dot leads keeps it whole.
std::string file_stem(std::string_view name) {
    // Without this case the last dot, at index 1, would leave "." as the stem. Otherwise
    // "a.tar.gz" gives "a.tar" and ".cursorrules" stays whole.
    if (name == "..") return std::string(name);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// 0001-01-01 to 9999-12-31, what the time text can show.
constexpr std::int64_t kMinSeconds = -62'135'596'800;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

// Takes a count of seconds or milliseconds since 1970. Above 100000000000, which as seconds would
// lie beyond the year 5000, it is read as milliseconds: 1700000000000 becomes 1700000000. A
// microsecond count is still out of range after the division and gives nothing.
std::optional<UtcDateTime> from_count(std::int64_t n) {
    if (n > 100'000'000'000) n /= 1000;
    if (n < kMinSeconds || n > kMaxSeconds) return std::nullopt;
    return UtcDateTime::from_unix(n);
}

std::optional<UtcDateTime> parse_count(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, so `n` can't overflow. With n at 922337203685477580 a final 7
        // just fits and an 8 is refused. As n never exceeds INT64_MAX, negating it afterwards is
        // fine too.
        if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return from_count(negative ? -n : n);
}

// The first key holding a string decides, and a blank or unreadable one ends the search without
// trying later keys. Numbers are accepted under `created_at` only, and only after the strings:
// with a numeric `created_at` and a valid `timestamp` string, the string wins.
std::optional<UtcDateTime> created_time(const json::Value& record) {
    for (std::string_view key : {"created_at", "createdAt", "timestamp", "created"}) {
        const json::Value* v = record.find(key);
        if (!v || v->kind() != json::Kind::String) continue;
        const std::string& text = v->as_string();
        if (trim(text).empty()) break;
        if (auto t = UtcDateTime::parse_rfc3339(text)) {
            if (t->unix_seconds() >= kMinSeconds && t->unix_seconds() <= kMaxSeconds) return *t;
            break;
        }
        if (auto t = parse_count(text)) return t;
        break;
    }
    if (const json::Value* v = record.find("created_at")) {
        if (v->kind() == json::Kind::Unsigned) {
            // A larger value would turn negative in the cast and could pass for a date before
            // 1970.
            if (v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
                return from_count(static_cast<std::int64_t>(v->as_u64()));
        } else if (v->kind() == json::Kind::Signed) {
            return from_count(v->as_i64());
        }
    }
    return std::nullopt;
}

// Ids and categories become tags as they are, while metadata keeps its key, so {"topic": "db"}
// gives "topic:db". Values that aren't strings are left out.
std::vector<std::string> extra_tags(const json::Value& record) {
    std::vector<std::string> tags;
    for (std::string_view key : {"user_id", "agent_id", "run_id", "session_id"})
        if (const json::Value* v = record.find(key); v && v->kind() == json::Kind::String)
            tags.push_back(v->as_string());
    if (const json::Value* cats = record.find("categories"); cats && cats->kind() == json::Kind::Array)
        for (const auto& c : cats->items())
            if (c.kind() == json::Kind::String) tags.push_back(c.as_string());
    if (const json::Value* meta = record.find("metadata"); meta && meta->kind() == json::Kind::Object)
        for (const auto& m : meta->members())
            if (m.value.kind() == json::Kind::String) tags.push_back(m.key + ":" + m.value.as_string());
    return tags;
}

std::expected<std::vector<ImportedMemory>, std::string> import_json(ImportSource source, std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected("not JSON: " + doc.error().to_string());
    const json::Value& root = doc->root();
    // Points into `doc`, which must stay alive until the loop is done.
    const std::vector<json::Value>* records = nullptr;
    if (root.kind() == json::Kind::Array) {
        records = &root.items();
    } else if (root.kind() == json::Kind::Object) {
        // The order is the priority, and a key whose value isn't an array is passed over: an
        // object under "data" doesn't hide a list under "items".
        for (std::string_view key : {"results", "memories", "passages", "facts", "data", "items", "messages", "nodes"})
            if (const json::Value* v = root.find(key); v && v->kind() == json::Kind::Array) {
                records = &v->items();
                break;
            }
        if (!records) return std::unexpected(std::string("JSON object has no array of records under a known key"));
    } else {
        return std::unexpected(std::string("JSON is neither an array nor an object"));
    }
    std::vector<ImportedMemory> out;
    for (const auto& r : *records) {
        if (r.kind() == json::Kind::String) {
            out.push_back(imported_memory_from_text(r.as_string(), source, std::nullopt, {}));
        } else if (r.kind() == json::Kind::Object) {
            const std::string* content = nullptr;
            // The first of these keys that holds a string is the content, even if a later one has
            // more. Should it be blank, the whole record is skipped.
            for (std::string_view key : {"memory", "text", "content", "fact", "data", "summary"})
                if (const json::Value* v = r.find(key); v && v->kind() == json::Kind::String) {
                    content = &v->as_string();
                    break;
                }
            if (!content || trim(*content).empty()) continue;
            out.push_back(imported_memory_from_text(*content, source, created_time(r), extra_tags(r)));
        }
    }
    return out;
}

std::vector<ImportedMemory> import_claude_md(std::string_view text, std::string_view file_name) {
    const std::string stem = file_name.empty() ? std::string("notes") : file_stem(file_name);
    struct Section {
        std::string title, body;
    };
    std::vector<Section> sections;
    // Text before the first heading is collected under the file's own name, so CLAUDE.md yields a
    // section titled "CLAUDE" with the overview suffix.
    Section current{stem + " \u2014 overview", {}};
    bool fenced = false;
    for (std::string_view line : split_lines(text)) {
        const auto t = trim(line);
        // Inside a code fence a line starting with "## " is often a shell comment, so headings
        // there don't split. The fence line itself still goes into the body.
        if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) fenced = !fenced;
        // The blank after the two signs is part of the test, so "### " headings stay in the body
        // of their section.
        if (!fenced && line.starts_with("## ")) {
            sections.push_back(std::move(current));
            current = Section{std::string(trim(line.substr(3))), {}};
            continue;
        }
        current.body.append(line);
        current.body += '\n';
    }
    // The last section has no heading after it to push it.
    sections.push_back(std::move(current));
    std::vector<ImportedMemory> out;
    for (auto& s : sections) {
        const auto body = trim(s.body);
        // Drops headings with nothing under them, and the overview when the file opens with a
        // heading.
        if (body.empty()) continue;
        out.push_back(ImportedMemory{std::move(s.title),
                                     std::string(body),
                                     {"imported", "claude-md"},
                                     {{"source", "claude-md"}, {"file", std::string(file_name)}},
                                     "procedural",
                                     std::nullopt});
    }
    return out;
}

std::vector<ImportedMemory> import_cursor_rule(std::string_view text, std::string_view file_name) {
    ImportedMemory m;
    m.title = file_name.empty() ? std::string("cursor-rules") : file_stem(file_name);
    m.custom_meta = {{"source", "cursor-rules"}, {"file", std::string(file_name)}};
    std::string_view body = text;
    if (text.size() > 3 && text.starts_with("---\n")) {
        // Searching from 4 skips the opening marker. In "---\ndescription: X\n---\nBody" the
        // closing marker is found at 18, the front matter is the 14 characters between, and the
        // body starts at 22 with the newline removed below. If no closing marker is found, the
        // whole text stays the body.
        const auto close = text.find("\n---", 4);
        if (close != std::string_view::npos) {
            const std::string_view front = text.substr(4, close - 4);
            body = text.substr(close + 4);
            while (body.starts_with('\n')) body.remove_prefix(1);
            for (std::string_view line : split_lines(front)) {
                const auto colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                const auto key = trim(line.substr(0, colon));
                // Double quotes come off first, then single ones, at both ends.
                const auto value = strip_all(strip_all(trim(line.substr(colon + 1)), '"'), '\'');
                if (value.empty()) continue;
                // A description replaces the title taken from the file name.
                if (key == "description")
                    m.title = std::string(value);
                else if (key == "globs" || key == "alwaysApply")
                    m.custom_meta.emplace_back(std::string(key), std::string(value));
            }
        }
    }
    m.content = std::string(trim(body));
    // A rule with front matter but no text gives no record.
    if (m.content.empty()) return {};
    m.tags = {"imported", "cursor-rules"};
    m.kind = "procedural";
    return {std::move(m)};
}

}  // namespace

// These names are stored as a tag and as the `source` field. The two Markdown importers spell
// theirs out again, so change both places together.
std::string_view import_source_name(ImportSource source) {
    switch (source) {
        case ImportSource::Mem0:
            return "mem0";
        case ImportSource::Letta:
            return "letta";
        case ImportSource::Zep:
            return "zep";
        case ImportSource::ClaudeMd:
            return "claude-md";
        case ImportSource::CursorRules:
            return "cursor-rules";
    }
    return "mem0";
}

ImportedMemory imported_memory_from_text(std::string_view text, ImportSource source,
                                         std::optional<base::UtcDateTime> created,
                                         std::vector<std::string> extra_tags) {
    const std::string name(import_source_name(source));
    ImportedMemory m;
    m.tags = {"imported", name};
    for (auto& t : extra_tags) m.tags.push_back(std::move(t));
    // Only the first line that isn't blank can give the title, without its leading "#" signs: "#
    // Use tabs" becomes "Use tabs". Should nothing but signs stand there, the loop still stops and
    // the fallback below applies. The content keeps the heading.
    for (std::string_view line : split_lines(text)) {
        auto t = trim(line);
        if (t.empty()) continue;
        while (t.starts_with('#')) t.remove_prefix(1);
        t = trim(t);
        m.title = std::string(base::utf8::take_chars(t, 60));
        // Counted in characters, so no UTF-8 sequence is cut: 60 fit as they are, 61 become 60 and
        // an ellipsis.
        if (base::utf8::char_count(t) > 60) m.title += "\u2026";
        break;
    }
    if (m.title.empty()) m.title = "memory";
    m.content = std::string(trim(text));
    m.custom_meta = {{"source", name}};
    m.kind = "semantic";
    m.created = created;
    return m;
}

std::expected<std::vector<ImportedMemory>, std::string> import_memories(ImportSource source, std::string_view text,
                                                                        std::string_view file_name) {
    switch (source) {
        case ImportSource::ClaudeMd:
            return import_claude_md(text, file_name);
        case ImportSource::CursorRules:
            return import_cursor_rule(text, file_name);
        // A source added to the enum without its own case is read as JSON.
        default:
            return import_json(source, text);
    }
}

std::vector<MemoryInput> build_memory_inputs(const std::vector<ImportedMemory>& records) {
    std::vector<const ImportedMemory*> kept;
    // The set and `kept` refer into `records`, so nothing is copied until the inputs are built.
    // For equal contents the first record wins, and the later one's tags and date are dropped.
    std::unordered_set<std::string_view> contents;
    for (const auto& r : records)
        if (contents.insert(r.content).second) kept.push_back(&r);
    std::map<std::string, std::size_t> seen;
    std::vector<MemoryInput> out;
    out.reserve(kept.size());
    for (const ImportedMemory* r : kept) {
        MemoryInput in;
        // Counts uses of a title among the kept records: three called "Notes" come out as "Notes",
        // "Notes (2)" and "Notes (3)".
        const std::size_t n = ++seen[r->title];
        in.title = n == 1 ? r->title : fmt::format("{} ({})", r->title, n);
        in.content = r->content;
        in.tags = r->tags;
        in.kind = r->kind;
        std::map<std::string, std::string> meta;
        for (const auto& [k, v] : r->custom_meta) meta[k] = v;
        // Set after the copy, so it overrides a custom field of the same name.
        if (r->created) meta["imported_created"] = r->created->to_rfc3339_offset();
        in.custom_meta = std::move(meta);
        in.valid_from = r->created;
        out.push_back(std::move(in));
    }
    return out;
}

}  // namespace nuvrel::memory
