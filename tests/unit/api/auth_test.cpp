// The token layer over a vault folder on disk: who is let through, the refusals and their texts,
// the host's policy, the minute budget, the approval rule and the access-log line of each request.
#include "api/auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/access_log.hpp"
#include "api/router.hpp"
#include "api/signal_wait.hpp"
#include "api/vault_folder.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vault::ClientScope;
using J = nlohmann::ordered_json;

const std::string kNotesToken = "nvrn_" + std::string(64, '1');
const std::string kSecretsToken = "nvrs_" + std::string(64, '2');

// A request parked for the user's answer is settled as an unanswered one: refused.
Response settled(LayerReply reply) {
    if (auto* parked = std::get_if<ParkedRequest>(&reply)) return parked->resume(false);
    return std::get<Response>(std::move(reply));
}

class AuthLayer : public ::testing::Test {
protected:
    void SetUp() override {
        host.limiter = std::make_shared<SecretReadLimiter>();
        fs::create_directories(dir.path() / ".securenotes");
        ASSERT_TRUE(vault::write_config(dir.path(), cfg));
        auto notes = vault::new_client_token("Notes tool", ClientScope::Notes, kNotesToken, {"ns"}, "agent");
        notes.id = "c-notes";
        auto secrets = vault::new_client_token("Secrets tool", ClientScope::Secrets, kSecretsToken, {}, std::nullopt);
        secrets.id = "c-sec";
        registry.version = 1;
        registry.clients = {notes, secrets};
        save_registry();
        ASSERT_TRUE(host.vault->set_vault_path(dir.path()));
    }
    void save_registry() { ASSERT_TRUE(vault::save_client_registry(dir.path(), registry)); }
    void set_config(auto&& edit) {
        edit(cfg);
        ASSERT_TRUE(vault::write_config(dir.path(), cfg));
    }

    static Request get(std::string target, std::optional<std::string> token) {
        Request r;
        r.method = "GET";
        r.target = std::move(target);
        r.host = "127.0.0.1";
        if (token) r.authorization = "Bearer " + *token;
        return r;
    }
    // Runs the layer over a handler that records who it saw and answers a reply of its own.
    Response run(const Request& req) {
        seen.reset();
        return settled(api_auth_middleware(host, req, [this](const AuthInfo& who) {
            seen = who;
            Response r = plain_text(207, "from the handler");
            r.content_type = "application/x-test";
            r.headers.emplace_back("etag", "\"v1\"");
            return r;
        }));
    }
    std::vector<J> log_lines() const {
        std::vector<J> out;
        auto months = vault::list_access_log_files(dir.path());
        if (!months) return out;
        for (const auto& m : *months) {
            std::istringstream in(testing::slurp(vault::access_log_file_path(dir.path(), m)));
            for (std::string l; std::getline(in, l);) out.push_back(J::parse(l));
        }
        return out;
    }
    std::string last_line_fields() const {
        auto lines = log_lines();
        if (lines.empty()) return "none";
        const auto& j = lines.back();
        return fmt::format("{}|{}|{}|{}|{}|{}|{}", j["client_id"].get<std::string>(),
                           j["client_name"].get<std::string>(), j["scope"].dump(), j["action"].get<std::string>(),
                           j["method"].get<std::string>(), j["target"].get<std::string>(), j["status"].get<int>());
    }

    testing::TestClock clock;
    testing::FakeApiHost host{clock};
    testing::TempDir dir{"nuvrel-auth"};
    vault::VaultConfig cfg;
    vault::ClientRegistry registry;
    std::optional<AuthInfo> seen;
};

