// Secret blocks in a page body: the block finder, the opening and field line parsers, redaction,
// and decryption under a fixed key.
#include <string>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "pages/secret.hpp"
#include "pages/secret_lines.hpp"

// Runs the block functions over one body, first those that list and locate blocks, whose answers
// are checked against each other, then the line parsers, redaction, decryption and an edit. The
// results of the latter group are discarded: those calls only have to return for any input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    using namespace nuvrel::pages;
    const auto body = fuzz::as_text(data, size);
    const auto lines = split_body_lines(body);
    const auto labels = list_secret_labels(body);
    const auto blocks = parse_secret_blocks(body);
    fuzz::check(contains_secret_block(body) == !labels.empty(), "a listed label means a block");
    for (const auto& label : labels) {
        // A listed label may still find no block lines, which is accepted; when lines are found,
        // the closing line must come strictly after the opening one.
        auto found = find_secret_block_lines(body, label);
        if (found)
            fuzz::check(found->open < lines.size() && found->close < lines.size() && found->open < found->close,
                        "block lines inside the body");
    }
    // One fence state is carried through the whole body, so the lines must be fed to it in order.
    CodeFenceState fence;
    for (auto line : lines) {
        (void)observe_fence_line(fence, line);
        (void)parse_secret_fence_label(line);
        (void)parse_secret_field_line(line);
        (void)nuvrel::base::utf8::trim(line);
    }
    (void)redact_secret_blocks(body);
    (void)body_is_effectively_empty(body);
    (void)decrypt_secret_blocks(body, fuzz::kKey);
    (void)decrypt_full_body(body, fuzz::kKey);
    // front() needs at least one block; the edit then puts back the first block's own label and
    // fields.
    if (!blocks.empty()) {
        auto edited = upsert_secret_block(body, blocks.front().label, blocks.front().fields, {}, true);
        (void)edited;
    }
    return 0;
}
