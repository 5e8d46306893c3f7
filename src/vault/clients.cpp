/*
 * Keeps the list of API clients and their token hashes in a JSON file, and creates, finds,
 * registers and revokes them. Reading goes through a strict hand-written parser whose errors carry
 * a position; writing goes through one ordered JSON form. Changes to the file follow one sequence:
 * take the registry lock, load, edit the list in memory, save, and let the lock go when its scope
 * ends. A token is hashed when its client entry is built, and lookup hashes the presented token
 * and compares digests. Registration hands the plain token back to its caller.
 */
#include "vault/clients.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/page.hpp"
#include "vault/approval_grants.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto c : b) {
        // High half first, so the byte 0x0A becomes "0a" and the result has two characters per
        // byte.
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Decodes one UTF-8 scalar at i (input already valid UTF-8).
std::uint32_t next_cp(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // The lead byte gives the length and its own low bits, and each following byte adds six more.
    // C3 A9 has length 2: 3 shifted left by six, or 0x29, gives U+00E9.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_white_space(std::uint32_t c) {
    // The characters Unicode counts as white space, beyond the ASCII ones. The range ending at
    // 0x200A leaves out the zero-width space U+200B, so that one is not trimmed.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into s, so the caller's text must outlive the result. Text made up wholly of
// white space gives an empty view.
std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!is_white_space(next_cp(s, j))) break;
        start = j;
    }
    std::size_t end = start, i = start;
    while (i < s.size()) {
        std::uint32_t cp = next_cp(s, i);
        // UTF-8 is decoded forwards, so the end is found by remembering the position after the
        // latest visible character. For " a b " start is 1 and end finishes at 4, which keeps the
        // inner space.
        if (!is_white_space(cp)) end = i;
    }
    return s.substr(start, end - start);
}

// Keys come out in the order they are set here, because ordered_json keeps insertion order. An
// empty namespace list is still written as an array, while an unset kind leaves its key out
// altogether.
nlohmann::ordered_json client_json(const ClientToken& c) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["scope"] = std::string(scope_text(c.scope));
    o["token_hash"] = c.token_hash;
    o["hint"] = c.hint;
    o["created_at"] = c.created_at.to_rfc3339();
    o["namespaces"] = nlohmann::ordered_json::array();
    for (const auto& n : c.namespaces) o["namespaces"].push_back(n);
    if (c.kind) o["kind"] = *c.kind;
    return o;
}

using Err = std::unexpected<std::string>;

// "<message> at line L column C", placed after the value: this file's errors have always been.
Err at_end(const json::Value& v, std::string message) {
    return Err(json::JsonError{std::move(message), v.end()}.to_string());
}

// Takes just the message from the reader's error and gives it the position at the end of the
// value, as the other value errors here have.
std::expected<std::string, std::string> read_string(const json::Value& v) {
    auto s = json::read_as<std::string>(v);
    if (!s) return at_end(v, std::move(s.error().message));
    return std::move(*s);
}

