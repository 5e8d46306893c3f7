/*
 * Turns the SSH keys stored in a vault's pages into the agent's identities and opens their private
 * halves. A listing first walks the files and gathers the tagged pages in their stored form, then
 * sorts them, decrypts them page by page and describes the blocks that have a private key. An
 * optional KeptKeys carries work from call to call: what was read of unchanged files, and keys
 * already opened. Both stores share one mutex, held for map access but not while files are read or
 * keys opened.
 */
#include "ssh_keys/agent_keys.hpp"

#include <openssl/evp.h>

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

// Folds A-Z alone, whatever the locale; other bytes must match exactly. The size test comes first
// because std::equal reads as many bytes of b as a has.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The first of several fields with the same name wins. The pointer leads into the caller's vector
// and is good only as long as that is unchanged.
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
    // The last read usually falls short and fails with bytes still in the buffer: a file of 10000
    // bytes gives 8192, then 1808, so gcount() is tested too.
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append({buf, static_cast<std::size_t>(in.gcount())});
    base::secure_zero(buf, sizeof buf);
    // Reaching the end sets eofbit and failbit, not badbit, so this drops only a text cut short by
    // a read error.
    if (in.bad()) return std::nullopt;
    return text;
}

// Each field that block_to_agent_key reads, length-prefixed, so no two blocks it would open
// differently share a digest.
std::optional<std::array<std::uint8_t, 32>> key_fields_digest(const pages::SecretField& key,
                                                              const pages::SecretField* pass) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    // After one failed step the later ones are skipped, and the single test of ok at the end
    // covers them all.
    auto part = [&](const void* p, std::size_t n) { ok = ok && EVP_DigestUpdate(ctx.get(), p, n) == 1; };
    auto text = [&](std::string_view s) {
        const std::uint64_t n = s.size();
        part(&n, sizeof n);
        part(s.data(), s.size());
    };
    // A block without a passphrase field adds 0 here, one with an empty passphrase adds 1 and a
    // zero length, so the two get different digests.
    const std::uint8_t has_pass = pass ? 1 : 0;
    text(key.value.view());
    part(&has_pass, 1);
    if (pass) text(pass->value.view());
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
    return out;
}

// Keys of edited pages pile up: past this many, all are let go and opened again when asked for.
constexpr std::size_t kMaxKept = 64;

// The key page a file's text is: tagged "ssh-key", its body kept in the stored form.
std::optional<KeyPage> key_page_of(std::string_view text, const std::string& relative) {
    if (!may_carry_key_tag(text) || !base::utf8::is_valid(text)) return std::nullopt;
    auto parsed = pages::parse_page_text(text);
    if (!parsed) return std::nullopt;
    const bool tagged = std::any_of(parsed->meta.tags.begin(), parsed->meta.tags.end(),
                                    [](const std::string& t) { return ascii_iequal(t, "ssh-key"); });
    if (!tagged) return std::nullopt;
    // The body goes into the page before the parser's copy is wiped; the other way round the page
    // would hold zeros.
    KeyPage page{relative, parsed->meta.title, base::SecretString(parsed->body)};
    base::secure_zero(parsed->body.data(), parsed->body.size());
    return page;
}

}  // namespace

std::expected<PrivateKey, std::string> block_to_agent_key(const std::vector<pages::SecretField>& fields) {
    const pages::SecretField* pk = first_field(fields, "private_key");
    if (!pk) return std::unexpected(std::string("block has no private_key field"));
    auto decoded = parse_openssh_private_key(pk->value.view());
    NUVREL_CHECK(decoded);
    // An unencrypted key is returned at once, so a passphrase field beside it is ignored rather
    // than an error.
    if (!decoded->is_encrypted()) return std::move(*decoded->key);
    const pages::SecretField* pass = first_field(fields, "passphrase");
    if (!pass) return std::unexpected(std::string("key is passphrase-protected and the block has no passphrase field"));
    return decrypt_private_key(*decoded, pass->value.view());
}

namespace {
// Gets the public half by opening the private key. With a cache the opened key stays there, so a
// later signature with the same block finds it ready.
std::expected<PublicKey, std::string> open_public_key(const std::string& page,
                                                      const std::vector<pages::SecretField>& fields, KeptKeys* kept) {
    if (!kept) {
        NUVREL_TRY(opened, block_to_agent_key(fields));
        return std::move(opened.public_key);
    }
    NUVREL_TRY(opened, kept->open(page, fields));
    return opened->public_key();
}
}  // namespace

