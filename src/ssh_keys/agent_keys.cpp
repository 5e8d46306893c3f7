#include "ssh_keys/agent_keys.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/page.hpp"
#include "pages/walk.hpp"

namespace nuvrel::ssh_keys {
namespace {

constexpr std::string_view kKeysTarget = "nuvrel_lib::ssh_agent::keys";

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

const pages::SecretField* first_field(const std::vector<pages::SecretField>& fields, std::string_view name) {
    for (const auto& f : fields)
        if (ascii_iequal(f.key, name)) return &f;
    return nullptr;
}

// The tag can only be spelt out or hidden behind a double-quoted escape, so a page with neither
// skips the front-matter parse, which is most of a request's cost in a large vault.
bool may_carry_key_tag(std::string_view text) {
    if (text.find('\\') != std::string_view::npos) return true;
    constexpr std::string_view tag = "ssh-key";
    return std::search(text.begin(), text.end(), tag.begin(), tag.end(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           }) != text.end();
}

struct KeyPage {
    std::string path;
    std::string title;
    base::SecretString body;  // stored form; decrypted only below
};

std::optional<base::SecretString> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    base::SecretString text(std::string_view{});
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append({buf, static_cast<std::size_t>(in.gcount())});
    base::secure_zero(buf, sizeof buf);
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::expected<PrivateKey, std::string> block_to_agent_key(const std::vector<pages::SecretField>& fields) {
    const pages::SecretField* pk = first_field(fields, "private_key");
    if (!pk) return std::unexpected(std::string("block has no private_key field"));
    auto decoded = parse_openssh_private_key(pk->value.view());
    NUVREL_CHECK(decoded);
    if (!decoded->is_encrypted()) return std::move(*decoded->key);
    const pages::SecretField* pass = first_field(fields, "passphrase");
    if (!pass) return std::unexpected(std::string("key is passphrase-protected and the block has no passphrase field"));
    return decrypt_private_key(*decoded, pass->value.view());
}

std::vector<AgentKey> load_agent_keys(const std::filesystem::path& vault_dir,
                                      std::span<const std::uint8_t> master_key) {
    std::vector<AgentKey> out;
    // The starting folder obeys the name rule too.
    const std::string root_name = vault_dir.filename().string();
    if (root_name.starts_with('.') || root_name == "_media") return out;

    std::vector<KeyPage> kept;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) {
        auto text = read_text(f.absolute);
        if (!text || !may_carry_key_tag(text->view()) || !base::utf8::is_valid(text->view())) return;
        auto parsed = pages::parse_page_text(text->view());
        if (!parsed) return;
        const bool tagged = std::any_of(parsed->meta.tags.begin(), parsed->meta.tags.end(),
                                        [](const std::string& t) { return ascii_iequal(t, "ssh-key"); });
        if (!tagged) return;
        kept.push_back(KeyPage{f.relative, parsed->meta.title, base::SecretString(parsed->body)});
        base::secure_zero(parsed->body.data(), parsed->body.size());
    });
    std::sort(kept.begin(), kept.end(), [](const KeyPage& a, const KeyPage& b) { return a.path < b.path; });

    for (const auto& page : kept) {
        std::string plain = pages::decrypt_secret_blocks(page.body.view(), master_key);
        auto blocks = pages::parse_secret_blocks(plain);
        base::secure_zero(plain.data(), plain.size());
        for (const auto& block : blocks) {
            if (!first_field(block.fields, "private_key")) continue;
            std::optional<PublicKey> pub;
            if (const auto* field = first_field(block.fields, "public_key")) {
                if (auto p = parse_public_key_line(field->value.view())) pub = std::move(*p);
            }
            if (!pub) {
                auto opened = block_to_agent_key(block.fields);
                if (!opened) {
                    base::log::warn(kKeysTarget, "[ssh-agent] key '{}' on {} skipped: {}", block.label, page.path,
                                    opened.error());
                    continue;
                }
                pub = std::move(opened->public_key);
            }
            AgentKey key;
            key.page = page.path;
            key.page_title = page.title;
            key.label = block.label;
            key.key_blob = pub->blob;
            key.public_key = std::move(*pub);
            key.comment = key.label + " (" + key.page_title + ")";
            out.push_back(std::move(key));
        }
    }
    return out;
}

}  // namespace nuvrel::ssh_keys
