#pragma once
// Where the secret blocks of a body lie and what state each is in, by the same extent rule
// that encryption and redaction use, so a report never disagrees with what is stored.
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::pages {

struct LocatedSecretBlock {
    std::string label;       // as the opening line gives it, escapes undone
    bool encrypted = false;  // the trimmed contents begin with "enc:v1:"
    bool empty = false;      // nothing but white space inside
    bool closed = false;     // false when the text ends inside the block
    bool operator==(const LocatedSecretBlock&) const = default;
};

// The outermost blocks in order of appearance. Never fails.
std::vector<LocatedSecretBlock> locate_secret_blocks(std::string_view text);

}  // namespace nuvrel::pages
