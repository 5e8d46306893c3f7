#pragma once
// An ApiHost whose states and answers the test sets, recording what it is asked. Header only:
// it needs the api and vault modules, which only their tests and above link; the fuzz targets
// take it too, so it stays free of GoogleTest.
//
//   auto host = std::make_shared<nuvrel::testing::FakeApiHost>();  // a vault state, nothing else
//   host->limiter = std::make_shared<api::SecretReadLimiter>();
//   host->policy = api::PolicyDeny{"no"};
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/host.hpp"
#include "base/clock.hpp"
#include "support/test_clock.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::testing {

// One question put to the host's policy.
struct PolicyQuestion {
    std::string client_id;
    std::string action;
    std::string target;
    bool operator==(const PolicyQuestion&) const = default;
};
inline void PrintTo(const PolicyQuestion& q, std::ostream* os) {
    *os << q.client_id << ' ' << q.action << ' ' << q.target;
}

class FakeApiHost final : public api::ApiHost {
public:
    // The vault state runs on the host's own test clock, or on `vault_clock`.
    FakeApiHost() : vault(std::make_shared<vault::VaultState>(clock)) {}
    explicit FakeApiHost(base::Clock& vault_clock) : vault(std::make_shared<vault::VaultState>(vault_clock)) {}

    TestClock clock{};

    // What the host gives; a state left empty is absent.
    std::shared_ptr<vault::VaultState> vault;
    std::shared_ptr<search::SearchState> search;
    std::shared_ptr<history::GitState> git;
    std::shared_ptr<api::ApprovalManager> approvals;
    std::shared_ptr<api::SecretReadLimiter> limiter;
    std::shared_ptr<api::BrowserJobs> jobs;
    std::shared_ptr<api::PairingState> pairing;
    bool agent_running = false;
    std::string mode = "test";
    // The answers; requests may run on other threads while a test changes whether it can show.
    api::PolicyDecision policy = api::PolicyDefault{};
    std::atomic<bool> can_show{false};
    // Runs on the thread that asks the policy, before its answer; set before any request.
    std::function<void()> on_authorize;

    // What it was told and asked.
    std::atomic<int> pages_changed{0};
    std::vector<PolicyQuestion> asked() const {
        std::lock_guard lk(mu_);
        return asked_;
    }
    std::vector<api::SecretAccessRequest> shown_now() const {
        std::lock_guard lk(mu_);
        return shown_;
    }

    std::shared_ptr<vault::VaultState> vault_state() const override { return vault; }
    std::shared_ptr<search::SearchState> search_state() const override { return search; }
    std::shared_ptr<history::GitState> git_state() const override { return git; }
    std::shared_ptr<api::ApprovalManager> approval_manager() const override { return approvals; }
    std::shared_ptr<api::SecretReadLimiter> secret_read_limiter() const override { return limiter; }
    std::shared_ptr<api::BrowserJobs> browser_jobs() const override { return jobs; }
    std::shared_ptr<api::PairingState> pairing_state() const override { return pairing; }
    bool ssh_agent_running() const override { return agent_running; }
    std::string_view mode_name() const override { return mode; }
    void notify_pages_changed() override { ++pages_changed; }
    api::PolicyDecision authorize(const vault::ClientToken& client, std::string_view action,
                                  std::string_view target) override {
        if (on_authorize) on_authorize();
        std::lock_guard lk(mu_);
        asked_.push_back({client.id, std::string(action), std::string(target)});
        return policy;
    }
    bool show_approval_request(api::SecretAccessRequest request) override {
        std::lock_guard lk(mu_);
        shown_.push_back(std::move(request));
        return can_show;
    }
    bool show_pairing_request(const api::PairingRequest& request) override {
        std::lock_guard lk(mu_);
        pairings_shown_.push_back(request);
        return can_show;
    }
    std::vector<api::PairingRequest> pairings_shown() const {
        std::lock_guard lk(mu_);
        return pairings_shown_;
    }
    // At once, on the caller's thread.
    void spawn(std::function<void()> task) override { task(); }

private:
    mutable std::mutex mu_;
    std::vector<PolicyQuestion> asked_;
    std::vector<api::SecretAccessRequest> shown_;
    std::vector<api::PairingRequest> pairings_shown_;
};

}  // namespace nuvrel::testing