// Reads one client from an object; the array form the registry itself accepts is not accepted
// here. namespaces and kind may be absent, the other six fields must be present.
std::expected<ClientToken, std::string> read_client(const json::Value& v) {
    if (v.kind() != json::Kind::Object) return at_end(v, json::invalid_type(v, "struct ClientToken").message);
    ClientToken c;
    std::vector<std::string> seen;
    bool has_id = false, has_name = false, has_scope = false, has_hash = false, has_hint = false, has_created = false;
    for (const auto& [k, mv, key_end] : v.members()) {
        static const std::vector<std::string> known = {"id",   "name",       "scope",      "token_hash",
                                                       "hint", "created_at", "namespaces", "kind"};
        // Unknown keys are passed over before the duplicate test, so a file with extra fields
        // still loads, even if such a field is repeated.
        if (std::find(known.begin(), known.end(), k) == known.end()) continue;
        // Tested before the value is read, so a repeated key is reported as a duplicate even when
        // its second value is also malformed. The position is that of the key, not of the value.
        if (std::find(seen.begin(), seen.end(), k) != seen.end())
            return Err(json::JsonError{fmt::format("duplicate field `{}`", k), key_end}.to_string());
        seen.push_back(k);
        auto fail = [&](std::string e) { return at_end(mv, std::move(e)); };
        if (k == "namespaces") {
            if (mv.kind() != json::Kind::Array) return fail(json::invalid_type(mv, "a sequence").message);
            auto names = json::read_items(mv, read_string);
            // read_string has already put a position into the message, so it is passed on without
            // going through fail, which would add a second one.
            if (!names) return Err(std::move(names.error()));
            c.namespaces = std::move(*names);
            continue;
        }
        if (k == "kind") {
            // An explicit null means the same as a missing key, but it still counts as seen, so a
            // second kind is a duplicate.
            if (mv.is_null()) continue;
            auto s = read_string(mv);
            if (!s) return Err(s.error());
            c.kind = *s;
            continue;
        }
        auto s = read_string(mv);
        if (!s) return Err(s.error());
        // In the branches below the comma joins the assignment and its flag into one statement, so
        // both belong to the same condition.
        if (k == "id")
            c.id = *s, has_id = true;
        else if (k == "name")
            c.name = *s, has_name = true;
        else if (k == "token_hash")
            c.token_hash = *s, has_hash = true;
        else if (k == "hint")
            c.hint = *s, has_hint = true;
        else if (k == "scope") {
            // The match is exact and case-sensitive: "notes" is refused as an unknown variant.
            if (*s == "Notes")
                c.scope = ClientScope::Notes;
            else if (*s == "Secrets")
                c.scope = ClientScope::Secrets;
            else
                return fail(fmt::format("unknown variant `{}`, expected `Notes` or `Secrets`", *s));
            has_scope = true;
        } else if (k == "created_at") {
            auto t = base::UtcDateTime::parse_rfc3339(*s);
            if (!t) return fail(t.error());
            c.created_at = *t;
            has_created = true;
        }
    }
    const std::pair<bool, const char*> required[] = {{has_id, "id"},       {has_name, "name"},
                                                     {has_scope, "scope"}, {has_hash, "token_hash"},
                                                     {has_hint, "hint"},   {has_created, "created_at"}};
    // The first missing field in the order of this table is the one reported, at the end of the
    // whole object.
    for (auto [ok, name] : required)
        if (!ok) return at_end(v, fmt::format("missing field `{}`", name));
    return c;
}

std::expected<std::vector<ClientToken>, std::string> read_clients(const json::Value& v) {
    if (v.kind() != json::Kind::Array) return at_end(v, json::invalid_type(v, "a sequence").message);
    return json::read_items(v, read_client);
}

std::expected<std::uint32_t, std::string> read_version(const json::Value& v) {
    auto n = json::read_as<std::uint32_t>(v);
    if (!n) return at_end(v, std::move(n.error().message));
    return *n;
}

}  // namespace

// read_client accepts exactly these two spellings, so changing one here would make registries
// already saved fail to load.
std::string_view scope_text(ClientScope s) noexcept {
    return s == ClientScope::Notes ? "Notes" : "Secrets";
}

fs::path clients_path(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "clients.json";
}

std::expected<ClientRegistry, std::string> parse_client_registry(std::string_view text) {
    if (!base::utf8::is_valid(text)) return Err("stream did not contain valid UTF-8");
    auto parsed = json::parse(text, json::kRecordFiles);
    if (!parsed) return Err(parsed.error().to_string());
    const json::Value& doc = parsed->root();
    ClientRegistry reg;
    // The array form is positional, version first and then clients, and must have exactly two
    // elements.
    if (doc.kind() == json::Kind::Array) {
        if (doc.items().size() != 2)
            return at_end(doc, fmt::format("invalid length {}, expected struct ClientRegistry with 2 elements",
                                           doc.items().size()));
        auto n = read_version(doc.items()[0]);
        if (!n) return Err(n.error());
        reg.version = *n;
        auto cl = read_clients(doc.items()[1]);
        if (!cl) return Err(cl.error());
        reg.clients = std::move(*cl);
        return reg;
    }
    if (doc.kind() != json::Kind::Object) return at_end(doc, json::invalid_type(doc, "struct ClientRegistry").message);
    bool has_version = false, has_clients = false;
    for (const auto& [k, v, key_end] : doc.members()) {
        const auto duplicate = [&] {
            return Err(json::JsonError{fmt::format("duplicate field `{}`", k), key_end}.to_string());
        };
        // Keys other than these two are ignored. Without a clients key the list stays empty.
        if (k == "version") {
            if (has_version) return duplicate();
            has_version = true;
            auto n = read_version(v);
            if (!n) return Err(n.error());
            reg.version = *n;
        } else if (k == "clients") {
            if (has_clients) return duplicate();
            has_clients = true;
            auto cl = read_clients(v);
            if (!cl) return Err(cl.error());
            reg.clients = std::move(*cl);
        }
    }
    // An object without a version counts as version 1, not as the 0 the struct starts with.
    if (!has_version) reg.version = 1;
    return reg;
}

