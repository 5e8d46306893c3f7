/*
 * Turns the text of a page into its metadata and body, and back into text. Reading cuts the text
 * at its dash lines, builds a node tree from the front matter and fills the metadata key by key;
 * one set of templates serves both kinds of tree, so the quick flat parse and the full parse
 * follow the same field rules. Writing checks the text fields, puts out the keys in a fixed order
 * and holds the result to the size limit the reader applies. A new field has to be added to the
 * key table, the switch over its indexes, the renderer and, if it is text, the UTF-8 check.
 */
#include "pages/front_matter.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "pages/yaml.hpp"

namespace nuvrel::pages::front_matter {
namespace {

using yaml::FlatNode;
using yaml::Node;

// The reading below serves both trees: libyaml's, and the flat layout's read in place.
template <class N>
std::string where(const N& n) {
    return fmt::format(" at line {} column {}", n.mark.line, n.mark.column);
}

// Names what was found, for the "invalid type" messages. Null is tested before the boolean
// spellings, and whatever is neither counts as a string, numbers too: `pinned: 42` is reported as
// `string "42"`, expected a boolean.
template <class N>
std::string describe(const N& n) {
    switch (n.kind) {
        case Node::Kind::Sequence:
            return "sequence";
        case Node::Kind::Mapping:
            return "map";
        case Node::Kind::Scalar:
            break;
    }
    if (n.is_null()) return "unit value";
    if (n.plain && yaml::is_bool_spelling(n.value)) return fmt::format("boolean `{}`", n.value);
    return fmt::format("string \"{}\"", n.value);
}

// Converts one node into one typed value. The caller sets `key` first, because fail() puts it in
// front of the message; a method that answers false has left its reason in `error`. The opt_
// methods take null as "not set" and clear the target.
struct Reader {
    std::string key;
    std::string error;

