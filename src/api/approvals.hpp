#pragma once
// Secret-access approvals: the requests that wait for the user's answer, the clients the user
// approved for the session, and the standing grants kept in the vault (vault/approval_grants.hpp).
// A waiting request parks on a timer of the shared runtime, never on a thread; the coroutine and
// callback forms that park are in api/approvals_asio.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace nuvrel::api {

// What one sensitive request asks of the user.
struct ApprovalQuestion {
    std::filesystem::path vault_dir;  // where the standing grants are read
    std::string client_id;
    std::string client_name;
    std::string action;  // a grant covers only the action it was given for
    std::string target;
    std::string tool_name;  // what the user is shown as the operation
    std::uint32_t recent_secret_reads = 0;
    std::optional<std::string> page_title;  // shown beside a page target
};

enum class Remember { Once, Session, Always };
// "once", "session", "always"; otherwise "unknown remember value '...'".
std::expected<Remember, std::string> parse_remember(std::string_view text);

class ApprovalManager {
public:
    static constexpr std::size_t kMaxPending = 256;
    static constexpr std::chrono::milliseconds kDefaultWait{30'000};

    ApprovalManager() = default;
    ApprovalManager(const ApprovalManager&) = delete;
    ApprovalManager& operator=(const ApprovalManager&) = delete;

    // True when the client was approved for the session or holds a grant for exactly this
    // target and action. Reads the grants file afresh.
    bool approved_without_asking(const ApprovalQuestion& q) const;

    // The user's answer. "session" approves the answered request's client, "always" stores a
    // grant for its client, target and action; both only for a request id still pending
    // (also past its time-out). `vault_dir` is the open vault, none when closed. An unknown id
    // is no error.
    std::expected<void, std::string> answer_approval_request(std::string_view request_id, bool approved,
                                                             std::string_view remember,
                                                             const std::optional<std::filesystem::path>& vault_dir);

    // The key lock: every waiting request is refused at once, the session approvals end.
    // Grants stay.
    void clear();

    bool session_approved(std::string_view client_id) const;
    std::size_t pending_count() const;
    std::chrono::milliseconds wait_limit() const;
    // For tests: how long a request waits for the answer.
    void set_wait_limit(std::chrono::milliseconds limit);

    // The receiving side of one parked request; defined with the runtime's timers.
    class Waiter {
    public:
        virtual ~Waiter() = default;
        // Delivers the answer once; later calls and calls after the time-out do nothing.
        virtual void deliver(bool approved) = 0;
    };

    // Reserves a slot for a new request id, evicting the oldest timed-out entry when full.
    // False when all slots wait on a live request. Used by the parking forms.
    bool park(const std::string& request_id, const ApprovalQuestion& q, std::weak_ptr<Waiter> waiter);
    // Drops an entry whose question could not be shown.
    void unpark(const std::string& request_id);

private:
    struct Entry {
        std::uint64_t seq = 0;
        std::weak_ptr<Waiter> waiter;  // expired once the request stopped waiting
        std::string client_id;
        std::string client_name;
        std::string target;
        std::string action;
    };

    mutable std::mutex pending_mutex_;
    std::map<std::string, Entry, std::less<>> pending_;
    std::uint64_t next_seq_ = 0;
    std::chrono::milliseconds wait_limit_{kDefaultWait};

    mutable std::mutex session_mutex_;
    std::set<std::string, std::less<>> session_clients_;
};

}  // namespace nuvrel::api
