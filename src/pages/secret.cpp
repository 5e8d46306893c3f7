/*
 * Splits page bodies into lines, works out where secret blocks begin and end, and uses that to
 * look up, parse, redact and edit them. walk_body classifies the lines and stores on each opening
 * line the index where its block ends; outer_blocks, hidden_regions and find_in take a block's end
 * from there. An edit builds a new body, then walks it and looks the block up again before
 * returning it, so a change to the line rules affects both the edit and its check. fence_shape and
 * observe_fence_line each spell out the code fence rules and must stay in step.
 */
#include "pages/secret.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "pages/encrypted_value.hpp"
#include "pages/secret_lines.hpp"
#include "pages/secret_walk.hpp"

namespace nuvrel::pages {

namespace {

constexpr std::string_view kOpenPrefix = ":::secret[";

// Judges the text alone: "  :::  " passes and "::: end" does not. Whether such a line really ends
// a block also depends on open code fences, which walk_body takes into account.
bool is_closing_text(std::string_view line) noexcept {
    return base::utf8::trim(line) == ":::";
}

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
    // A flag is needed because out_.empty() stays true after a blank first line: a blank line
    // followed by "a" must come out as an LF and then "a".
    bool first_ = true;
};

// ASCII ranges are spelled out since isalnum follows the locale and is undefined for negative char
// values. A byte of a multi-byte UTF-8 character never matches.
bool is_key_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

bool has_control_char(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = base::utf8::next(s, i);
        // The test runs on code points, not bytes: "É" is stored as C3 89, and a byte test would
        // take 89 for a C1 control. Tab is allowed; LF, CR and DEL are not. A sequence that does
        // not decode is passed over.
        if (cp && ((*cp < 0x20 && *cp != 0x09) || (*cp >= 0x7F && *cp <= 0x9F))) return true;
    }
    return false;
}

}  // namespace

// ---- the shared walk ----

std::string secret_opening_line(std::string_view label) {
    std::string out(kOpenPrefix);
    out.reserve(out.size() + label.size() + 1);
    // The inverse of parse_secret_fence_label, and the two must change together. The label a]b
    // becomes :::secret[a\]b], and a label ending in a backslash gets it doubled so that it cannot
    // escape the final bracket.
    for (char c : label) {
        if (c == '\\')
            out += "\\\\";
        else if (c == ']')
            out += "\\]";
        else
            out.push_back(c);
    }
    out += ']';
    return out;
}

// Wider than parse_secret_fence_label: a line such as ":::secret[abc", whose label never ends,
// passes here but has no label there. hidden_regions needs the wider test to hide what follows a
// broken opening line. The 10 is the length of kOpenPrefix.
bool has_opening_prefix(std::string_view line) noexcept {
    const std::string_view t = base::utf8::trim(line);
    return t.size() >= 10 && t.starts_with(kOpenPrefix);
}

