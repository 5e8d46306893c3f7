#pragma once
// The one thread on which synchronous commands run, in the order their calls arrive, so the
// window's main thread never waits on a command.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "commands/invocation.hpp"
#include "shell/app.hpp"

namespace nuvrel::shell {

class CommandThread {
public:
    CommandThread();
    ~CommandThread();  // runs what is queued, then joins
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    void post(std::function<void()> work);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// The host side of the front end's calls: each call is handed to the command thread, which
// dispatches it; names outside the table are answered "Command {} not found".
class CommandHost {
public:
    explicit CommandHost(App app) : app_(std::move(app)) {}
    void call(commands::Invocation inv);
    // Runs one call and waits for its answer (headless hosts and tests). With `body_sink`, a
    // handler may write its success body there as it is made, on its own thread, and answer none.
    commands::Reply call_and_wait(std::string_view command, commands::Arguments args,
                                  commands::BodySink body_sink = nullptr);

    const App& app() const noexcept { return app_; }

private:
    App app_;
    CommandThread thread_;
};

}  // namespace nuvrel::shell