std::expected<ClientRegistry, base::IoError> load_client_registry(const fs::path& vault_dir) {
    auto text = base::read_file(clients_path(vault_dir));
    if (!text) {
        // No file yet means no clients. Other read errors are passed on: if they also gave an
        // empty registry, the next registration would save it over the real list.
        if (text.error().is_not_found()) return ClientRegistry{};
        return std::unexpected(text.error());
    }
    auto reg = parse_client_registry(*text);
    // A file that does not parse is an error as well, so the callers that change the registry stop
    // before they write.
    NUVREL_CHECK_MAP(reg, base::IoError::other);
    return std::move(*reg);
}

std::string client_registry_to_json(const ClientRegistry& reg) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["version"] = reg.version;
    o["clients"] = nlohmann::ordered_json::array();
    for (const auto& c : reg.clients) o["clients"].push_back(client_json(c));
    return base::json::pretty(o);
}

std::string client_token_to_json(const ClientToken& client) {
    return base::json::compact(client_json(client));
}

// Replaces the whole file with the given list, so reg must come from a load made under the same
// lock, or another process's change would be lost.
std::expected<void, base::IoError> save_client_registry(const fs::path& vault_dir, const ClientRegistry& reg) {
    return base::atomic_write(clients_path(vault_dir), std::string_view(client_registry_to_json(reg)));
}

std::expected<base::FileLock, base::IoError> RegistryLock::acquire(const fs::path& vault_dir) {
    std::error_code ec;
    // The lock file lives in this directory, which may not exist before the first registration. An
    // existing directory is not an error.
    fs::create_directories(vault_dir / ".securenotes", ec);
    if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
    // The lock is taken on a file of its own because clients.json is replaced by a rename, and a
    // lock on the old file would not hold back a process that opens the new one.
    return base::FileLock::acquire(vault_dir / ".securenotes" / "clients.lock");
}

std::expected<base::SecretString, base::IoError> generate_api_token(ClientScope scope) {
    base::SecretBytes bytes(32);
    // A failed fill ends here, before any token text is built from the buffer.
    if (!base::fill_random(bytes)) return std::unexpected(base::IoError::other("CSPRNG fill failed"));
    base::SecretString t(scope == ClientScope::Notes ? "nvrn_" : "nvrs_");
    static constexpr char d[] = "0123456789abcdef";
    for (auto c : bytes) {
        char pair[2] = {d[c >> 4], d[c & 15]};
        // The digits go straight into the secret string two at a time; the hex helper would leave
        // a copy of them in an ordinary std::string.
        t.append(std::string_view(pair, 2));
    }
    return t;
}

// Gives 64 lower-case hex digits, the form stored in token_hash and compared by find_client_in.
std::string token_hash(std::string_view token) {
    // Fetched once: a digest named at each call is looked up again at each call.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_sha256 stands in when the fetch gave null. The fetched digest is kept for the life of
    // the process, and its static initialisation runs once even when several threads arrive
    // together.
    EVP_Digest(token.data(), token.size(), md, &len, fetched ? fetched : EVP_sha256(), nullptr);
    return hex(std::span<const std::uint8_t>(md, len));
}

const ClientToken* find_client_in(const std::vector<ClientToken>& clients, std::string_view token) {
    // A client sends one token with every request: the digest of the last token this thread was
    // given is kept beside it, which is compared in constant time as the digests are.
    thread_local base::SecretString last_token;
    thread_local std::string last_hash;
    // A fresh thread has no digest yet. Without the emptiness test an empty token would equal the
    // unset last_token and be looked up with no digest at all.
    if (last_hash.empty() || !base::ct_equal(last_token.view(), token)) {
        last_hash = token_hash(token);
        last_token = base::SecretString(token);
    }
    const std::string& hash = last_hash;
    // The pointer refers into clients and is good until that vector changes. The loop does not
    // stop at a match, so its length does not depend on where the match is, and a later entry with
    // the same hash wins.
    const ClientToken* found = nullptr;
    for (const auto& c : clients)
        if (base::ct_equal(c.token_hash, hash)) found = &c;
    return found;
}

// Copies the entry, so the result stays usable after the list is changed or freed.
std::optional<ClientToken> find_client_by_token(const std::vector<ClientToken>& clients, std::string_view token) {
    const ClientToken* found = find_client_in(clients, token);
    if (!found) return std::nullopt;
    return *found;
}

