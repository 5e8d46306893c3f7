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

Node scalar(std::string value, bool plain) {
    Node n;
    n.kind = Node::Kind::Scalar;
    n.value = std::move(value);
    n.plain = plain;
    return n;
}

// One value on the rest of its line: a plain scalar that cannot run on, end early or mean
// something else; a single-quoted scalar closed on the line; "{}" or "[]".
std::optional<Node> flat_value(std::string_view s) {
    if (s.empty() || !flat_printable(s)) return std::nullopt;
    if (s == "{}" || s == "[]") {
        Node n;
        n.kind = s == "{}" ? Node::Kind::Mapping : Node::Kind::Sequence;
        return n;
    }
    if (s.front() == '\'') {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] != '\'') {
                out.push_back(s[i]);
                continue;
            }
            if (i + 1 < s.size() && s[i + 1] == '\'') {
                out.push_back('\'');
                ++i;
                continue;
            }
            if (i + 1 != s.size()) return std::nullopt;  // something after the closing quote
            return scalar(std::move(out), false);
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
    return scalar(std::string(s), true);
}

}  // namespace
}  // namespace yaml_flat_detail

std::optional<Node> parse_flat_document(std::string_view text) {
    using namespace yaml_flat_detail;
    if (text.size() < 2 || text.front() != '\n' || std::memchr(text.data(), '\r', text.size()) != nullptr)
        return std::nullopt;
    Node root;
    root.kind = Node::Kind::Mapping;
    root.items.reserve(32);
    // Set while the last line was an empty "key:" or an item of the list that followed it.
    bool list_open = false;
    std::size_t pos = 1;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) return std::nullopt;
        if (line.starts_with("- ")) {
            if (!list_open) return std::nullopt;
            auto item = flat_value(line.substr(2));
            if (!item || item->kind != Node::Kind::Scalar) return std::nullopt;
            Node& value = root.items.back();
            if (value.kind != Node::Kind::Sequence) {
                value = Node{};
                value.kind = Node::Kind::Sequence;
            }
            value.items.push_back(std::move(*item));
            continue;
        }
        std::size_t k = 0;
        while (k < line.size() && k <= kFlatMaxKey && flat_key_char(line[k])) ++k;
        if (k == 0 || k > kFlatMaxKey || k == line.size() || line[k] != ':') return std::nullopt;
        root.items.push_back(scalar(std::string(line.substr(0, k)), true));
        if (k + 1 == line.size()) {
            // A null, unless "- " lines follow.
            root.items.push_back(scalar({}, true));
            list_open = true;
            continue;
        }
        if (line[k + 1] != ' ') return std::nullopt;
        auto value = flat_value(line.substr(k + 2));
        if (!value) return std::nullopt;
        root.items.push_back(std::move(*value));
        list_open = false;
    }
    return root;
}

}  // namespace nuvrel::pages::yaml
