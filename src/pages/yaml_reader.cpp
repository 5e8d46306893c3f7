/*
 * Builds a tree of Nodes from YAML text by pulling libyaml's events one at a time. An opening
 * sequence or mapping goes on a stack, and once closed it is moved into the collection below it,
 * or becomes the root. Scalars take the same path without being stacked. Parser and Event free
 * libyaml's memory on each return, and a failure comes back as text, with a position where one is
 * at hand.
 */
#include <fmt/format.h>
#include <yaml.h>

#include <cstring>
#include <memory>

#include "pages/yaml.hpp"

namespace nuvrel::pages::yaml {
namespace {

std::string at(const yaml_mark_t& m) {
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

struct Parser {
    yaml_parser_t p;
    bool ok;
    Parser() { ok = yaml_parser_initialize(&p) != 0; }
    ~Parser() {
        if (ok) yaml_parser_delete(&p);
    }
};

struct Event {
    yaml_event_t e;
    bool live = false;
    ~Event() {
        if (live) yaml_event_delete(&e);
    }
};

}  // namespace

bool Node::is_null() const noexcept {
    // Only an untagged, unquoted scalar can be null: `~` is null, while `"~"` and `!!str null` are
    // text.
    return kind == Kind::Scalar && plain &&
           (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

std::expected<Node, std::string> parse_document(std::string_view text, int max_depth) {
    Parser parser;
    if (!parser.ok) return std::unexpected(std::string("out of memory"));
    // libyaml keeps the pointer and does not copy, so the text must outlive the parser; the length
    // is passed, so no closing NUL is needed.
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

    std::vector<Node> stack;
    Node root;
    bool have_root = false;
    int documents = 0;

    // A mapping's items hold keys and values in turn: `a: [1, 2]` gives a mapping of two items,
    // `a` and a sequence. Duplicate keys are all kept.
    const auto attach = [&](Node&& n) {
        if (stack.empty()) {
            root = std::move(n);
            have_root = true;
        } else {
            stack.back().items.push_back(std::move(n));
        }
    };

    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) {
            std::string msg = parser.p.problem ? parser.p.problem : "invalid YAML";
            if (parser.p.context) msg = std::string(parser.p.context) + ": " + msg;
            return std::unexpected(msg + at(parser.p.problem_mark));
        }
        // Set only after a successful parse, since a failed one leaves no event to delete.
        ev.live = true;
        const yaml_event_t& e = ev.e;
        switch (e.type) {
            case YAML_STREAM_START_EVENT:
            case YAML_NO_EVENT:
                break;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1)
                    return std::unexpected(
                        "deserializing from YAML containing more than one document is not supported");
                break;
            case YAML_DOCUMENT_END_EVENT:
                break;
            case YAML_STREAM_END_EVENT:
                // Empty text has no document at all and ends here; a bare `---` yields an empty
                // plain scalar instead, which is_null accepts.
                if (!have_root) return std::unexpected(std::string("EOF while parsing a value"));
                return root;
            case YAML_ALIAS_EVENT:
                return std::unexpected("aliases are not allowed in front matter" + at(e.start_mark));
            case YAML_SCALAR_EVENT: {
                Node n;
                n.kind = Node::Kind::Scalar;
                n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr;
                n.mark = {e.start_mark.line + 1, e.start_mark.column + 1};
                attach(std::move(n));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Counts the collections already open: with max_depth 2, `[[1]]` passes and the
                // third bracket of `[[[1]]]` is refused.
                if (static_cast<int>(stack.size()) >= max_depth)
                    return std::unexpected("recursion limit exceeded" + at(e.start_mark));
                Node n;
                n.kind = e.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::Sequence : Node::Kind::Mapping;
                n.mark = {e.start_mark.line + 1, e.start_mark.column + 1};
                stack.push_back(std::move(n));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // libyaml pairs each end with a start, so the stack is not empty. The pop must
                // precede attach, which would otherwise put the node into its own emptied place.
                Node n = std::move(stack.back());
                stack.pop_back();
                attach(std::move(n));
                break;
            }
        }
    }
}

}  // namespace nuvrel::pages::yaml
