#pragma once
// The real dispatcher over a registry of its own, for tests that call commands the way the
// front end does. Header only: it needs the commands module, which only tests of the commands
// and above link.
//
//   nuvrel::testing::CommandFixture f;
//   auto vault = f.manage(std::make_shared<VaultState>());
//   Reply r = f.call("read_page", R"({"path":"a.md"})");
//
// A test that reads the events the commands send gives its sink to the constructor.
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "commands/dispatcher.hpp"

namespace nuvrel::testing {

class CommandFixture {
public:
    explicit CommandFixture(std::shared_ptr<base::EventSink> events = nullptr)
        : registry_(std::make_shared<commands::StateRegistry>()),
          runtime_(base::make_runtime({1, 1})),
          dispatcher_(std::make_unique<commands::Dispatcher>(registry_, runtime_, std::move(events))) {}
    ~CommandFixture() {
        dispatcher_.reset();
        runtime_->shutdown();
    }
    CommandFixture(const CommandFixture&) = delete;
    CommandFixture& operator=(const CommandFixture&) = delete;

    template <class T>
    std::shared_ptr<T> manage(std::shared_ptr<T> state) {
        registry_->manage(state);
        return state;
    }

    // Sends one call and waits for its answer.
    commands::Reply call(std::string_view name, std::string_view json_args) {
        auto args = commands::Arguments::from_json_text(json_args);
        if (!args) throw std::invalid_argument("not JSON: " + std::string(json_args));
        std::promise<commands::Reply> answered;
        auto reply = answered.get_future();
        dispatcher_->invoke(commands::Invocation{std::string(name), std::move(*args),
                                                 std::make_shared<commands::Responder>([&answered](commands::Reply r) {
                                                     answered.set_value(std::move(r));
                                                 })});
        return reply.get();
    }

    const std::shared_ptr<commands::StateRegistry>& registry() const noexcept { return registry_; }

private:
    std::shared_ptr<commands::StateRegistry> registry_;
    std::shared_ptr<base::Runtime> runtime_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace nuvrel::testing
