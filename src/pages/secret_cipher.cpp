/*
 * Encrypts and decrypts secret blocks and whole bodies, and builds the document a page gives to
 * the search index. Both block directions go through rewrite_blocks, which copies the lines
 * outside closed blocks and hands each closed block's inner text to a callback that writes the
 * replacement. Encryption stops at the first failure and returns no body, while decryption keeps a
 * block it cannot open and goes on. The search document uses the same line walk but leaves hidden
 * lines out.
 */
#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/value_cipher.hpp"
#include "pages/encrypted_value.hpp"
#include "pages/log_targets.hpp"
#include "pages/secret.hpp"
#include "pages/secret_lines.hpp"
#include "pages/secret_walk.hpp"

namespace nuvrel::pages {

namespace {

// Inner text of a block: lines appended, an LF only once something non-empty was gathered.
base::SecretString inner_text(const std::vector<BodyLine>& lines, std::size_t from, std::size_t to) {
    base::SecretString text;
    for (std::size_t i = from; i < to; ++i) {
        // Blank lines at the start vanish, since the text is still empty when the next line
        // arrives: a blank line, "a" and "b" give "a", LF, "b". Later blank lines are kept.
        if (!text.empty()) text.append("\n");
        text.append(lines[i].text);
    }
    return text;
}

// Output lines joined with single LFs; reserved once and wiped if it must grow, since it
// may hold decrypted text.
class BodyWriter {
public:
    explicit BodyWriter(std::size_t reserve) { out_.reserve(reserve); }
    void line(std::string_view s) {
        // Must come before the appends, with one byte more for the LF. Otherwise the string could
        // grow by itself and free its old buffer without wiping it.
        room_for(s.size() + 1);
        if (!first_) out_.push_back('\n');
        out_.append(s);
        first_ = false;
    }
    // The line break after the last line, which the cut into lines does not carry.
    void final_break() {
        room_for(1);
        out_.push_back('\n');
    }
    std::string take() { return std::move(out_); }
    // Also covers the path where a block fails and the partial output is dropped. After take(), a
    // short text may still sit in the string's own inline buffer.
    ~BodyWriter() { base::secure_zero(out_.data(), out_.capacity()); }

private:
    void room_for(std::size_t more) {
        const std::size_t need = out_.size() + more;
        if (need <= out_.capacity()) return;
        std::string grown;
        grown.reserve(std::max(need, out_.capacity() * 2));
        grown.append(out_);
        // The old buffer is wiped once its text is copied and before the swap hands it to grown,
        // which frees it on return.
        base::secure_zero(out_.data(), out_.capacity());
        out_.swap(grown);
    }

