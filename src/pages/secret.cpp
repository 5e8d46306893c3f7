#include "pages/secret.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "pages/encrypted_value.hpp"
#include "pages/secret_lines.hpp"
#include "pages/secret_walk.hpp"

namespace nuvrel::pages {

namespace {

constexpr std::string_view kOpenPrefix = ":::secret[";

bool is_closing_text(std::string_view line) noexcept { return base::utf8::trim(line) == ":::"; }

// Joins output lines with single LFs.
class LineWriter {
public:
    explicit LineWriter(std::size_t reserve) { out_.reserve(reserve); }
    void line(std::string_view s) {
        if (!first_) out_.push_back('\n');
        out_.append(s);
        first_ = false;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool first_ = true;
};

bool is_key_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

bool has_control_char(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = base::utf8::next(s, i);
        if (cp && ((*cp < 0x20 && *cp != 0x09) || (*cp >= 0x7F && *cp <= 0x9F))) return true;
    }
    return false;
}

std::string escape_label(std::string_view label) {
    std::string out;
    out.reserve(label.size() + 2);
    for (char c : label) {
        if (c == '\\') out += "\\\\";
        else if (c == ']') out += "\\]";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

// ---- the shared walk ----

bool has_opening_prefix(std::string_view line) noexcept {
    const std::string_view t = base::utf8::trim(line);
    return t.size() >= 10 && t.starts_with(kOpenPrefix);
}

std::vector<BodyLine> walk_body(std::string_view body) {
    const auto raw = split_body_lines(body);
    std::vector<BodyLine> lines;
    lines.reserve(raw.size());
    CodeFenceState fence;
    for (std::string_view text : raw) {
        BodyLine l;
        l.text = text;
        l.delimiter = observe_fence_line(fence, text);
        l.fenced = l.delimiter || fence.open;
        if (!l.fenced) {
            l.opening = parse_secret_fence_label(text).has_value();
            l.closing = !l.opening && is_closing_text(text);
        }
        lines.push_back(l);
    }
    return lines;
}

std::vector<BlockExtent> outer_blocks(const std::vector<BodyLine>& lines) {
    std::vector<BlockExtent> blocks;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (!lines[i].opening) { ++i; continue; }
        std::size_t j = i + 1;
        while (j < lines.size() && !lines[j].closing) ++j;
        if (j == lines.size()) {
            blocks.push_back({i, kNoClose});
            break;
        }
        blocks.push_back({i, j});
        i = j + 1;
    }
    return blocks;
}

std::vector<HiddenRole> hidden_regions(const std::vector<BodyLine>& lines) {
    enum class Region { None, Block, Loose };
    std::vector<HiddenRole> roles(lines.size(), HiddenRole::Visible);
    Region region = Region::None;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const BodyLine& l = lines[i];
        if (region == Region::None) {
            if (l.opening) {
                region = Region::Block;
                roles[i] = HiddenRole::Opening;
            } else if (has_opening_prefix(l.text)) {
                region = Region::Loose;
                roles[i] = HiddenRole::Opening;
            }
            continue;
        }
        // A real block starting inside a loose region keeps everything hidden up to its own end.
        if (region == Region::Loose && l.opening) {
            region = Region::Block;
            roles[i] = HiddenRole::Hidden;
            continue;
        }
        const bool closes = region == Region::Block ? l.closing : is_closing_text(l.text);
        if (closes) {
            roles[i] = HiddenRole::Closing;
            region = Region::None;
        } else {
            roles[i] = HiddenRole::Hidden;
        }
    }
    return roles;
}

// ---- syntax ----

std::string_view to_string(SecretBlockErrorKind kind) noexcept {
    switch (kind) {
        case SecretBlockErrorKind::BlockNotFound: return "BlockNotFound";
        case SecretBlockErrorKind::LabelConflict: return "LabelConflict";
        case SecretBlockErrorKind::Sealed: return "Sealed";
        case SecretBlockErrorKind::InvalidInput: return "InvalidInput";
    }
    return "InvalidInput";
}

bool observe_fence_line(CodeFenceState& state, std::string_view line) noexcept {
    const std::string_view t = base::utf8::trim(line);
    if (t.empty()) return false;
    const char c = t[0];
    if (c != '`' && c != '~') return false;
    std::size_t run = 0;
    while (run < t.size() && t[run] == c) ++run;
    if (run < 3) return false;
    if (state.open) {
        if (c == state.fence_char && run >= state.run_length && run == t.size()) {
            state = CodeFenceState{};
            return true;
        }
        return false;
    }
    if (c == '`' && t.substr(run).find('`') != std::string_view::npos) return false;
    state.open = true;
    state.fence_char = c;
    state.run_length = run;
    return true;
}

std::optional<std::string> parse_secret_fence_label(std::string_view line) {
    const std::string_view t = base::utf8::trim(line);
    if (t.size() < 11 || !t.starts_with(kOpenPrefix)) return std::nullopt;
    const std::size_t start = kOpenPrefix.size();
    std::size_t end = std::string_view::npos;
    for (std::size_t j = start; j < t.size(); ++j) {
        if (t[j] != ']') continue;
        std::size_t slashes = 0;
        while (j - slashes > start && t[j - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) { end = j; break; }
    }
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view raw = t.substr(start, end - start);
    std::string label;
    label.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == ']')) {
            label.push_back(raw[i + 1]);
            ++i;
        } else {
            label.push_back(raw[i]);
        }
    }
    return label;
}

