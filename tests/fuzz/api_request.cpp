// The local API's reading of a request: the guard, the route matcher with its decoded parameters,
// the action and targets, and the whole handler in front of a host with no vault open. The input
// is five lines: method, target, Host, Origin, Authorization (a line "-" for a header left out).
#include <string>
#include <variant>
#include <vector>

#include "api/classify.hpp"
#include "api/guard.hpp"
#include "api/router.hpp"
#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "support/fake_api_host.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel;

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (out.size() < 4) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) break;
        out.emplace_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    out.emplace_back(text);
    out.resize(5, "-");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const api::ApiContext ctx{[] {
        auto host = std::make_shared<testing::FakeApiHost>(base::system_clock());
        host->limiter = std::make_shared<api::SecretReadLimiter>();
        host->mode = "fuzz";
        return host;
    }()};
    const auto l = lines(fuzz::as_text(data, size));
    api::Request req;
    req.method = l[0];
    req.target = l[1];
    auto header = [](const std::string& v) { return v == "-" ? std::nullopt : std::optional<std::string>(v); };
    req.host = header(l[2]);
    req.origin = header(l[3]);
    req.authorization = header(l[4]);

    const std::string path = api::target_path(req.target);
    fuzz::check(path.size() <= req.target.size() || path == "/", "the path is part of the target");
    fuzz::check(api::percent_decode(path).size() <= path.size(), "decoding never lengthens");
    const auto action = api::classify_api_action(req.method, path);
    fuzz::check(!action.empty(), "every request has an action");
    const auto target = api::request_target(path);
    (void)api::policy_target(target);

    const auto m = api::match_route(req.method, path);
    for (const auto& [name, value] : m.params)
        fuzz::check(m.bad_param || (base::utf8::is_valid(value) && value.find('\0') == std::string::npos),
                    "a parameter is text without NUL unless flagged");

    const bool allowed = api::host_origin_allowed(req);
    const auto reply = api::handle_api_request(ctx, req);
    // Without a vault nothing waits for an answer.
    fuzz::check(std::holds_alternative<api::Response>(reply), "no request is parked without a vault");
    const auto& res = std::get<api::Response>(reply);
    if (!allowed) {
        fuzz::check(res.status == 403 && res.body.empty(), "a refused host or origin gets an empty 403");
    } else if (m.kind == api::RouteMatch::Kind::Fallback) {
        fuzz::check(res.status == 404, "no route: the fallback");
    } else if (!m.is_public) {
        // No vault is open, so the token layer lets nothing through.
        fuzz::check(res.status == 401, "a protected route without a vault: 401");
    }
    return 0;
}
