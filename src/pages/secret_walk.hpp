#pragma once
// The one walk that decides where secret blocks start and end; every body operation and
// the plaintext detector read block extents from here so that they always agree.
#include <cstddef>
#include <string_view>
#include <vector>

#include "pages/secret.hpp"

namespace nuvrel::pages {

inline constexpr std::size_t kNoClose = static_cast<std::size_t>(-1);

struct BodyLine {
    std::string_view text;
    bool delimiter = false;  // a code-fence delimiter line
    bool fenced = false;     // a delimiter or inside an open fence
    bool opening = false;    // an opening line outside any fence
    bool closing = false;    // a ":::" line outside any fence
    // Opening lines only: where a block opened here ends. The first closing line after it;
    // when there is none, the first ":::" line after it even inside a fence, so a fence left
    // open inside a block never carries the block's lines past its end; kNoClose when no
    // ":::" line follows at all.
    std::size_t block_end = kNoClose;
};

// Lines of the body with their fence and block roles. A fence still open where a block ends
// ends with the block, as it does in the stored form, where the block's lines are one value.
// `end` receives the fence state after the last line.
std::vector<BodyLine> walk_body(std::string_view body, CodeFenceState* end = nullptr);

struct BlockExtent {
    std::size_t open;
    std::size_t close;  // kNoClose when no closing line follows
};

// The outermost blocks in line order; only the last one can lack a closing line.
std::vector<BlockExtent> outer_blocks(const std::vector<BodyLine>& lines);

// The region that readers without access to secrets must not see, per line.
enum class HiddenRole { Visible, Opening, Hidden, Closing };
// Covers every block, and also anything after a ":::secret[" line that is not a block
// (inside a fence, or with a malformed label) up to the next ":::" line.
std::vector<HiddenRole> hidden_regions(const std::vector<BodyLine>& lines);

bool has_opening_prefix(std::string_view line) noexcept;

}  // namespace nuvrel::pages