TEST_F(AuthLayer, AuthorizationHeaderForms) {
    struct Case {
        std::optional<std::string> header;
        std::string body;
    };
    const std::string missing = "Missing or invalid Authorization header";
    const Case cases[] = {
        {std::nullopt, missing},
        {"bearer " + kNotesToken, missing},
        {"BEARER " + kNotesToken, missing},
        {"Bearer" + kNotesToken, missing},
        {"Bearer", missing},
        {"Token " + kNotesToken, missing},
        {"Bearer " + kNotesToken + "\x7f", missing},
        {"Bearer " + kNotesToken + "\xc3\xa9", missing},
        {"Bearer ", "Invalid token"},
        {"Bearer  " + kNotesToken, "Invalid token"},  // the second blank is part of the token
        {"Bearer " + kNotesToken + " ", "Invalid token"},
        {"Bearer nvrn_" + std::string(64, '9'), "Invalid token"},
    };
    for (const auto& c : cases) {
        Request r = get("/api/status", std::nullopt);
        r.authorization = c.header;
        auto res = run(r);
        EXPECT_EQ(res.status, 401) << c.header.value_or("(none)");
        EXPECT_EQ(res.body, c.body) << c.header.value_or("(none)");
        EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(res.headers.empty());
        EXPECT_FALSE(seen);
        EXPECT_EQ(last_line_fields(), "|(unauthenticated)|null|status|GET|/api/status|401");
    }
    EXPECT_EQ(log_lines().size(), std::size(cases));
}

TEST_F(AuthLayer, HandlerReplyPassesUnchangedAndIsLoggedWithTheIdentity) {
    clock.advance(5s);
    auto res = run(get("/api/pages/work%2Fplan.md?x=1", kNotesToken));
    EXPECT_EQ(res.status, 207);
    EXPECT_EQ(res.body, "from the handler");
    EXPECT_EQ(res.content_type, "application/x-test");
    EXPECT_EQ(res.headers, (decltype(res.headers){{"etag", "\"v1\""}}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->client_id, "c-notes");
    EXPECT_EQ(seen->client_name, "Notes tool");
    EXPECT_EQ(seen->kind, "agent");
    EXPECT_EQ(seen->scope, ClientScope::Notes);
    EXPECT_EQ(seen->namespaces, std::vector<std::string>{"ns"});
    EXPECT_EQ(last_line_fields(), "c-notes|Notes tool|\"Notes\"|page.read|GET|/api/pages/work/plan.md|207");
    auto line = log_lines().back();
    std::vector<std::string> keys;
    for (auto& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "client_id", "client_name", "scope", "action", "method", "target",
                                              "status", "duration_ms"}));
    EXPECT_EQ(host.asked(),
              (std::vector<testing::PolicyQuestion>{testing::PolicyQuestion{"c-notes", "page.read", "work/plan.md"}}));
    // The API-activity clock is touched with the state's clock.
    EXPECT_EQ(host.vault->read_activity(*host.vault->last_api_activity),
              static_cast<std::uint64_t>(clock.now().time_since_epoch() / 1s));
}

TEST_F(AuthLayer, NoVaultRefusesWithoutALine) {
    testing::TestClock c2;
    testing::FakeApiHost closed(c2);
    closed.limiter = std::make_shared<SecretReadLimiter>();
    auto res = settled(api_auth_middleware(closed, get("/api/status", kNotesToken), [](const AuthInfo&) {
        ADD_FAILURE() << "handler reached";
        return plain_text(200, "");
    }));
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "Vault configuration unavailable");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AuthLayer, RegistryIsReadAtEveryRequest) {
    EXPECT_EQ(run(get("/api/status", kSecretsToken)).status, 207);
    // Revoked between two requests.
    registry.clients.pop_back();
    save_registry();
    auto res = run(get("/api/status", kSecretsToken));
    EXPECT_EQ(res.body, "Invalid token");
    // A hash written in upper case never matches.
    std::string upper = vault::token_hash(kSecretsToken);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    registry.clients.push_back(registry.clients.front());
    registry.clients.back().id = "c-upper";
    registry.clients.back().token_hash = upper;
    save_registry();
    EXPECT_EQ(run(get("/api/status", kSecretsToken)).body, "Invalid token");
    // A registry that does not parse, and one that is missing.
    ASSERT_TRUE(testing::spit(vault::clients_path(dir.path()), "{not json"));
    res = run(get("/api/status", kNotesToken));
    EXPECT_EQ(res.body, "Client registry unavailable");
    EXPECT_EQ(last_line_fields(), "|(unauthenticated)|null|status|GET|/api/status|401");
    fs::remove(vault::clients_path(dir.path()));
    EXPECT_EQ(run(get("/api/status", kNotesToken)).body, "Invalid token");
}

