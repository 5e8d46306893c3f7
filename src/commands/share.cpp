// Sharing commands: creating shares of a page or a secret block, opening and previewing received
// shares, importing them as new pages, the e-mail registration and the server check. Every
// failure but the dispatch's own is a share error record; nothing of a password, an access
// code, a payload or a credential is logged.
#include <fmt/format.h>

#include "base/expected.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "hosted/devices.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "sharing/content.hpp"
#include "sharing/identity.hpp"
#include "sharing/package.hpp"
#include "sharing/service.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

namespace fs = std::filesystem;
using sharing::ShareError;
using K = ShareError::Kind;

// Creates, opens, previews and imports shares, and runs the e-mail and server calls. The four
// create commands meet in create_share, which reads the arguments, takes the vault path and key,
// decrypts the page, seals a payload and uploads it. Imports go the other way: received text
// passes protect_page_body, becomes a new page and ends in reply_imported, which indexes and
// records it. A ShareError leaves as JSON text through share_failure. Opening and previewing a
// share do not touch the vault state; the other commands need a vault path.
std::unexpected<std::string> share_failure(const ShareError& e) {
    return json_failure(e.to_json());
}

ShareError locked() {
    return ShareError::of(K::VaultLocked);
}

// Not-found and vault-not-open keep a share error kind of their own, and whatever else the page
// layer reports becomes Io. Not-found carries the bare detail, Io the full error text.
ShareError page_failure(const pages::PageError& e) {
    if (e.kind() == pages::PageErrorKind::PageNotFound) return ShareError::of(K::PageNotFound, e.detail());
    if (e.kind() == pages::PageErrorKind::VaultNotOpen) return locked();
    return ShareError::of(K::Io, e.to_string());
}

// The bytes are overwritten before clear(), because clear() sets the length to zero and leaves the
// old characters in the buffer. The overwrite covers size() bytes, so call this before anything
// shortens the string; a copy needs a call of its own.
void wipe(std::string& s) {
    base::secure_zero(s.data(), s.size());
    s.clear();
}

// The body with every secret in clear (the whole-body value or each block opened), in wiped
// storage; the body keeps its final line feed.
sharing::ShareResult<base::SecretString> decrypted_share_text(pages::Page page, const base::SecretBytes& key) {
    auto opened = pages::open_page_for_reply(std::move(page), key);
    if (!opened) return std::unexpected(ShareError::encryption(opened.error().to_string()));
    // The order matters: the secret string is built from the opened content first, and then that
    // source is wiped, so the plaintext goes on in the returned value.
    base::SecretString out(opened->content);
    wipe(opened->content);
    return out;
}

// Selects one of four share variants: secret sends one labelled block instead of the page, and
// passwordless uses a drawn access code instead of a typed password. Both false, as {} gives,
// means a page share with a password.
struct CreateSpec {
    bool secret = false;
    bool passwordless = false;
};