namespace {

// A line's shape as a fence line: the run it starts with, whether it can open a fence and
// whether it is nothing but the run (the only lines that can close one).
struct FenceShape {
    char c = 0;
    std::size_t run = 0;
    bool opener = false;
    bool pure = false;
};

FenceShape fence_shape(std::string_view line) noexcept {
    const std::string_view t = base::utf8::trim(line);
    if (t.empty() || (t[0] != '`' && t[0] != '~')) return {};
    std::size_t run = 0;
    while (run < t.size() && t[run] == t[0]) ++run;
    if (run < 3) return {};
    // A backtick run with another backtick later in the line is inline code, so "```a``` b" opens
    // nothing. Tilde runs have no such limit.
    return {t[0], run, !(t[0] == '`' && t.substr(run).find('`') != std::string_view::npos), run == t.size()};
}

// For every line p, the first ":::" line outside any fence at or after p for a walk that
// starts at p with no fence open; kNoClose when there is none. One backward pass, so bodies
// with many blocks cost no more than a walk.
std::vector<std::size_t> first_closing_from(const std::vector<std::string_view>& raw) {
    const std::size_t n = raw.size();
    // The extra last entry stands for the position after the final line, so first[p + 1] and the
    // entry after a closing fence can be read without a bounds check.
    std::vector<std::size_t> first(n + 1, kNoClose);
    // Per fence character, the nearest lines that can close a fence, nearest last, their runs
    // strictly growing towards the front: a farther line with a shorter run never closes first.
    struct Closer {
        std::size_t line;
        std::size_t run;
    };
    std::vector<Closer> closers[2];
    // Going backwards means that first and the stacks already describe every later line when line
    // p is handled.
    for (std::size_t p = n; p-- > 0;) {
        const FenceShape shape = fence_shape(raw[p]);
        auto& stack = closers[shape.c == '~' ? 1 : 0];
        if (is_closing_text(raw[p])) {
            first[p] = p;
        } else if (shape.opener) {
            const auto it =
                std::partition_point(stack.begin(), stack.end(), [&](const Closer& c) { return c.run >= shape.run; });
            first[p] = it == stack.begin() ? kNoClose : first[std::prev(it)->line + 1];
        } else {
            first[p] = first[p + 1];
        }
        // Done after the lookup, so that a bare run is not taken as its own closer. Entries with
        // an equal or shorter run are dropped because this nearer line closes whatever they could.
        if (shape.pure) {
            while (!stack.empty() && stack.back().run <= shape.run) stack.pop_back();
            stack.push_back({p, shape.run});
        }
    }
    return first;
}

}  // namespace

// Classifies the lines from front to back with one fence state. If end is given, it receives the
// state after the last line, which tells the caller whether the body stops inside an open fence.
std::vector<BodyLine> walk_body(std::string_view body, CodeFenceState* end) {
    const auto raw = split_body_lines(body);
    const auto first_closing = first_closing_from(raw);
    std::vector<std::size_t> next_any(raw.size() + 1, kNoClose);
    // The nearest ":::" line at or after each position, with fences ignored. It is the fallback
    // when a fence opened inside a block is never closed.
    for (std::size_t i = raw.size(); i-- > 0;) next_any[i] = is_closing_text(raw[i]) ? i : next_any[i + 1];

    std::vector<BodyLine> lines;
    lines.reserve(raw.size());
    CodeFenceState fence;
    std::size_t reset_after = kNoClose;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        BodyLine l;
        l.text = raw[i];
        // Must run for every line and before the tests below, since it moves the fence state on. A
        // line that closes a fence leaves fence.open false, which is why the delimiter flag also
        // counts as fenced.
        l.delimiter = observe_fence_line(fence, l.text);
        l.fenced = l.delimiter || fence.open;
        if (!l.fenced) {
            l.opening = parse_secret_fence_label(l.text).has_value();
            l.closing = !l.opening && is_closing_text(l.text);
        }
        if (l.opening) {
            // No fence is open after an opening line, so the block's walk starts afresh.
            l.block_end = first_closing[i + 1];
            if (l.block_end == kNoClose) {
                l.block_end = next_any[i + 1];
                if (reset_after == kNoClose) reset_after = l.block_end;
            }
        }
        // Comes after the line was classified, so a closing line reached through the fallback can
        // be marked fenced and not closing. Code that needs a block's end must use block_end, not
        // the closing flag.
        if (i == reset_after) {
            fence = CodeFenceState{};
            reset_after = kNoClose;
        }
        lines.push_back(l);
    }
    if (end) *end = fence;
    return lines;
}

std::vector<BlockExtent> outer_blocks(const std::vector<BodyLine>& lines) {
    std::vector<BlockExtent> blocks;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (!lines[i].opening) {
            ++i;
            continue;
        }
        const std::size_t j = lines[i].block_end;
        blocks.push_back({i, j});
        if (j == kNoClose) break;
        // Opening lines inside the block are jumped over and belong to its contents. The extents
        // therefore come out in line order without overlap, which rewrite_blocks depends on.
        i = j + 1;
    }
    return blocks;
}

