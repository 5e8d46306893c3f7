// The transport's messages and the framework's own commands.
#include "shell/ipc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.hpp"
#include "shell/builtins.hpp"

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

TEST(IpcMessage, ReplyTextInTheRepliesOwnBufferIsTheSame) {
    for (const Reply& r : {Reply::success("[1,2]"), Reply::success(""), Reply{false, ""}, Reply::failure("x \"y\""),
                           Reply::success(std::string(100'000, '7'))}) {
        Reply moved = r;
        EXPECT_EQ(shell::ipc_reply_text(std::move(moved)), shell::ipc_reply_text(r));
    }
    EXPECT_EQ(shell::ipc_reply_text(Reply::success("")), R"({"ok":true,"value":null})");
}

// Parsed, the escaped text is the same value, and it holds no byte outside ASCII.
TEST(IpcMessage, AsciiJsonTextIsTheSameValue) {
    const std::string long_ascii = "[" + std::string(100'000, '7') + "]";
    EXPECT_EQ(shell::ascii_json_text(long_ascii), long_ascii);
    for (const std::string text :
         {R"(["plain"])", R"({"t":"Settings → Utilities","s":"é"})", R"(["🔒 locked","a😀b😀","  line","ÿ","中文"])",
          R"([{"meta":{"title":"Ünïcödé"},"path":"ü/ö.md","snippet":"→"}, "tail →"])"}) {
        const std::string out = shell::ascii_json_text(text);
        EXPECT_TRUE(std::ranges::all_of(out, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << out;
        EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(text)) << out;
    }
    EXPECT_EQ(shell::ascii_json_text(R"(["😀é"])"), R"(["\ud83d\ude00\u00e9"])");
    // Long enough to be cut in pieces, with characters of every length across the cuts; the
    // same text escaped in one piece is the judge.
    std::string entries = "[";
    for (int i = 0; entries.size() < (20u << 20); ++i)
        entries += fmt::format(R"({{"t":"{}é😀中 {}","p":"plain text of the entry"}},)", i % 7 ? "" : "ÿ", i);
    entries.back() = ']';
    std::string one_piece;
    for (std::size_t at = 0; at < entries.size();) {
        std::size_t to = std::min(entries.size(), at + (1u << 20));
        while (to < entries.size() && (static_cast<unsigned char>(entries[to]) & 0xc0) == 0x80) ++to;
        one_piece += shell::ascii_json_text(entries.substr(at, to - at));
        at = to;
    }
    EXPECT_TRUE(shell::ascii_json_text(entries) == one_piece);
    EXPECT_EQ(nlohmann::json::parse(one_piece), nlohmann::json::parse(entries));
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
    void destroy() override { log += "destroy "; }
    double scale_factor() override { return 2; }
    shell::PhysicalSize inner_size() override { return {2400, 1600}; }
    shell::PhysicalSize outer_size() override { return {2404, 1650}; }
    shell::PhysicalPosition inner_position() override { return {-398, 146}; }
    shell::PhysicalPosition outer_position() override { return {-400, 100}; }
    std::vector<shell::MonitorInfo> monitors() override {
        return {{"Built-in", {0, 0}, {3840, 2160}, 2}, {std::nullopt, {3840, 0}, {1920, 1080}, 1}};
    }
    std::optional<shell::MonitorInfo> current_monitor() override { return monitors().front(); }
    std::optional<shell::MonitorInfo> primary_monitor() override { return std::nullopt; }
    void set_size(const shell::WindowExtent& e) override {
        log += fmt::format("size {} {} {} ", e.physical ? "physical" : "logical", e.a, e.b);
    }
    void set_position(const shell::WindowExtent& e) override {
        log += fmt::format("position {} {} {} ", e.physical ? "physical" : "logical", e.a, e.b);
    }
    std::uint32_t add_listener(std::string event) override {
        log += "listen " + event + " ";
        return 7;
    }
    void remove_listener(std::uint32_t id) override { log += fmt::format("unlisten {} ", id); }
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
        {"plugin:dialog|message", Reply::failure(commands::not_available_text("plugin:dialog|message"))},
        {"plugin:updater|check", Reply::failure(commands::not_available_text("plugin:updater|check"))},
        {"plugin:window|theme", Reply::failure(commands::not_available_text("plugin:window|theme"))},
    };
    for (const auto& c : cases) {
        auto r = shell::answer_builtin(c.cmd, none, shell::BuiltinServices{.window = &w});
        EXPECT_EQ(r.ok, c.want.ok) << c.cmd;
        EXPECT_EQ(r.json, c.want.json) << c.cmd;
    }
    EXPECT_EQ(w.log, "min toggle ");
    // Without a window the window's commands are not available; the app's still answer.
    EXPECT_EQ(shell::answer_builtin("plugin:window|minimize", none, {}).json,
              Reply::failure(commands::not_available_text("plugin:window|minimize")).json);
    EXPECT_TRUE(shell::answer_builtin("plugin:app|name", none, {}).ok);
}

commands::Arguments args(const char* text) {
    return *commands::Arguments::from_json_text(text);
}

TEST(Builtins, WindowGeometryInPhysicalPixels) {
    FakeWindow w;
    const shell::BuiltinServices s{.window = &w};
    const commands::Arguments none;
    struct Case {
        const char* cmd;
        const char* want;
    };
    for (
        const auto& c : {
            Case{"scale_factor", "2.0"},
            Case{"inner_size", R"({"width":2400,"height":1600})"},
            Case{"outer_size", R"({"width":2404,"height":1650})"},
            Case{"inner_position", R"({"x":-398,"y":146})"},
            Case{"outer_position", R"({"x":-400,"y":100})"},
            Case{
                "available_monitors",
                R"([{"name":"Built-in","size":{"width":3840,"height":2160},"position":{"x":0,"y":0},"scaleFactor":2.0},)"
                R"({"name":null,"size":{"width":1920,"height":1080},"position":{"x":3840,"y":0},"scaleFactor":1.0}])"},
            Case{
                "current_monitor",
                R"({"name":"Built-in","size":{"width":3840,"height":2160},"position":{"x":0,"y":0},"scaleFactor":2.0})"},
            Case{"primary_monitor", "null"},
        }) {
        auto r = shell::answer_builtin(std::string("plugin:window|") + c.cmd, none, s);
        EXPECT_TRUE(r.ok) << c.cmd;
        EXPECT_EQ(r.json, c.want) << c.cmd;
    }
}

TEST(Builtins, SizeAndPositionValues) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* log;  // empty: refused
    };
    const Case cases[] = {
        {"set_size", R"({"value":{"Logical":{"width":1024.5,"height":700}}})", "size logical 1024.5 700 "},
        {"set_size", R"({"value":{"Physical":{"width":2048,"height":1400}}})", "size physical 2048 1400 "},
        {"set_position", R"({"value":{"Logical":{"x":-1200,"y":40}}})", "position logical -1200 40 "},
        {"set_position", R"({"value":{"Physical":{"x":0,"y":0}}})", "position physical 0 0 "},
        {"set_size", R"({"value":{"Logical":{"width":0,"height":700}}})", ""},
        {"set_size", R"({"value":{"Logical":{"width":-5,"height":700}}})", ""},
        {"set_size", R"({"value":{"Physical":{"width":20.5,"height":700}}})", ""},
        {"set_size", R"({"value":{"Logical":{"width":1e300,"height":700}}})", ""},
        {"set_size", R"({"value":{"Logical":{"width":"800","height":700}}})", ""},
        {"set_size", R"({"value":{"Logical":{"height":700}}})", ""},
        {"set_size", R"({"value":{"Device":{"width":800,"height":700}}})", ""},
        {"set_size", R"({"value":{"Logical":{"width":800,"height":700},"Physical":{"width":1,"height":1}}})", ""},
        {"set_size", R"({"value":[800,700]})", ""},
        {"set_position", R"({"value":{"Logical":{"width":10,"height":10}}})", ""},
        {"set_position", R"({})", ""},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        auto r = shell::answer_builtin(std::string("plugin:window|") + c.cmd, args(c.args), {.window = &w});
        EXPECT_EQ(r.ok, *c.log != '\0') << c.args << " " << r.json;
        EXPECT_EQ(w.log, c.log) << c.args;
        if (!r.ok)
            EXPECT_TRUE(r.json.starts_with(fmt::format("\"invalid args `value` for command `{}`", c.cmd))) << r.json;
    }
}

TEST(Builtins, CloseDestroyAndListeners) {
    FakeWindow w;
    const shell::BuiltinServices s{.window = &w};
    EXPECT_TRUE(shell::answer_builtin("plugin:window|close", args("{}"), s).ok);
    EXPECT_TRUE(shell::answer_builtin("plugin:window|destroy", args("{}"), s).ok);
    EXPECT_EQ(
        shell::answer_builtin("plugin:event|listen", args(R"({"event":"nuvrel://close-requested","handler":3})"), s)
            .json,
        "7");
    EXPECT_TRUE(shell::answer_builtin("plugin:event|unlisten", args(R"({"event":"x","eventId":7})"), s).ok);
    EXPECT_FALSE(shell::answer_builtin("plugin:event|listen", args(R"({"event":3})"), s).ok);
    EXPECT_FALSE(shell::answer_builtin("plugin:event|unlisten", args(R"({"eventId":-1})"), s).ok);
    EXPECT_EQ(w.log, "close destroy listen nuvrel://close-requested unlisten 7 ");
    EXPECT_EQ(shell::answer_builtin("plugin:event|emit", args("{}"), s).json,
              Reply::failure(commands::not_available_text("plugin:event|emit")).json);
}

struct KeepingServices final : shell::DialogService, shell::ClipboardService, shell::OpenerService {
    std::vector<std::string> opened;
    std::string clipboard;
    shell::MessageDialog last_message;
    shell::FileDialog last_file;
    std::string choose_button;
    std::optional<std::vector<std::string>> chosen;

    std::string message(const shell::MessageDialog& d) override {
        last_message = d;
        return choose_button;
    }
    std::optional<std::vector<std::string>> choose(const shell::FileDialog& d) override {
        last_file = d;
        return chosen;
    }
    std::expected<std::string, std::string> read_text() override { return clipboard; }
    std::expected<void, std::string> write_text(const std::string& t) override {
        clipboard = t;
        return {};
    }
    std::expected<void, std::string> open_url(const std::string& u) override {
        opened.push_back(u);
        return {};
    }
    std::expected<void, std::string> reveal(const std::string& p) override {
        opened.push_back("reveal " + p);
        return {};
    }
};

TEST(Builtins, OpenerMatchesTheWholeUrlAgainstItsFourPatterns) {
    KeepingServices k;
    shell::BuiltinServices s{.opener = &k};
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const auto& c : {Case{"https://example.org/a", true}, Case{"http://x", true}, Case{"mailto:a@b.c", true},
                          Case{"tel:+4912", true}, Case{"file:///etc/passwd", false},
                          Case{"javascript:alert(1)", false}, Case{"ftp://host/f", false},
                          Case{"HTTPS://EXAMPLE.ORG", false}, Case{" https://x", false}, Case{"", false}}) {
        auto r =
            shell::answer_builtin("plugin:opener|open_url", args(nlohmann::json({{"url", c.url}}).dump().c_str()), s);
        EXPECT_EQ(r.ok, c.allowed) << c.url << " " << r.json;
        if (!c.allowed) EXPECT_EQ(r.json, nlohmann::json(std::string("Not allowed to open url ") + c.url).dump());
    }
    EXPECT_EQ(k.opened, (std::vector<std::string>{"https://example.org/a", "http://x", "mailto:a@b.c", "tel:+4912"}));
    EXPECT_TRUE(shell::answer_builtin("plugin:opener|reveal_item_in_dir", args(R"({"paths":["/tmp/a"]})"), s).ok);
    EXPECT_EQ(k.opened.back(), "reveal /tmp/a");
}

TEST(Builtins, DialogsAndClipboard) {
    KeepingServices k;
    shell::BuiltinServices s{.dialogs = &k, .clipboard = &k};
    k.choose_button = "Delete";
    auto m = shell::answer_builtin(
        "plugin:dialog|message",
        args(
            R"({"message":"Sure?","title":"Delete page","kind":"warning","buttons":{"OkCancelCustom":["Delete","Keep"]}})"),
        s);
    EXPECT_EQ(m.json, R"("Delete")");
    EXPECT_EQ(k.last_message.buttons, (std::vector<std::string>{"Delete", "Keep"}));
    EXPECT_EQ(k.last_message.kind, "warning");
    shell::answer_builtin("plugin:dialog|message", args(R"({"message":"m","buttons":"YesNo"})"), s);
    EXPECT_EQ(k.last_message.buttons, (std::vector<std::string>{"Yes", "No"}));
    shell::answer_builtin("plugin:dialog|message", args(R"({"message":"m"})"), s);
    EXPECT_EQ(k.last_message.buttons, (std::vector<std::string>{"Ok"}));

    k.chosen = std::vector<std::string>{"/a/x.md", "/a/y.md"};
    EXPECT_EQ(shell::answer_builtin(
                  "plugin:dialog|open",
                  args(R"({"options":{"multiple":true,"filters":[{"name":"Pages","extensions":["md"]}]}})"), s)
                  .json,
              R"(["/a/x.md","/a/y.md"])");
    EXPECT_EQ(k.last_file.filters.at(0).second, (std::vector<std::string>{"md"}));
    EXPECT_EQ(shell::answer_builtin("plugin:dialog|save", args(R"({"options":{"defaultPath":"/a/x.md"}})"), s).json,
              R"("/a/x.md")");
    EXPECT_TRUE(k.last_file.save);
    k.chosen.reset();
    EXPECT_EQ(shell::answer_builtin("plugin:dialog|open", args("{}"), s).json, "null");

    EXPECT_TRUE(shell::answer_builtin("plugin:clipboard-manager|write_text", args(R"({"text":"zwölf"})"), s).ok);
    EXPECT_EQ(shell::answer_builtin("plugin:clipboard-manager|read_text", args("{}"), s).json, R"("zwölf")");
    EXPECT_FALSE(shell::answer_builtin("plugin:clipboard-manager|write_text", args(R"({"text":3})"), s).ok);
}

}  // namespace
