/*
 * Lets a user back into a vault with its recovery key, and saves that key as a text file. Recovery
 * passes the attempt gate, checks password length and folder, re-wraps `vault.key` under its lock,
 * then puts keys and folder into the vault state and starts search, history and sync. A verifier
 * in the config proves the key; without one the key must first open a sample of the vault's own
 * data, and a verifier is recorded after success. Saving refuses a target inside the vault, and a
 * key that fails the verifier where there is one.
 */
#include "vault/recovery.hpp"

#include <ctime>
#include <system_error>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "history/git_state.hpp"
#include "pages/internal_records.hpp"
#include "pages/page.hpp"
#include "pages/walk.hpp"
#include "search/maintenance.hpp"
#include "vault/brute_force.hpp"
#include "vault/folders.hpp"
#include "vault/init.hpp"
#include "vault/log_targets.hpp"
#include "vault/password.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnc = "enc:v1:";

// Gives key problems found here the same error form as those reported by the crypto layer.
VaultError key_error(std::string m) {
    return VaultError::from_crypto(crypto::CryptoError::invalid_vault_key(std::move(m)));
}

// The first stored value of a page body that decodes: a whole line or a field's value.
std::optional<std::vector<std::uint8_t>> sample_in_body(std::string_view body) {
    std::size_t pos = 0;
    // The position one past the size marks the end, so a last line without a line feed is still
    // read. For "ab" no line feed is found, the line is "ab" and the position becomes 3, which
    // ends the loop.
    while (pos <= body.size()) {
        std::size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
        line = base::utf8::trim(line);
        std::size_t at = 0;
        if (!line.starts_with(kEnc)) {
            // A field whose value alone was stored encrypted: "password: enc:v1:..."
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = base::utf8::trim(line.substr(colon + 1));
            if (!value.starts_with(kEnc)) continue;
            // Offset of the value within the trimmed line. In "password: enc:v1:AAAA" the value
            // starts at 10, and skipping the 7 characters of the prefix leaves "AAAA" to decode.
            at = static_cast<std::size_t>(value.data() - line.data());
        }
        auto bytes = base::base64_decode(line.substr(at + kEnc.size()));
        // Text that has the prefix but does not decode is passed over, and the search goes on with
        // the next line.
        if (bytes) return std::move(*bytes);
    }
    return std::nullopt;
}

// Sealed attachments under any `_media` folder, and encrypted internal records.
std::optional<std::vector<std::uint8_t>> sample_outside_pages(const fs::path& dir, std::span<const std::uint8_t> key,
                                                              bool& opened) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Dot entries are skipped at the top level only, and recursion is switched off so that
        // nothing below them is visited.
        if (it.depth() == 0 && name.starts_with(".")) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code sec;
        // The regular-file test follows links, so links are ruled out separately; otherwise a
        // sample could come from outside the vault.
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        if (it->path().parent_path().filename() != "_media") continue;
        auto bytes = base::read_file(it->path());
        if (!bytes) continue;
        auto span = base::as_bytes(*bytes);
        if (!crypto::is_sealed_attachment(span)) continue;
        // Attachments have their own format, so the key is tried right here. The empty vector
        // returned means "a sample was found, and `opened` holds the verdict". The first sealed
        // attachment decides, whether or not the key opens it.
        opened = crypto::open_sealed_attachment(key, span).has_value();
        return std::vector<std::uint8_t>();
    }
    for (fs::directory_iterator it(pages::internal_dir(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        auto text = base::read_regular_file(it->path());
        if (!text) continue;
        std::string_view t = base::utf8::trim(*text);
        // A record counts only if its whole trimmed text is one encrypted value. Its bytes go back
        // to the caller, which tries the key on them.
        if (!t.starts_with(kEnc)) continue;
        if (auto bytes = base::base64_decode(t.substr(kEnc.size()))) return std::move(*bytes);
    }
    return std::nullopt;
}

bool opens(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sample) {
    // The first 12 bytes are handed to the cipher separately from the rest, so a shorter sample
    // would make the split below invalid. The minimum of 28 leaves at least 16 bytes of sealed
    // data.
    if (sample.size() < 28) return false;
    auto plain = crypto::aead_open(key, sample.first(12), {}, sample.subspan(12));
    return plain.has_value();
}

std::string display(const fs::path& p) {
    return base::utf8::lossy(p.native());
}

// The path with links resolved as far as it exists; the rest appended as written.
fs::path resolve_existing(const fs::path& p) {
    fs::path existing = p;
    fs::path rest;
    std::error_code ec;
    // Climbs until a parent resolves, collecting the names it leaves behind. If "/v/link" points
    // to "/data" and "new.txt" does not exist yet, "/v/link/new.txt" fails, "/v/link" resolves,
    // and the result is "/data/new.txt".
    while (!existing.empty()) {
        fs::path c = fs::canonical(existing, ec);
        if (!ec) return rest.empty() ? c : c / rest;
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        fs::path parent = existing.parent_path();
        // The root is its own parent, so without this test an unresolvable root would loop
        // forever.
        if (parent == existing) break;
        existing = parent;
    }
    return p;
}

// Compares whole path parts rather than text, so "/vault2/a" is not inside "/vault". A folder
// counts as inside itself.
bool inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

}  // namespace