TEST_F(AuthLayer, SettingsEditedInPlaceCountAtTheNextRequest) {
    set_config([](auto& c) { c.secret_read_rate_limit_per_minute = 1; });
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207);
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 429);
    // Same file, same size, one digit changed.
    std::string text = testing::slurp(vault::config_path(dir.path()));
    const std::string from = "\"secret_read_rate_limit_per_minute\": 1",
                      to = "\"secret_read_rate_limit_per_minute\": 2";
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), from.size(), to);
    ASSERT_TRUE(testing::spit(vault::config_path(dir.path()), text));
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207);
    // A settings file that no longer reads gives way to its backup (limit 15).
    ASSERT_TRUE(testing::spit(vault::config_path(dir.path()), "{broken"));
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207);
}

TEST_F(AuthLayer, SecretsClientsSpendTheirBudgetNotesClientsNever) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(run(get("/api/pages/x.md", kNotesToken)).status, 207) << i;
    for (int i = 0; i < 15; ++i) EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207) << i;
    clock.advance(10400ms);
    auto res = run(get("/api/pages/x.md", kSecretsToken));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, "Secret read limit reached (15 per minute); retry in 49 s");
    EXPECT_EQ(res.headers, (decltype(res.headers){{"retry-after", "49"}}));
    EXPECT_FALSE(seen);
    EXPECT_EQ(last_line_fields(), "c-sec|Secrets tool|\"Secrets\"|page.read|GET|/api/pages/x.md|429");
    // Not sensitive: still answered.
    EXPECT_EQ(run(get("/api/status", kSecretsToken)).status, 207);
    clock.advance(50s);
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207);
}

TEST_F(AuthLayer, HeadAndPageWritesCountStoresNever) {
    set_config([](auto& c) { c.secret_read_rate_limit_per_minute = 3; });
    Request head = get("/api/pages/x.md", kSecretsToken);
    head.method = "HEAD";
    Request put = head;
    put.method = "PUT";
    Request store = get("/api/secrets", kSecretsToken);
    store.method = "POST";
    EXPECT_EQ(run(head).status, 207);
    EXPECT_EQ(run(put).status, 207);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(store).status, 207) << i;
    EXPECT_EQ(run(head).status, 207);
    EXPECT_EQ(run(store).status, 207);
    EXPECT_EQ(run(head).status, 429);
    // HEAD is logged as sent, under the GET's action.
    EXPECT_EQ(last_line_fields(), "c-sec|Secrets tool|\"Secrets\"|page.read|HEAD|/api/pages/x.md|429");
    EXPECT_EQ(host.limiter->count_recent_secret_reads("c-sec", clock.steady_now()), 3u);
}

TEST_F(AuthLayer, StoredLimitZeroActsAsOneAndIsNamedAsStored) {
    set_config([](auto& c) { c.secret_read_rate_limit_per_minute = 0; });
    EXPECT_EQ(run(get("/api/pages/a%2Fb/secret", kSecretsToken)).status, 207);
    auto res = run(get("/api/pages/a%2Fb/secret", kSecretsToken));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, "Secret read limit reached (0 per minute); retry in 60 s");
}

TEST_F(AuthLayer, PolicyDecisions) {
    set_config([](auto& c) {
        c.secret_read_rate_limit_per_minute = 1;
        c.secret_access_mode = "approve";
    });
    // Deny: refused with its text, nothing counted, logged with the identity.
    host.policy = PolicyDeny{"not from this tool"};
    auto res = run(get("/api/pages/x.md", kSecretsToken));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "not from this tool");
    EXPECT_EQ(host.limiter->count_recent_secret_reads("c-sec", clock.steady_now()), 0u);
    EXPECT_EQ(last_line_fields(), "c-sec|Secrets tool|\"Secrets\"|page.read|GET|/api/pages/x.md|403");
    // Allow: no approval asked, the budget still applies.
    host.policy = PolicyAllow{};
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207);
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 429);
    // Default under "approve": refused for want of an answer, the read counted all the same.
    host.policy = PolicyDefault{};
    host.limiter->clear();
    res = run(get("/api/pages/x.md", kSecretsToken));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "Secret access denied or timed out");
    EXPECT_EQ(host.limiter->count_recent_secret_reads("c-sec", clock.steady_now()), 1u);
    // A Notes client is never asked.
    EXPECT_EQ(run(get("/api/pages/x.md", kNotesToken)).status, 207);
    // Another spelling of the mode asks nothing.
    set_config([](auto& c) { c.secret_access_mode = "Approve"; });
    clock.advance(61s);
    EXPECT_EQ(run(get("/api/pages/x.md", kSecretsToken)).status, 207);
}