    // Answers false in every case, so a reader can record the error and give up in one return
    // statement.
    template <class N>
    bool fail(const N& n, std::string msg) {
        error = fmt::format("{}: {}{}", key, msg, where(n));
        return false;
    }
    template <class N>
    bool invalid_type(const N& n, std::string_view expected) {
        return fail(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
    }

    // Text values are taken out of the tree, which is read once.
    static void take(Node& n, std::string& out) { out = std::move(n.value); }
    // The node stays unchanged here, unlike the one above, whose value is moved out; `out` gets a
    // string of its own, which matters because read_meta keeps the flat tree for the next page.
    static void take(const FlatNode& n, std::string& out) { out = n.text(); }
    // Any scalar will do, quoted or not, so `title: 42` gives the text "42". Null is not singled
    // out here either; opt_text does that before it calls this.
    template <class N>
    bool text(N& n, std::string& out) {
        if (n.kind != Node::Kind::Scalar) return invalid_type(n, "a string");
        take(n, out);
        return true;
    }
    template <class N>
    bool opt_text(N& n, std::optional<std::string>& out) {
        if (n.is_null()) {
            out.reset();
            return true;
        }
        std::string v;
        if (!text(n, v)) return false;
        out = std::move(v);
        return true;
    }
    // Only an unquoted spelling counts: `pinned: "true"` is a string and is refused.
    // is_bool_spelling stores the value in `out` when it matches.
    template <class N>
    bool boolean(const N& n, bool& out) {
        if (n.kind == Node::Kind::Scalar && n.plain && yaml::is_bool_spelling(n.value, &out)) return true;
        return invalid_type(n, "a boolean");
    }
    template <class N>
    bool opt_boolean(const N& n, std::optional<bool>& out) {
        if (n.is_null()) {
            out.reset();
            return true;
        }
        bool v;
        if (!boolean(n, v)) return false;
        out = v;
        return true;
    }
    // A quoted date is as good as a plain one, since `plain` is not looked at. Null is refused
    // here, so opt_date has to deal with it before calling.
    template <class N>
    bool date(const N& n, UtcDateTime& out) {
        if (n.kind != Node::Kind::Scalar || n.is_null()) return invalid_type(n, "an RFC 3339 date-time");
        auto t = UtcDateTime::parse_rfc3339(n.value);
        if (!t) return fail(n, fmt::format("invalid date-time \"{}\": {}", n.value, t.error()));
        out = *t;
        return true;
    }
    template <class N>
    bool opt_date(const N& n, std::optional<UtcDateTime>& out) {
        if (n.is_null()) {
            out.reset();
            return true;
        }
        UtcDateTime v;
        if (!date(n, v)) return false;
        out = v;
        return true;
    }
    // Reads an unquoted whole number with an optional sign and an optional 0x, 0o or 0b prefix.
    // The sign and prefix are taken off by hand because from_chars accepts neither for an unsigned
    // type: `0x1F` becomes base 16 with "1F" left, which gives 31.
    template <class N>
    bool opt_u64(const N& n, std::optional<std::uint64_t>& out) {
        if (n.is_null()) {
            out.reset();
            return true;
        }
        if (n.kind != Node::Kind::Scalar || !n.plain) return invalid_type(n, "u64");
        std::string_view s = n.value;
        bool negative = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        // Needs at least one character after the prefix. A bare "0x" therefore stays decimal,
        // stops at the x and is refused below as not fully read.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
            base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
            s.remove_prefix(2);
        }
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
        // The whole text has to be used up. The empty case, as left by a lone "+", needs its own
        // test: from_chars then stops at the start, which is also the end, and would look
        // finished.
        if (s.empty() || p != s.data() + s.size() || (base == 16 && (s[0] == '+' || s[0] == '-'))) {
            if (yaml::resolves_as_non_text(n.value))
                return fail(n, fmt::format("invalid type: floating point `{}`, expected u64", n.value));
            return invalid_type(n, "u64");
        }
        // A number that is too large still has all its digits consumed, so it passes the test
        // above and is caught here, as 18446744073709551616 is. A minus sign is refused only with
        // a nonzero value: "-0" reads as 0, "-5" is an error.
        if (ec == std::errc::result_out_of_range || (negative && v != 0))
            return fail(n, fmt::format("invalid value: integer `{}`, expected u64", n.value));
        out = v;
        return true;
    }
    // Null gives an empty list. Each item must be a scalar; one nested list or map fails the whole
    // field.
    template <class N>
    bool tags(N& n, std::vector<std::string>& out) {
        out.clear();
        if (n.is_null()) return true;
        if (n.kind != Node::Kind::Sequence) return invalid_type(n, "a sequence");
        for (N& item : n.items) {
            std::string v;
            if (!text(item, v)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
    // Items alternate between key and value, hence the step of two. The map is built aside and
    // handed over only when every pair has been read. Null means no map at all, while `{}` gives a
    // map that is present but empty.
    template <class N>
    bool custom(N& n, std::optional<std::map<std::string, std::string>>& out) {
        if (n.is_null()) {
            out.reset();
            return true;
        }
        if (n.kind != Node::Kind::Mapping) return invalid_type(n, "a map");
        std::map<std::string, std::string> m;
        for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
            std::string k, v;
            if (!text(n.items[i], k) || !text(n.items[i + 1], v)) return false;
            m.insert_or_assign(std::move(k), std::move(v));  // the last value wins
        }
        out = std::move(m);
        return true;
    }
};

// The position of a name is its case number in meta_from_tree. The first four are the required
// fields and index 9 is the one that can be switched off there, so moving or inserting an entry
// means changing those numbers too.
constexpr std::array<std::string_view, 22> kKeys = {
    "id",          "title",         "created_at",        "updated_at",      "pinned",      "archived",
    "tags",        "folder",        "encrypted",         "auto_encrypted",  "agent_ns",    "memory_type",
    "ttl_hours",   "custom_meta",   "written_by_client", "written_by_name", "memory_kind", "valid_from",
    "valid_until", "superseded_by", "verified_on",       "reviewed"};

// Walks the key and value pairs of the root and stops at the first error. Texts may be moved out
// of the tree, so a tree should not be read a second time. Fields whose keys do not occur keep the
// values PageMeta starts with.
template <class N>
PageResult<PageMeta> meta_from_tree(N& root, bool know_auto_encrypted) {
    if (root.kind != Node::Kind::Mapping)
        return std::unexpected(
            PageError::yaml(fmt::format("invalid type: {}, expected struct PageMeta{}", describe(root), where(root))));

    PageMeta m;
    std::array<bool, kKeys.size()> seen{};
    Reader r;
    for (std::size_t i = 0; i + 1 < root.items.size(); i += 2) {
        const N& k = root.items[i];
        N& v = root.items[i + 1];
        if (k.kind != Node::Kind::Scalar) continue;
        std::size_t idx = 0;
        while (idx < kKeys.size() && kKeys[idx] != k.value) ++idx;
        // With know_auto_encrypted false, index 9 is treated like any unknown key: its value is
        // not checked, and a repeat of it is no error.
        if (idx == kKeys.size() || (idx == 9 && !know_auto_encrypted)) continue;  // unknown keys are skipped
        // A known key may occur once only, in contrast to the keys inside custom_meta, where a
        // repeat replaces the earlier value.
        if (seen[idx])
            return std::unexpected(PageError::yaml(fmt::format("duplicate field `{}`{}", k.value, where(k))));
        seen[idx] = true;
        r.key.assign(k.value);
        bool ok = false;
        switch (idx) {
            case 0:
                ok = r.text(v, m.id);
                break;
            case 1:
                ok = r.text(v, m.title);
                break;
            case 2:
                ok = r.date(v, m.created_at);
                break;
            case 3:
                ok = r.date(v, m.updated_at);
                break;
            case 4:
                ok = r.boolean(v, m.pinned);
                break;
            case 5:
                ok = r.boolean(v, m.archived);
                break;
            case 6:
                ok = r.tags(v, m.tags);
                break;
            case 7:
                ok = r.text(v, m.folder);
                break;
            case 8:
                ok = r.boolean(v, m.encrypted);
                break;
            case 9:
                ok = r.boolean(v, m.auto_encrypted);
                break;
            case 10:
                ok = r.opt_text(v, m.agent_ns);
                break;
            case 11:
                ok = r.opt_text(v, m.memory_type);
                break;
            case 12:
                ok = r.opt_u64(v, m.ttl_hours);
                break;
            case 13:
                ok = r.custom(v, m.custom_meta);
                break;
            case 14:
                ok = r.opt_text(v, m.written_by_client);
                break;
            case 15:
                ok = r.opt_text(v, m.written_by_name);
                break;
            case 16:
                ok = r.opt_text(v, m.memory_kind);
                break;
            case 17:
                ok = r.opt_date(v, m.valid_from);
                break;
            case 18:
                ok = r.opt_date(v, m.valid_until);
                break;
            case 19:
                ok = r.opt_text(v, m.superseded_by);
                break;
            case 20:
                ok = r.opt_date(v, m.verified_on);
                break;
            case 21:
                ok = r.opt_boolean(v, m.reviewed);
                break;
        }
        if (!ok) return std::unexpected(PageError::yaml(r.error));
    }
    // Only id, title, created_at and updated_at must be present. They are looked for in table
    // order, so with several missing the first of them is named.
    for (std::size_t idx = 0; idx < 4; ++idx)
        if (!seen[idx]) return std::unexpected(PageError::yaml(fmt::format("missing field `{}`", kKeys[idx])));
    return m;
}

}  // namespace

// For "---\nid: a\n---\nbody" the text after the opening dashes is "\nid: a\n---\nbody"; the
// closing mark is found at 6, the front matter is "\nid: a" with its leading line feed, and the
// body is "body". The search takes the first line that starts with three dashes, so later ones
// belong to the body.
PageResult<Split> split_page_text(std::string_view text) {
    text = base::utf8::trim_start(text);
    if (!text.starts_with("---")) return std::unexpected(PageError::invalid_frontmatter("missing opening ---"));
    const std::string_view rest = text.substr(3);
    const std::size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::unexpected(PageError::invalid_frontmatter("missing closing ---"));
    const std::string_view fm = rest.substr(0, close);
    if (!fm.empty()) {
        if (fm.size() > kMaxFrontMatter)
            return std::unexpected(PageError::invalid_frontmatter(
                fmt::format("frontmatter too large ({} bytes, max {})", fm.size(), kMaxFrontMatter)));
        if (has_invalid_control(fm))
            return std::unexpected(PageError::invalid_frontmatter("frontmatter contains invalid control characters"));
    }
    // The 4 steps over the line feed and the three dashes. All line feeds that follow are dropped,
    // so blank lines at the start of a body do not come back from reading.
    std::string_view body = rest.substr(close + 4);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    return Split{fm, body};
}

bool has_invalid_control(std::string_view text) noexcept {
    // Byte by byte: ASCII bytes always stand for themselves, and the C1 controls can only be
    // the well-formed pairs C2 80..C2 9F, since a C2 byte never continues another sequence.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7F) continue;
        if (b < 0x20) {
            if (b != 0x09 && b != 0x0A && b != 0x0D) return true;
        } else if (b == 0x7F || (b == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F)) {
            return true;
        }
    }
    return false;
}

bool has_invalid_control_reference(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        // next() moves `i` on, which is why the loop has no step of its own. Bytes that do not
        // decode are judged as kReplacement instead of ending the scan.
        const char32_t c = base::utf8::next(text, i).value_or(base::utf8::kReplacement);
        if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

PageResult<PageMeta> read_meta_reference(std::string_view yaml_text, bool know_auto_encrypted) {
    auto doc = yaml::parse_document(yaml_text);
    NUVREL_CHECK_MAP(doc, PageError::yaml);
    return meta_from_tree(*doc, know_auto_encrypted);
}

// Tries the flat layout first. When that parse declines the text, or the fields in it do not fit,
// the result is dropped and the full parser starts again from yaml_text, so its answer is the one
// that counts. A page with bad metadata can thus be parsed twice.
PageResult<PageMeta> read_meta(std::string_view yaml_text, bool know_auto_encrypted) {
    // Errors come from the full reader, which knows where they are.
    // One node tree for each thread, its room kept: a fresh one for each page is an allocation
    // large enough to make the allocator sort all the small chunks freed since the last.
    thread_local yaml::FlatNode flat;
    if (yaml::parse_flat_view(yaml_text, flat))
        if (auto meta = meta_from_tree(flat, know_auto_encrypted)) return meta;
    return read_meta_reference(yaml_text, know_auto_encrypted);
}

}  // namespace nuvrel::pages::front_matter

namespace nuvrel::pages {

// The body is copied last, once the metadata has been read, so a page with faulty front matter
// does not cost a copy of its body.
PageResult<ParsedPage> parse_page_text(std::string_view text) {
    auto split = front_matter::split_page_text(text);
    NUVREL_CHECK(split);
    auto meta = front_matter::read_meta(split->yaml);
    NUVREL_CHECK(meta);
    return ParsedPage{std::move(*meta), std::string(split->body)};
}

namespace {

// Collects the output line by line. text() leaves quoting, block form and the line end to the YAML
// emitter; plain() writes the value as it stands and is meant for dates, numbers, booleans and
// fixed spellings such as `{}`.
struct Writer {
    std::string out;
    bool pending_break = false;

