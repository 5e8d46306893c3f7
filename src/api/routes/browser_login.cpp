/*
 * Passes a login stored in a page to the paired browser extension through the host's job queue,
 * and carries the outcome back. A client's request opens the page, picks one secret block and
 * queues its fields; the extension's poll takes the job, its result call finishes it, and the
 * status route reads the state. The client is told only the job's id, state and label, while the
 * credential itself travels in the poll's reply. A taken job stays in a shared holder, from which
 * it returns to the queue if that reply is not delivered.
 */
#include "api/routes/browser_login.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/routes/page_guards.hpp"
#include "api/signal_wait.hpp"
#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "browser/login_choice.hpp"
#include "pages/page_ops.hpp"

namespace nuvrel::api {

namespace json = base::json;
using J = nlohmann::ordered_json;
using vault::ClientScope;

namespace {

// Counted in bytes, not characters: a message of 4096 bytes passes, one of 4097 is refused.
constexpr std::size_t kMaxResultMessage = 4096;

// Without a url the job uses the login's own one, without a label the choice is left to
// select_login_block, and submit starts as true.
struct LoginBody {
    std::optional<std::string> url;
    std::optional<std::string> label;
    bool submit = true;
};

constexpr json::Record kLoginBody{
    "struct BrowserLoginBody",
    json::kObjectOnly,
    json::field("url", &LoginBody::url, json::Presence::Optional),
    json::field("label", &LoginBody::label, json::Presence::Optional),
    json::field("submit", &LoginBody::submit, json::Presence::Optional),
};

std::expected<LoginBody, json::JsonError> read_login_body(const json::Value& v) {
    return kLoginBody.read(v);
}

struct ResultBody {
    bool ok = false;
    std::string message;
};

constexpr json::Record kResultBody{
    "struct BrowserJobResultBody",
    json::kObjectOnly,
    json::field("ok", &ResultBody::ok),
    json::field("message", &ResultBody::message, json::Presence::Optional),
};

std::expected<ResultBody, json::JsonError> read_result_body(const json::Value& v) {
    return kResultBody.read(v);
}

// The two job routes are the paired extension's alone; a refused call leaves no trace in the queue.
std::optional<Response> refuse_job_handler(const AuthInfo& who) {
    if (who.kind != "extension")
        return text_error_response({403, "only a paired browser extension may handle login jobs"});
    if (who.scope != ClientScope::Secrets)
        return text_error_response(
            {403, "the browser extension is paired with notes access only; login jobs need secrets access"});
    return std::nullopt;
}

// A host without a queue gets the same reply as a route that has no handler.
RouteResult<std::shared_ptr<BrowserJobs>> jobs_of(const RouteInput& in) {
    auto jobs = in.ctx.host->browser_jobs();
    if (!jobs) return std::unexpected(not_ready_response());
    return jobs;
}

// "wait" as an unsigned whole number of seconds, capped at the longest wait.
RouteResult<std::chrono::seconds> read_wait(const Request& req) {
    std::optional<std::string> text;
    QueryReader q(req);
    q.optional("wait", text);
    NUVREL_CHECK(q.finish());
    if (!text) return std::chrono::seconds{0};
    std::uint64_t v = 0;
    // from_chars takes no sign and stops at the first non-digit: "45x" parses as 45 with `end`
    // before the x and is refused below, as are "-1" and an empty value.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (text->empty() || ec == std::errc::invalid_argument || (ec == std::errc() && end != text->data() + text->size()))
        return std::unexpected(
            plain_text(400, "Failed to deserialize query string: wait: invalid digit found in string"));
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(
            plain_text(400, "Failed to deserialize query string: wait: number too large to fit in target type"));
    // The cap is applied while the value is still unsigned 64-bit; converted first, a huge number
    // could turn negative and put the deadline in the past.
    return std::chrono::seconds{std::min<std::uint64_t>(v, BrowserJobs::kLongestWait.count())};
}

// The JSON tree held copies of the credential; they are zeroed before the tree goes.
void wipe_strings(J& j) {
    // Walks arrays and objects down to their string values. The whole capacity is zeroed, not just
    // the current length, as a longer earlier value may have left bytes behind the end.
    if (j.is_string()) {
        auto& s = j.get_ref<std::string&>();
        base::secure_zero(s.data(), s.capacity());
    } else if (j.is_structured()) {
        for (auto& v : j) wipe_strings(v);
    }
}

// What a poll took: held until its reply has been written, so that it can go back.
using TakenJob = std::shared_ptr<std::optional<browser::BrowserJobPayload>>;

// Emptying the holder makes a second call do nothing, so a job cannot be queued twice when both
// the wait and the reply hold it.
void give_back(BrowserJobs& jobs, const TakenJob& taken) {
    if (!*taken) return;
    jobs.give_back(std::move(**taken));
    taken->reset();
}

Response no_job() {
    J reply;
    reply["job"] = nullptr;
    return json_reply(reply);
}

// The job is the poll's only once the reply has reached it; until then it can go back.
Response job_reply(std::shared_ptr<BrowserJobs> jobs, TakenJob taken) {
    if (!*taken) return no_job();
    const auto& job = **taken;
    const auto& c = job.credential;
    J fields = J::object();
    // The JSON tree needs strings of its own, so this copies the secret out of its buffer;
    // wipe_strings clears the tree's copies below.
    for (const auto& [k, v] : c.fields) fields[k] = std::string(v.view());
    J credential;
    credential["pagePath"] = c.page_path;
    credential["pageTitle"] = c.page_title;
    credential["label"] = c.label;
    credential["fields"] = std::move(fields);
    if (c.url) credential["url"] = std::string(c.url->view());
    J payload;
    payload["id"] = job.id;
    if (job.url) payload["url"] = std::string(job.url->view());
    payload["submit"] = job.submit;
    payload["requestedBy"] = job.requested_by;
    payload["credential"] = std::move(credential);
    J reply;
    // Each part is moved into its parent, so one walk from `reply` reaches every string of the
    // tree.
    reply["job"] = std::move(payload);
    Response r = json_reply(reply);
    // The serialized body is a further copy of the credential and is flagged for wiping
    // separately. The tree can be wiped only after json_reply has read it.
    r.wipe_body = true;
    wipe_strings(reply);
    r.undelivered = [jobs = std::move(jobs), taken = std::move(taken)] { give_back(*jobs, taken); };
    return r;
}

}  // namespace

// Token, body, scope, queue and a connected extension are all checked before the master key is
// fetched, so no page is decrypted for a login that nobody could pick up.
Response api_request_browser_login(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    // The status route reads the same parameter name as a job id; here it is a page reference.
    NUVREL_ROUTE_TRY(segment, path_param(in, "page_or_job"));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, read_login_body));
    if (who->scope != ClientScope::Secrets)
        return text_error_response({403, "Secrets token required to request a browser login"});
    NUVREL_ROUTE_TRY(jobs, jobs_of(in));
    if (!jobs->is_extension_connected())
        return text_error_response(
            {409, "No browser extension is connected; open the browser with the Nuvrel extension paired"});
    const Response locked = vault_locked(ReplyForm::Text);
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, locked));
    NUVREL_ROUTE_TRY(key, master_key_or(in, locked));
    auto path = resolve_page_ref(dir, segment);
    if (!path) return text_error_response({404, fmt::format("no page at {}", segment)});
    auto page = pages::load_page(dir, *path);
    if (!page) return text_error_response(page_error_to_api_error(std::move(page).error()));
    // The key copy goes with the call: it is a wiped buffer on every path.
    auto opened = pages::open_page_for_reply(std::move(*page), std::optional<base::SecretBytes>(std::move(key)));
    if (!opened) return text_error_response({500, "Decrypt failed: " + opened.error().to_string()});
    const auto blocks = pages::parse_secret_blocks(opened->content);
    // The blocks are still used after this, so they must own their text and not point into the
    // content.
    base::secure_zero(opened->content.data(), opened->content.size());

    const auto host = browser::url_host(body.url);
    auto chosen = browser::select_login_block(blocks, body.label, host);
    if (!chosen) return text_error_response({400, std::move(chosen).error()});
    // The block is looked up again for its url field and used without a null check, so the chosen
    // label must name one of `blocks`.
    const auto* block = browser::find_block_by_label(blocks, chosen->label);
    const auto url_field = browser::block_url_field(block->fields);
    // The extension fills the form where it is told: only on the login's own site.
    if (body.url) {
        // A url without a recognizable site, or a login without a url field, is refused as well,
        // since there is nothing to compare.
        const auto asked = browser::url_site(*body.url);
        const auto own = url_field ? browser::url_site(*url_field) : std::nullopt;
        if (!asked || !own || *asked != *own)
            return text_error_response(
                {400, fmt::format("url {} is not on the site of login '{}'", *body.url, chosen->label)});
    }

    browser::BrowserJobPayload payload;
    // The requested url goes first, then the login's own; with neither, the job carries no url.
    // The credential's url below is the login's own in either case.
    if (body.url)
        payload.url = base::SecretString(*body.url);
    else if (url_field)
        payload.url = base::SecretString(*url_field);
    payload.submit = body.submit;
    payload.requested_by = who->client_name;
    payload.credential.page_path = *path;
    payload.credential.page_title = opened->meta.title;
    payload.credential.label = chosen->label;
    payload.credential.fields = std::move(chosen->fields);
    if (url_field) payload.credential.url = base::SecretString(*url_field);
    auto id = jobs->enqueue(std::move(payload));
    if (!id) {
        if (id.error() == browser::EnqueueError::Full) return text_error_response({503, "too many login jobs waiting"});
        return text_error_response({500, "random source failed"});
    }
    J reply;
    reply["job_id"] = *id;
    reply["state"] = "queued";
    // The client may not have named a label, so the reply tells which login was chosen.
    reply["label"] = chosen->label;
    return json_reply(reply);
}

