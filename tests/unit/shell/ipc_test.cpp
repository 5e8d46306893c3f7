// The transport's messages and the framework's own commands.
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/dispatcher.hpp"

namespace {

using namespace nuvrel;
using commands::Reply;

TEST(IpcMessage, ReadsCommandAndArguments) {
    auto r = shell::parse_ipc_message(R"({"cmd":"read_page","args":{"path":"a.md"}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cmd, "read_page");
    ASSERT_FALSE(r->args.is_bytes());
    EXPECT_EQ((*r->args.json())["path"], "a.md");

    auto none = shell::parse_ipc_message(R"({"cmd":"lock_vault"})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->args.json()->is_object());

    auto bytes = shell::parse_ipc_message(R"({"cmd":"save_media","bytes":"AAH/"})");
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(bytes->args.is_bytes());
    EXPECT_EQ(bytes->args.bytes(), (std::vector<std::uint8_t>{0, 1, 255}));
}

TEST(IpcMessage, RefusesWhatIsNoMessage) {
    for (const char* m : {"", "null", "[]", "{", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x","bytes":"***"})",
                          R"({"cmd":"x","bytes":7})"}) {
        SCOPED_TRACE(m);
        EXPECT_FALSE(shell::parse_ipc_message(m));
    }
}

TEST(IpcMessage, RefusesAMessageOverTheLimitBeforeReadingIt) {
    std::string big(shell::kMaxIpcMessageBytes + 1, ' ');
    auto r = shell::parse_ipc_message(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "request too large");
    // A 64 MiB image as a JSON array of byte values fits.
    EXPECT_GT(shell::kMaxIpcMessageBytes, std::size_t{64} * 1024 * 1024 * 4 + 64);
}

TEST(IpcMessage, ReplyText) {
    EXPECT_EQ(shell::ipc_reply_text(Reply::success("[1,2]")), R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(shell::ipc_reply_text(Reply::failure("vault not open")), R"({"ok":false,"value":"vault not open"})");
}

struct FakeWindow final : shell::WindowControl {
    std::string log;
    bool maximized = false;
    void minimize() override { log += "min "; }
    void maximize() override { maximized = true, log += "max "; }
    void unmaximize() override { maximized = false, log += "unmax "; }
    void toggle_maximize() override { maximized = !maximized, log += "toggle "; }
    bool is_maximized() override { return maximized; }
    void set_fullscreen(bool on) override { log += on ? "full " : "unfull "; }
    void close() override { log += "close "; }
};

TEST(Builtins, GrantedRefusedAndNotAvailable) {
    FakeWindow w;
    commands::Arguments none;
    struct Case {
        const char* cmd;
        Reply want;
    };
    const Case cases[] = {
        {"plugin:app|name", Reply::success("\"Nuvrel\"")},
        {"plugin:app|version", Reply::success("\"4.2.0\"")},
        {"plugin:app|identifier", Reply::success("\"app.nuvrel.desktop\"")},
        {"plugin:window|minimize", Reply::success("null")},
        {"plugin:window|internal_toggle_maximize", Reply::success("null")},
        {"plugin:window|is_maximized", Reply::success("true")},
        {"plugin:window|hide", Reply::failure("plugin:window|hide not allowed on window \"main\"")},
        {"plugin:window|set_title", Reply::failure("plugin:window|set_title not allowed on window \"main\"")},
        {"plugin:window|start_dragging", Reply::failure("plugin:window|start_dragging not allowed on window \"main\"")},
        {"plugin:log|log", Reply::failure("plugin:log|log not allowed on window \"main\"")},
        {"plugin:clipboard-manager|read_image",
         Reply::failure("plugin:clipboard-manager|read_image not allowed on window \"main\"")},
        {"plugin:opener|open_url", Reply::failure(commands::not_available_text("plugin:opener|open_url"))},
        {"plugin:window|set_size", Reply::failure(commands::not_available_text("plugin:window|set_size"))},
    };
    for (const auto& c : cases) {
        auto r = shell::answer_builtin(c.cmd, none, &w);
        EXPECT_EQ(r.ok, c.want.ok) << c.cmd;
        EXPECT_EQ(r.json, c.want.json) << c.cmd;
    }
    EXPECT_EQ(w.log, "min toggle ");
    // Without a window the window's commands are not available; the app's still answer.
    EXPECT_EQ(shell::answer_builtin("plugin:window|minimize", none, nullptr).json,
              Reply::failure(commands::not_available_text("plugin:window|minimize")).json);
    EXPECT_TRUE(shell::answer_builtin("plugin:app|name", none, nullptr).ok);
}

}  // namespace
