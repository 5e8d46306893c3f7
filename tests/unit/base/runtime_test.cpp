// The shared runtime: tasks off the caller's thread, the blocking pool, draining at shutdown,
// and the fatal-error exit.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using nuvrel::base::make_runtime;

TEST(Runtime, TasksAndBlockingWorkRunOffTheCallersThread) {
    auto rt = make_runtime({2, 2});
    std::promise<std::thread::id> task, work;
    rt->spawn([&] { task.set_value(std::this_thread::get_id()); });
    rt->spawn_blocking([&] { work.set_value(std::this_thread::get_id()); });
    // Waiting on both futures gives the ids only once each callback has run.
    auto t = task.get_future().get();
    auto w = work.get_future().get();
    EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_NE(w, std::this_thread::get_id());
    EXPECT_NE(t, w);  // separate pools
    // The callbacks hold references to the promises, which are destroyed before rt. Shutting down
    // here finishes the callbacks while the promises still exist.
    rt->shutdown();
}

TEST(Runtime, ShutdownRunsWhatIsQueuedIncludingWorkHandedOn) {
    auto rt = make_runtime({1, 1});
    std::atomic<int> done{0};
    // Each task queues its real work on the blocking pool, possibly while shutdown is already
    // draining. All 50 are counted only if that pool still accepts and runs work handed on by the
    // last tasks.
    for (int i = 0; i < 50; ++i) rt->spawn([&, rt_raw = rt.get()] { rt_raw->spawn_blocking([&] { ++done; }); });
    rt->shutdown();
    EXPECT_EQ(done.load(), 50);
    rt->shutdown();  // a second call does nothing
}

TEST(Runtime, AThrowingTaskDoesNotStopTheLoop) {
    auto rt = make_runtime({1, 1});
    rt->spawn([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    rt->spawn([&] { after.set_value(); });
    // The second task can only signal if the loop outlived the exception; the time limit turns a
    // dead loop into a failure and not a hang.
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    rt->shutdown();
}

void hook(std::string_view message, const std::source_location&) {
    // A string_view need not end in a NUL, so its length is passed as the precision.
    std::fprintf(stderr, "hook saw: %.*s\n", static_cast<int>(message.size()), message.data());
}

TEST(FatalInternalError, RunsTheHookThenEndsTheProcess) {
    // The statement runs in a child process, so the hook set there does not stay in this one. The
    // pattern requires the hook's line before the final message, and a location that names this
    // calling file.
    EXPECT_DEATH(
        {
            nuvrel::base::set_fatal_hook(&hook);
            nuvrel::base::fatal_internal_error("state lost");
        },
        "hook saw: state lost(.|\n)*fatal internal error: state lost\nLocation: .*runtime_test.cpp:");
}

}  // namespace