std::string token_hint(std::string_view token) {
    // A character takes at least one byte, so fewer than 9 bytes already means fewer than 9
    // characters and the scan can be skipped.
    if (token.size() < 9) return "\u2026";
    // The program's tokens are ASCII; count characters for any other text all the same.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < token.size();) {
        starts.push_back(i);
        next_cp(token, i);
    }
    if (starts.size() < 9) return "\u2026";
    // starts[5] is where the sixth character begins, so the head has five characters and the tail
    // four. For a generated token that is the whole prefix, such as "nvrn_", and the last four hex
    // digits.
    std::string head(token.substr(0, starts[5]));
    std::string tail(token.substr(starts[starts.size() - 4]));
    return head + "\u2026" + tail;
}

ClientToken new_client_token(std::string name, ClientScope scope, std::string_view token,
                             std::vector<std::string> namespaces, std::optional<std::string> kind) {
    ClientToken c;
    // The id is empty when no random UUID could be made; register_api_client tests for that before
    // it saves.
    c.id = base::random_uuid_v4().value_or(std::string());
    c.name = std::move(name);
    c.scope = scope;
    c.token_hash = token_hash(token);
    c.hint = token_hint(token);
    auto now = base::UtcDateTime::now();
    // The time is cut to steps of 100 ns: 123456789 ns becomes 123456700.
    c.created_at = base::UtcDateTime::from_unix(now.unix_seconds(), now.nanos() / 100 * 100);
    c.namespaces = std::move(namespaces);
    c.kind = std::move(kind);
    return c;
}

std::string client_display_name(std::string_view label) {
    char host[256] = {};
    // The call is given one byte less than the zeroed buffer holds, so the name ends in a zero
    // even if it was cut short. A host name that is not valid UTF-8 is left out.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && base::utf8::is_valid(host))
        return fmt::format("{} on {}", label, host);
    return std::string(label);
}

// An empty result means the name is accepted; a value is the reason for refusal.
std::optional<std::string> validate_agent_namespace(std::string_view ns) {
    if (ns.empty() || ns.size() > 64) return "agent namespace must be 1-64 characters";
    for (char c : ns) {
        // Ranges are spelled out so that the answer does not depend on the locale, as isalnum
        // would. Letters outside ASCII are refused.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return "agent namespace must contain only alphanumeric, hyphens, and underscores";
    }
    return std::nullopt;
}

std::optional<std::string> refused_agent_namespace(const std::vector<std::string>& namespaces) {
    for (const auto& raw : namespaces) {
        // Trims and skips in the same way as the loop in register_api_client that builds the kept
        // list. The two must stay in step, or a name could be stored in a form that was not
        // tested.
        const std::string_view ns = trim_unicode(raw);
        if (ns.empty()) continue;
        if (auto bad = validate_agent_namespace(ns)) return bad;
    }
    return std::nullopt;
}

// The checks of the name and the namespaces come before the lock, so a refused request touches no
// file and holds up no other process.
std::expected<RegisteredClient, base::IoError> register_api_client(const fs::path& vault_dir, std::string_view name,
                                                                   ClientScope scope,
                                                                   const std::vector<std::string>& namespaces,
                                                                   std::optional<std::string> kind) {
    // Has to come first, because trimming and counting both decode the name as valid UTF-8.
    if (!base::utf8::is_valid(name))
        return std::unexpected(base::IoError::other("client name must not contain control characters"));
    std::string_view trimmed = trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(base::IoError::other("client name must not be empty"));
    std::size_t chars = 0;
    bool control = false;
    for (std::size_t i = 0; i < trimmed.size();) {
        std::uint32_t cp = next_cp(trimmed, i);
        ++chars;
        // Runs on the trimmed name, so a line break at the end is dropped and accepted while
        // "a\nb" is refused. The flag is acted on after the loop, which lets a name that is also
        // too long get the length message.
        if (cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) control = true;
    }
    // Counts characters, not bytes: 80 two-byte letters take 160 bytes and pass.
    if (chars > 80)
        return std::unexpected(base::IoError::other(fmt::format("client name must be at most {} characters", 80)));
    if (control) return std::unexpected(base::IoError::other("client name must not contain control characters"));
    if (auto bad = refused_agent_namespace(namespaces))
        return std::unexpected(base::IoError::other(pages::PageError::invalid_folder_name(*bad).to_string()));
    std::vector<std::string> kept;
    for (const auto& raw : namespaces) {
        std::string ns(trim_unicode(raw));
        // Duplicates are judged after trimming, and the first one keeps its place: " a", "a", ""
        // and "b" become "a" and "b".
        if (!ns.empty() && std::find(kept.begin(), kept.end(), ns) == kept.end()) kept.push_back(std::move(ns));
    }
    // Held until the function returns, so no other process that takes this lock can change the
    // list between the load and the save.
    auto lock = RegistryLock::acquire(vault_dir);
    NUVREL_CHECK(lock);
    auto reg = load_client_registry(vault_dir);
    NUVREL_CHECK(reg);
    auto token = generate_api_token(scope);
    NUVREL_CHECK(token);
    ClientToken client = new_client_token(std::string(trimmed), scope, token->view(), std::move(kept), std::move(kind));
    if (client.id.empty()) return std::unexpected(base::IoError::other("CSPRNG fill failed"));
    reg->clients.push_back(client);
    NUVREL_CHECK(save_client_registry(vault_dir, *reg));
    // Reached once the save has succeeded, so a caller does not receive a token whose client is
    // missing from the file.
    return RegisteredClient{std::move(*token), std::move(client)};
}

