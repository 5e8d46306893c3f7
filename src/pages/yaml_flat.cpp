// Front matter in the layout our emitter writes, read without building it through libyaml:
// listing a vault reads thousands of them. Every rule here declines rather than guesses.
#include <cstring>

#include "base/utf8.hpp"
#include "pages/yaml.hpp"

namespace nuvrel::pages::yaml {
namespace yaml_flat_detail {
namespace {

constexpr std::size_t kFlatMaxKey = 64;

bool flat_key_char(char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}

// Every byte of `s` is a character libyaml keeps as itself (no tab, no control, no break).
bool flat_printable(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return false;
            ++i;
            continue;
        }
        const auto c = base::utf8::next(s, i);
        if (!c || !is_plain_printable(*c)) return false;
    }
    return true;
}

FlatNode scalar(std::string_view value, bool plain, bool escaped = false) {
    FlatNode n;
    n.kind = Node::Kind::Scalar;
    n.value = value;
    n.plain = plain;
    n.escaped = escaped;
    return n;
}

// One value on the rest of its line: a plain scalar that cannot run on, end early or mean
// something else; a single-quoted scalar closed on the line; "{}" or "[]".
std::optional<FlatNode> flat_value(std::string_view s) {
    if (s.empty() || !flat_printable(s)) return std::nullopt;
    if (s == "{}" || s == "[]") {
        FlatNode n;
        n.kind = s == "{}" ? Node::Kind::Mapping : Node::Kind::Sequence;
        return n;
    }
    if (s.front() == '\'') {
        bool escaped = false;
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] != '\'') continue;
            if (i + 1 < s.size() && s[i + 1] == '\'') {
                escaped = true;
                ++i;
                continue;
            }
            if (i + 1 != s.size()) return std::nullopt;  // something after the closing quote
            return scalar(s.substr(1, i - 1), false, escaped);
        }
        return std::nullopt;  // runs on to the next line
    }
    static constexpr std::string_view kFlatIndicators = "-?:,[]{}#&*!|>'\"%@` ";
    if (kFlatIndicators.find(s.front()) != std::string_view::npos || s.back() == ' ' || s.back() == ':')
        return std::nullopt;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ' ') return std::nullopt;
        if (s[i] == '#' && s[i - 1] == ' ') return std::nullopt;
    }
    return scalar(s, true);
}

Node to_node(const FlatNode& f) {
    Node n;
    n.kind = f.kind;
    n.value = f.text();
    n.plain = f.plain;
    n.items.reserve(f.items.size());
    for (const auto& i : f.items) n.items.push_back(to_node(i));
    return n;
}

}  // namespace
}  // namespace yaml_flat_detail

bool FlatNode::is_null() const noexcept {
    return kind == Node::Kind::Scalar && plain &&
           (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

std::string FlatNode::text() const {
    if (!escaped) return std::string(value);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(value[i]);
        if (value[i] == '\'') ++i;  // a doubled quote stands for one
    }
    return out;
}

std::optional<FlatNode> parse_flat_view(std::string_view text) {
    FlatNode root;
    if (!parse_flat_view(text, root)) return std::nullopt;
    return root;
}

bool parse_flat_view(std::string_view text, FlatNode& root) {
    using namespace yaml_flat_detail;
    // Its fields one by one: a node assigned whole would give back the items' room.
    root.kind = Node::Kind::Mapping;
    root.value = {};
    root.plain = root.escaped = false;
    root.mark = {};
    root.items.clear();
    if (text.size() < 2 || text.front() != '\n' || std::memchr(text.data(), '\r', text.size()) != nullptr) return false;
    root.items.reserve(32);
    // Set while the last line was an empty "key:" or an item of the list that followed it.
    bool list_open = false;
    std::size_t pos = 1;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) return false;
        if (line.starts_with("- ")) {
            if (!list_open) return false;
            auto item = flat_value(line.substr(2));
            if (!item || item->kind != Node::Kind::Scalar) return false;
            FlatNode& value = root.items.back();
            if (value.kind != Node::Kind::Sequence) {
                value = FlatNode{};
                value.kind = Node::Kind::Sequence;
            }
            value.items.push_back(std::move(*item));
            continue;
        }
        std::size_t k = 0;
        while (k < line.size() && k <= kFlatMaxKey && flat_key_char(line[k])) ++k;
        if (k == 0 || k > kFlatMaxKey || k == line.size() || line[k] != ':') return false;
        root.items.push_back(scalar(line.substr(0, k), true));
        if (k + 1 == line.size()) {
            // A null, unless "- " lines follow.
            root.items.push_back(scalar({}, true));
            list_open = true;
            continue;
        }
        if (line[k + 1] != ' ') return false;
        auto value = flat_value(line.substr(k + 2));
        if (!value) return false;
        root.items.push_back(std::move(*value));
        list_open = false;
    }
    return true;
}

std::optional<Node> parse_flat_document(std::string_view text) {
    auto flat = parse_flat_view(text);
    if (!flat) return std::nullopt;
    return yaml_flat_detail::to_node(*flat);
}

}  // namespace nuvrel::pages::yaml
