// Every entry of the table through the real bindings: each call is answered once, and a
// command with arguments reads its first listed key first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "shell/app.hpp"
#include "shell/command_thread.hpp"

namespace {

using namespace nuvrel;
using commands::Arguments;
using commands::Reply;

// Drives a real App through its command table. Each command that lists keys is sent a bytes
// payload through a CommandHost, and the whole failure text is compared; a second test asks the
// dispatcher for eight names. The inner block destroys the host before the app is shut down.
TEST(CommandSweep, BytesPayloadIsRefusedAtTheFirstKey) {
    auto app = shell::App::create();
    {
        shell::CommandHost host(app);
        for (const auto& spec : commands::command_table()) {
            if (spec.keys.empty()) continue;
            SCOPED_TRACE(std::string(spec.name));
            Reply r = host.call_and_wait(spec.name, Arguments::from_bytes({0x7b, 0x7d}));
            EXPECT_FALSE(r.ok);
            // An unbound command answers that it is not available and says nothing of its
            // arguments, so it is judged apart.
            if (!app.dispatcher().is_bound(spec.name)) {
                EXPECT_EQ(r.json, Reply::failure(commands::not_available_text(spec.name)).json);
                continue;
            }
            // The order of spec.keys matters here: the refusal must name the front key and no
            // later one.
            auto key = spec.keys.front();
            EXPECT_EQ(r.json,
                      Reply::failure(fmt::format("invalid args `{}` for command `{}`: command {} expected a value "
                                                 "for key {} but the IPC call used a bytes payload",
                                                 key, spec.name, spec.name, key))
                          .json);
        }
    }
    app.shutdown();
}

TEST(CommandSweep, BoundCommandsOfThisIssue) {
    auto app = shell::App::create();
    // EXPECT, not ASSERT, so one run lists every name that is unbound.
    for (const char* name : {"search_pages", "rebuild_search_index", "git_log", "git_commit", "git_file_log",
                             "git_file_at_commit", "git_commit_diff", "cancel_extension_pairing"})
        EXPECT_TRUE(app.dispatcher().is_bound(name)) << name;
    app.shutdown();
}

}  // namespace