std::optional<SecretField> parse_secret_field_line(std::string_view line) {
    if (line.starts_with("enc:v1:")) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = base::utf8::trim(line.substr(0, colon));
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) return std::nullopt;
    return SecretField{std::string(key), base::SecretString(base::utf8::trim_start(line.substr(colon + 1)))};
}

// ---- lookup and parsing ----

std::vector<std::string> list_secret_labels(std::string_view body) {
    std::vector<std::string> labels;
    for (const BodyLine& l : walk_body(body)) {
        if (l.opening) labels.push_back(*parse_secret_fence_label(l.text));
    }
    return labels;
}

namespace {

std::optional<SecretBlockLines> find_in(const std::vector<BodyLine>& lines, std::string_view label) {
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const BodyLine& l = lines[i];
        if (l.opening) {
            if (*parse_secret_fence_label(l.text) == label) start = i;
        } else if (start && l.closing) {
            return SecretBlockLines{*start, i};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<SecretBlockLines> find_secret_block_lines(std::string_view body, std::string_view label) {
    return find_in(walk_body(body), label);
}

std::vector<SecretBlock> parse_secret_blocks(std::string_view body) {
    const auto lines = walk_body(body);
    std::vector<SecretBlock> blocks;
    for (const BodyLine& l : lines) {
        if (!l.opening) continue;
        std::string label = *parse_secret_fence_label(l.text);
        const auto found = find_in(lines, label);
        if (!found) continue;
        SecretBlock block{std::move(label), {}};
        for (std::size_t i = found->open + 1; i < found->close; ++i) {
            if (auto f = parse_secret_field_line(lines[i].text)) block.fields.push_back(std::move(*f));
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

bool contains_secret_block(std::string_view text) {
    const auto lines = walk_body(text);
    return std::any_of(lines.begin(), lines.end(), [](const BodyLine& l) { return l.opening; });
}

// ---- redaction ----

std::string redact_secret_blocks(std::string_view body) {
    const auto lines = walk_body(body);
    const auto roles = hidden_regions(lines);
    LineWriter out(body.size());
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        switch (roles[i]) {
            case HiddenRole::Visible: out.line(lines[i].text); break;
            case HiddenRole::Opening: out.line(lines[i].text); inside = true; break;
            case HiddenRole::Hidden: break;
            case HiddenRole::Closing:
                out.line("[REDACTED]");
                out.line(lines[i].text);
                inside = false;
                break;
        }
    }
    if (inside) out.line("[REDACTED]");
    return out.take();
}

// ---- single-block edits ----

std::expected<UpsertResult, SecretBlockErrorKind> upsert_secret_block(std::string_view body, std::string_view label,
                                                                      std::span<const SecretField> fields,
                                                                      std::span<const std::string> delete_fields,
                                                                      bool upsert) {
    if (has_control_char(label)) return std::unexpected(SecretBlockErrorKind::InvalidInput);
    for (const SecretField& f : fields) {
        if (has_control_char(f.key) || has_control_char(f.value.view()))
            return std::unexpected(SecretBlockErrorKind::InvalidInput);
    }

    const bool ended_with_lf = body.ends_with('\n');
    const auto lines = walk_body(body);
    const auto found = find_in(lines, label);
    std::string result;
    std::size_t inner_count = 0;

    if (found) {
        base::SecretString inner;
        for (std::size_t i = found->open + 1; i < found->close; ++i) {
            if (i > found->open + 1) inner.append("\n");
            inner.append(lines[i].text);
        }
        if (is_encrypted_value(inner.view())) return std::unexpected(SecretBlockErrorKind::Sealed);

        struct Item {
            std::optional<SecretField> field;
            std::string_view plain;
        };
        std::vector<Item> items;
        for (std::size_t i = found->open + 1; i < found->close; ++i)
            items.push_back(Item{parse_secret_field_line(lines[i].text), lines[i].text});

        for (const SecretField& f : fields) {
            auto it = std::find_if(items.begin(), items.end(),
                                   [&](const Item& x) { return x.field && x.field->key == f.key; });
            if (it != items.end()) {
                if (f.value.empty()) items.erase(it);
                else it->field = SecretField{f.key, f.value};
            } else if (!f.value.empty()) {
                items.push_back(Item{SecretField{f.key, f.value}, {}});
            }
        }
        for (const std::string& key : delete_fields) {
            std::erase_if(items, [&](const Item& x) { return x.field && x.field->key == key; });
        }

        base::SecretString new_inner;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k) new_inner.append("\n");
            if (items[k].field) {
                new_inner.append(items[k].field->key);
                new_inner.append(": ");
                new_inner.append(items[k].field->value.view());
            } else {
                new_inner.append(items[k].plain);
            }
        }

        base::SecretString joined;
        for (std::size_t i = 0; i <= found->open; ++i) {
            if (i) joined.append("\n");
            joined.append(lines[i].text);
        }
        if (!new_inner.empty()) {
            joined.append("\n");
            joined.append(new_inner.view());
            inner_count = items.size();  // one line per item, empty ones included
        }
        for (std::size_t i = found->close; i < lines.size(); ++i) {
            joined.append("\n");
            joined.append(lines[i].text);
        }
        if (ended_with_lf && !joined.view().ends_with('\n')) joined.append("\n");
        result.assign(joined.view());
    } else {
        if (!upsert) return std::unexpected(SecretBlockErrorKind::BlockNotFound);
        std::string block = std::string(kOpenPrefix) + escape_label(label) + "]\n";
        for (const SecretField& f : fields) {
            if (f.value.empty()) continue;
            block += f.key;
            block += ": ";
            block += f.value.view();
            block += '\n';
            ++inner_count;
        }
        block += ":::";
        // A body that ends inside an unclosed code fence would swallow the new block: its
        // fields would be stored in clear and never found again. Close the fence first.
        std::string before(body);
        CodeFenceState fence;
        for (const BodyLine& l : lines) observe_fence_line(fence, l.text);
        if (fence.open) {
            if (!before.empty() && !before.ends_with('\n')) before.push_back('\n');
            before.append(fence.run_length, fence.fence_char);
            before.push_back('\n');
        }
        std::string_view sep = "\n\n";
        if (before.empty() || before.ends_with("\n\n")) sep = "";
        else if (before.ends_with('\n')) sep = "\n";
        result.reserve(before.size() + sep.size() + block.size() + 1);
        result.append(before).append(sep).append(block);
        if (ended_with_lf) result.push_back('\n');
        base::secure_zero(block.data(), block.size());
        base::secure_zero(before.data(), before.size());
    }

    // A key written as a fence delimiter would move the block's end and leave its fields
    // out of the encrypted extent; such input is refused.
    const auto check = find_secret_block_lines(result, label);
    if (!check || check->close - check->open - 1 != inner_count) {
        base::secure_zero(result.data(), result.size());
        return std::unexpected(SecretBlockErrorKind::InvalidInput);
    }
    const bool now_empty = body_is_effectively_empty(result);
    return UpsertResult{std::move(result), now_empty};
}

bool body_is_effectively_empty(std::string_view body) {
    if (contains_secret_block(body)) return false;
    for (std::string_view line : split_body_lines(body)) {
        const std::string_view t = base::utf8::trim(line);
        if (!t.empty() && !t.starts_with('#')) return false;
    }
    return true;
}

}  // namespace nuvrel::pages
