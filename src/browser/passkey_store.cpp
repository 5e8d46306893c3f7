/*
 * Keeps passkeys as secret blocks on vault pages: the vault is walked for pages, bodies are opened
 * to plain text, and blocks are located by line number. Loading and listing take no lock and pass
 * over a page that does not open. A change holds the vault's lock, then the lock of the page's
 * file, edits the opened text, seals it in the form it was stored in and writes it under front
 * matter read afresh. Saving borrows the caller's vault lock, so checks and save can share one
 * hold; recording a use and deleting acquire it themselves.
 */
#include "browser/passkey_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/expected.hpp"
#include "base/file_lock.hpp"
#include "base/utf8.hpp"
#include "browser/encodings.hpp"
#include "pages/block_edit.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret_lines.hpp"
#include "pages/secret_walk.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"

namespace nuvrel::browser {

namespace fs = std::filesystem;
using pages::PageError;
using pages::PageResult;

namespace {

// Compared exactly with the folder in a page's front matter, so a page counts by what its text
// says and not by the directory its file lies in.
constexpr std::string_view kFolder = "passkeys";

// Folds only A to Z, so "Example.com" equals "example.com" while bytes outside ASCII must match
// exactly. The sizes are compared first because this form of std::equal reads as many characters
// from `b` as `a` has.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Pages of folder "passkeys"; only those titled `rp_id` when one is given.
std::vector<PasskeyPage> passkey_pages(const fs::path& vault_dir, std::optional<std::string_view> rp_id) {
    std::vector<PasskeyPage> out;
    // A file that cannot be read or parsed is skipped and the walk goes on. The body is kept as
    // stored, and the encrypted flag travels with it so that `open_body` knows which way to open
    // it.
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& file) {
        if (!pages::is_page_file_name(file.absolute.filename().string())) return;
        auto text = pages::read_walked_file(file.absolute);
        if (!text) return;
        auto parsed = pages::parse_page_text(*text);
        if (!parsed || parsed->meta.folder != kFolder) return;
        if (rp_id && !ascii_iequal(parsed->meta.title, *rp_id)) return;
        out.push_back({file.relative, std::move(parsed->body), parsed->meta.encrypted});
    });
    // The order must not depend on the walk: `target_page_labels` and `save_passkey_block` both
    // use the first page found and have to arrive at the same one.
    std::stable_sort(out.begin(), out.end(),
                     [](const PasskeyPage& a, const PasskeyPage& b) { return a.path < b.path; });
    return out;
}

// The body with whole-body encryption and every block opened, as the writers see it.
PageResult<std::string> open_body(const PasskeyPage& page, std::span<const std::uint8_t> key) {
    if (!page.encrypted) return pages::decrypt_secret_blocks(page.body, key);
    auto whole = pages::decrypt_full_body(page.body, key);
    NUVREL_CHECK(whole);
    // Blocks may be sealed inside an encrypted body as well, hence the second pass. The text
    // between the two passes is already readable, so it is zeroed before returning.
    std::string text = pages::decrypt_secret_blocks(*whole, key);
    base::secure_zero(whole->data(), whole->size());
    return text;
}

// The counterpart of `open_body`. The flag has to be the one the page was opened with, because
// `write_page` keeps the front matter's own encrypted mark and the body must agree with it.
PageResult<std::string> seal_body(bool encrypted, std::string_view text, std::span<const std::uint8_t> key) {
    return encrypted ? pages::encrypt_full_body(text, key) : pages::encrypt_secret_blocks(text, key);
}

// One closed block with its own lines: labels may repeat on a page, so blocks are told apart by place.
struct PlacedBlock {
    std::size_t open = 0, close = 0;
    std::string label;
    std::vector<pages::SecretField> fields;
    // With a repeated field the earliest line wins. The pointer leads into this block's `fields`,
    // and is null when the name is absent.
    const pages::SecretField* first(std::string_view name) const {
        for (const auto& f : fields)
            if (f.key == name) return &f;
        return nullptr;
    }
    // A block without a type field, or with another spelling such as "Passkey", is not a passkey
    // and is left alone by the code that reads, edits or deletes them.
    bool is_passkey() const {
        const auto* t = first("type");
        return t && t->value.view() == "passkey";
    }
};