std::expected<void, VaultError> probe_recovery_key(const fs::path& dir, std::span<const std::uint8_t> key) {
    std::optional<std::vector<std::uint8_t>> sample;
    pages::walk_page_files(dir, [&](const pages::WalkedFile& f) {
        // The callback returns nothing that could end the walk, so once a sample is held, later
        // files are passed over without being read.
        if (sample) return;
        auto text = base::read_file(f.absolute);
        // Files that cannot be read, are not valid UTF-8 or do not parse give no sample, but they
        // do not fail the probe either.
        if (!text || !base::utf8::is_valid(*text)) return;
        auto parsed = pages::parse_page_text(*text);
        if (!parsed) return;
        sample = sample_in_body(parsed->body);
    });
    bool sealed_opened = false;
    if (!sample) sample = sample_outside_pages(dir, key, sealed_opened);
    if (!sample) return {};
    // An empty sample stands for the attachment case, where the key was already tried during the
    // search. Other samples are opened here.
    if (sample->empty() ? sealed_opened : opens(key, *sample)) return {};
    return std::unexpected(key_error("recovery key does not open this vault's secrets"));
}

std::expected<base::SecretString, VaultError> recover_with_key(VaultState& vault, base::SecretString recovery_key,
                                                               base::SecretString new_password,
                                                               std::string_view vault_dir_text, UnlockServices& s) {
    base::Clock& clock = vault.clock();
    // Taken before any other work, so a refused attempt reads nothing from the vault.
    auto ticket = password_attempt_gate(vault.brute_force, clock);
    NUVREL_CHECK(ticket);
    // Counts code points, not bytes: six "é" take 12 bytes in UTF-8 but count as 6 and are
    // refused.
    if (count_code_points(new_password.view()) < 12) return std::unexpected(VaultError::password_too_short());
    const fs::path dir = expand_tilde(vault_dir_text);
    NUVREL_CHECK(check_vault_dir(dir));

    const VaultConfig before = read_config(dir);
    // With no verifier, the re-wrap below has nothing to compare the key with. The probe must
    // therefore come first: a wrong key found only afterwards would already have replaced the one
    // in `vault.key`.
    if (!before.master_key_verify) {
        std::string_view text = base::utf8::trim(recovery_key.view());
        auto decoded = base::base64_decode_secret(text);
        if (!decoded) return std::unexpected(key_error("recovery key is not valid base64"));
        if (decoded->size() != crypto::kMasterKeyLen)
            return std::unexpected(key_error("recovery key must decode to 32 bytes"));
        NUVREL_CHECK(probe_recovery_key(dir, *decoded));
    }

    std::optional<base::SecretBytes> master;
    {
        // The block ends the lock as soon as the file is replaced, so it is not held while the
        // state is filled and services start.
        auto lock = KeyFileLock::acquire(dir);
        NUVREL_CHECK(lock);
        std::optional<std::string_view> verifier;
        // This view points into `before`, which must stay unchanged until the call below returns.
        if (before.master_key_verify) verifier = *before.master_key_verify;
        auto r = crypto::recover_vault_key(recovery_key.view(), new_password.view(), dir / ".securenotes" / "vault.key",
                                           verifier);
        // Wiped before the result is looked at, so the failure path is covered too.
        recovery_key.wipe();
        if (!r) {
            ticket->failed();
            return std::unexpected(VaultError::from_crypto(r.error()));
        }
        master = std::move(*r);
    }
    ticket->succeeded();

    // Read again instead of reusing `before`, so that a change made to the file in the meantime is
    // not written over with the older copy. With the verifier recorded, the next recovery can skip
    // the probe; if the write fails, only that shortcut is lost.
    VaultConfig cfg = read_config(dir);
    if (!cfg.master_key_verify) {
        cfg.master_key_verify = crypto::vault_key_verifier(*master);
        if (auto w = write_config(dir, cfg); !w)
            base::log::warn(kCryptoTarget, "recovery: could not record master_key_verify: {}", w.error().to_string());
    }
    // Encoded before the master key is moved into the state on the next step; afterwards `master`
    // no longer holds it.
    base::SecretString reply(base::base64_encode(*master));

    NUVREL_CHECK(vault.set_master_key(std::move(*master)));
    // The group key depends on the password, so a new password gives a new one. It has to be
    // derived before the wipe, and its error is checked only after the wipe so that both outcomes
    // clear the password.
    auto group = crypto::derive_sync_group_key(new_password.view(), before.vault_id.value_or(std::string()));
    new_password.wipe();
    NUVREL_CHECK_MAP(group, VaultError::from_crypto);
    NUVREL_CHECK(vault.set_group_key(std::move(*group)));
    NUVREL_CHECK(vault.set_vault_path(dir));

    bool index_open = false;
    if (s.search) {
        if (auto r = search::init_search_index(dir, *s.search); !r)
            base::log::warn(kCryptoTarget, "Failed to initialize search engine: {}", r.error().to_string());
        else
            index_open = true;
    }
    if (s.git) history::open_git_history(dir, *s.git);
    const VaultConfig now = read_config(dir);
    if (now.sync_backend != "local_git" && s.start_sync) s.start_sync(now.sync_backend);
    // Comes last, after history and sync, and only for an index that opened.
    if (index_open) search::start_index_catch_up(dir, *s.search);
    return reply;
}

