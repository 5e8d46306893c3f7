/*
 * Turns a KeePass XML export into import items. The text first passes check_shape, which counts
 * elements and nesting from the bytes alone, then goes to the XML parser with its reference
 * decoding turned off, and Walk::element goes through the resulting tree. One Walk holds the open
 * groups, the strings of the current entry and the History count, and finish_entry makes an item
 * of them when an Entry closes. Since it uses them as they stand at that moment, the result
 * depends on document order. The first failure ends the walk and comes back as a parse error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>

#include "base/expected.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "transfer/import.hpp"

namespace nuvrel::transfer {
namespace {

bool is_name_start(unsigned char c) {
    return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
}

// Where the parser takes the internal subset of a document type declaration to end: quoted
// strings, comments and processing instructions are passed over whole, "<![" sections up to
// their matching "]]>" and nothing else in them; each "<!" opens a declaration that a '>'
// closes, and a '>' outside them ends the declaration itself, brackets or not. The parser
// refuses a subset that runs off the end or holds any other '<'.
std::size_t doctype_end(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    const auto at = [&](std::size_t k) { return k < n ? t[k] : '\0'; };
    // Counts the inner declarations still open. The caller starts just after the first "<!", so
    // the declaration itself is not counted: in "<!DOCTYPE a [<!ELEMENT b ANY>]>" the first '>'
    // takes open from 1 to 0, and the second finds 0 and ends the scan.
    std::size_t open = 0;
    while (i < n) {
        const char c = t[i];
        if (c == '<' && at(i + 1) == '!' && at(i + 2) == '[') {
            // Sections inside sections are counted: in "<![a<![b]]>c]]>" nested goes to 1, the
            // first "]]>" brings it back to 0 and the second, finding 0, leaves the loop. The
            // value wrapped by that last decrement is not read again.
            std::size_t nested = 0;
            for (i += 3; i < n;) {
                if (t.substr(i).starts_with("<![")) {
                    ++nested, i += 3;
                } else if (t.substr(i).starts_with("]]>")) {
                    i += 3;
                    if (nested-- == 0) break;
                } else {
                    ++i;
                }
            }
        } else if (c == '<' && at(i + 1) == '!' && at(i + 2) != '-') {
            ++open, i += 2;
        } else if (c == '"' || c == '\'') {
            const std::size_t e = t.find(c, i + 1);
            if (e == std::string_view::npos) return n;
            i = e + 1;
        } else if (c == '<') {
            std::string_view end;
            if (at(i + 1) == '?')
                end = "?>", i += 2;
            else if (t.substr(i).starts_with("<!--"))
                end = "-->", i += 4;
            else
                return i;  // refused by the parser; counting on as content can only count more
            const std::size_t e = t.find(end, i);
            if (e == std::string_view::npos) return n;
            i = e + end.size();
        } else if (c == '>') {
            ++i;
            if (open == 0) return i;
            --open;
        } else {
            ++i;
        }
    }
    return n;
}

}  // namespace

// Elements and deepest open nesting: "<a><b/><c></c></a>" gives 3 elements and depth 2. A
// self-closing element adds no depth, so the tree may be one level deeper than reported, and
// Walk::element checks its own depth again. Counting stops at the first excess, so a result over a
// limit is that limit plus one and not the true total.
XmlShape scan_xml_shape(std::string_view text, std::size_t max_elements, std::size_t max_depth) {
    XmlShape shape;
    std::size_t depth = 0;
    // The parser reads the text as a C string.
    const std::string_view t = text.substr(0, text.find('\0'));
    const std::size_t n = t.size();
    std::size_t i = 0;
    const auto skip_past = [&](std::string_view end, std::size_t from) {
        const std::size_t e = t.find(end, from);
        i = e == std::string_view::npos ? n : e + end.size();
    };
    while (i < n) {
        const std::size_t lt = t.find('<', i);
        if (lt == std::string_view::npos) break;
        i = lt + 1;
        if (i >= n) break;
        const std::string_view rest = t.substr(i);
        if (rest.starts_with("!--")) {
            skip_past("-->", lt + 4);
        } else if (rest.starts_with("![CDATA[")) {
            skip_past("]]>", lt + 9);
        } else if (rest.starts_with("?")) {
            skip_past("?>", lt + 2);
        } else if (rest.starts_with("!DOCTYPE")) {
            i = doctype_end(t, lt + 2);
        } else if (rest.starts_with("/")) {
            // A stray closing tag must not wrap the unsigned depth to a huge value.
            if (depth > 0) --depth;
            skip_past(">", i);
        } else if (is_name_start(static_cast<unsigned char>(t[i]))) {
            if (++shape.elements > max_elements) break;
            char quote = 0;
            bool self_closing = false;
            // A '>' inside a quoted attribute value does not end the tag, and a slash makes it
            // self-closing only right before the ending '>', so the one in "<a b='/'>" does not.
            for (; i < n; ++i) {
                const char c = t[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    self_closing = t[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            if (!self_closing) {
                ++depth;
                shape.depth = std::max(shape.depth, depth);
                if (depth > max_depth) break;
            }
        }
    }
    return shape;
}

namespace {

std::string too_deep_text() {
    return fmt::format("XML nesting deeper than {} elements", kMaxXmlDepth);
}

// Nesting and element count from the bytes, before any tree node is made: a node costs far
// more than the four bytes of "<a/>". Malformed input is left to the parser.
std::optional<std::string> check_shape(std::string_view t) {
    const XmlShape shape = scan_xml_shape(t, kMaxXmlElements, kMaxXmlDepth);
    if (shape.elements > kMaxXmlElements) return fmt::format("XML has more than {} elements", kMaxXmlElements);
    if (shape.depth > kMaxXmlDepth) return too_deep_text();
    return std::nullopt;
}

// Leaves out NUL and the other controls below 0x20 except tab, LF and CR, the surrogates, and
// values past 0x10FFFF, so append_resolved hands only encodable code points to the UTF-8 writer.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_char(unsigned char c) {
    return is_name_start(c) || std::isdigit(c) || c == '-' || c == '.';
}

// Character references of text content; other names stay as written.
std::expected<void, std::string> append_resolved(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            return {};
        }
        out.append(s.substr(i, amp - i));
        const std::size_t semi = s.find(';', amp + 1);
        if (semi == std::string_view::npos) return std::unexpected(std::string("lone '&' in text"));
        const std::string_view name = s.substr(amp + 1, semi - amp - 1);
        const auto bad_reference = [&] { return std::unexpected(fmt::format("bad character reference '&{};'", name)); };
        if (!name.empty() && name[0] == '#') {
            const bool hex = name.size() > 1 && name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            // With at most eight digits v cannot overflow: eight hex digits fill exactly 32 bits
            // and 99999999 is far less. "#x41" gives 4 * 16 + 1 = 65, an 'A'.
            if (digits.empty() || digits.size() > 8) return bad_reference();
            std::uint32_t v = 0;
            for (char c : digits) {
                const int d = hex ? base::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (d < 0) return bad_reference();
                v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            if (!is_xml_char(v)) return bad_reference();
            base::utf8::append(out, static_cast<char32_t>(v));
        } else if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name == "quot") {
            out.push_back('"');
        } else {
            // An unknown but well-formed name such as "&foo;" is copied through with its '&' and
            // ';'. Anything else means the '&' stood alone: in "a & b;" the name would be " b",
            // which starts with a space.
            if (name.empty() || !is_name_start(static_cast<unsigned char>(name[0])))
                return std::unexpected(std::string("lone '&' in text"));
            for (char c : name)
                if (!is_name_char(static_cast<unsigned char>(c)))
                    return std::unexpected(std::string("lone '&' in text"));
            out.append(s.substr(amp, semi - amp + 1));
        }
        i = semi + 1;
    }
    return {};
}

// The element names the walk acts on.
enum class Tag { other, group, entry, string, history, key, value, name };

Tag tag_of(std::string_view name) {
    switch (name.size()) {
        case 3:
            return name == "Key" ? Tag::key : Tag::other;
        case 4:
            return name == "Name" ? Tag::name : Tag::other;
        case 5:
            return name == "Group"   ? Tag::group
                   : name == "Entry" ? Tag::entry
                   : name == "Value" ? Tag::value
                                     : Tag::other;
        case 6:
            return name == "String" ? Tag::string : Tag::other;
        case 7:
            return name == "History" ? Tag::history : Tag::other;
        default:
            return Tag::other;
    }
}

// State of one pass over one document. groups has an element for each open Group outside a
// History, empty until its Name is read; key and value belong to the String being read, strings to
// the Entry being read. What lies inside a History is walked and its text checked, but it changes
// none of these.
struct Walk {
    std::vector<std::string> groups;
    // Whatever pushes, pops or renames a group must reset this, or later entries get the folder of
    // another group.
    std::optional<std::string> folder;  // of `groups` as they stand, once asked for
    std::size_t history = 0;
    bool in_entry = false;
    std::vector<std::pair<std::string, std::string>> strings;
    std::string key, value;
    std::vector<std::string> texts;  // the text of the element being read at each depth
    Items items;
    std::optional<std::string> failure;

    // The innermost group with a usable name gives the folder: with "Root", "Work" and an unnamed
    // group open, the search from the back skips the empty name and takes "Work". With no such
    // group it stays "imported".
    const std::string& entry_folder() {
        if (folder) return *folder;
        folder.emplace("imported");
        for (auto it = groups.rbegin(); it != groups.rend(); ++it)
            if (!it->empty() && *it != "Root") {
                *folder = normalize_import_folder(*it);
                break;
            }
        return *folder;
    }

    // Reads groups as they stand when the Entry closes, so the Name of a group has to come before
    // its entries to affect their folder or the Recycle Bin test. The bin is matched at any depth,
    // which also drops the entries of its subgroups.
    void finish_entry() {
        for (const auto& g : groups)
            if (g == "Recycle Bin") return;
        ImportItem item;
        for (auto& [k, v] : strings) {
            if (k == "Title")
                item.title = std::move(v);
            else if (k == "Notes")
                item.notes = std::move(v);
            else if (!v.empty())
                item.fields.push_back({k == "UserName" ? "Username" : std::move(k), std::move(v)});
        }
        if (item.fields.empty() && item.notes.empty()) return;
        if (item.title.empty()) item.title = "Untitled";
        item.folder = entry_folder();
        items.push_back(std::move(item));
    }

    // Walks one element and its subtree; false means that failure is set and the whole walk must
    // stop. State is set up before the children and used after them, so a String is stored and an
    // Entry finished only once everything inside has been read.
    bool element(const pugi::xml_node& n, Tag parent, std::size_t depth = 1) {
        if (depth > kMaxXmlDepth) {
            failure = too_deep_text();
            return false;
        }
        const Tag tag = tag_of(n.name());
        if (history == 0) {
            if (tag == Tag::group) groups.emplace_back(), folder.reset();
            if (tag == Tag::entry) {
                in_entry = true;
                strings.clear();
            }
            // Without this a String lacking a Key or Value could take over leftovers of the one
            // before.
            if (tag == Tag::string && in_entry) key.clear(), value.clear();
        }
        // A counter and not a flag, so the end of a nested History does not bring back entries
        // still inside the outer one.
        if (tag == Tag::history) ++history;
        // One pass over the children: each child element walked, and the text since the last of
        // them (the character data after the last child element) gathered. Every text child must
        // resolve, whether or not it is kept; a child element's failure comes first, as if the
        // text were read after them all.
        if (texts.size() < depth) texts.resize(depth);
        texts[depth - 1].clear();
        std::optional<std::string> text_failure;
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
            const auto type = c.type();
            if (type == pugi::node_element) {
                // The recursion may resize texts and move its strings, so texts[depth - 1] is
                // looked up again each time and no reference to it is held across this call.
                if (!element(c, tag, depth + 1)) return false;
                texts[depth - 1].clear();
            } else if (type == pugi::node_pcdata) {
                if (text_failure) continue;
                if (auto r = append_resolved(texts[depth - 1], c.value()); !r) text_failure = r.error();
            } else if (type == pugi::node_cdata) {
                texts[depth - 1].append(c.value());
            }
        }
        if (text_failure) {
            failure = std::move(text_failure);
            return false;
        }
        std::string& text = texts[depth - 1];
        const bool live = in_entry && history == 0;
        const bool key_text = tag == Tag::key && parent == Tag::string && live;
        const bool value_text = tag == Tag::value && parent == Tag::string && live;
        const bool group_name =
            tag == Tag::name && parent == Tag::group && !in_entry && history == 0 && !groups.empty();
        // Swapped, not copied: each buffer is used again.
        if (key_text) {
            key.swap(text);
        } else if (value_text) {
            value.swap(text);
        } else if (tag == Tag::string && live) {
            strings.emplace_back(std::move(key), std::move(value));
        } else if (group_name) {
            groups.back() = std::string(base::utf8::trim(text));
            folder.reset();
        } else if (tag == Tag::entry && live) {
            finish_entry();
            in_entry = false;
        } else if (tag == Tag::group && history == 0 && !groups.empty()) {
            groups.pop_back();
            folder.reset();
        } else if (tag == Tag::history && history > 0) {
            --history;
        }
        return true;
    }
};

}  // namespace

ImportResult<Items> parse_keepass_xml_text(std::string_view text) {
    if (auto bad = check_shape(text)) return std::unexpected(ImportError::parse(*bad));
    pugi::xml_document doc;
    // The parser's own decoding would let a bad reference pass as text; with parse_escapes off,
    // append_resolved sees each one and can refuse it. parse_ws_pcdata keeps text made only of
    // white space, so a value of blanks is not lost.
    const unsigned opts = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata;
    const auto r = doc.load_buffer(text.data(), text.size(), opts, pugi::encoding_utf8);
    if (!r) return std::unexpected(ImportError::parse(fmt::format("{} at offset {}", r.description(), r.offset)));
    Walk w;
    for (auto c = doc.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && !w.element(c, Tag::other))
            return std::unexpected(ImportError::parse(*w.failure));
    return std::move(w.items);
}

ImportResult<Items> parse_keepass_xml(const std::string& path) {
    auto text = read_import_text(path, "XML");
    NUVREL_CHECK(text);
    return parse_keepass_xml_text(*text);
}

}  // namespace nuvrel::transfer