std::vector<PlacedBlock> placed_blocks(std::string_view text) {
    const auto lines = pages::walk_body(text);
    std::vector<PlacedBlock> out;
    for (const auto& extent : pages::outer_blocks(lines)) {
        // An unclosed fence has no end line to bound its fields, so reading stops there; the
        // blocks before it are still returned.
        if (extent.close == pages::kNoClose) break;
        PlacedBlock b;
        b.open = extent.open;
        b.close = extent.close;
        b.label = pages::parse_secret_fence_label(lines[extent.open].text).value_or("");
        for (std::size_t i = extent.open + 1; i < extent.close; ++i)
            if (auto f = pages::parse_secret_field_line(lines[i].text)) b.fields.push_back(std::move(*f));
        out.push_back(std::move(b));
    }
    return out;
}

// A missing field and an empty one both give "". Callers that must tell them apart, as for
// `last_used`, ask `first` beforehand. The copy is a plain string that nothing wipes, so private
// keys are read through `first` instead.
std::string field_text(const PlacedBlock& b, std::string_view name) {
    const auto* f = b.first(name);
    return f ? std::string(f->value.view()) : std::string();
}

// Front matter as the file has it now, the new body, "passkey" among the tags, updated_at now.
PageResult<pages::Page> write_page(const fs::path& vault_dir, std::string_view path, std::string_view stored_body,
                                   bool add_tag, const base::Clock& clock) {
    auto file = pages::resolve_page_path(vault_dir, path);
    NUVREL_CHECK(file);
    // The error code form does not throw; a file whose existence cannot be determined is reported
    // as not found.
    std::error_code ec;
    if (!fs::exists(*file, ec)) return std::unexpected(PageError::page_not_found(std::string(path)));
    auto current = pages::load_page(vault_dir, path);
    NUVREL_CHECK(current);
    // Only the body comes from the caller. Title, folder and the other properties are taken from
    // the file as it stands at this moment, so the write does not put back older ones.
    pages::PageMeta meta = current->meta;
    if (add_tag && std::find(meta.tags.begin(), meta.tags.end(), "passkey") == meta.tags.end())
        meta.tags.emplace_back("passkey");
    meta.updated_at = base::UtcDateTime::now(clock);
    auto text = pages::render_page_text(meta, stored_body);
    NUVREL_CHECK(text);
    NUVREL_CHECK(pages::replace_page_file(*file, *text));
    return pages::Page{std::move(meta), std::string(stored_body), std::string(path)};
}

// The page at `page_path` opened for a change of one passkey block, the lock of its file held.
struct OpenedPage {
    // The destructor body zeroes the text first; then the members go in reverse order, `file_lock`
    // before the rest. The lock therefore lasts as long as the object, which callers keep until
    // the page is written.
    PasskeyPage page;
    std::string text;
    pages::PageLock file_lock;
    ~OpenedPage() { base::secure_zero(text.data(), text.size()); }
};

PageResult<std::unique_ptr<OpenedPage>> open_page(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                  std::string_view page_path) {
    auto opened = std::make_unique<OpenedPage>();
    // The lock comes before the load: were the page read first, another holder of the lock could
    // change it in between and the later write would drop that change.
    opened->file_lock = pages::lock_page(vault_dir, page_path);
    auto page = pages::load_page(vault_dir, page_path);
    NUVREL_CHECK(page);
    opened->page = {std::string(page_path), std::move(page->content), page->meta.encrypted};
    auto text = open_body(opened->page, key);
    NUVREL_CHECK(text);
    opened->text = std::move(*text);
    return opened;
}

// Compares the base64url text byte for byte, without decoding. The result points into `blocks`, so
// that vector must outlive its use.
const PlacedBlock* find_by_credential(const std::vector<PlacedBlock>& blocks, std::string_view credential_id) {
    for (const auto& b : blocks) {
        const auto* id = b.first("credential_id");
        if (b.is_passkey() && id && id->value.view() == credential_id) return &b;
    }
    return nullptr;
}

}  // namespace