TEST_F(AuthLayer, FailedLogWriteKeepsTheReply) {
    // The access-log folder's place is taken by a file.
    ASSERT_TRUE(testing::spit(vault::access_log_dir(dir.path()), "in the way"));
    auto res = run(get("/api/status", kNotesToken));
    EXPECT_EQ(res.status, 207);
    EXPECT_EQ(res.body, "from the handler");
    res = run(get("/api/status", std::nullopt));
    EXPECT_EQ(res.status, 401);
}

TEST_F(AuthLayer, ThroughTheRouter) {
    ApiContext ctx{std::shared_ptr<ApiHost>(&host, [](ApiHost*) {})};
    Request r = get("/api/status", kNotesToken);
    r.method = "DELETE";
    auto res = settled(handle_api_request(ctx, r));
    EXPECT_EQ(res.status, 405);
    EXPECT_TRUE(res.body.empty());
    EXPECT_FALSE(res.content_type);
    EXPECT_EQ(last_line_fields(), "c-notes|Notes tool|\"Notes\"|other|DELETE|/api/status|405");
    r.authorization.reset();
    EXPECT_EQ(settled(handle_api_request(ctx, r)).status, 401);
    // The fallback and the guard's refusal leave no line.
    const auto before = log_lines().size();
    EXPECT_EQ(settled(handle_api_request(ctx, get("/api/nothing", std::nullopt))).status, 404);
    Request evil = get("/api/status", kNotesToken);
    evil.host = "evil.example";
    auto refused = settled(handle_api_request(ctx, evil));
    EXPECT_EQ(refused.status, 403);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_EQ(log_lines().size(), before);
    // A page reference that does not decode to text: refused after the layer, and logged as sent.
    auto bad = settled(handle_api_request(ctx, get("/api/pages/%FF", kNotesToken)));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(last_line_fields(), "c-notes|Notes tool|\"Notes\"|page.read|GET|/api/pages/%FF|400");
}

// The browser login routes on the host's clock: a refused poll does not connect the extension, a
// poll does for 90 s, and a poll that waits is logged once its wait is over.
class BrowserJobRoutes : public AuthLayer {
protected:
    void SetUp() override {
        AuthLayer::SetUp();
        auto ext = vault::new_client_token("Browser", ClientScope::Secrets, kExtensionToken, {}, std::nullopt);
        ext.id = "c-ext";
        ext.kind = "extension";
        registry.clients.push_back(ext);
        save_registry();
        host.jobs = std::make_shared<BrowserJobs>(clock);
    }
    Response send(std::string method, std::string target, const std::string& token, std::string body = "{}") {
        Request r = get(std::move(target), token);
        r.method = std::move(method);
        if (r.method == "POST") {
            r.content_type = "application/json";
            r.body = std::move(body);
        }
        return settled(handle_api_request(ctx, r));
    }
    static inline const std::string kExtensionToken = "nvrs_" + std::string(64, '3');
    ApiContext ctx{std::shared_ptr<ApiHost>(&host, [](ApiHost*) {})};
};

TEST_F(BrowserJobRoutes, ConnectedForNinetySecondsAfterAnAcceptedPoll) {
    const auto login = [&] { return send("POST", "/api/browser/login/no%2Fpage.md", kSecretsToken); };
    EXPECT_EQ(send("GET", "/api/browser/jobs", kSecretsToken).status, 403);
    EXPECT_EQ(login().status, 409) << "a refused poll does not count";
    const auto polled = send("GET", "/api/browser/jobs", kExtensionToken);
    EXPECT_EQ(polled.body, R"({"job":null})");
    // Connected: the request goes on to the vault, which holds no key here.
    const auto locked = login();
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.body, "Vault is locked");
    clock.advance(89s);
    EXPECT_EQ(login().status, 403);
    clock.advance(1s);
    const auto gone = login();
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(gone.body, "No browser extension is connected; open the browser with the Nuvrel extension paired");
}

TEST_F(BrowserJobRoutes, PollsAreNoActivityForTheKeyLock) {
    const auto activity = [&] { return host.vault->read_activity(*host.vault->last_api_activity); };
    EXPECT_EQ(send("GET", "/api/browser/jobs", kExtensionToken).status, 200);
    EXPECT_EQ(send("HEAD", "/api/browser/jobs", kExtensionToken).status, 200);
    EXPECT_EQ(activity(), 0u);
    EXPECT_EQ(send("POST", "/api/browser/jobs/x/result", kExtensionToken, R"({"ok":true})").status, 404);
    EXPECT_NE(activity(), 0u);
}

