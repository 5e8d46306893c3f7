/*
 * Holds a sensitive request until the user answers, the time runs out or the key lock refuses it.
 * A request gets a random id and a waiter, is entered in the pending table, shown through the
 * host, and only then timed. All three endings meet on the waiter's strand, where the first to
 * arrive wins. The table holds weak pointers, so an expired one marks a request that stopped
 * waiting. The pending table and the session clients have a mutex each; the two are not held
 * together, and waiters are called outside both.
 */
#include "api/approvals.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "api/approvals_asio.hpp"
#include "base/expected.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "vault/approval_grants.hpp"
#include "vault/clients.hpp"

namespace nuvrel::api {
namespace asio = boost::asio;
namespace {

// One parked request: its answer or its time-out, whichever comes first, on its own strand.
class TimedWaiter final : public ApprovalManager::Waiter, public std::enable_shared_from_this<TimedWaiter> {
public:
    // The timer is built on the strand, so its handler runs there too and finished_ needs no lock.
    TimedWaiter(const asio::any_io_executor& ex, std::function<void(bool)> done)
        : strand_(asio::make_strand(ex)), timer_(strand_), done_(std::move(done)) {}

    // The question is already on show by now, so the answer may have come first; finished_ is then
    // set and no timer is armed.
    void start(std::chrono::milliseconds limit) {
        asio::dispatch(strand_, [self = shared_from_this(), limit] {
            if (self->finished_) return;
            self->timer_.expires_after(limit);
            // This handler's copy of self keeps the waiter alive while it waits, as the table does
            // not own it.
            self->timer_.async_wait([self](const boost::system::error_code& ec) {
                // A cancelled wait arrives with an error and is no refusal. If the cancel comes
                // too late, ec is clear and finished_ stops the second result.
                if (!ec) self->finish(false);
            });
        });
    }

    // Posted, not dispatched, so the callback does not run inside the caller.
    void deliver(bool approved) override {
        asio::post(strand_, [self = shared_from_this(), approved] { self->finish(approved); });
    }

private:
    void finish(bool approved) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        // Moved out first, so what the callback captured is released when this returns and not
        // with the waiter.
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(approved);
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::function<void(bool)> done_;
    bool finished_ = false;  // on the strand only
};

}  // namespace

std::expected<Remember, std::string> parse_remember(std::string_view text) {
    if (text == "once") return Remember::Once;
    if (text == "session") return Remember::Session;
    if (text == "always") return Remember::Always;
    return std::unexpected(fmt::format("unknown remember value '{}'", text));
}

bool ApprovalManager::approved_without_asking(const ApprovalQuestion& q) const {
    // The session set is in memory, so a hit spares reading the grants.
    if (session_approved(q.client_id)) return true;
    return vault::has_approval_grant(vault::load_approval_grants(q.vault_dir), q.client_id, q.target, q.action);
}

bool ApprovalManager::session_approved(std::string_view client_id) const {
    std::lock_guard lk(session_mutex_);
    return session_clients_.contains(client_id);
}

// Counts timed-out entries too, until they are answered, evicted or cleared.
std::size_t ApprovalManager::pending_count() const {
    std::lock_guard lk(pending_mutex_);
    return pending_.size();
}

std::chrono::milliseconds ApprovalManager::wait_limit() const {
    std::lock_guard lk(pending_mutex_);
    return wait_limit_;
}

// Applies to requests timed from now on; a running timer keeps the limit it was started with.
void ApprovalManager::set_wait_limit(std::chrono::milliseconds limit) {
    std::lock_guard lk(pending_mutex_);
    wait_limit_ = limit;
}

bool ApprovalManager::park(const std::string& request_id, const ApprovalQuestion& q, std::weak_ptr<Waiter> waiter) {
    std::lock_guard lk(pending_mutex_);
    // Timed-out entries stay so that a late answer can still be remembered, and go only when room
    // is needed. With 256 entries of which seq 4 and 9 have expired, 4 is dropped. The map is
    // ordered by id, so seq alone tells the age.
    if (pending_.size() >= kMaxPending) {
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->second.waiter.expired() && (oldest == pending_.end() || it->second.seq < oldest->second.seq))
                oldest = it;
        if (oldest == pending_.end()) return false;
        pending_.erase(oldest);
    }
    pending_.insert_or_assign(request_id,
                              Entry{next_seq_++, std::move(waiter), q.client_id, q.client_name, q.target, q.action});
    return true;
}