// Gives each line one role. An opening line that turns up inside a hidden region gets Hidden, so a
// merged region has one Opening line and at most one Closing line.
std::vector<HiddenRole> hidden_regions(const std::vector<BodyLine>& lines) {
    enum class Region { None, Block, Loose };
    std::vector<HiddenRole> roles(lines.size(), HiddenRole::Visible);
    Region region = Region::None;
    std::size_t block_end = kNoClose;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const BodyLine& l = lines[i];
        if (region == Region::None) {
            if (l.opening) {
                region = Region::Block;
                block_end = l.block_end;
                roles[i] = HiddenRole::Opening;
            } else if (has_opening_prefix(l.text)) {
                // The line has the prefix but is no real opening line: its label never ends, or it
                // stands in a code fence. Hiding then runs to the next ":::" line, fenced or not.
                region = Region::Loose;
                roles[i] = HiddenRole::Opening;
            }
            continue;
        }
        // A real block starting inside a loose region keeps everything hidden up to its own end.
        if (region == Region::Loose && l.opening) {
            region = Region::Block;
            block_end = l.block_end;
            roles[i] = HiddenRole::Hidden;
            continue;
        }
        // A block is closed by index because its last line may lie in an unclosed fence. With
        // kNoClose no index matches, and everything to the end of the body stays hidden.
        const bool closes = region == Region::Block ? i == block_end : is_closing_text(l.text);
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
        case SecretBlockErrorKind::BlockNotFound:
            return "BlockNotFound";
        case SecretBlockErrorKind::LabelConflict:
            return "LabelConflict";
        case SecretBlockErrorKind::Sealed:
            return "Sealed";
        case SecretBlockErrorKind::InvalidInput:
            return "InvalidInput";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new kind is left out.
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
        // Only a bare run of the same character, at least as long as the opening one, closes a
        // fence: after "````", neither "```" nor "~~~~" nor "```` x" does.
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
    // The shortest opening line is the prefix plus "]", 11 bytes, which is an empty label. That
    // still counts as a label, unlike nullopt.
    if (t.size() < 11 || !t.starts_with(kOpenPrefix)) return std::nullopt;
    const std::size_t start = kOpenPrefix.size();
    std::size_t end = std::string_view::npos;
    for (std::size_t j = start; j < t.size(); ++j) {
        if (t[j] != ']') continue;
        std::size_t slashes = 0;
        while (j - slashes > start && t[j - slashes - 1] == '\\') ++slashes;
        // An even number of backslashes means they pair up among themselves and the bracket is
        // real; an odd number escapes it. In a\]b] the first bracket is skipped and the label is
        // a]b. Text after the real bracket is ignored.
        if (slashes % 2 == 0) {
            end = j;
            break;
        }
    }
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view raw = t.substr(start, end - start);
    std::string label;
    label.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only the two escapes that secret_opening_line writes are undone. A backslash before
        // another character stays in the label.
        if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == ']')) {
            label.push_back(raw[i + 1]);
            ++i;
        } else {
            label.push_back(raw[i]);
        }
    }
    return label;
}

bool is_secret_field_name(std::string_view name) noexcept {
    return !name.empty() && name.front() != ' ' && name.back() != ' ' &&
           std::all_of(name.begin(), name.end(), is_key_char);
}

