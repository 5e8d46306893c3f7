/*
 * Lets callers hand over closures without running them: they append under a mutex, and one worker
 * takes them from the front and runs each in turn. The host posts dispatcher calls there, and its
 * waiting form turns the answer back into a return value.
 */
#include "shell/command_thread.hpp"

#include <future>

namespace nuvrel::shell {

// The thread starts here and uses the other fields at once, so `thread_` must stay the last one
// declared.
CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CommandThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void CommandThread::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping, so queued work is finished first.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void CommandHost::call(commands::Invocation inv) {
    // std::function needs a copyable closure, hence the shared pointer.
    auto owned = std::make_shared<commands::Invocation>(std::move(inv));
    auto app = app_;
    thread_.post([app, owned] { app.dispatcher().invoke(std::move(*owned)); });
}

commands::Reply CommandHost::call_and_wait(std::string_view command, commands::Arguments args,
                                           commands::BodySink body_sink) {
    auto done = std::make_shared<std::promise<commands::Reply>>();
    auto answer = done->get_future();
    call(commands::Invocation{
        std::string(command), std::move(args),
        std::make_shared<commands::Responder>([done](commands::Reply r) { done->set_value(std::move(r)); }), nullptr,
        std::move(body_sink)});
    // Must not run on the command thread: the queued call could not start until this returned.
    return answer.get();
}

}  // namespace nuvrel::shell