std::expected<bool, base::IoError> revoke_client_and_grants(const fs::path& vault_dir, std::string_view id) {
    // Declared outside the block because the block's end releases the registry lock, and the
    // result is needed after that.
    bool removed = false;
    {
        auto lock = RegistryLock::acquire(vault_dir);
        NUVREL_CHECK(lock);
        auto reg = load_client_registry(vault_dir);
        NUVREL_CHECK(reg);
        // Several entries with the same id are all dropped, and the result is still just true.
        removed = std::erase_if(reg->clients, [&](const ClientToken& c) { return c.id == id; }) > 0;
        NUVREL_CHECK(save_client_registry(vault_dir, *reg));
    }
    if (!removed) return false;
    // The grants have their own lock; the registry's is never held while they change.
    NUVREL_CHECK(remove_client_grants(vault_dir, id));
    return true;
}

std::expected<std::size_t, base::IoError> migrate_legacy_api_tokens(const fs::path& vault_dir, VaultConfig& cfg) {
    struct Candidate {
        std::optional<std::string> value;
        const char* name;
        ClientScope scope;
    };
    Candidate all[] = {
        {std::move(cfg.local_api_notes_token), "Notes token (before 3.3.7)", ClientScope::Notes},
        {std::move(cfg.local_api_secrets_token), "Secrets token (before 3.3.7)", ClientScope::Secrets},
        {std::move(cfg.local_api_token), "Legacy token (before 3.3.7)", ClientScope::Secrets},
    };
    // Moving from an optional leaves it engaged with a moved-from string, so the settings need
    // these resets to show no token.
    cfg.local_api_notes_token.reset();
    cfg.local_api_secrets_token.reset();
    cfg.local_api_token.reset();
    auto wipe = [&] {
        // Covers the capacity rather than the size, since the buffer can be longer than the text
        // it holds now.
        for (auto& c : all)
            if (c.value) base::secure_zero(c.value->data(), c.value->capacity());
    };
    std::size_t count = 0;
    // Adds 1 for a token that is set and not empty. An empty one is not registered, though it is
    // still removed from the settings.
    for (const auto& c : all) count += c.value && !c.value->empty();
    if (count == 0) {
        wipe();
        return 0;
    }
    auto lock = RegistryLock::acquire(vault_dir);
    // The early returns here are written out instead of using NUVREL_CHECK, because the plain
    // tokens must be wiped before leaving.
    if (!lock) {
        wipe();
        return std::unexpected(lock.error());
    }
    auto reg = load_client_registry(vault_dir);
    if (!reg) {
        wipe();
        return std::unexpected(reg.error());
    }
    // Each old token keeps its value, since just its hash and hint are stored, so programs already
    // using it can go on doing so. The new clients have no namespaces and no kind.
    for (const auto& c : all)
        if (c.value && !c.value->empty())
            reg->clients.push_back(new_client_token(c.name, c.scope, *c.value, {}, std::nullopt));
    auto saved = save_client_registry(vault_dir, *reg);
    // The save's result is looked at after the wipe, because the check returns early on an error.
    // The tokens are no longer needed here, as the entries were built from them above.
    wipe();
    NUVREL_CHECK(saved);
    return count;
}

}  // namespace nuvrel::vault