Response api_browser_login_status(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    (void)who;
    NUVREL_ROUTE_TRY(id, path_param(in, "page_or_job"));
    NUVREL_ROUTE_TRY(jobs, jobs_of(in));
    const auto status = jobs->status(id);
    if (!status) return text_error_response({404, "no such login job"});
    J j;
    j["id"] = status->id;
    j["state"] = browser::job_state_text(status->state);
    // The result keys are left out, not sent as null, while the status holds no value for them.
    if (status->ok) j["ok"] = *status->ok;
    if (status->message) j["message"] = *status->message;
    return json_reply(j);
}

// Answers at once when a job is queued or no wait was asked for; otherwise it returns a parked
// reply that tries the queue again until the deadline.
Response api_poll_browser_jobs(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(wait, read_wait(in.req));
    if (auto no = refuse_job_handler(*who)) return std::move(*no);
    // A reply without its body would lose the job it took.
    if (in.req.method == "HEAD") return no_job();
    NUVREL_ROUTE_TRY(jobs, jobs_of(in));
    // The deadline is set before the first look, so the look's time counts against the wait.
    const auto deadline = jobs->now() + wait;
    // The callbacks below share this holder, so a job taken by the wait's check is the one that
    // its reply sends or its last callback gives back.
    auto taken = std::make_shared<std::optional<browser::BrowserJobPayload>>(jobs->take_queued());
    if (*taken || wait.count() == 0) return job_reply(jobs, std::move(taken));
    // The queue's signal lives as long as the queue.
    Response parked;
    // The members are set by position. The reply callback ignores its flag and goes by the holder:
    // a job in it is sent, an empty one gives a null job.
    parked.wait = std::make_shared<SignalWait>(SignalWait{
        std::shared_ptr<browser::WakeSignal>(jobs, &jobs->signal()),
        [jobs] { return jobs->now(); },
        deadline,
        [jobs, taken] {
            *taken = jobs->take_queued();
            return taken->has_value();
        },
        [jobs, taken](bool) { return job_reply(jobs, taken); },
        false,
        [jobs, taken](bool) { give_back(*jobs, taken); },
    });
    return parked;
}

Response api_report_browser_job_result(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(id, path_param(in, "job_id"));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, read_result_body));
    if (auto no = refuse_job_handler(*who)) return std::move(*no);
    // Checked before finish is called, so a message that is too long leaves the job unfinished and
    // the extension can report again.
    if (body.message.size() > kMaxResultMessage)
        return text_error_response(
            {400, fmt::format("message too long ({} bytes, max {})", body.message.size(), kMaxResultMessage)});
    NUVREL_ROUTE_TRY(jobs, jobs_of(in));
    // An id that finish does not accept, such as that of a job no poll has taken, is answered with
    // 404.
    if (!jobs->finish(id, body.ok, std::move(body.message)))
        return text_error_response({404, "no such taken login job"});
    return empty_reply(204);
}

}  // namespace nuvrel::api