std::string local_date_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    // The "-" in "%-d" drops the leading zero, giving "7" rather than "07". It is an extension of
    // the C libraries on Linux and macOS, not standard C.
    std::size_t n = std::strftime(buf, sizeof buf, "%-d %B %Y", &tm);
    return std::string(buf, n);
}

fs::path normalize_path_lexically(const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
        if (part == ".") continue;
        if (part == "..") {
            // Works on the text alone, never the disk. A ".." takes back the part before it and is
            // dropped at the root: "/a/b/../../../c" shrinks to "/a", then "/", stays there, and
            // ends as "/c".
            if (!out.empty() && out.filename() != ".." && out != out.root_path())
                out = out.parent_path();
            else if (out.empty())
                out /= part;
            continue;
        }
        out /= part;
    }
    return out;
}

std::string recovery_key_filename(std::string_view vault_dir_text) {
    fs::path dir = expand_tilde(vault_dir_text);
    std::string name;
    // Walks from the end because a trailing separator yields an empty last part: "/home/me/Notes/"
    // skips that part and gives "Notes". A path that is only the root gives no name and falls back
    // to "Vault".
    for (auto it = dir.end(); it != dir.begin();) {
        --it;
        if (!it->empty() && *it != dir.root_path()) {
            name = base::utf8::lossy(it->native());
            break;
        }
        if (*it == dir.root_path() || *it == dir.root_directory()) break;
    }
    if (name.empty() || name == "/") name = "Vault";
    return "Nuvrel Recovery Key - " + name + " - " + local_date_text() + ".txt";
}