std::vector<AgentKey> load_agent_keys(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key,
                                      KeptKeys* kept) {
    std::vector<AgentKey> out;
    // The starting folder obeys the name rule too.
    const std::string root_name = vault_dir.filename().string();
    if (root_name.starts_with('.') || root_name == "_media") return out;

    // The map is moved out, so the walk needs no lock; a second listing running meanwhile finds it
    // empty and reads the files itself.
    KeptKeys::SeenFiles seen = kept ? kept->take_seen() : KeptKeys::SeenFiles{};
    KeptKeys::SeenFiles next;
    std::vector<KeyPage> pages_found;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) {
        if (kept) {
            auto it = seen.find(f.absolute.native());
            if (it != seen.end() && base::file_stamp(f.absolute) == it->second.stamp) {
                // An unchanged file without the tag has an entry too, with key_page false, and is
                // passed over unread. The copy must precede extract(), which invalidates the
                // iterator.
                if (it->second.key_page) pages_found.push_back(KeyPage{f.relative, it->second.title, it->second.body});
                next.insert(seen.extract(it));
                return;
            }
        }
        std::optional<base::SecretString> text;
        std::optional<base::FileStamp> stamp;
        if (kept) {
            if (auto read = base::read_secret_file_stamped(f.absolute)) {
                text = std::move(read->text);
                stamp = read->stamp;
            }
        } else {
            text = read_text(f.absolute);
        }
        // A file that could not be read gets no entry, so the next listing tries it again.
        if (!text) return;
        auto page = key_page_of(text->view(), f.relative);
        if (stamp) {
            KeptKeys::SeenFile s{*stamp, page.has_value(), page ? page->title : std::string(),
                                 page ? page->body : base::SecretString()};
            next.insert_or_assign(f.absolute.native(), std::move(s));
        }
        if (page) pages_found.push_back(std::move(*page));
    });
    // Entries still in `seen` belong to files changed or no longer met by the walk; they are
    // dropped, so the store does not grow with deleted pages.
    if (kept) kept->keep_seen(std::move(next));
    std::sort(pages_found.begin(), pages_found.end(),
              [](const KeyPage& a, const KeyPage& b) { return a.path < b.path; });

    for (const auto& page : pages_found) {
        std::string plain = pages::decrypt_secret_blocks(page.body.view(), master_key);
        auto blocks = pages::parse_secret_blocks(plain);
        // The blocks are used after this wipe, so they must own their values and not point into
        // `plain`.
        base::secure_zero(plain.data(), plain.size());
        for (const auto& block : blocks) {
            if (!first_field(block.fields, "private_key")) continue;
            std::optional<PublicKey> pub;
            // A usable public_key line spares opening the private key, which may need a
            // passphrase. A missing or unparsable line falls through to opening it.
            if (const auto* field = first_field(block.fields, "public_key")) {
                if (auto p = parse_public_key_line(field->value.view())) pub = std::move(*p);
            }
            if (!pub) {
                auto opened = open_public_key(page.path, block.fields, kept);
                // One key that cannot be opened, say for want of its passphrase field, costs only
                // its own entry; the remaining blocks and pages are still listed.
                if (!opened) {
                    base::log::warn(kKeysTarget, "[ssh-agent] key '{}' on {} skipped: {}", block.label, page.path,
                                    opened.error());
                    continue;
                }
                pub = std::move(*opened);
            }
            AgentKey key;
            key.page = page.path;
            key.page_title = page.title;
            key.label = block.label;
            // The blob is copied before *pub is moved away on the next line; swapped, it would be
            // read from a moved-from key.
            key.key_blob = pub->blob;
            key.public_key = std::move(*pub);
            key.comment = key.label + " (" + key.page_title + ")";
            out.push_back(std::move(key));
        }
    }
    return out;
}

std::expected<std::shared_ptr<const KeptKey>, std::string> KeptKeys::open(
    const std::string& page, const std::vector<pages::SecretField>& fields) {
    const pages::SecretField* pk = first_field(fields, "private_key");
    // Without a key field or its digest there is nothing to find the key by: opened, not kept.
    const auto digest = pk ? key_fields_digest(*pk, first_field(fields, "passphrase")) : std::nullopt;
    // The filler used without a digest is neither looked up nor stored, since both steps are
    // passed over in that case.
    std::pair<std::string, Digest> id{page, digest.value_or(Digest{})};
    if (digest) {
        std::lock_guard lock(mutex_);
        if (auto it = kept_.find(id); it != kept_.end()) return it->second;
    }
    // Opened with the mutex free, so other callers need not wait. Two threads that miss the same
    // id both open the key; the later one replaces the entry, and each result stays valid.
    NUVREL_TRY(opened, block_to_agent_key(fields));
    auto kept = std::make_shared<const KeptKey>(std::move(opened));
    if (!digest) return kept;
    std::lock_guard lock(mutex_);
    // With 64 keys held, the next insertion leaves just the new one. Callers still signing with a
    // dropped key keep it alive through their shared_ptr.
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.insert_or_assign(std::move(id), kept);
    return kept;
}

std::size_t KeptKeys::size() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

KeptKeys::SeenFiles KeptKeys::take_seen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
}

// Replaces the stored map without merging. When two listings overlap, the one that finishes last
// decides what is remembered, at the price of some files being read again.
void KeptKeys::keep_seen(SeenFiles seen) {
    std::lock_guard lock(mutex_);
    seen_ = std::move(seen);
}

}  // namespace nuvrel::ssh_keys
