/*
 * Runs a pull and then a cycle, again and again with a fixed pause, until cancelled. The loop is a
 * coroutine on a strand: it waits on a timer, hands the blocking pass to a thread pool and returns
 * to the strand before it touches the timer again, so the passes of one task never overlap. A
 * failed pass is logged and the next still comes. Cancelling does not cut short a pass under way;
 * the loop ends after it.
 */
#include "hosted/auto_sync.hpp"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "hosted/log_targets.hpp"

namespace nuvrel::hosted {

namespace asio = boost::asio;

namespace {

// The interval as a duration's debug form: "30s", "300ms".
std::string interval_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

void run_pass(SyncEngine& engine) {
    if (auto p = engine.pull(); !p)
        base::log::warn(kSyncTarget, "[sync] auto-sync pull failed: {}", p.error().to_string());
    if (auto p = engine.cycle(); !p)
        base::log::warn(kSyncTarget, "[sync] auto-sync push failed: {}", p.error().to_string());
}

class AutoSyncLoop final : public AutoSyncTask {
public:
    AutoSyncLoop(asio::io_context& loop, asio::thread_pool& blocking)
        : strand_(asio::make_strand(loop)), timer_(strand_), blocking_(blocking) {}

    void cancel() override {
        // Set before the post: if the loop has just passed its check, the posted cancel runs only
        // once it is suspended in the wait, and ends that wait.
        cancelled_ = true;
        // The timer belongs to the strand; the flag is seen by the task at its next step.
        asio::post(strand_, [this, keep = self_.lock()] { timer_.cancel(); });
    }
    bool finished() const override { return finished_; }

    asio::awaitable<void> run(std::shared_ptr<SyncEngine> engine, std::chrono::milliseconds interval) {
        base::log::info(kSyncTarget, "[sync] auto-sync started (interval: {})", interval_text(interval));
        while (!cancelled_) {
            // Counted from the end of the last pass: with 30s and a pass of 10s, passes start 40s
            // apart.
            timer_.expires_after(interval);
            boost::system::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (cancelled_) break;
            // The pass blocks on the network and on git: it runs on the blocking pool and the
            // task resumes on its strand afterwards.
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this, &engine](auto handler) {
                    asio::post(blocking_, [engine, h = std::move(handler)]() mutable {
                        run_pass(*engine);
                        auto ex = asio::get_associated_executor(h);
                        // Resuming directly would run the loop on the pool's thread, outside the
                        // strand that guards timer_.
                        asio::post(ex, std::move(h));
                    });
                },
                asio::use_awaitable);
        }
        finished_ = true;
    }

    // Weak, since a shared pointer to itself would keep the object alive forever.
    std::weak_ptr<AutoSyncLoop> self_;
    // Must stay above timer_, which is built from it: members are initialised in declaration
    // order.
    asio::strand<asio::io_context::executor_type> strand_;

private:
    asio::steady_timer timer_;
    asio::thread_pool& blocking_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace

std::shared_ptr<AutoSyncTask> start_auto_sync(base::Runtime& runtime, std::shared_ptr<SyncEngine> engine,
                                              std::chrono::milliseconds interval) {
    auto parts = base::asio_parts(runtime);
    if (!parts) return nullptr;
    auto task = std::make_shared<AutoSyncLoop>(parts->loop, parts->blocking);
    task->self_ = task;
    // The lambda holds the task until the loop ends, even if the caller drops its pointer.
    asio::co_spawn(
        task->strand_, [task, engine, interval]() { return task->run(engine, interval); }, asio::detached);
    return task;
}

}  // namespace nuvrel::hosted