std::vector<PasskeyPage> find_passkey_pages(const fs::path& vault_dir, std::string_view rp_id) {
    return passkey_pages(vault_dir, rp_id);
}

std::vector<StoredPasskey> load_passkeys(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                         std::string_view rp_id) {
    std::vector<StoredPasskey> out;
    for (const auto& page : passkey_pages(vault_dir, rp_id)) {
        auto text = open_body(page, key);
        if (!text) continue;
        for (const auto& b : placed_blocks(*text)) {
            // All three fields are needed to sign in and name the account, so a block lacking one
            // is skipped, as is one whose key or user id does not decode. `list_passkeys` asks for
            // less and may show a block that is not returned here.
            const auto *id = b.first("credential_id"), *pk = b.first("private_key"), *user = b.first("user_id");
            if (!b.is_passkey() || !id || !pk || !user) continue;
            auto private_key = decode_base64url_secret(pk->value.view());
            auto user_id = decode_base64url(user->value.view());
            if (!private_key || !user_id) continue;
            StoredPasskey p;
            p.page_path = page.path;
            p.label = b.label;
            // The page was chosen by its title, so a block with no rp_id of its own belongs to the
            // relying party that was asked for.
            p.rp_id = b.first("rp_id") ? field_text(b, "rp_id") : std::string(rp_id);
            p.rp_name = field_text(b, "rp_name");
            p.credential_id = std::string(id->value.view());
            p.user_name = field_text(b, "user_name");
            p.user_display_name = field_text(b, "user_display_name");
            p.created = field_text(b, "created");
            if (b.first("last_used")) p.last_used = field_text(b, "last_used");
            p.user_id = std::move(*user_id);
            p.private_key = std::move(*private_key);
            out.push_back(std::move(p));
        }
        // The opened text holds the private keys of the page in readable form.
        base::secure_zero(text->data(), text->size());
    }
    return out;
}

// ---- the lock ----------------------------------------------------------------------------------

struct PasskeyLock::Held {
    // Members are destroyed from last to first: the file lock, then the mutex's lock, then the
    // share that keeps the mutex itself alive. Reordering them could destroy a mutex that is still
    // locked.
    std::shared_ptr<std::mutex> mutex;
    std::unique_lock<std::mutex> in_process;
    std::optional<base::FileLock> across_processes;
};

PasskeyLock::PasskeyLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Moving leaves the source with a null `held_`, which the destructor checks for. Assigning over a
// held lock frees the old `Held` through its members, which also lets go of the file before the
// mutex.
PasskeyLock::PasskeyLock(PasskeyLock&&) noexcept = default;
PasskeyLock& PasskeyLock::operator=(PasskeyLock&&) noexcept = default;
PasskeyLock::~PasskeyLock() {
    if (!held_) return;
    held_->across_processes.reset();  // the file lock first, while the mutex still holds others back
    held_->in_process.unlock();
}

PageResult<PasskeyLock> PasskeyLock::acquire(const fs::path& vault_dir) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;
    std::error_code ec;
    // Different spellings of one directory, such as "vault" and "vault/../vault", must share a
    // mutex, so the resolved path is the key. If it cannot be resolved, the path as given is used.
    const fs::path real = fs::weakly_canonical(vault_dir, ec);
    auto held = std::make_unique<Held>();
    {
        // The registry is locked only for the lookup. Waiting for the vault's mutex happens after
        // this scope, so one busy vault does not hold up callers of another.
        std::lock_guard g(registry_mutex);
        auto& m = registry[(ec ? vault_dir : real).string()];
        if (!m) m = std::make_shared<std::mutex>();
        held->mutex = m;
    }
    // This mutex is not recursive: a thread that already holds the vault's `PasskeyLock` must not
    // acquire it again.
    held->in_process = std::unique_lock(*held->mutex);
    const fs::path dir = vault_dir / ".securenotes";
    fs::create_directories(dir, ec);
    // When this fails, `held` goes out of scope and its unique_lock releases the mutex, so the
    // next caller is not stuck.
    auto file = base::FileLock::acquire(dir / "passkeys.lock");
    NUVREL_CHECK_MAP(file, PageError::io);
    held->across_processes.emplace(std::move(*file));
    return PasskeyLock(std::move(held));
}