    std::string out_;
    bool first_ = true;
};

template <class PerBlock>
std::string rewrite_blocks(std::string_view body, PerBlock&& per_block, bool& failed) {
    const auto lines = walk_body(body);
    const auto blocks = outer_blocks(lines);
    // Leaves room for base64, which turns 3 bytes into 4: a body of 1000 bytes reserves 1564. Many
    // small blocks can still exceed this, and room_for then takes over.
    BodyWriter out(body.size() + body.size() / 2 + 64);
    std::size_t next = 0;
    for (const BlockExtent& b : blocks) {
        // Copies everything up to and including the opening line, so the callback has only the
        // inner text to write.
        for (; next <= b.open; ++next) out.line(lines[next].text);
        if (b.close == kNoClose) {
            // Never closed: the lines stay in plain form, as they were.
            const auto inner = inner_text(lines, b.open + 1, lines.size());
            if (!inner.empty()) out.line(inner.view());
            next = lines.size();
            break;
        }
        const auto inner = inner_text(lines, b.open + 1, b.close);
        if (!per_block(inner, out)) {
            failed = true;
            return {};
        }
        // The closing line is written afresh, so spaces around the original ":::" are not kept.
        out.line(":::");
        next = b.close + 1;
    }
    for (; next < lines.size(); ++next) out.line(lines[next].text);
    if (body.ends_with('\n')) out.final_break();
    return out.take();
}

}  // namespace

PageResult<std::string> encrypt_secret_blocks(std::string_view body, std::span<const std::uint8_t> key) {
    std::string error;
    bool failed = false;
    std::string result = rewrite_blocks(
        body,
        [&](const base::SecretString& inner, BodyWriter& out) {
            // Keeps a second run over the stored form from encrypting a value twice.
            if (is_encrypted_value(inner.view())) {
                out.line(inner.view());
                return true;
            }
            auto sealed = crypto::encrypt_to_base64(key, inner.view());
            if (!sealed) {
                // rewrite_blocks reports only that a block failed, so the reason is carried out
                // through the captured string.
                error = sealed.error().to_string();
                return false;
            }
            out.line(std::string(crypto::kEncPrefix) + *sealed);
            return true;
        },
        failed);
    if (failed) return std::unexpected(PageError::crypto(std::move(error)));
    return result;
}

std::string decrypt_secret_blocks(std::string_view body, std::span<const std::uint8_t> key) {
    bool failed = false;
    return rewrite_blocks(
        body,
        [&](const base::SecretString& inner, BodyWriter& out) {
            const std::string_view t = base::utf8::trim(inner.view());
            if (!t.starts_with(crypto::kEncPrefix)) {
                // Writes a line even when the text is empty, so an empty block gains one blank
                // line. inner_text reads that back as empty, and repeated runs add no more.
                out.line(inner.view());
                return true;
            }
            auto plain = crypto::decrypt_value(key, t.substr(crypto::kEncPrefix.size()));
            if (!plain) {
                base::log::warn(kSecretLogTarget, "[secret] block decrypt failed, preserving ciphertext: {}",
                                plain.error().to_string());
                // Keeping the stored value means that a wrong key or a damaged block loses no
                // data, and the remaining blocks are still decrypted.
                out.line(inner.view());
                return true;
            }
            out.line(plain->view());
            return true;
        },
        failed);
}

PageResult<std::string> encrypt_full_body(std::string_view body, std::span<const std::uint8_t> key) {
    // The body is not cut into lines here, so its CRs and final line break are part of what is
    // encrypted.
    auto sealed = crypto::encrypt_to_base64(key, body);
    if (!sealed) return std::unexpected(PageError::crypto(sealed.error().to_string()));
    return std::string(crypto::kEncPrefix) + *sealed;
}

PageResult<std::string> decrypt_full_body(std::string_view body, std::span<const std::uint8_t> key) {
    // Trimming lets the value carry a line break or spaces around it. Unlike the block form, a
    // failed decryption here is an error, as there is no readable remainder to return.
    const std::string_view t = base::utf8::trim(body);
    if (!t.starts_with(crypto::kEncPrefix))
        return std::unexpected(PageError::crypto("content is not full-body encrypted"));
    auto plain = crypto::decrypt_value(key, t.substr(crypto::kEncPrefix.size()));
    if (!plain) return std::unexpected(PageError::crypto(plain.error().to_string()));
    return std::string(plain->view());
}

SearchDocument build_search_document(const Page& page) {
    SearchDocument doc;
    doc.page_id = page.meta.id;
    doc.title = page.meta.title;
    doc.folder = page.meta.folder;
    doc.path = page.path;
    for (std::size_t i = 0; i < page.meta.tags.size(); ++i) {
        if (i) doc.tags.push_back(' ');
        doc.tags += page.meta.tags[i];
    }
    // For an encrypted page only the id, title, folder, path and tags are filled in. The content
    // is not walked, so has_secrets stays false and the labels stay empty.
    if (page.meta.encrypted) return doc;

    const auto lines = walk_body(page.content);
    bool first = true;
    for (const BodyLine& l : lines) {
        if (!l.opening) continue;
        if (!first) doc.secret_labels.push_back(' ');
        doc.secret_labels += *parse_secret_fence_label(l.text);
        first = false;
        // Set for an unclosed block too, but not for a line that merely has the opening prefix.
        doc.has_secrets = true;
    }
    // Block contents never reach the index, under the same extent as redaction.
    const auto roles = hidden_regions(lines);
    doc.content.reserve(page.content.size());
    first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Drops the opening and closing lines as well, where redaction shows them. The labels are
        // still searchable through secret_labels.
        if (roles[i] != HiddenRole::Visible) continue;
        if (!first) doc.content.push_back('\n');
        doc.content.append(lines[i].text);
        first = false;
    }
    return doc;
}

}  // namespace nuvrel::pages