// The steps run from cheap to costly: arguments, vault path and key, account token, and then page
// load, decryption, sealing and upload. Arguments that a variant does not use are not read, so a
// page share may leave out secretLabel, and a passwordless share may leave out password and
// recipientEmail.
Outcome create_share(Call& c, CreateSpec spec) {
    NUVREL_TRY(path, c.arg<std::string>("path"));
    std::string label;
    if (spec.secret) {
        NUVREL_TRY(l, c.arg<std::string>("secretLabel"));
        label = std::move(l);
    }
    base::SecretString password;
    if (!spec.passwordless) {
        NUVREL_TRY(p, c.secret_arg("password"));
        password = std::move(p);
    }
    NUVREL_TRY(hours, c.arg<std::uint32_t>("expiresHours"));
    std::optional<std::string> recipient;
    if (!spec.passwordless) {
        NUVREL_TRY(r, c.arg<std::optional<std::string>>("recipientEmail"));
        recipient = std::move(r);
    }
    NUVREL_TRY(burn, c.arg<bool>("burnAfterReading"));
    NUVREL_TRY(vault, c.state<VaultState>("state"));

    // The drawn code takes the password's place, so the sealing below is the same for both kinds
    // of share. It is drawn after the arguments are read, so a malformed call ends before this.
    if (spec.passwordless) {
        auto code = sharing::draw_access_code();
        if (!code) return share_failure(code.error());
        password = std::move(*code);
    }
    const auto dir = vault->get_vault_path();
    if (!dir) return share_failure(locked());
    const auto key = vault->get_master_key();
    if (!key) return share_failure(locked());
    const sharing::SharingIdentity identity = sharing::read_sharing_identity(*dir);
    // There are two levels to check: an outer error means that reading the token failed and is
    // reported as Io, while an empty inner value means there is no token and is reported as a
    // server error.
    auto token = hosted::read_sync_account_token(*dir, *key);
    if (!token) return share_failure(ShareError::of(K::Io, token.error().to_string()));
    if (!*token) return share_failure(ShareError::server("not signed in: no account token for the sharing service"));

    auto page = pages::load_page(*dir, path);
    if (!page) return share_failure(page_failure(page.error()));
    // Copied because the page is moved away on the next line, while the title, tags and folder are
    // still needed for the payload.
    const pages::PageMeta meta = page->meta;
    auto text = decrypted_share_text(std::move(*page), *key);
    if (!text) return share_failure(text.error());

    sharing::ShareResult<sharing::SharePackage> package;
    if (spec.secret) {
        // The label is searched for in the decrypted text. Once the fields are parsed out of the
        // block, the raw block is wiped, before the expiry check can return early.
        auto block = sharing::find_shared_secret_body(text->view(), label);
        if (!block) return share_failure(ShareError::of(K::SecretNotFound, label));
        sharing::SecretPayload payload;
        payload.label = label;
        payload.fields = sharing::parse_shared_secret_fields(*block);
        wipe(*block);
        auto expiry = sharing::share_expiry_from_hours(hours);
        if (!expiry) return share_failure(expiry.error());
        payload.expires_at = *expiry;
        package = sharing::seal_secret_payload(password.view(), payload);
        // The sealing result is checked after both branches, so the field values are wiped whether
        // or not sealing succeeded.
        for (auto& f : payload.fields) wipe(f.value);
    } else {
        sharing::PagePayload payload;
        payload.title = meta.title;
        payload.tags = meta.tags;
        payload.folder = meta.folder;
        payload.content = sharing::page_share_content(text->view());
        auto expiry = sharing::share_expiry_from_hours(hours);
        // This return comes before the wipe that follows sealing, so it has to wipe the content
        // itself.
        if (!expiry) {
            wipe(payload.content);
            return share_failure(expiry.error());
        }
        // The expiry is a member of the sealed payload, so it must be set before the seal call.
        payload.expires_at = *expiry;
        package = sharing::seal_page_payload(password.view(), payload);
        wipe(payload.content);
    }
    if (!package) return share_failure(package.error());

    // A view into recipient, which must therefore outlive the upload call. It stays empty for a
    // passwordless share and for a call without a recipient.
    std::optional<std::string_view> to;
    if (recipient) to = *recipient;
    auto uploaded = sharing::upload_share_package(*package, (*token)->view(), identity.device_id, burn, to);
    if (!uploaded) return share_failure(uploaded.error());
    // The access code is added to the address after the upload, so the upload call is not given
    // it. As a URL fragment it is also not sent to a server when the address is opened. An address
    // ending in "abc" with the code "XYZ" becomes one ending in "abc#XYZ".
    if (spec.passwordless) {
        uploaded->url += '#';
        uploaded->url += password.view();
    }
    std::string reply = sharing::upload_response_json(*uploaded);
    // For a passwordless share the address now contains the access code, so it is wiped once the
    // reply has been built from it.
    wipe(uploaded->url);
    return reply;
}

// Both members must be strings, and further members are ignored. The key is tested first, so an
// object that lacks both reports `key`.
std::expected<sharing::SecretField, std::string> read_field(const JsonValue& v) {
    if (!v.is_object()) return std::unexpected(std::string("expected an object with `key` and `value`"));
    auto k = v.find("key");
    auto val = v.find("value");
    if (k == v.end() || !k->is_string()) return std::unexpected(std::string("missing field `key`"));
    if (val == v.end() || !val->is_string()) return std::unexpected(std::string("missing field `value`"));
    return sharing::SecretField{k->get<std::string>(), val->get<std::string>()};
}