// ---- changes -----------------------------------------------------------------------------------

std::string new_passkey_label(std::string_view user_name, std::string_view display_name, std::string_view rp_id,
                              std::span<const std::uint8_t> credential_id, std::span<const std::string> taken) {
    // User "ann" at "example.com" gives "ann (example.com)"; with no user name the display name
    // stands in, then the word "passkey". The longer label is not compared with `taken` again;
    // `save_passkey_block` refuses it if it is on the page too.
    const std::string_view user = !user_name.empty() ? user_name : !display_name.empty() ? display_name : "passkey";
    std::string label = fmt::format("{} ({})", user, rp_id);
    if (std::find(taken.begin(), taken.end(), label) != taken.end())
        label += " " + encode_base64url(credential_id.first(std::min<std::size_t>(4, credential_id.size())));
    return label;
}

std::vector<std::string> target_page_labels(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                            std::string_view rp_id, const PasskeyLock&) {
    const auto found = passkey_pages(vault_dir, rp_id);
    // No page and a page that does not open both give an empty list. In the second case the save
    // opens the same page and reports the error. The unnamed lock parameter only makes the caller
    // show that it holds the lock.
    if (found.empty()) return {};
    auto text = open_body(found.front(), key);
    if (!text) return {};
    auto labels = pages::list_secret_labels(*text);
    base::secure_zero(text->data(), text->size());
    return labels;
}

PageResult<pages::Page> save_passkey_block(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                           std::string_view rp_id, std::string_view label,
                                           std::span<const pages::SecretField> fields, const PasskeyLock&,
                                           const base::Clock& clock) {
    std::string path;
    if (const auto found = passkey_pages(vault_dir, rp_id); !found.empty()) {
        path = found.front().path;
    } else {
        auto created = pages::create_new_page(vault_dir, rp_id, kFolder, "", false, clock);
        NUVREL_CHECK(created);
        path = created->path;
    }
    // The page is read again under its file lock instead of using the body found by the walk, so
    // the block is added to the current text.
    auto opened = open_page(vault_dir, key, path);
    NUVREL_CHECK(opened);
    auto& o = **opened;
    // Must come before the upsert, since a label already in use would otherwise name an existing
    // block. Any block with the label counts, passkey or not.
    if (pages::find_secret_block_lines(o.text, label) ||
        std::ranges::count(pages::list_secret_labels(o.text), std::string(label)) > 0)
        return std::unexpected(
            PageError::secret_block(std::string(to_string(pages::SecretBlockErrorKind::LabelConflict))));
    // An empty value writes no line at all; `field_text` later reads the missing field as ""
    // again.
    std::vector<pages::SecretField> written;
    for (const auto& f : fields)
        if (!f.value.empty()) written.push_back(f);
    auto added = pages::upsert_secret_block(o.text, label, written, {}, true);
    if (!added) return std::unexpected(PageError::secret_block(std::string(to_string(added.error()))));
    auto sealed = seal_body(o.page.encrypted, added->body, key);
    // Zeroed before the result is checked, so the readable body is also wiped when sealing failed.
    base::secure_zero(added->body.data(), added->body.size());
    NUVREL_CHECK(sealed);
    return write_page(vault_dir, path, *sealed, true, clock);
}

