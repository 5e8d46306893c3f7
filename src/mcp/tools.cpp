/*
 * Answers a tool call by name, either from the generators in this process or by one or more
 * requests to the local API. Control runs from dispatch_tool_call, which settles whether a
 * connection is needed, through the chain of name tests in call_mcp_tool, and on to memory_tool
 * for the names that work on a memory namespace. The API helpers meet in request, and finish turns
 * its result into an Outcome, so failures travel back as plain strings. The session is only read,
 * and no state is kept from one call to the next.
 */
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "api_client/secret_references.hpp"
#include "base/utf8.hpp"
#include "generator/bulk.hpp"
#include "generator/memorable.hpp"
#include "generator/passphrase.hpp"
#include "generator/password.hpp"
#include "generator/strength.hpp"
#include "mcp/session.hpp"
#include "memory/guide.hpp"

namespace nuvrel::mcp {
namespace {

using api_client::Method;
using api_client::url_encode;
using nlohmann::ordered_json;

// Moves the JSON out on success. On failure only the message is kept, so callers cannot tell one
// kind of error from another.
Outcome finish(const ApiConnection& c, std::expected<ordered_json, api_client::SendError> r) {
    if (r) return std::move(*r);
    // This case is worded here because the port comes from the session; other errors keep the
    // message they arrived with.
    if (r.error().foreign_listener)
        return std::unexpected(
            fmt::format("Request failed: the listener on port {} is not owned by this user; the token was not sent",
                        c.session.port));
    return std::unexpected(r.error().message);
}

// The common way out for api_get, api_send and api_delete. The callers in this file have already
// encoded the variable parts of path.
Outcome request(const ApiConnection& c, Method m, std::string path, std::optional<std::string> body,
                std::optional<std::string> if_match) {
    api_client::Request req = api_client::session_request(c.session, m, std::move(path));
    req.body = std::move(body);
    req.if_match = std::move(if_match);
    // The token goes in as a view beside the request, so the session keeps ownership and must stay
    // alive during the call.
    return finish(c, api_client::call(req, c.session.token.view()));
}

// Argument readers: a member of the wrong JSON type counts as absent.
const ordered_json* member(const ordered_json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
// An empty string is a value, not nullopt, so a required argument given as "" passes the
// missing-parameter tests.
std::optional<std::string> text(const ordered_json& args, const char* key) {
    const auto* m = member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}
std::optional<std::uint64_t> count(const ordered_json& args, const char* key) {
    const auto* m = member(args, key);
    if (!m) return std::nullopt;
    // Both tests are needed because the JSON library stores integers as signed or unsigned. 20
    // gives 20 either way, while -1, 20.0 and "20" give nullopt and the caller's default applies.
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}
// The type is not looked at here: a member goes on as the client sent it, and absence becomes an
// explicit null.
ordered_json value_or_null(const ordered_json& args, const char* key) {
    const auto* m = member(args, key);
    return m ? *m : ordered_json(nullptr);
}

// Compact output with non-ASCII characters left as they are. The replace handler puts U+FFFD in
// place of invalid UTF-8, where the library's default handler would throw.
std::string json_dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The reply carries the value itself: the client asked for it, the owner approved the read.
Outcome read_secret_reference(const ApiConnection& c, std::string_view text) {
    // Parsed before the request, so a malformed reference is refused without reading the page.
    auto ref = api_client::parse_secret_reference(text);
    if (!ref) return std::unexpected(ref.error());
    auto reply = api_get(c, "/api/pages/" + url_encode(ref->page) + "/secret");
    if (!reply) return std::unexpected(reply.error());
    auto blocks = api_client::secret_value_from_reply(*reply);
    if (!blocks) return std::unexpected(blocks.error());
    auto value = api_client::select_secret_field(*ref, *blocks);
    if (!value) return std::unexpected(value.error());
    ordered_json out = ordered_json::object();
    // Written afresh from the parsed parts, so the reply names the field that was selected and
    // does not just echo the client's text.
    out["reference"] = api_client::format_secret_reference(
        ref->page, ref->block ? std::optional<std::string_view>(*ref->block) : std::nullopt, ref->field);
    // view() refers to storage held by value, so the text is copied before value goes out of
    // scope.
    out["value"] = std::string(value->view());
    return out;
}

// The generator's own JSON text is parsed back into the reply, so its fields are decided in one
// place, to_json_text.
Outcome generated(std::expected<generator::GeneratedValue, std::string> g) {
    if (!g) return std::unexpected(g.error());
    return ordered_json::parse(generator::to_json_text(*g));
}

// Special characters are always asked for; the options not set here keep the defaults of
// PasswordOptions.
generator::PasswordOptions password_options(std::size_t length) {
    generator::PasswordOptions o;
    o.length = length;
    o.special = true;
    return o;
}
generator::PassphraseOptions passphrase_options(std::size_t words, std::string separator, bool bip39) {
    generator::PassphraseOptions o;
    o.word_count = words;
    o.separator = std::move(separator);
    o.capitalize = true;
    o.include_number = false;
    o.word_list = bip39 ? generator::PassphraseWordList::Bip39 : generator::PassphraseWordList::Eff;
    return o;
}

// Each branch reads only the arguments it uses and leaves range checks to the generator. A type
// that matches no branch, such as "Pin", ends as a password of 20 characters unless length is
// given.
Outcome generate_password(const ordered_json& args) {
    const auto type = text(args, "type").value_or("password");
    if (type == "pin") return generated(generator::compose_pin(count(args, "length").value_or(6)));
    if (type == "uuid") {
        auto u = generator::generate_uuid_v4();
        if (!u) return std::unexpected(u.error());
        // A UUID comes as bare text and not as a GeneratedValue, so the object with its "value"
        // member is made by hand.
        return ordered_json{{"value", *u}};
    }
    if (type == "memorable") {
        generator::MemorableOptions o;
        // An absent style compares unequal to "pattern", so it chooses Pronounceable, as does any
        // other word.
        o.style = text(args, "style") == "pattern" ? generator::MemorableStyle::Pattern
                                                   : generator::MemorableStyle::Pronounceable;
        // For this type "length" counts syllables, not characters. Without an argument the default
        // of MemorableOptions stays.
        if (auto n = count(args, "length")) o.syllable_count = *n;
        if (auto n = count(args, "word_count")) o.word_count = *n;
        return generated(generator::compose_memorable(o));
    }
    if (type == "passphrase")
        return generated(generator::compose_passphrase(passphrase_options(count(args, "word_count").value_or(5),
                                                                          text(args, "separator").value_or("-"),
                                                                          text(args, "word_list") == "bip39")));
    return generated(generator::compose_password(password_options(count(args, "length").value_or(20))));
}

// Returns a bare array of strings, without the details that generate_password gives for a single
// value. It is all or nothing: one failing item ends the call with an error and drops the items
// already made.
Outcome generate_bulk(const ordered_json& args) {
    const auto type = text(args, "type");
    if (!type) return std::unexpected("Missing 'type' parameter");
    std::uint64_t n = count(args, "count").value_or(10);
    // Keeps the loop between 1 and 1000 turns: 0 becomes 1 and 5000 becomes 1000. A negative count
    // was read as absent, so it has already become 10.
    n = std::clamp<std::uint64_t>(n, 1, 1000);
    const auto length = count(args, "length").value_or(20);
    const auto words = count(args, "word_count").value_or(5);
    // Must come before the loop, whose last branch takes whatever is left to be "passphrase".
    if (*type != "pin" && *type != "uuid" && *type != "password" && *type != "memorable" && *type != "passphrase")
        return std::unexpected(fmt::format("Unknown type: {}", *type));
    ordered_json out = ordered_json::array();
    for (std::uint64_t i = 0; i < n; ++i) {
        // A filler error that each non-UUID branch replaces before g is tested.
        std::expected<generator::GeneratedValue, std::string> g = std::unexpected(std::string());
        if (*type == "uuid") {
            auto u = generator::generate_uuid_v4();
            if (!u) return std::unexpected(u.error());
            out.push_back(*u);
            // UUIDs are pushed as text above and never fill g, so they must skip the test at the
            // end of the loop.
            continue;
        }
        if (*type == "pin") {
            g = generator::compose_pin(length);
        } else if (*type == "password") {
            g = generator::compose_password(password_options(length));
        } else if (*type == "memorable") {
            generator::MemorableOptions o;
            // The shape is fixed at 2 words of 4 syllables; length and word_count from the client
            // have no effect on this type.
            o.syllable_count = 4;
            o.word_count = 2;
            g = generator::compose_memorable(o);
        } else {
            g = generator::compose_passphrase(passphrase_options(words, "-", false));
        }
        if (!g) return std::unexpected(g.error());
        out.push_back(std::string(g->value.view()));
    }
    return out;
}

// Starts a login job with one POST, then asks for its state about once a second. It ends with the
// finished job, with the first failing request, or with a "pending" answer that holds the job id.
Outcome browser_login(const ApiConnection& c, const ordered_json& args) {
    const auto page = text(args, "page");
    if (!page) return std::unexpected("Missing 'page' parameter");
    const auto* submit = member(args, "submit");
    ordered_json body = ordered_json::object();
    body["label"] = value_or_null(args, "label");
    body["url"] = value_or_null(args, "url");
    // Submitting is the default; only a real JSON false turns it off, so the string "false" still
    // counts as true.
    body["submit"] = submit && submit->is_boolean() ? submit->get<bool>() : true;
    auto started = api_send(c, Method::Post, "/api/browser/login/" + url_encode(*page), body);
    if (!started) return started;
    // The reply's shape is checked before use, since the id is needed to build the polling path.
    const auto* job = started->is_object() ? member(*started, "job_id") : nullptr;
    if (!job || !job->is_string()) return std::unexpected("login request returned no job id");
    const auto id = job->get<std::string>();
    // Answer within common client time-outs; the loop answers nothing while it waits.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(49);
    // Another round starts only if its one-second sleep would end before the deadline: at 47.5 s
    // it sleeps until 48.5 s and asks again, at 48.2 s the loop ends.
    while (clock::now() + std::chrono::seconds(1) < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto r = api_get(c, "/api/browser/login/" + url_encode(id));
        if (!r) return r;
        // value() throws on JSON that is not an object, hence the test before it. A missing state
        // reads as null, which is not "done", so polling goes on.
        if (r->is_object() && r->value("state", ordered_json()) == "done") return r;
    }
    // Running out of time is a normal answer, not an error, because the job may still finish in
    // the browser.
    ordered_json pending = ordered_json::object();
    pending["id"] = id;
    pending["state"] = "pending";
    pending["message"] = "the browser has not reported back yet; check the page in the browser";
    return pending;
}

// Serves the eight names in kMemoryTools. memory_read has no test of its own and is what remains
// at the end, so a new name needs its branch above that point.
Outcome memory_tool(const McpSession& s, const ApiConnection& c, std::string_view name, const ordered_json& args,
                    bool& matched) {
    matched = true;
    // Settled before any other argument, so a namespace outside this project and 'global' is
    // refused before any request is built.
    auto ns = resolve_namespace_argument(s, args);
    if (!ns) return std::unexpected(ns.error());
    const std::string base = "/api/memory/" + url_encode(*ns);
    if (name == "memory_list") {
        auto tag = text(args, "tag");
        return api_get(c, tag ? base + "?tag=" + url_encode(*tag) : base);
    }
    if (name == "memory_bulk_upsert") {
        // The list is passed on unread; only its absence is refused here.
        const auto* m = member(args, "memories");
        if (!m) return std::unexpected("Missing 'memories' parameter");
        return api_send(c, Method::Post, base + "/bulk", ordered_json{{"memories", *m}});
    }
    const auto title = text(args, "title");
    if (name == "memory_upsert") {
        if (!title) return std::unexpected("Missing 'title'");
        const auto content = text(args, "content");
        if (!content) return std::unexpected("Missing 'content'");
        ordered_json body = ordered_json::object();
        body["title"] = *title;
        body["content"] = *content;
        // All eight optional members are sent, with null for those the client left out, so the
        // body has the same shape each time.
        for (const char* k :
             {"tags", "ttl_hours", "custom_meta", "kind", "valid_from", "valid_until", "superseded_by", "verified_on"})
            body[k] = value_or_null(args, k);
        // The title travels in the body and the PUT goes to the namespace itself, unlike the tools
        // below, which put the title in the path.
        return api_send(c, Method::Put, base, body, text(args, "if_match"));
    }
    if (!title)
        return std::unexpected(name == "memory_append" ? "Missing 'title' parameter" : "Missing 'title' parameter");
    const std::string page = base + "/" + url_encode(*title);
    if (name == "memory_append") {
        const auto t = text(args, "text");
        if (!t) return std::unexpected("Missing 'text'");
        return api_send(c, Method::Post, page + "/append", ordered_json{{"text", *t}}, text(args, "if_match"));
    }
    if (name == "memory_compact")
        return api_send(c, Method::Post, page + "/compact",
                        ordered_json{{"keep_sections", count(args, "keep_sections").value_or(10)}});
    if (name == "memory_verify") return api_send(c, Method::Post, page + "/verify", ordered_json::object());
    if (name == "memory_delete") return api_delete(c, page);
    // memory_read
    std::string query;
    // The two options join as "max_bytes=4096&tail=true", or either stands alone. With neither,
    // the path is sent without a question mark.
    if (auto n = count(args, "max_bytes")) query = fmt::format("max_bytes={}", *n);
    if (const auto* t = member(args, "tail"); t && t->is_boolean() && t->get<bool>())
        query += query.empty() ? "tail=true" : "&tail=true";
    auto r = api_get(c, query.empty() ? page : page + "?" + query);
    if (r && r->is_object()) {
        auto meta = r->find("meta");
        if (meta != r->end() && meta->is_object() && meta->contains("updated_at")) {
            // Copied to a local first: adding a member to an ordered_json can move its storage,
            // which would leave meta pointing at freed memory.
            ordered_json etag = (*meta)["updated_at"];
            (*r)["etag"] = std::move(etag);
        }
    }
    return r;
}

// Needs a connection even for the tools that generate locally. The names are compared in turn and
// the first match returns, so a name may appear only once with effect.
Outcome call_mcp_tool(const McpSession& s, std::string_view name, const ordered_json& args, const ApiConnection& c) {
    if (name == "vault_status") return api_get(c, "/api/status");
    if (name == "list_pages") {
        auto folder = text(args, "folder");
        return api_get(c, folder ? "/api/pages?folder=" + url_encode(*folder) : std::string("/api/pages"));
    }
    if (name == "read_page") {
        auto path = text(args, "path");
        if (!path) return std::unexpected("Missing 'path' parameter");
        return api_get(c, "/api/pages/" + url_encode(*path));
    }
    if (name == "create_page") {
        auto title = text(args, "title");
        if (!title) return std::unexpected("Missing 'title' parameter");
        ordered_json body = ordered_json::object();
        body["title"] = *title;
        // A folder or content of the wrong JSON type also gets the default, since text reads it as
        // absent.
        body["folder"] = text(args, "folder").value_or("general");
        body["content"] = text(args, "content").value_or("");
        return api_send(c, Method::Post, "/api/pages", body);
    }
    if (name == "update_page") {
        auto path = text(args, "path");
        if (!path) return std::unexpected("Missing 'path' parameter");
        auto content = text(args, "content");
        if (!content) return std::unexpected("Missing 'content' parameter");
        return api_send(c, Method::Put, "/api/pages/" + url_encode(*path), ordered_json{{"content", *content}});
    }
    if (name == "search") {
        auto q = text(args, "query");
        if (!q) return std::unexpected("Missing 'query' parameter");
        return api_get(c, "/api/search?q=" + url_encode(*q));
    }
    if (name == "list_folders") return api_get(c, "/api/folders");
    if (name == "generate_password") return generate_password(args);
    if (name == "check_password_strength") {
        // The estimate is made in this process; the password is not sent to the local API.
        auto p = text(args, "password");
        if (!p) return std::unexpected("Missing 'password' parameter");
        return ordered_json::parse(generator::to_json_text(generator::estimate_password_strength(*p)));
    }
    if (name == "generate_bulk") return generate_bulk(args);
    if (name == "memory_search") {
        auto q = text(args, "query");
        if (!q) return std::unexpected("Missing 'query' parameter");
        std::string path = "/api/memory/search?q=" + url_encode(*q);
        if (const auto* ns = member(args, "namespaces"); ns && ns->is_array()) {
            std::string joined;
            // Tracked apart from joined, which is still empty after a first name of "". Testing
            // joined itself would lose the comma before the second name.
            bool any = false;
            for (const auto& e : *ns) {
                if (!e.is_string()) continue;
                if (any) joined += ',';
                joined += e.get<std::string>();
                any = true;
            }
            // Encoded after joining, so the list is one query value: ["a", 5, "b"] becomes "a,b"
            // before encoding. A list without strings adds no parameter.
            if (any) path += "&namespaces=" + url_encode(joined);
        }
        if (auto l = count(args, "limit")) path += fmt::format("&limit={}", *l);
        return api_get(c, path);
    }
    if (name == "bootstrap_project") {
        // The two requests run in order and are not undone: if the global one fails, the project
        // one has already been made and only the error is returned.
        auto project =
            api_send(c, Method::Post, "/api/memory/" + url_encode(s.ns.ns) + "/bootstrap", ordered_json::object());
        if (!project) return project;
        auto global = api_send(c, Method::Post, "/api/memory/global/bootstrap", ordered_json::object());
        if (!global) return global;
        ordered_json out = ordered_json::object();
        out["project"] = std::move(*project);
        out["global"] = std::move(*global);
        out["namespace"] = namespace_json(s.ns);
        return out;
    }
    if (name == "store_secret") {
        auto service = text(args, "service");
        if (!service) return std::unexpected("Missing 'service'");
        auto label = text(args, "label");
        if (!label) return std::unexpected("Missing 'label'");
        ordered_json body = ordered_json::object();
        body["service"] = *service;
        body["label"] = *label;
        const auto* f = member(args, "fields");
        // Fields default to an empty object, and what the client sends is forwarded without a look
        // at its type.
        body["fields"] = f ? *f : ordered_json::object();
        // The route refuses a null list, so no tags means no member: the route's default holds.
        if (const auto* tags = member(args, "tags")) body["tags"] = *tags;
        // Comes from the session and not from args, so the client cannot name another namespace as
        // the writer.
        body["agent_ns"] = s.ns.ns;
        return api_send(c, Method::Post, "/api/secrets", body);
    }
    if (name == "find_secrets") {
        auto q = text(args, "query");
        return api_get(c, q ? "/api/secrets?q=" + url_encode(*q) : std::string("/api/secrets"));
    }
    if (name == "rotation_due") return api_get(c, "/api/audit/rotation");
    if (name == "audit_secrets") return api_get(c, "/api/audit/secrets");
    if (name == "browser_login") return browser_login(c, args);
    if (name == "read_secret") {
        // A reference wins when both arguments are given, and yields one field. A page alone
        // returns the API's whole reply.
        if (auto reference = text(args, "reference")) return read_secret_reference(c, *reference);
        auto page = text(args, "page");
        if (!page) return std::unexpected("Missing 'page' or 'reference' parameter");
        return api_get(c, "/api/pages/" + url_encode(*page) + "/secret");
    }
    static constexpr std::string_view kMemoryTools[] = {"memory_upsert", "memory_append",     "memory_compact",
                                                        "memory_verify", "memory_list",       "memory_read",
                                                        "memory_delete", "memory_bulk_upsert"};
    // This test guards memory_tool, which would treat an unknown name as memory_read.
    for (auto t : kMemoryTools) {
        if (name != t) continue;
        bool matched = false;
        return memory_tool(s, c, name, args, matched);
    }
    return std::unexpected(fmt::format("Unknown tool: {}", name));
}

}  // namespace

Outcome api_get(const ApiConnection& c, std::string path) {
    return request(c, Method::Get, std::move(path), std::nullopt, std::nullopt);
}
Outcome api_send(const ApiConnection& c, Method method, std::string path, const ordered_json& body,
                 std::optional<std::string> if_match) {
    // Serialised here so that request deals only in text; an absent if_match stays nullopt on the
    // request.
    return request(c, method, std::move(path), json_dump(body), std::move(if_match));
}
Outcome api_delete(const ApiConnection& c, std::string path) {
    return request(c, Method::Delete, std::move(path), std::nullopt, std::nullopt);
}

// For a project "app", "app" and "global" pass and "other" is refused. An absent or non-string
// value means the project, so a namespace of 5 also gives "app".
std::expected<std::string, std::string> resolve_namespace_argument(const McpSession& s, const ordered_json& args) {
    auto given = text(args, "namespace");
    if (!given) return s.ns.ns;
    if (*given == s.ns.ns || *given == "global") return *given;
    return std::unexpected(fmt::format("namespace must be '{}' (this project) or 'global', got '{}'", s.ns.ns, *given));
}

ordered_json namespace_json(const memory::NamespaceResolution& r) {
    ordered_json out = ordered_json::object();
    out["namespace"] = r.ns;
    out["source"] = std::string(memory::namespace_source_name(r.source));
    // A path need not be valid UTF-8, and JSON text must be, hence the lossy conversion. An absent
    // marker shows as null, whereas ignored_marker is left out altogether.
    out["marker_path"] =
        r.marker_path ? ordered_json(base::utf8::lossy(r.marker_path->string())) : ordered_json(nullptr);
    if (r.ignored_marker) {
        ordered_json m = ordered_json::object();
        m["path"] = base::utf8::lossy(r.ignored_marker->path.string());
        m["namespace"] = r.ignored_marker->ns;
        m["accept_with"] = r.ignored_marker->accept_with;
        out["ignored_marker"] = std::move(m);
    }
    return out;
}

Outcome dispatch_tool_call(const McpSession& s, std::string_view name, const ordered_json& args) {
    // Answered ahead of the connection test because it needs only the guide text and the session's
    // namespace.
    if (name == "memory_guide") {
        ordered_json out = ordered_json::object();
        out["guide"] = std::string(memory::memory_guide());
        out["namespace"] = namespace_json(s.ns);
        return out;
    }
    // Guards the dereference below; the tools behind it may take for granted that a connection
    // exists.
    if (!s.connection) return std::unexpected(std::string(kNotConnected));
    return call_mcp_tool(s, name, args, *s.connection);
}

}  // namespace nuvrel::mcp
