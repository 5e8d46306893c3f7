/*
 * Pairs the extents of the outermost blocks with the walked lines they index, and judges each
 * block by its joined, trimmed contents.
 */
#include "pages/located_blocks.hpp"

#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/secret_walk.hpp"

namespace nuvrel::pages {

std::vector<LocatedSecretBlock> locate_secret_blocks(std::string_view text) {
    const auto lines = walk_body(text);
    std::vector<LocatedSecretBlock> out;
    for (const BlockExtent& b : outer_blocks(lines)) {
        LocatedSecretBlock block;
        block.label = *parse_secret_fence_label(lines[b.open].text);
        block.closed = b.close != kNoClose;
        const std::size_t end = block.closed ? b.close : lines.size();
        // The contents may be plaintext secrets: wiped storage.
        base::SecretString contents;
        for (std::size_t i = b.open + 1; i < end; ++i) {
            if (i > b.open + 1) contents.append("\n");
            contents.append(lines[i].text);
        }
        const std::string_view t = base::utf8::trim(contents.view());
        block.empty = t.empty();
        block.encrypted = t.size() >= 7 && t.starts_with("enc:v1:");
        out.push_back(std::move(block));
    }
    return out;
}

}  // namespace nuvrel::pages