namespace {

// One passkey block's page rewritten line by line, under the store's lock and the page's own.
template <class Edit>
PageResult<void> edit_passkey_page(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                   std::string_view page_path, std::string_view credential_id, bool add_tag,
                                   const base::Clock& clock, Edit edit) {
    // Vault lock first, page lock second, the same order as a save, so two writers cannot each
    // wait for the other's lock.
    auto lock = PasskeyLock::acquire(vault_dir);
    NUVREL_CHECK(lock);
    auto opened = open_page(vault_dir, key, page_path);
    NUVREL_CHECK(opened);
    auto& o = **opened;
    const auto blocks = placed_blocks(o.text);
    const PlacedBlock* b = find_by_credential(blocks, credential_id);
    if (!b)
        return std::unexpected(PageError::secret_block(fmt::format("no passkey with credential id {}", credential_id)));
    // The lines are views into `o.text`, and so may be those the edit returns; that text must stay
    // unchanged until they are joined. `edit` indexes them with the block's fence positions, so
    // both ways of splitting have to number lines alike.
    const auto lines = pages::split_body_lines(o.text);
    std::string text = pages::join_body_lines(edit(lines, *b), o.text);
    auto sealed = seal_body(o.page.encrypted, text, key);
    base::secure_zero(text.data(), text.size());
    NUVREL_CHECK(sealed);
    auto written = write_page(vault_dir, page_path, *sealed, add_tag, clock);
    NUVREL_CHECK(written);
    return {};
}

}  // namespace

PageResult<void> record_passkey_use(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                    std::string_view page_path, std::string_view credential_id,
                                    const base::Clock& clock) {
    std::string stamp;  // outlives the lines that point into it
    return edit_passkey_page(vault_dir, key, page_path, credential_id, true, clock,
                             [&](const std::vector<std::string_view>& lines, const PlacedBlock& b) {
                                 stamp = "last_used: " + base::UtcDateTime::now(clock).to_rfc3339_offset();
                                 std::vector<std::string_view> out(lines.begin(), lines.end());
                                 bool replaced = false;
                                 for (std::size_t i = b.open + 1; i < b.close && !replaced; ++i) {
                                     auto f = pages::parse_secret_field_line(lines[i]);
                                     if (f && f->key == "last_used") {
                                         out[i] = stamp;
                                         replaced = true;
                                     }
                                 }
                                 if (!replaced) out.insert(out.begin() + static_cast<std::ptrdiff_t>(b.close), stamp);
                                 return out;
                             });
}

std::vector<PasskeyEntry> list_passkeys(const fs::path& vault_dir, std::span<const std::uint8_t> key) {
    std::vector<PasskeyEntry> out;
    for (const auto& page : passkey_pages(vault_dir, std::nullopt)) {
        auto text = open_body(page, key);
        if (!text) continue;
        for (const auto& b : placed_blocks(*text)) {
            // The same two conditions as `find_by_credential`, so each entry listed can also be
            // found for deletion, even if its private key is missing.
            if (!b.is_passkey() || !b.first("credential_id")) continue;
            // Filled by position: eight strings in a row must follow the order in which
            // `PasskeyEntry` declares them, and a swapped pair would still compile.
            PasskeyEntry e{page.path,
                           b.label,
                           field_text(b, "rp_id"),
                           field_text(b, "rp_name"),
                           field_text(b, "credential_id"),
                           field_text(b, "user_name"),
                           field_text(b, "user_display_name"),
                           field_text(b, "created"),
                           std::nullopt};
            if (b.first("last_used")) e.last_used = field_text(b, "last_used");
            out.push_back(std::move(e));
        }
        base::secure_zero(text->data(), text->size());
    }
    // The stamps are compared as text, which follows time as long as they share one format and
    // offset. An entry without one has "" and sorts last.
    std::stable_sort(out.begin(), out.end(),
                     [](const PasskeyEntry& a, const PasskeyEntry& b) { return a.created > b.created; });
    return out;
}

PageResult<void> delete_passkey(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                std::string_view page_path, std::string_view credential_id, const base::Clock& clock) {
    return edit_passkey_page(
        vault_dir, key, page_path, credential_id, false, clock,
        [](const std::vector<std::string_view>& lines, const PlacedBlock& b) {
            std::vector<std::string_view> kept;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // Both fences go along with the lines between them.
                if (i >= b.open && i <= b.close) continue;
                // Keeps the removal from leaving a double gap: "a", blank, block, blank, "b"
                // becomes "a", blank, "b". The test is applied to every remaining line, so longer
                // runs of blank lines elsewhere on the page shrink to one too.
                if (base::utf8::trim(lines[i]).empty() && !kept.empty() && base::utf8::trim(kept.back()).empty())
                    continue;
                kept.push_back(lines[i]);
            }
            return kept;
        });
}

}  // namespace nuvrel::browser
