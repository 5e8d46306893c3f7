/*
 * Runs tasks on a shared Asio loop, slow work on a separate thread pool, and connections on
 * single-threaded loops built on first request. Work guards keep idle loops running until
 * shutdown, which winds down in a fixed order: shared loop, socket loops, blocking pool. The free
 * functions reach the Asio objects by casting the Runtime back to the class defined here. The rest
 * is a sink that drops events and the fatal exit.
 */
#include "base/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime_asio.hpp"

namespace nuvrel::base {
namespace {

namespace asio = boost::asio;

class AsioRuntime final : public Runtime {
public:
    explicit AsioRuntime(RuntimeOptions o)
        : guard_(asio::make_work_guard(io_)),
          blocking_(o.blocking_threads ? o.blocking_threads : 1),
          socket_loop_count_(o.loop_threads ? o.loop_threads : 1) {
        // A count of zero still means one thread, unless the caller runs the loop. The defaults
        // give 2 and loop_threads = 0 gives 1; caller_runs_loop gives 0, while socket_loop_count_
        // stays 2.
        unsigned n = o.caller_runs_loop ? 0 : o.loop_threads ? o.loop_threads : 1;
        threads_.reserve(n);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run_loop(); });
    }
    ~AsioRuntime() override { shutdown(); }

    void spawn(std::function<void()> task) override {
        asio::post(io_, [t = std::move(task)] { run_guarded(t); });
    }
    void spawn_blocking(std::function<void()> work) override {
        asio::post(blocking_, [w = std::move(work)] { run_guarded(w); });
    }
    void shutdown() override {
        // A second caller blocks here until the first has finished, then returns without doing
        // anything.
        std::call_once(stopped_, [this] {
            // Tasks may still hand work to the blocking pool; drain the loop first.
            guard_.reset();
            for (auto& t : threads_) {
                // A thread cannot join itself, so a shutdown called from a task lets its own
                // thread go.
                if (t.get_id() == std::this_thread::get_id())
                    t.detach();
                else if (t.joinable())
                    t.join();
            }
            std::vector<std::thread> socket_threads;
            {
                // The threads are taken out under the lock but joined without it: a handler still
                // running on one may call socket_loops(), and would otherwise wait for the lock
                // while being waited for. The flag stops new loops being made that nobody would
                // join.
                std::lock_guard lk(socket_mu_);
                socket_shut_ = true;
                for (auto& l : socket_loops_) l->guard.reset();
                socket_threads.swap(socket_threads_);
            }
            for (auto& t : socket_threads) {
                if (t.get_id() == std::this_thread::get_id())
                    t.detach();
                else if (t.joinable())
                    t.join();
            }
            // Last, because handlers on either kind of loop may post here until their threads end.
            blocking_.join();
        });
    }

    AsioParts parts() { return {io_, blocking_}; }

    std::span<asio::io_context* const> socket_loops() {
        std::lock_guard lk(socket_mu_);
        if (socket_loops_.empty() && !socket_shut_) {
            for (unsigned i = 0; i < socket_loop_count_; ++i) {
                // Held by pointer because an io_context cannot be moved and its address is handed
                // out.
                socket_loops_.push_back(std::make_unique<SocketLoop>());
                socket_pointers_.push_back(&socket_loops_.back()->io);
            }
            for (auto& l : socket_loops_)
                socket_threads_.emplace_back([io = &l->io] {
                    pthread_setname_np(pthread_self(), "socket-loop");
                    io->run();
                });
        }
        // The span stays valid after the lock is released: the list is filled once and not changed
        // afterwards, even by shutdown.
        return socket_pointers_;
    }

private:
    void run_loop() { io_.run(); }
    // An exception escaping a task is a fault of that task; it must not take the loop down.
    static void run_guarded(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "runtime task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "runtime task failed\n");
        }
    }

    // A hint of one thread: the loop's own queue takes what its thread posts without a lock.
    struct SocketLoop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    };

    // Declared before the guard, which is built from it and must be destroyed first.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    std::once_flag stopped_;
    const unsigned socket_loop_count_;
    std::mutex socket_mu_;
    std::vector<std::unique_ptr<SocketLoop>> socket_loops_;  // kept to the runtime's end
    std::vector<asio::io_context*> socket_pointers_;
    std::vector<std::thread> socket_threads_;
    bool socket_shut_ = false;
};

class NullSink final : public EventSink {
public:
    void emit(std::string_view, std::string_view) override {}
};

std::atomic<FatalHook> g_fatal_hook{nullptr};

}  // namespace

std::shared_ptr<Runtime> make_runtime(RuntimeOptions options) {
    return std::make_shared<AsioRuntime>(options);
}

std::optional<AsioParts> asio_parts(Runtime& runtime) {
    if (auto* r = dynamic_cast<AsioRuntime*>(&runtime)) return r->parts();
    return std::nullopt;
}

std::span<boost::asio::io_context* const> socket_loops(Runtime& runtime) {
    if (auto* r = dynamic_cast<AsioRuntime*>(&runtime)) return r->socket_loops();
    return {};
}

void run_loop_here(Runtime& runtime) {
    // While the guard is held an idle loop waits here; stop_loop, or the guard's reset in shutdown
    // once work runs out, makes run() return.
    if (auto p = asio_parts(runtime)) p->loop.run();
}

void stop_loop(Runtime& runtime) {
    // Only signals the loop and does not wait for it; handlers not yet started stay queued.
    if (auto p = asio_parts(runtime)) p->loop.stop();
}

std::shared_ptr<EventSink> null_event_sink() {
    static auto sink = std::make_shared<NullSink>();
    return sink;
}

void set_fatal_hook(FatalHook hook) noexcept {
    g_fatal_hook.store(hook);
}

void fatal_internal_error(std::string_view message, std::source_location where) {
    // The hook runs before the report; returning from it does not cancel the exit.
    if (auto hook = g_fatal_hook.load()) hook(message, where);
    std::string text = fmt::format("fatal internal error: {}\nLocation: {}:{}:{}\n", message, where.file_name(),
                                   where.line(), where.column());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace nuvrel::base
