// Credentials through the local API: storing, finding and reading secret blocks, the audits, and
// logins carried out by the browser extension.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "api_client/secret_references.hpp"
#include "base/expected.hpp"
#include "mcp/tool_kit.hpp"

namespace nuvrel::mcp {
namespace {

using api_client::Method;
using api_client::url_encode;
using nlohmann::ordered_json;

// Service and label are required and are tested first. The rest of the body is built from the raw
// JSON members, which are passed on without a look at their types, so judging their shape is left
// to the route.
Outcome store_secret(const ToolCall& t) {
    auto service = text(t.args, "service");
    if (!service) return std::unexpected("Missing 'service'");
    auto label = text(t.args, "label");
    if (!label) return std::unexpected("Missing 'label'");
    ordered_json body = ordered_json::object();
    body["service"] = *service;
    body["label"] = *label;
    // An absent member gives a null pointer. The body then carries an empty object, so "fields" is
    // present in every request, unlike "tags" below.
    const auto* f = member(t.args, "fields");
    body["fields"] = f ? *f : ordered_json::object();
    // The route refuses a null list, so no tags means no member: the route's default holds.
    if (const auto* tags = member(t.args, "tags")) body["tags"] = *tags;
    // The namespace comes from the session and not from the arguments, so a caller cannot pick
    // another one by passing a parameter.
    body["agent_ns"] = t.session.ns.ns;
    return api_send(t.api(), Method::Post, "/api/secrets", body);
}

Outcome find_secrets(const ToolCall& t) {
    auto q = text(t.args, "query");
    return api_get(t.api(), q ? "/api/secrets?q=" + url_encode(*q) : std::string("/api/secrets"));
}

// The route's answer goes back unchanged. The promise in the tool's help text that no values are
// returned therefore rests on the route, and the same holds for audit_secrets and find_secrets.
Outcome rotation_due(const ToolCall& t) {
    return api_get(t.api(), "/api/audit/rotation");
}

// Runs in two stages: a POST starts the login and yields a job id, then a GET on that id is
// repeated once a second until the job is done, a request fails or the time is up. Each of the
// last two ends has its own result: the request's error, or a pending reply.
Outcome browser_login(const ToolCall& t) {
    const auto& c = t.api();
    const auto page = text(t.args, "page");
    if (!page) return std::unexpected("Missing 'page' parameter");
    const auto* submit = member(t.args, "submit");
    ordered_json body = ordered_json::object();
    body["label"] = value_or_null(t.args, "label");
    body["url"] = value_or_null(t.args, "url");
    // Anything but a real JSON boolean counts as true. An absent submit, a null or the string
    // "false" all press the button; only the literal false holds it back.
    body["submit"] = submit && submit->is_boolean() ? submit->get<bool>() : true;
    auto started = api_send(c, Method::Post, "/api/browser/login/" + url_encode(*page), body);
    if (!started) return started;
    // The reply is tested to be an object, then for the member, then for its type, since each test
    // relies on the one before. Without an id there is nothing to poll, so the call ends with an
    // error.
    const auto* job = started->is_object() ? member(*started, "job_id") : nullptr;
    if (!job || !job->is_string()) return std::unexpected("login request returned no job id");
    const auto id = job->get<std::string>();
    // Answer within common client time-outs; the loop answers nothing while it waits.
    using clock = std::chrono::steady_clock;
    // A steady clock is used so that a change of the system time while waiting neither shortens
    // nor stretches the limit.
    const auto deadline = clock::now() + std::chrono::seconds(49);
    // The coming one-second sleep is counted in, so no new round begins that would wake at or
    // after the deadline. With instant replies, rounds start at about 0, 1, 2 seconds and so on;
    // the one due at 48 is refused because 48 + 1 is not below 49, which leaves at most 48 polls.
    // The time a request itself takes is not cut off by this test.
    while (clock::now() + std::chrono::seconds(1) < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto r = api_get(c, "/api/browser/login/" + url_encode(id));
        // One failed poll ends the wait with that error. Nothing is sent to cancel the job that
        // was started.
        if (!r) return r;
        // The default is a JSON null, not a string, so a state of another type is compared and
        // found unequal instead of throwing. A missing state simply means another round.
        if (r->is_object() && r->value("state", ordered_json()) == "done") return r;
    }
    // Running out of time is a normal result and not an error, because the login may still
    // succeed. The reply holds the job id under "id", whereas the route's first answer called it
    // "job_id".
    ordered_json pending = ordered_json::object();
    pending["id"] = id;
    pending["state"] = "pending";
    pending["message"] = "the browser has not reported back yet; check the page in the browser";
    return pending;
}

Outcome audit_secrets(const ToolCall& t) {
    return api_get(t.api(), "/api/audit/secrets");
}

// The reply carries the value itself: the client asked for it, the owner approved the read.
Outcome read_secret_reference(const ApiConnection& c, std::string_view text) {
    // Each step feeds the next: the parsed reference names the page, the page's reply yields its
    // blocks, and the reference then selects one field among them. Every check has to stay ahead
    // of the line that dereferences its result.
    auto ref = api_client::parse_secret_reference(text);
    NUVREL_CHECK(ref);
    auto reply = api_get(c, "/api/pages/" + url_encode(ref->page) + "/secret");
    NUVREL_CHECK(reply);
    auto blocks = api_client::secret_value_from_reply(*reply);
    NUVREL_CHECK(blocks);
    auto value = api_client::select_secret_field(*ref, *blocks);
    NUVREL_CHECK(value);
    ordered_json out = ordered_json::object();
    // The reference is put together again from its parsed parts instead of repeating the caller's
    // text, so the reply shows what was actually looked up. The explicit optional type gives both
    // branches of the conditional a common type; its view borrows from ref, which outlives the
    // call.
    out["reference"] = api_client::format_secret_reference(
        ref->page, ref->block ? std::optional<std::string_view>(*ref->block) : std::nullopt, ref->field);
    // The view belongs to value, which ends with this function, so the reply needs a string of its
    // own.
    out["value"] = std::string(value->view());
    return out;
}

// Overwrites every string value in a JSON tree with zeros, going down through arrays and objects.
// Lengths and structure stay as they were, and object keys, numbers and booleans are not touched.
void wipe_strings(ordered_json& j) {
    if (j.is_string()) {
        // A reference to the stored string is needed here; get<std::string>() would return a copy,
        // and only that copy would be zeroed.
        auto& s = j.get_ref<std::string&>();
        base::secure_zero(s.data(), s.size());
    } else if (j.is_structured()) {
        for (auto& v : j) wipe_strings(v);
    }
}

// The route answers every block of the page; the blocks of other labels stay here, wiped.
Outcome blocks_labelled(ordered_json reply, std::string_view page, std::string_view label) {
    // A reply that is not an object, or has no "items" array, is passed on as it came, since there
    // are no blocks to pick from.
    if (!reply.is_object()) return reply;
    const auto items = reply.find("items");
    if (items == reply.end() || !items->is_array()) return reply;
    ordered_json kept = ordered_json::array();
    // Labels are compared exactly, including case, and every match is kept in its order. With
    // blocks "Prod", "Test", "Prod" and the label "Prod", the first and third are moved to the
    // result and the strings of the second are zeroed.
    for (auto& item : *items) {
        // For an item that is not an object, end() stands for "no label", so it fails the next
        // test and is wiped like a block with another label.
        const auto l = item.is_object() ? item.find("label") : item.end();
        if (l != item.end() && l->is_string() && l->get_ref<const std::string&>() == label)
            kept.push_back(std::move(item));
        else
            wipe_strings(item);
    }
    // No match is reported as an error naming page and label, so the caller can tell a wrong label
    // from a page without secrets. By now every item has been wiped.
    if (kept.empty()) return std::unexpected(api_client::no_secret_block_text(page, label));
    *items = std::move(kept);
    // The iterator points into reply, so the shorter list is already in place and the other
    // members of the reply are kept.
    return reply;
}

// A reference wins over the other arguments: when it is given, page and label are not read at all.
// Otherwise a page is required, and a label narrows the result after the whole page has been
// fetched.
Outcome read_secret(const ToolCall& t) {
    if (auto reference = text(t.args, "reference")) return read_secret_reference(t.api(), *reference);
    auto page = text(t.args, "page");
    if (!page) return std::unexpected("Missing 'page' or 'reference' parameter");
    auto reply = api_get(t.api(), "/api/pages/" + url_encode(*page) + "/secret");
    const auto label = text(t.args, "label");
    // A failed request is returned here too, which is what allows the next line to dereference the
    // reply.
    if (!reply || !label) return reply;
    // The reply is moved and not copied, because wiping works on the JSON handed over; a copy left
    // behind would keep the other blocks' values.
    return blocks_labelled(std::move(*reply), *page, *label);
}

}  // namespace

// Registers the handlers above. These entries give no Listed value, so the default of the entry
// type applies, while the page tools set theirs explicitly. The help texts also carry rules for
// the client that no handler enforces, such as the field names a login needs, so rewording them
// changes how the tools get used.
void add_secret_tools(ToolTable& table) {
    table.add(
        {"store_secret",
         "Store a credential SECURELY (encrypted at rest) under ai/<service>. ALWAYS use this tool for API keys, "
         "passwords, tokens or any other secret; NEVER store credentials through create_page or memory_upsert, "
         "which do not encrypt. An existing entry with the same service and label is updated, not duplicated. "
         "Tag the entry with its type (api-key, password, token, ssh-key, database), its environment "
         "(production or staging) and its project. An SSH private key goes into a field named \"private_key\" "
         "as its OpenSSH base64 body on one line, without the BEGIN and END lines, with a \"passphrase\" field "
         "if it has one, on a page tagged ssh-key; Nuvrel's SSH agent then offers it to ssh without ever handing "
         "the key out. Store ONE credential per call: several logins for the same service take one call each "
         "with distinct labels, never one combined entry (of which only one could be used). The result carries "
         "a nuvrel://secret reference per field: write that reference into .env files and configurations "
         "instead of the value, and start programs with \"nuvrel run --env-file .env -- <cmd>\".",
         input_schema(
             {{"service",
               prop("string",
                    "Service/project the credential belongs to, e.g. 'aws', 'stripe', "
                    "'project-x'"),
               true},
              {"label", prop("string", "Human label for this credential, e.g. 'Production access key'"), true},
              {"fields",
               prop("object",
                    "Field name -> value. Values are encrypted, names are not. For a login the names matter and must "
                    "be exactly \"username\" (or \"email\") and \"password\", plus \"url\" for the site: the browser "
                    "extension fills a form by looking for those names and fills nothing when they are absent. Never "
                    "put an identity and a secret into one value (not \"me@example.com / hunter2\"), and never use a "
                    "field name as a description (not \"signup A\"): such an entry is encrypted correctly but cannot "
                    "be filled. Context goes into a \"notes\" field. For credentials other than logins any names are "
                    "fine (e.g. \"API Key\", \"Endpoint\")."),
               true},
              {"tags", string_list("Tags: type, environment, project, technology")}}),
         store_secret});
    table.add(
        {"find_secrets",
         "Search ALL stored credentials across the vault (hand-entered, extension, CLI, or agent) by label, "
         "service, folder, or tag. Returns metadata only (label, page, tags), never the secret values: locate "
         "the right credential here, then call read_secret with its page to get the value. Each result has "
         "'reference_prefix': append a field name (such as password) to make a nuvrel://secret reference that "
         "`nuvrel run` resolves at launch, so a program can use a secret you never paste anywhere.",
         input_schema({{"query", prop("string", "Optional search term (matches label, service, folder, or tag)")}}),
         find_secrets});
    table.add({"rotation_due",
               "List stored passwords older than the owner's rotation limit (Settings > Security), oldest first, "
               "with page, label, field, age in days and whether the age comes from Nuvrel's generator history or "
               "the page's last save. Never returns values. Use it to offer rotating a credential: generate a new "
               "password, update the service, then update the stored secret.",
               input_schema({}), rotation_due});
    // The default stated for submit is applied in browser_login, and only page is marked as
    // required because the handler sends the other arguments as optional.
    table.add({"browser_login",
               "Log the user in on a website through the Nuvrel browser extension, using a credential from a vault "
               "page. You never receive the password: the user approves the request in the Nuvrel app, which hands "
               "the credential to the extension; the extension fills the login form and by default submits it, and "
               "you get back whether it worked. The browser must be open with the extension paired. Pass 'page' "
               "from find_secrets, 'url' to open a specific login page (by default the credential's own url, else "
               "the active tab), and 'label' when the page holds several logins.",
               input_schema({{"page", prop("string", "Page path from find_secrets (e.g. 'ai/github.md')"), true},
                             {"url", prop("string", "Optional: login page to open first")},
                             {"label", prop("string", "Optional: which secret block, when the page has several")},
                             {"submit", prop("boolean", "Press the form's submit after filling (default true)")}}),
               browser_login});
    table.add({"audit_secrets",
               "List secret material stored UNENCRYPTED anywhere in the vault: :::secret blocks whose body is "
               "plaintext, and recognisable keys or tokens sitting in ordinary note text. Returns page, label and "
               "pattern only, never values. Run it after an import or when in doubt; fix each finding by moving the "
               "value into a :::secret block or store_secret.",
               input_schema({}), audit_secrets});
    // Neither page nor reference is marked as required, since either one is enough. The handler
    // itself refuses a call that has neither.
    table.add({"read_secret",
               "Read (decrypt) the credential(s) on a specific page. The user may be prompted to approve access. "
               "Pass the 'page' path from find_secrets, optionally with one 'label', or a 'reference' of the form "
               "\"nuvrel://secret/<page>?block=<label>#<field>\" to get just that value. Every result also carries "
               "'references' per field: when a program needs the secret, put the reference, never the value, in "
               "its .env file or configuration and run it with `nuvrel run` or `nuvrel inject`, so the value is "
               "written neither to a file nor into the conversation.",
               input_schema({{"page", prop("string", "Page path from find_secrets (e.g. 'ai/aws.md')")},
                             {"label", prop("string", "Optional: only return the block with this label")},
                             {"reference", prop("string",
                                                "A nuvrel://secret/... reference; returns just that "
                                                "field's value")}}),
               read_secret});
}

}  // namespace nuvrel::mcp