void ApprovalManager::unpark(const std::string& request_id) {
    std::lock_guard lk(pending_mutex_);
    if (auto it = pending_.find(request_id); it != pending_.end()) pending_.erase(it);
}

std::expected<void, std::string> ApprovalManager::answer_approval_request(
    std::string_view request_id, bool approved, std::string_view remember,
    const std::optional<std::filesystem::path>& vault_dir) {
    // Parsed before the table is touched, so an unknown word does not use up the pending entry.
    auto choice = parse_remember(remember);
    NUVREL_CHECK(choice);
    std::optional<Entry> entry;
    {
        std::lock_guard lk(pending_mutex_);
        if (auto it = pending_.find(request_id); it != pending_.end()) {
            // Found and removed under one lock, so of two answers to the same id only one gets the
            // entry.
            entry = std::move(it->second);
            pending_.erase(it);
        }
    }
    // An id never issued, already answered or cleared approves nothing.
    if (!entry) return {};
    // Recorded before the waiter hears of it, so the client's next request already finds the
    // approval.
    if (approved && *choice == Remember::Session) {
        std::lock_guard lk(session_mutex_);
        session_clients_.insert(entry->client_id);
    }
    // Delivered before the grant is saved: the request goes ahead even if the vault is closed or
    // the write fails, and only the caller sees that error.
    if (auto w = entry->waiter.lock()) w->deliver(approved);
    if (!approved || *choice != Remember::Always) return {};
    if (!vault_dir) return std::unexpected("Vault not open");
    vault::Grant g{entry->client_id, entry->client_name, entry->target, entry->action, base::UtcDateTime::now()};
    if (auto r = vault::add_approval_grant(*vault_dir, std::move(g)); !r)
        return std::unexpected("Could not save the standing approval: " + r.error().to_string());
    return {};
}

void ApprovalManager::clear() {
    {
        std::lock_guard lk(session_mutex_);
        session_clients_.clear();
    }
    std::map<std::string, Entry, std::less<>> taken;
    {
        std::lock_guard lk(pending_mutex_);
        // Swapped out whole so the waiters are called without the lock. Timed-out entries go as
        // well, so a late answer can no longer be remembered.
        taken.swap(pending_);
    }
    for (auto& [id, e] : taken)
        if (auto w = e.waiter.lock()) w->deliver(false);
}

void ask_secret_approval(ApiHost& host, asio::any_io_executor ex, ApprovalQuestion q, std::function<void(bool)> done) {
    auto manager = host.approval_manager();
    auto id = base::random_uuid_v4();
    if (!manager || !id) {
        done(false);
        return;
    }
    auto waiter = std::make_shared<TimedWaiter>(ex, std::move(done));
    // Parked before it is shown, so an answer given at once finds it.
    if (!manager->park(*id, q, waiter)) {
        waiter->deliver(false);
        return;
    }
    SecretAccessRequest shown{*id,      q.tool_name,           q.target,    q.client_id, q.client_name,
                              q.target, q.recent_secret_reads, q.page_title};
    if (!host.show_approval_request(std::move(shown))) {
        manager->unpark(*id);
        waiter->deliver(false);
        return;
    }
    // The limit runs from here, so time spent showing the question does not count.
    waiter->start(manager->wait_limit());
}

asio::awaitable<bool> ask_user_approval(ApiHost& host, ApprovalQuestion q) {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary inside the co_await: with g++ 12 the executor copy such a temporary
    // held was released twice, freeing the connection's strand under its stream's pending timer.
    auto initiation = [&host, ex, &q](auto handler) {
        // std::function needs a copyable callable and the handler can only be moved, hence the
        // shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        ask_secret_approval(host, ex, std::move(q), [h](bool ok) {
            auto hex = asio::get_associated_executor(*h);
            // The answer arrives on the waiter's strand, or inline on an early refusal; posting
            // resumes the coroutine on its own executor and not inside the initiation.
            asio::post(hex, [h, ok]() mutable { std::move (*h)(ok); });
        });
    };
    auto answer =
        asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation), asio::use_awaitable);
    const bool approved = co_await std::move(answer);
    co_return approved;
}

asio::awaitable<bool> request_secret_approval(ApiHost& host, ApprovalQuestion q) {
    auto manager = host.approval_manager();
    if (!manager) co_return false;
    if (manager->approved_without_asking(q)) co_return true;
    co_return co_await ask_user_approval(host, std::move(q));
}

}  // namespace nuvrel::api