TEST_F(BrowserJobRoutes, AHeadPollTakesNoJob) {
    browser::BrowserJobPayload p;
    p.credential.label = "Mail";
    auto id = host.jobs->enqueue(std::move(p));
    ASSERT_TRUE(id);
    EXPECT_EQ(send("HEAD", "/api/browser/jobs", kExtensionToken).status, 200);
    EXPECT_EQ(host.jobs->status(*id)->state, browser::BrowserJobState::Queued);
    const auto polled = send("GET", "/api/browser/jobs", kExtensionToken);
    EXPECT_NE(polled.body.find(*id), std::string::npos) << polled.body;
}

TEST_F(BrowserJobRoutes, AWaitingPollIsLoggedWhenItsWaitEnds) {
    const auto before = log_lines().size();
    auto parked = send("GET", "/api/browser/jobs?wait=100", kExtensionToken);
    ASSERT_TRUE(parked.wait);
    EXPECT_EQ(parked.wait->deadline, clock.steady_now() + 25s) << "the wait is capped";
    EXPECT_EQ(log_lines().size(), before);
    const auto reply = parked.wait->finish(false);
    EXPECT_EQ(reply.body, R"({"job":null})");
    EXPECT_EQ(log_lines().size(), before + 1);
    EXPECT_EQ(last_line_fields(), "c-ext|Browser|\"Secrets\"|browser.jobs|GET|/api/browser/jobs|200");
}

// The request's vault folder against a copy taken each time, through a list of folder changes;
// an unchanged folder is the thread's copy again, not a new one.
TEST(RequestVaultFolder, AnswersAsACopyEachTimeAndCopiesOnlyAChangedFolder) {
    vault::VaultState state;
    const std::vector<std::pair<const char*, std::optional<fs::path>>> steps = {
        {"none set", std::nullopt},
        {"a folder", "/vaults/one"},
        {"the same again", "/vaults/one"},
        {"another", "/vaults/one-more"},
        {"a prefix of it", "/vaults/one"},
        {"unset", std::nullopt},
        {"the first once more", "/vaults/one"},
    };
    SharedFolder last;
    for (const auto& [what, folder] : steps) {
        SCOPED_TRACE(what);
        if (folder) {
            ASSERT_TRUE(state.set_vault_path(*folder));
        } else {
            ASSERT_TRUE(state.vault_path.with([](std::optional<fs::path>& p) { p.reset(); }));
        }
        const auto fast = request_vault_folder(state);
        const auto ref = request_vault_folder_reference(state);
        ASSERT_EQ(fast != nullptr, ref != nullptr);
        if (!ref) continue;
        EXPECT_EQ(*fast, *ref);
        EXPECT_EQ(fast->native(), ref->native());
        if (last && *last == *fast) {
            EXPECT_EQ(last.get(), fast.get()) << "copied again";
        }
        last = fast;
    }
}

// While the folder is unchanged a request takes no lock: one held elsewhere (a settings save
// holds it across its write) does not hold the request up. A change made on another thread
// is seen by the next request.
TEST(RequestVaultFolder, AnUnchangedFolderIsTakenWithoutTheLock) {
    vault::VaultState state;
    ASSERT_TRUE(state.set_vault_path("/vaults/one"));
    const auto first = request_vault_folder(state);
    ASSERT_TRUE(first);
    std::promise<void> held, done;
    std::atomic<bool> released{false};
    std::thread holder([&] {
        auto g = state.vault_path.lock();
        held.set_value();
        done.get_future().wait_for(std::chrono::seconds(60));
        released = true;
    });
    held.get_future().wait();
    const auto again = request_vault_folder(state);
    EXPECT_FALSE(released) << "the request waited for the lock";
    EXPECT_EQ(again.get(), first.get());
    done.set_value();
    holder.join();
    std::thread([&] { ASSERT_TRUE(state.set_vault_path("/vaults/two")); }).join();
    const auto changed = request_vault_folder(state);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->native(), "/vaults/two");
}

}  // namespace
}  // namespace nuvrel::api