    void key(std::string_view k) {
        // Another line now follows the previous value, so the extra line feed owed to a block at
        // the very end is no longer due.
        pending_break = false;
        out.append(k);
        out += ": ";
    }
    void text(std::string_view k, std::string_view v) {
        key(k);
        yaml::emit_value(out, v, 0, &pending_break);
    }
    void plain(std::string_view k, std::string_view v) {
        key(k);
        out.append(v);
        out.push_back('\n');
    }
    void boolean(std::string_view k, bool v) { plain(k, v ? "true" : "false"); }
};

// Covers every text field that render_page_text writes, keys and values of custom_meta included;
// optional fields that are not set pass. The body is not looked at.
bool all_utf8(const PageMeta& m) {
    const auto ok = [](const std::optional<std::string>& s) { return !s || base::utf8::is_valid(*s); };
    if (!base::utf8::is_valid(m.id) || !base::utf8::is_valid(m.title) || !base::utf8::is_valid(m.folder)) return false;
    for (const auto& t : m.tags)
        if (!base::utf8::is_valid(t)) return false;
    if (m.custom_meta)
        for (const auto& [k, v] : *m.custom_meta)
            if (!base::utf8::is_valid(k) || !base::utf8::is_valid(v)) return false;
    return ok(m.agent_ns) && ok(m.memory_type) && ok(m.written_by_client) && ok(m.written_by_name) &&
           ok(m.memory_kind) && ok(m.superseded_by);
}

}  // namespace

// Optional fields that are not set, and an empty tag list, get no line at all. The body is added
// as it is, right after the closing dashes.
PageResult<std::string> render_page_text(const PageMeta& m, std::string_view body) {
    if (!all_utf8(m))
        return std::unexpected(PageError::invalid_frontmatter("YAML serialization failed: text is not valid UTF-8"));
    Writer w;
    w.out.reserve(512 + body.size());
    w.out += "---\n";
    w.text("id", m.id);
    w.text("title", m.title);
    w.plain("created_at", m.created_at.to_rfc3339());
    w.plain("updated_at", m.updated_at.to_rfc3339());
    w.boolean("pinned", m.pinned);
    w.boolean("archived", m.archived);
    if (!m.tags.empty()) {
        w.out += "tags:\n";
        for (const auto& t : m.tags) {
            w.out += "- ";
            yaml::emit_value(w.out, t, 0, &w.pending_break);
        }
    }
    // Written with quotes because YAML reads a key with nothing behind it as null, not as an empty
    // text.
    if (m.folder.empty())
        w.plain("folder", "''");
    else
        w.text("folder", m.folder);
    w.boolean("encrypted", m.encrypted);
    if (m.auto_encrypted) w.boolean("auto_encrypted", true);
    if (m.agent_ns) w.text("agent_ns", *m.agent_ns);
    if (m.memory_type) w.text("memory_type", *m.memory_type);
    if (m.ttl_hours) w.plain("ttl_hours", std::to_string(*m.ttl_hours));
    if (m.custom_meta) {
        // An empty map is written out so that reading gives an empty map again and not an absent
        // one.
        if (m.custom_meta->empty()) {
            w.plain("custom_meta", "{}");
        } else {
            w.out += "custom_meta:\n";
            for (const auto& [k, v] : *m.custom_meta) {
                // A plain "key:" line may carry at most 1024 characters of key; longer keys
                // take the explicit "? key" form so the file stays readable.
                const bool explicit_key = k.size() > 1000;
                w.out += explicit_key ? "  ? " : "  ";
                yaml::emit_key(w.out, k);
                w.out += explicit_key ? "\n  : " : ": ";
                yaml::emit_value(w.out, v, 2, &w.pending_break);
            }
        }
    }
    if (m.written_by_client) w.text("written_by_client", *m.written_by_client);
    if (m.written_by_name) w.text("written_by_name", *m.written_by_name);
    if (m.memory_kind) w.text("memory_kind", *m.memory_kind);
    if (m.valid_from) w.plain("valid_from", m.valid_from->to_rfc3339());
    if (m.valid_until) w.plain("valid_until", m.valid_until->to_rfc3339());
    if (m.superseded_by) w.text("superseded_by", *m.superseded_by);
    if (m.verified_on) w.plain("verified_on", m.verified_on->to_rfc3339());
    if (m.reviewed) w.boolean("reviewed", *m.reviewed);
    // The line end before the closing dashes is not part of the YAML; a final block that
    // ends in a line feed needs one more so the feed survives reading.
    if (w.pending_break) w.out.push_back('\n');
    // What the reader measures: the text between the opening dashes and the closing line.
    const std::size_t measured = w.out.size() - 4;
    // With "---\nid: a\n" written so far, 10 bytes, `measured` is 6, the size of the "\nid: a"
    // that split_page_text will cut out. Using the reader's own measure keeps a page from being
    // written that would be too large to read back.
    if (measured > front_matter::kMaxFrontMatter)
        return std::unexpected(PageError::invalid_frontmatter(
            fmt::format("frontmatter too large ({} bytes, max {})", measured, front_matter::kMaxFrontMatter)));
    w.out += "---\n";
    w.out.append(body);
    // The move is needed: `out` is a member of a local object, so a plain return would copy the
    // whole page.
    return std::move(w.out);
}

}  // namespace nuvrel::pages