// The first bad item fails the whole list, and its error is passed on without its position. An
// empty array is accepted and gives an empty list.
std::expected<std::vector<sharing::SecretField>, std::string> read_fields(const JsonValue& v) {
    if (!v.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<sharing::SecretField> out;
    for (const auto& item : v) {
        auto f = read_field(item);
        NUVREL_CHECK(f);
        out.push_back(std::move(*f));
    }
    return out;
}

// Shared owners of the three states an import needs, so that they stay alive until the handler has
// replied.
struct ImportStates {
    std::shared_ptr<VaultState> vault;
    std::shared_ptr<SearchState> search;
    std::shared_ptr<GitState> git;
};

std::expected<ImportStates, std::string> import_states(const Call& c) {
    NUVREL_TRY(vault, c.state<VaultState>("state"));
    NUVREL_TRY(search, c.state<SearchState>("searchState"));
    NUVREL_TRY(git, c.state<GitState>("gitState"));
    return ImportStates{vault, search, git};
}

// The new page indexed and recorded, answered with its plaintext body.
Outcome reply_imported(const ImportStates& s, pages::Page page, std::string_view plain, std::string_view title) {
    // The page was created from its stored form, which may be encrypted. The plaintext replaces
    // the body in this in-memory page so that the index and the reply get readable text.
    page.content = std::string(plain);
    search::refresh_page_in_index(page, *s.search);
    (void)history::record_git_change(*s.git, title);
    auto reply = respond_page_result(page);
    // The wipe has to follow the reply, which is built from this same body.
    wipe(page.content);
    return reply;
}

// E-mail calls: device id read before, identity read again and changed after a success.
Outcome email_call(Call& c, bool verify) {
    NUVREL_TRY(email, c.arg<std::string>("email"));
    std::string code;
    if (verify) {
        NUVREL_TRY(given, c.arg<std::string>("code"));
        code = std::move(given);
    }
    NUVREL_TRY(vault, c.state<VaultState>("state"));
    const auto dir = vault->get_vault_path();
    if (!dir) return share_failure(locked());
    const std::string device_id = sharing::read_sharing_identity(*dir).device_id;
    // Both paths post the same device id and e-mail; the verification adds the code.
    auto sent = verify ? sharing::post_json("/api/v1/verify", sharing::verify_request_json(device_id, email, code))
                       : sharing::post_json("/api/v1/register", sharing::register_request_json(device_id, email));
    // Wiped before the result is looked at, so that success and failure are both covered. For a
    // registration the string is empty and this does nothing.
    wipe(code);
    if (!sent) return share_failure(sent.error());
    // The identity is read again after the network call, so that the write below starts from the
    // current record and not from one read before the wait.
    auto identity = sharing::read_sharing_identity(*dir);
    identity.email = email;
    // A registration stores false here and so resets an earlier verification, even for the same
    // address; a successful verification stores true.
    identity.email_verified = verify;
    (void)sharing::write_sharing_identity(*dir, identity);
    return std::string("null");
}

}  // namespace

