/*
 * Serves the API without a user interface: one object hands out the shared states and answers
 * permission questions from the rules loaded at start. Vault, git and agent state come from the
 * caller, which goes on using the same objects, while search, approval, limiter, job and pairing
 * state are created here with the host. Requests to show something to a person are answered false,
 * so a client's rights come from the rules alone.
 */
#include <memory>

#include "api/approvals.hpp"
#include "history/git_state.hpp"
#include "search/search_state.hpp"
#include "serve/serve.hpp"
#include "ssh_agent/signing.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::serve {
namespace {

class HeadlessHost final : public api::ApiHost {
public:
    HeadlessHost(std::weak_ptr<base::Runtime> runtime, std::vector<Rule> rules,
                 std::shared_ptr<vault::VaultState> vault, std::shared_ptr<history::GitState> git,
                 std::shared_ptr<const ssh_agent::SshAgentState> agent)
        : runtime_(std::move(runtime)),
          rules_(std::move(rules)),
          vault_(std::move(vault)),
          git_(std::move(git)),
          agent_(std::move(agent)) {}

    std::shared_ptr<vault::VaultState> vault_state() const override { return vault_; }
    std::shared_ptr<search::SearchState> search_state() const override { return search_; }
    std::shared_ptr<history::GitState> git_state() const override { return git_; }
    std::shared_ptr<api::ApprovalManager> approval_manager() const override { return approvals_; }
    std::shared_ptr<api::SecretReadLimiter> secret_read_limiter() const override { return limiter_; }
    std::shared_ptr<api::BrowserJobs> browser_jobs() const override { return jobs_; }
    std::shared_ptr<api::PairingState> pairing_state() const override { return pairing_; }
    bool ssh_agent_running() const override { return agent_->is_running(); }

    std::string_view mode_name() const override { return "headless"; }
    void notify_pages_changed() override {}
    // Calls carriers only when a rule's client equals this client's name and is neither "*" nor
    // its id. The registry is therefore read at most once per call, and not at all when no rule
    // needs a name.
    api::PolicyDecision authorize(const vault::ClientToken& client, std::string_view action,
                                  std::string_view target) override {
        // Names are counted afresh: a client registered since the start may share one now.
        std::optional<vault::ClientRegistry> reg;
        // Set before the load is tried, so that a failed read is not repeated for the next rule.
        bool read = false;
        auto carriers = [&](std::string_view name) -> std::size_t {
            if (!read) {
                read = true;
                if (auto dir = vault_->get_vault_path())
                    if (auto r = vault::load_client_registry(*dir)) reg = std::move(*r);
            }
            // Without a registry no name is known to be unique: 0 is not 1, so rules by name grant
            // nothing, while rules by id or "*" still do.
            if (!reg) return 0;
            // The agent's fixed name has a carrier outside the registry. One registered client of
            // the same name makes the count 2, and rules by that name stop applying to both.
            std::size_t n = name == ssh_agent::kAgentClientName ? 1 : 0;
            for (const auto& c : reg->clients)
                if (c.name == name) ++n;
            return n;
        };
        return policy_allows(rules_, client.id, client.name, action, target, carriers);
    }
    bool show_approval_request(api::SecretAccessRequest) override { return false; }
    bool show_pairing_request(const api::PairingRequest&) override { return false; }
    // The task is dropped when the runtime is already gone.
    void spawn(std::function<void()> task) override {
        if (auto rt = runtime_.lock()) rt->spawn(std::move(task));
    }

private:
    // Weak, so that the host does not keep the runtime alive.
    std::weak_ptr<base::Runtime> runtime_;
    // Unchanged after construction, so authorize can read it without a lock.
    const std::vector<Rule> rules_;
    std::shared_ptr<vault::VaultState> vault_;
    std::shared_ptr<search::SearchState> search_ = std::make_shared<search::SearchState>();
    std::shared_ptr<history::GitState> git_;
    std::shared_ptr<const ssh_agent::SshAgentState> agent_;
    std::shared_ptr<api::ApprovalManager> approvals_ = std::make_shared<api::ApprovalManager>();
    std::shared_ptr<api::SecretReadLimiter> limiter_ = std::make_shared<api::SecretReadLimiter>();
    std::shared_ptr<api::BrowserJobs> jobs_ = std::make_shared<api::BrowserJobs>();
    std::shared_ptr<api::PairingState> pairing_ = std::make_shared<api::PairingState>();
};

}  // namespace

std::shared_ptr<api::ApiHost> make_headless_host(std::weak_ptr<base::Runtime> runtime, std::vector<Rule> rules,
                                                 std::shared_ptr<vault::VaultState> vault,
                                                 std::shared_ptr<history::GitState> git,
                                                 std::shared_ptr<const ssh_agent::SshAgentState> agent) {
    return std::make_shared<HeadlessHost>(std::move(runtime), std::move(rules), std::move(vault), std::move(git),
                                          std::move(agent));
}

}  // namespace nuvrel::serve