std::string recovery_key_file_text(std::string_view vault_display, std::string_view date, std::string_view key) {
    std::string t;
    t += "NUVREL RECOVERY KEY\n";
    t += "===================\n\n";
    t += "This is the recovery key for the Nuvrel vault below. If the master\n";
    t += "password for that vault is forgotten, this key is the only way back\n";
    t += "into it. Nobody at Nuvrel can reset the password or open the vault,\n";
    t += "and there is no other copy of this key anywhere.\n\n";
    t += "Anyone holding both this file and the vault folder can read\n";
    t += "everything in the vault. Keep it somewhere only you can reach, and\n";
    t += "not in the vault folder itself.\n\n";
    // The labels are padded to ten characters, so the vault, date and app values line up in one
    // column.
    t += "Vault:    ";
    t += vault_display;
    t += "\nSaved:    ";
    t += date;
    t += "\nApp:      Nuvrel 4.2.0\n\n";
    t += "RECOVERY KEY\n\n";
    t += "    ";
    t += key;
    t += "\n\nHOW TO USE IT\n\n";
    t += "  1. Open Nuvrel and choose the vault folder shown above.\n";
    t += "  2. Click \"Forgot password?\" on the unlock screen.\n";
    t += "  3. Paste the key above, then set a new master password.\n\n";
    t += "The key does not change when the password does, so this file stays\n";
    t += "valid after a password reset.\n";
    return t;
}

std::expected<std::string, VaultError> save_recovery_key(std::string_view recovery_key, std::string_view file_path,
                                                         std::string_view vault_dir_text) {
    const fs::path dir = expand_tilde(vault_dir_text);
    const fs::path file = expand_tilde(file_path);
    const std::string date = local_date_text();

    // Both paths are made absolute first, since a relative one could not be compared part by part
    // with the other.
    const fs::path abs_dir = fs::absolute(dir), abs_file = fs::absolute(file);
    // Lexically, and again with links resolved: a link must not carry the key into the vault.
    if (inside(normalize_path_lexically(abs_file), normalize_path_lexically(abs_dir)) ||
        inside(resolve_existing(normalize_path_lexically(abs_file)), resolve_existing(abs_dir)))
        return std::unexpected(VaultError::recovery_key_inside_vault());

    // A key that cannot open this vault must not be kept as if it could.
    const VaultConfig cfg = read_config(dir);
    if (cfg.master_key_verify) {
        auto key = base::base64_decode_secret(base::utf8::trim(recovery_key));
        // The order matters: the key is dereferenced only once it has decoded, and its verifier is
        // computed only for the right length. The comparison takes the same time wherever the
        // texts differ.
        if (!key || key->size() != crypto::kMasterKeyLen ||
            !crypto::bytes_equal_constant_time(base::as_bytes(crypto::vault_key_verifier(*key)),
                                               base::as_bytes(*cfg.master_key_verify)))
            return std::unexpected(key_error("recovery key does not match this vault"));
    }

    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(VaultError::recovery_key_write(base::IoError::from_errno(ec.value()).to_string()));

    base::SecretString text(recovery_key_file_text(display(dir), date, recovery_key));
    auto w = base::atomic_write(file, text.view());
    if (!w) return std::unexpected(VaultError::recovery_key_write("I/O error: " + w.error().to_string()));

    // The location is recorded only after the key file is in place, so the config never names a
    // file whose write failed. Failing to record it is just logged, because the key itself is
    // already saved.
    VaultConfig after = read_config(dir);
    after.recovery_key_saved_path = display(file);
    after.recovery_key_saved_at = date;
    if (auto cw = write_config(dir, after); !cw)
        base::log::warn(kCryptoTarget, "Recovery key saved, but its location could not be recorded: {}",
                        cw.error().to_string());
    return display(file);
}

}  // namespace nuvrel::vault