void register_share_commands(Bindings& b) {
    b.bind("create_page_share", [](Call& c) { return create_share(c, {}); });
    b.bind("create_secret_share", [](Call& c) { return create_share(c, {.secret = true}); });
    b.bind("create_passwordless_page_share", [](Call& c) { return create_share(c, {.passwordless = true}); });
    b.bind("create_passwordless_secret_share",
           [](Call& c) { return create_share(c, {.secret = true, .passwordless = true}); });

    b.bind("open_share", [](Call& c) -> Outcome {
        NUVREL_TRY(reference, c.arg<std::string>("shareId"));
        NUVREL_TRY(password, c.secret_arg("password"));
        auto ref = sharing::validate_share_id(reference);
        // The reference can carry the access code, so it is wiped as soon as it is parsed and
        // before the error check, which covers a rejected reference too.
        wipe(reference);
        if (!ref) return share_failure(ref.error());
        const base::SecretString* material = nullptr;
        // A typed password wins over a code carried in the reference. With neither, the call is
        // refused before any package is fetched. The pointer refers to password or ref, and both
        // live until the handler ends.
        if (!password.empty())
            material = &password;
        else if (ref->access_code)
            material = &*ref->access_code;
        else
            return share_failure(ShareError::invalid("this share needs its access code"));
        auto package = sharing::fetch_share_package(ref->id);
        if (!package) return share_failure(package.error());
        auto opened = sharing::open_package(*package, material->view());
        if (!opened) return share_failure(opened.error());
        return std::string(opened->view());
    });

    b.bind("preview_share", [](Call& c) -> Outcome {
        NUVREL_TRY(reference, c.arg<std::string>("shareId"));
        auto ref = sharing::validate_share_id(reference);
        wipe(reference);
        if (!ref) return share_failure(ref.error());
        // A preview asks for no password and opens nothing; the reply is built from the id and the
        // package as fetched.
        auto package = sharing::fetch_share_package(ref->id);
        if (!package) return share_failure(package.error());
        return sharing::preview_json(ref->id, *package);
    });

    b.bind("import_shared_page", [](Call& c) -> Outcome {
        NUVREL_TRY(title, c.arg<std::string>("title"));
        NUVREL_TRY(tags, c.arg<std::vector<std::string>>("tags"));
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(content, c.arg<std::string>("content"));
        NUVREL_TRY(s, import_states(c));
        const auto dir = s.vault->get_vault_path();
        // The key is asked for only when there is a vault path, so the check below handles a
        // missing path and a missing key as the same locked state.
        const auto key = dir ? s.vault->get_master_key() : std::nullopt;
        if (!dir || !key) {
            wipe(content);
            return share_failure(locked());
        }
        // As for a page the user writes: a credential outside a block makes the whole body a
        // value, so a received key is never stored (nor committed) in clear.
        auto stored = pages::protect_page_body(content, false, *key);
        if (!stored) {
            wipe(content);
            return share_failure(ShareError::encryption(stored.error().to_string()));
        }
        auto page = pages::create_new_page(*dir, title, folder, stored->stored,
                                           pages::NewPageFlags{stored->encrypted, stored->auto_encrypted, tags});
        if (!page) {
            wipe(content);
            return share_failure(page_failure(page.error()));
        }
        // The received text is passed beside the page because the page holds the stored form,
        // which may be encrypted. That is also why content is wiped after this call and not
        // before.
        auto reply = reply_imported(s, std::move(*page), content, title);
        wipe(content);
        return reply;
    });

    b.bind("import_shared_secret", [](Call& c) -> Outcome {
        NUVREL_TRY(label, c.arg<std::string>("label"));
        NUVREL_TRY(fields, c.arg_record<std::vector<sharing::SecretField>>("fields", read_fields));
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(s, import_states(c));
        // Works on fields by reference and empties the values, so call it only when they are no
        // longer needed.
        auto clear_fields = [&fields] {
            for (auto& f : fields) wipe(f.value);
        };
        const auto dir = s.vault->get_vault_path();
        const auto key = dir ? s.vault->get_master_key() : std::nullopt;
        if (!dir || !key) {
            clear_fields();
            return share_failure(locked());
        }
        auto body = sharing::compose_secret_body(label, fields);
        // The composed body now holds the values. Clearing comes before the result check, so a
        // failed composition leaves no field values behind either.
        clear_fields();
        if (!body)
            return share_failure(ShareError::of(K::Io, pages::PageError::secret_block("InvalidInput").to_string()));
        // The same rule as for the page: a credential outside the block encrypts the whole body.
        auto stored = pages::protect_page_body(body->view(), false, *key);
        if (!stored) return share_failure(ShareError::encryption(stored.error().to_string()));
        auto page = pages::create_new_page(*dir, label, folder, stored->stored,
                                           pages::NewPageFlags{stored->encrypted, stored->auto_encrypted});
        if (!page) return share_failure(page_failure(page.error()));
        return reply_imported(s, std::move(*page), body->view(), label);
    });

    b.bind("register_email", [](Call& c) { return email_call(c, false); });
    b.bind("verify_email", [](Call& c) { return email_call(c, true); });

    b.bind("get_email_state", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        const auto dir = vault->get_vault_path();
        // This failure is plain text, not the ShareError record that check_server gives for the
        // same condition.
        if (!dir) return std::unexpected(std::string("vault is locked"));
        const auto identity = sharing::read_sharing_identity(*dir);
        // The reply is an array of two whose order is fixed: the address or null, then the
        // verified flag. An identity without an address that is not verified gives [null,false].
        nlohmann::ordered_json j = nlohmann::ordered_json::array();
        j.push_back(identity.email ? nlohmann::ordered_json(*identity.email) : nlohmann::ordered_json());
        j.push_back(identity.email_verified);
        return base::json::compact(j);
    });

    b.bind("check_server", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        const auto dir = vault->get_vault_path();
        if (!dir) return share_failure(locked());
        const auto identity = sharing::read_sharing_identity(*dir);
        std::optional<std::string_view> email;
        // An address that is not verified is left out, and the check then runs with the device id
        // alone.
        if (identity.email_verified && identity.email) email = *identity.email;
        auto reply = sharing::fetch_server_check(identity.device_id, email);
        if (!reply) return share_failure(reply.error());
        return sharing::check_response_json(*reply);
    });
}

}  // namespace nuvrel::commands
