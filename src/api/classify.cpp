/*
 * Names the action behind a method and path, reduces the path to the target that approvals and
 * policy work on, and decides which actions are sensitive. The middleware in auth.cpp classifies
 * first, then passes the name to the policy, the secret-read limit and the approval rule. The
 * names are plain strings matched again in kSensitive and in auth.cpp, so renaming one means
 * changing it in each place. The functions keep no state and depend on their arguments alone.
 */
#include "api/classify.hpp"

#include <array>
#include <vector>

#include "api/http.hpp"

namespace nuvrel::api {
namespace {

// Empty pieces are dropped, so doubled and trailing slashes change nothing. For "/api/pages" the
// pieces are "api" at 1 to 4 and "pages" at 5 to 10; i then becomes 11 and the loop ends. The
// pieces are views into the path, which must outlive them.
std::vector<std::string_view> pieces(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Tells whether it cut anything, which lets callers try one suffix after another.
bool strip_suffix(std::string& s, std::string_view suffix) {
    if (!s.ends_with(suffix)) return false;
    s.erase(s.size() - suffix.size());
    return true;
}

}  // namespace

// Returns string literals, so the result may be kept after the arguments are gone. The middleware
// passes the path before decoding it, so an encoded slash inside a page reference does not add a
// piece and the counts below hold.
std::string_view classify_api_action(std::string_view method, std::string_view path) {
    auto all = pieces(path);
    // Two pieces are required, so p below has at least one element and p[0] exists.
    if (all.size() < 2 || all[0] != "api") return "other";
    std::vector<std::string_view> p(all.begin() + 1, all.end());
    const auto n = p.size();
    const std::string_view m = method;
    const bool get = m == "GET", post = m == "POST", put = m == "PUT", patch = m == "PATCH", del = m == "DELETE";
    const auto& a = p[0];

    if (a == "generate") return "generate";
    // Matches whatever the method and depth, which is why auth.cpp looks at the method itself to
    // tell a poll from a POST.
    if (n >= 2 && a == "browser" && p[1] == "jobs") return "browser.jobs";
    if (a == "audit" && get) return "audit";
    if (n == 1) {
        if (a == "status" && get) return "status";
        if (a == "search" && get) return "search";
        if (a == "pages" && get) return "page.list";
        if (a == "pages" && post) return "page.create";
        if (a == "secrets" && get) return "secret.list";
        if (a == "secrets" && post) return "secret.store";
        if (a == "folders" && get) return "folder.list";
        if (a == "folders" && post) return "folder.create";
        if (a == "memory" && get) return "memory.list";
        if (a == "passkeys" && get) return "passkey.list";
        if (a == "pair" && post) return "pair";
        return "other";
    }
    if (a == "pages") {
        if (n == 2) {
            if (get) return "page.read";
            if (put) return "page.write";
            if (del) return "page.delete";
            return "other";
        }
        // With "/api/pages/x/secret" the pieces are pages, x and secret, so n is 3 and p[2]
        // decides.
        if (n == 3) {
            if (p[2] == "secret") {
                if (get) return "secret.read";
                if (patch) return "secret.write";
                if (del) return "secret.delete";
                return "other";
            }
            // Whatever the third piece, a PATCH other than on the secret is an update of the page.
            return patch ? "page.update" : "other";
        }
        if (n == 4 && p[2] == "secret" && p[3] == "rename" && patch) return "secret.rename";
        return "other";
    }
    if (a == "folders" && n == 2) {
        if (patch) return "folder.rename";
        if (del) return "folder.delete";
        return "other";
    }
    if (a == "memory") {
        if (n == 2) {
            if (get) return "memory.list";
            if (put) return "memory.write";
            if (post && p[1] == "cleanup") return "memory.cleanup";
            return "other";
        }
        if (n == 3) {
            if (get) return "memory.read";
            if (del) return "memory.delete";
            // Bulk and append share the name of a plain PUT, so the same limit and approval rule
            // cover them.
            if (post && p[2] == "bulk") return "memory.write";
            if (post && p[2] == "bootstrap") return "memory.bootstrap";
            return "other";
        }
        if (n == 4 && post && p[3] == "append") return "memory.write";
        return "other";
    }
    if (a == "ssh" && n == 2 && p[1] == "identities" && get) return "ssh.list";
    if (a == "browser" && n == 3 && p[1] == "login") {
        if (post) return "browser.login";
        if (get) return "browser.login.status";
        return "other";
    }
    if (a == "passkeys" && n == 3 && post) {
        if (p[2] == "register") return "passkey.register";
        if (p[2] == "authenticate") return "passkey.authenticate";
    }
    return "other";
}

std::string request_target(std::string_view path) {
    // The views below point into d, so each branch returns a string of its own.
    std::string d = decoded_or_raw(path);
    std::string_view v = d;
    // 19 is the length of the prefix, as 14 and 11 are for the two below.
    if (v.starts_with("/api/browser/login/")) return std::string(v.substr(19));
    if (v.starts_with("/api/passkeys/")) {
        auto rest = v.substr(14);
        // Cut at the next slash, so registering and authenticating at one site share a target:
        // "/api/passkeys/example.com/register" gives "passkeys/example.com".
        auto piece = rest.substr(0, rest.find('/'));
        if (!piece.empty()) return "passkeys/" + std::string(piece);
        return d;
    }
    if (v.starts_with("/api/pages/")) {
        std::string rest(v.substr(11));
        // "x/secret/rename" does not end in "/secret", so the second attempt cuts it to "x". A
        // page called just "secret" has no slash before it and keeps its name.
        if (!strip_suffix(rest, "/secret")) strip_suffix(rest, "/secret/rename");
        return rest;
    }
    return d;
}

// Takes the result of request_target, in which a memory path still arrives whole;
// "/api/memory/work/notes" becomes "memory/work", so one policy target covers all that lies under
// it.
std::string policy_target(std::string_view t) {
    if (t.starts_with("/api/pages/")) {
        std::string rest(t.substr(11));
        if (!strip_suffix(rest, "/secret")) strip_suffix(rest, "/secret/rename");
        // This loop cuts one ending at most: "x/tags/pin" becomes "x/tags".
        for (std::string_view s : {"/move", "/title", "/tags", "/pin", "/archive"})
            if (strip_suffix(rest, s)) break;
        return rest;
    }
    if (t.starts_with("/api/memory/")) {
        auto rest = t.substr(12);
        auto piece = rest.substr(0, rest.find('/'));
        // These two words are not treated as a name under memory, so such paths are returned
        // whole.
        if (!piece.empty() && piece != "cleanup" && piece != "search") return "memory/" + std::string(piece);
    }
    if (t.starts_with("/api/browser/login/")) return std::string(t.substr(19));
    if (t.starts_with("/api/passkeys/")) {
        auto rest = t.substr(14);
        auto piece = rest.substr(0, rest.find('/'));
        if (!piece.empty()) return "passkeys/" + std::string(piece);
    }
    return std::string(t);
}

bool is_sensitive_action(std::string_view action, vault::ClientScope scope) {
    // Other scopes are neither counted by the limiter nor asked about, as needs_approval relies on
    // this test too.
    if (scope != vault::ClientScope::Secrets) return false;
    // page.write overwrites secret blocks, so it counts as well. secret.store does not: agents
    // store credentials unasked and unlimited, and a store never hands a value back.
    static constexpr std::array<std::string_view, 11> kSensitive{
        "page.read",     "secret.read",   "memory.read",      "secret.write",         "memory.write", "browser.login",
        "secret.delete", "secret.rename", "passkey.register", "passkey.authenticate", "page.write"};
    for (auto s : kSensitive)
        if (s == action) return true;
    return false;
}

// An unset mode, or a word other than "approve", means the user is not asked. Since the limiter
// uses the same sensitive set and runs first, a request that gets this far has already been
// counted.
bool needs_approval(std::string_view action, vault::ClientScope scope, const std::optional<std::string>& mode) {
    return mode && *mode == "approve" && is_sensitive_action(action, scope);
}

}  // namespace nuvrel::api