std::optional<SecretField> parse_secret_field_line(std::string_view line) {
    // Without this test a sealed line would read as a field with the key "enc".
    if (line.starts_with("enc:v1:")) return std::nullopt;
    // The first colon splits the line, so "time: 10:30" gives the key "time" and the value
    // "10:30". Spaces at the end of the value are kept.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = base::utf8::trim(line.substr(0, colon));
    if (!is_secret_field_name(key)) return std::nullopt;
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

// The block of the first opening line with the label, entered at the last opening line with
// that label before the block's end.
std::optional<SecretBlockLines> find_in(const std::vector<BodyLine>& lines, std::string_view label) {
    // The dereference relies on walk_body setting opening only when the label parses.
    const auto has_label = [&](const BodyLine& l) { return l.opening && *parse_secret_fence_label(l.text) == label; };
    std::size_t first = 0;
    while (first < lines.size() && !has_label(lines[first])) ++first;
    if (first == lines.size()) return std::nullopt;
    const std::size_t end = lines[first].block_end;
    if (end == kNoClose) return std::nullopt;
    std::size_t start = first;
    for (std::size_t i = first + 1; i < end; ++i)
        if (has_label(lines[i])) start = i;
    return SecretBlockLines{start, end};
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
        // Going through find_in by label means that the fields listed are those of the block an
        // edit with this label would change. Labels whose block never closes are left out.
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

bool redacts_to_itself(std::string_view body) {
    // Searches the whole text, so a prefix in the middle of a line or a lone CR also gives false.
    // That costs a caller only the full redaction.
    return body.find(kOpenPrefix) == std::string_view::npos && body.find('\r') == std::string_view::npos;
}

std::string redact_secret_blocks(std::string_view body) {
    // No line can open a region: every line is shown, joined as below, which without a CR is
    // the body less its last line feed.
    if (body.find(kOpenPrefix) == std::string_view::npos) {
        if (body.find('\r') == std::string_view::npos)
            return std::string(body.ends_with('\n') ? body.substr(0, body.size() - 1) : body);
        LineWriter out(body.size());
        for (const std::string_view line : split_body_lines(body)) out.line(line);
        return out.take();
    }
    const auto lines = walk_body(body);
    const auto roles = hidden_regions(lines);
    LineWriter out(body.size());
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        switch (roles[i]) {
            case HiddenRole::Visible:
                out.line(lines[i].text);
                break;
            case HiddenRole::Opening:
                out.line(lines[i].text);
                inside = true;
                break;
            case HiddenRole::Hidden:
                break;
            case HiddenRole::Closing:
                // Written once per region whatever it held, so the output shows neither the number
                // of hidden lines nor whether there were any.
                out.line("[REDACTED]");
                out.line(lines[i].text);
                inside = false;
                break;
        }
    }
    // An unclosed region has no Closing line to trigger the placeholder, so it is added here.
    if (inside) out.line("[REDACTED]");
    return out.take();
}

// ---- single-block edits ----

std::expected<UpsertResult, SecretBlockErrorKind> upsert_secret_block(std::string_view body, std::string_view label,
                                                                      std::span<const SecretField> fields,
                                                                      std::span<const std::string> delete_fields,
                                                                      bool upsert) {
    // A line break in a label, key or value would split its line: the rest could pass for another
    // field or for the ":::" that ends the block.
    if (has_control_char(label)) return std::unexpected(SecretBlockErrorKind::InvalidInput);
    for (const SecretField& f : fields) {
        if (has_control_char(f.key) || has_control_char(f.value.view()))
            return std::unexpected(SecretBlockErrorKind::InvalidInput);
    }

    const bool ended_with_lf = body.ends_with('\n');
    CodeFenceState fence;
    const auto lines = walk_body(body, &fence);
    const auto found = find_in(lines, label);
    std::string result;
    std::size_t inner_count = 0;

    if (found) {
        base::SecretString inner;
        for (std::size_t i = found->open + 1; i < found->close; ++i) {
            if (i > found->open + 1) inner.append("\n");
            inner.append(lines[i].text);
        }
        // There is no key here to open the value, and adding plain fields beside it would leave
        // contents that no longer form one sealed value.
        if (is_encrypted_value(inner.view())) return std::unexpected(SecretBlockErrorKind::Sealed);

        struct Item {
            std::optional<SecretField> field;
            std::string_view plain;
        };
        // One item per line keeps plain lines in their place among the fields. The views in plain
        // refer to the text in lines, which must outlive the items.
        std::vector<Item> items;
        for (std::size_t i = found->open + 1; i < found->close; ++i)
            items.push_back(Item{parse_secret_field_line(lines[i].text), lines[i].text});

        for (const SecretField& f : fields) {
            auto it = std::find_if(items.begin(), items.end(),
                                   [&](const Item& x) { return x.field && x.field->key == f.key; });
            if (it != items.end()) {
                // An empty value removes the first field with that key, or does nothing if there
                // is none. A new key goes to the end of the block.
                if (f.value.empty())
                    items.erase(it);
                else
                    it->field = SecretField{f.key, f.value};
            } else if (!f.value.empty()) {
                items.push_back(Item{SecretField{f.key, f.value}, {}});
            }
        }
        // Runs after the updates, so a key named in both lists ends up removed, along with all its
        // repeats.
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
        // A block left without items, or with a single blank line, is written as just its opening
        // and closing lines, and inner_count stays 0 to match.
        if (!new_inner.empty()) {
            joined.append("\n");
            joined.append(new_inner.view());
            inner_count = items.size();  // one line per item, empty ones included
        }
        for (std::size_t i = found->close; i < lines.size(); ++i) {
            joined.append("\n");
            joined.append(lines[i].text);
        }
        // The cut into lines leaves the final break out, also after a blank last line.
        if (ended_with_lf) joined.append("\n");
        result.assign(joined.view());
    } else {
        if (!upsert) return std::unexpected(SecretBlockErrorKind::BlockNotFound);
        std::string block = secret_opening_line(label) + "\n";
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
        if (fence.open) {
            if (!before.empty() && !before.ends_with('\n')) before.push_back('\n');
            before.append(fence.run_length, fence.fence_char);
            before.push_back('\n');
        }
        // Leaves one blank line before the new block: "a" gets two LFs, "a" with an LF gets one,
        // and an empty body gets none.
        std::string_view sep = "\n\n";
        if (before.empty() || before.ends_with("\n\n"))
            sep = "";
        else if (before.ends_with('\n'))
            sep = "\n";
        result.reserve(before.size() + sep.size() + block.size() + 1);
        result.append(before).append(sep).append(block);
        if (ended_with_lf) result.push_back('\n');
        base::secure_zero(block.data(), block.size());
        base::secure_zero(before.data(), before.size());
    }

    // A key written as a fence delimiter would move the block's end and leave its fields
    // out of the encrypted extent, or turn the field into a line no lookup finds again; such
    // input is refused. A field also named for removal is rightly absent from an edited block.
    const auto removed = [&](const std::string& key) {
        return found && std::find(delete_fields.begin(), delete_fields.end(), key) != delete_fields.end();
    };
    const auto result_lines = walk_body(result);
    const auto check = find_in(result_lines, label);
    // Compares the lines between the block's ends with the number written. A block that now ends
    // elsewhere, or a lookup that lands on another block, gives a different count.
    bool sound = check && check->close - check->open - 1 == inner_count;
    // Reads each field back by its key. The key "a:b" with the value "c" is written as "a:b: c",
    // which reads back as the key "a", so the edit is refused.
    for (std::size_t k = 0; sound && k < fields.size(); ++k) {
        if (fields[k].value.empty() || removed(fields[k].key)) continue;
        bool found = false;
        for (std::size_t i = check->open + 1; i < check->close && !found; ++i) {
            const auto f = parse_secret_field_line(result_lines[i].text);
            found = f && f->key == base::utf8::trim(fields[k].key);
        }
        sound = found;
    }
    if (!sound) {
        base::secure_zero(result.data(), result.size());
        return std::unexpected(SecretBlockErrorKind::InvalidInput);
    }
    // Must be worked out before result is moved from in the next statement.
    const bool now_empty = body_is_effectively_empty(result);
    return UpsertResult{std::move(result), now_empty};
}

bool body_is_effectively_empty(std::string_view body) {
    if (contains_secret_block(body)) return false;
    for (std::string_view line : split_body_lines(body)) {
        const std::string_view t = base::utf8::trim(line);
        // Any line whose trimmed text begins with "#" passes, including "#note" without a space.
        if (!t.empty() && !t.starts_with('#')) return false;
    }
    return true;
}

}  // namespace nuvrel::pages
