// Argument reading, state reading and answering rules of the dispatcher, with probe handlers
// bound to real command names.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "commands/json_value.hpp"

namespace {

using namespace nuvrel::commands;

struct Answer {
    std::vector<Reply> replies;
    std::mutex m;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = std::make_shared<StateRegistry>();
        // PairingState is the one state registered here. VaultState stays out, and
        // MissingStateIsAnsweredInBothModes depends on that.
        registry_->manage(std::make_shared<PairingState>());
        runtime_ = nuvrel::base::make_runtime({1, 2});
    }
    void TearDown() override { runtime_->shutdown(); }

    // Binds the probes: each echoes what it read as JSON.
    Bindings probes() {
        // The names must be real ones, as bind dies on a name it does not know. The handlers carry
        // no mode of their own: list_pages answers from a task and trash_list on the calling
        // thread, though both are bound the same way.
        Bindings b;
        b.bind("read_page", [this](Call& c) -> Outcome {
            // NUVREL_TRY leaves the handler with the error when the read fails, so the counter
            // below moves only after a good read. FailedReadStopsBeforeTheBody relies on this
            // order.
            NUVREL_TRY(path, c.arg<std::string>("path"));
            ++bodies_run_;
            return nuvrel::base::json::compact(nlohmann::json(path));
        });
        b.bind("create_page", [this](Call& c) -> Outcome {
            // The reads run in this order and the first failure is the one reported. With title
            // and content given but no folder, the answer names folder.
            NUVREL_TRY(title, c.arg<std::string>("title"));
            NUVREL_TRY(folder, c.arg<std::string>("folder"));
            NUVREL_TRY(content, c.arg<std::string>("content"));
            ++bodies_run_;
            return nuvrel::base::json::compact(nlohmann::json::array({title, folder, content}));
        });
        b.bind("git_log", [](Call& c) -> Outcome {
            // The optional type makes a missing key and a null both read as no value, while 0 is a
            // value and is answered as 0. A plain string argument refuses both.
            NUVREL_TRY(max, c.arg<std::optional<std::uint32_t>>("maxCount"));
            return max ? std::to_string(*max) : std::string("\"none\"");
        });
        b.bind("save_media_from_path", [](Call& c) -> Outcome {
            NUVREL_TRY(folder, c.arg<std::string>("folder"));
            NUVREL_TRY(source, c.arg<std::string>("sourcePath"));
            // Read last, so the cases that leave it out or give it a string must supply a valid
            // folder and sourcePath to reach its error.
            NUVREL_TRY(encrypt, c.arg<bool>("encrypt"));
            return encrypt ? "true" : "false";
        });
        b.bind("utility_consolidate_preview", [](Call& c) -> Outcome {
            // The elements are checked as well as the list: for an array of "a" and 2 the error
            // names the integer 2 and expects a string, not a sequence.
            NUVREL_TRY(folders, c.arg<std::vector<std::string>>("sourceFolders"));
            return nuvrel::base::json::compact(nlohmann::json(folders));
        });
        b.bind("search_pages", [](Call& c) -> Outcome {
            NUVREL_TRY(query, c.arg<std::string>("query"));
            // Usize is a type apart from the plain integers, and its errors say usize where those
            // of maxCount say u32.
            NUVREL_TRY(limit, c.arg<std::optional<Usize>>("limit"));
            return limit ? std::to_string(limit->value) : std::string("null");
        });
        b.bind("toggle_encryption", [this](Call& c) -> Outcome {
            NUVREL_TRY(path, c.arg<std::string>("path"));
            // Stored before the reply is returned. The test reads it only after waiting on the
            // future, so the write is finished by then.
            async_thread_ = std::this_thread::get_id();
            return nuvrel::base::json::compact(nlohmann::json(path));
        });
        b.bind("trash_list", [](Call&) -> Outcome { return "[]"; });
        b.bind("preview_import", [](Call& c) -> Outcome {
            NUVREL_TRY(path, c.arg<std::string>("filePath"));
            // Hands the argument back as a marked failure, which lets a test choose the error text
            // through filePath.
            return json_failure(path);
        });
        b.bind("lock_vault", [](Call&) -> Outcome { return "null"; });
        b.bind("get_vault_config", [](Call& c) -> Outcome {
            // The string is the field name that the error for an unregistered state quotes; the
            // type decides which state is looked up.
            NUVREL_TRY(vault, c.state<VaultState>("state"));
            return "{}";
        });
        b.bind("list_pages", [this](Call& c) -> Outcome {
            async_thread_ = std::this_thread::get_id();
            // Holds the answer back long enough for AsyncCommandAnswersAfterDispatchReturns to see
            // a responder that is still unanswered.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return "[\"listed\"]";
        });
        b.bind("list_tags", [](Call& c) -> Outcome {
            NUVREL_TRY(unused, c.state<VaultState>("state"));
            return "[]";
        });
        return b;
    }

    // Sends one call through a fresh dispatcher and waits for its reply, whichever thread gives
    // it. The callback holds the promise by reference, so this function must not return before the
    // future is ready. A command that never answered would hang the test here.
    Reply run(std::string_view name, Arguments args) {
        Dispatcher d(registry_, runtime_, probes());
        std::promise<Reply> p;
        auto f = p.get_future();
        d.invoke(Invocation{std::string(name), std::move(args),
                            std::make_shared<Responder>([&p](Reply r) { p.set_value(std::move(r)); })});
        return f.get();
    }
    // Takes any JSON text as the payload, not just an object: the cases below also send an empty
    // array and a bare 42.
    Reply run_json(std::string_view name, std::string_view json) {
        auto a = Arguments::from_json_text(json);
        EXPECT_TRUE(a.has_value()) << json;
        return run(name, std::move(*a));
    }

    std::shared_ptr<StateRegistry> registry_;
    std::shared_ptr<nuvrel::base::Runtime> runtime_;
    std::atomic<int> bodies_run_{0};
    std::thread::id async_thread_;
};

// Builds the reply expected for a plain error text, which is that text encoded as a JSON string
// with its quotes and escapes.
std::string err(std::string_view text) {
    return nuvrel::base::json::compact(nlohmann::json(std::string(text)));
}

// A marked failure is parsed before it goes out. The complete Import object passes through
// unchanged, while the cut-off one and the plain words are wrapped as JSON strings, so the front
// end gets valid JSON in every case.
TEST_F(DispatcherTest, AMarkedFailureGoesOutAsJsonOnlyWhenItIsJson) {
    const std::pair<const char*, std::string> cases[] = {
        {R"({"Import":"Parse error: x"})", R"({"Import":"Parse error: x"})"},
        {R"({"Import":)", err(R"({"Import":)")},
        {"plain words", err("plain words")},
    };
    for (const auto& [error, reply] : cases) {
        // The error text travels as a string inside filePath, so even the broken JSON arrives
        // intact at the probe. The probe does not read format.
        auto r = run_json("preview_import", nlohmann::json{{"filePath", error}, {"format", "csv"}}.dump());
        EXPECT_FALSE(r.ok) << error;
        EXPECT_EQ(r.json, reply) << error;
    }
}

// Each case pairs a payload with the exact reply. A wrong kind of JSON value is an invalid type,
// as with 1.5 or a string for maxCount. An integer outside the range is an invalid value: -1 is
// below it, and 4294967296 is one more than the largest 32-bit unsigned number. Keys that a
// handler does not read are ignored.
TEST_F(DispatcherTest, ArgumentReadingCases) {
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        const char* reply;  // the JSON text of the answer
    };
    const Case cases[] = {
        {"read_page", R"({"path":"a/b.md"})", true, R"("a/b.md")"},
        {"read_page", R"({})", false,
         R"("invalid args `path` for command `read_page`: command read_page missing required key path")"},
        {"read_page", R"([])", false,
         R"("invalid args `path` for command `read_page`: command read_page missing required key path")"},
        {"read_page", R"({"path":null})", false,
         R"("invalid args `path` for command `read_page`: invalid type: null, expected a string")"},
        {"read_page", R"({"path":5})", false,
         R"("invalid args `path` for command `read_page`: invalid type: integer `5`, expected a string")"},
        {"read_page", R"({"path":["x"]})", false,
         R"("invalid args `path` for command `read_page`: invalid type: sequence, expected a string")"},
        {"read_page", R"({"path":{}})", false,
         R"("invalid args `path` for command `read_page`: invalid type: map, expected a string")"},
        {"read_page", R"({"path":"x.md","extra":1})", true, R"("x.md")"},
        {"create_page", R"({"title":7})", false,
         R"("invalid args `title` for command `create_page`: invalid type: integer `7`, expected a string")"},
        {"create_page", R"({"title":"t","content":"c"})", false,
         R"("invalid args `folder` for command `create_page`: command create_page missing required key folder")"},
        {"git_log", R"({})", true, R"("none")"},
        {"git_log", R"({"maxCount":null})", true, R"("none")"},
        {"git_log", R"({"maxCount":0})", true, "0"},
        {"git_log", R"({"maxCount":-1})", false,
         R"("invalid args `maxCount` for command `git_log`: invalid value: integer `-1`, expected u32")"},
        {"git_log", R"({"maxCount":4294967296})", false,
         R"("invalid args `maxCount` for command `git_log`: invalid value: integer `4294967296`, expected u32")"},
        {"git_log", R"({"maxCount":1.5})", false,
         R"("invalid args `maxCount` for command `git_log`: invalid type: floating point `1.5`, expected u32")"},
        {"git_log", R"({"maxCount":"5"})", false,
         R"("invalid args `maxCount` for command `git_log`: invalid type: string \"5\", expected u32")"},
        // Found values are named as every JSON reader names them: no exponent, escaped strings.
        {"git_log", R"({"maxCount":1e20})", false,
         R"("invalid args `maxCount` for command `git_log`: invalid type: floating point `100000000000000000000.0`, expected u32")"},
        {"git_log", R"({"maxCount":"a\"b\u0000"})", false,
         R"("invalid args `maxCount` for command `git_log`: invalid type: string \"a\\\"b\\0\", expected u32")"},
        {"save_media_from_path", R"({"folder":"f","sourcePath":"/s"})", false,
         R"("invalid args `encrypt` for command `save_media_from_path`: command save_media_from_path missing required key encrypt")"},
        {"save_media_from_path", R"({"folder":"f","sourcePath":"/s","encrypt":"yes"})", false,
         R"("invalid args `encrypt` for command `save_media_from_path`: invalid type: string \"yes\", expected a boolean")"},
        {"save_media_from_path", R"({"folder":"f","sourcePath":"/s","encrypt":true})", true, "true"},
        {"utility_consolidate_preview", R"({"sourceFolders":[]})", true, "[]"},
        {"utility_consolidate_preview", R"({"sourceFolders":null})", false,
         R"("invalid args `sourceFolders` for command `utility_consolidate_preview`: invalid type: null, expected a sequence")"},
        {"utility_consolidate_preview", R"({"sourceFolders":["a",2]})", false,
         R"("invalid args `sourceFolders` for command `utility_consolidate_preview`: invalid type: integer `2`, expected a string")"},
        {"search_pages", R"({"query":"q","limit":3})", true, "3"},
        {"search_pages", R"({"query":"q","limit":-3})", false,
         R"("invalid args `limit` for command `search_pages`: invalid value: integer `-3`, expected usize")"},
        {"trash_list", R"({"anything":[1,2]})", true, "[]"},
        {"trash_list", R"(42)", true, "[]"},
        {"lock_vault", R"({})", true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        Reply r = run_json(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok);
        // Compared as text and not as parsed JSON, so the wording, the quoting and the escapes of
        // an error are all part of the check.
        EXPECT_EQ(r.json, c.reply);
    }
}

TEST_F(DispatcherTest, BytesPayloadWhereAValueIsExpected) {
    // Raw bytes have no keys to look up, so the error differs from that of a missing key, although
    // the same read fails.
    Reply r = run("read_page", Arguments::from_bytes({1, 2, 3}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, err("invalid args `path` for command `read_page`: command read_page expected a value for "
                          "key path but the IPC call used a bytes payload"));
    // A command without arguments does not care.
    EXPECT_EQ(run("trash_list", Arguments::from_bytes({1})).json, "[]");
}

// The first call has title and folder but lacks content, so it fails at the third read, and the
// second fails on the type of path. The last call shows that the counter does move once a read
// succeeds.
TEST_F(DispatcherTest, FailedReadStopsBeforeTheBody) {
    run_json("create_page", R"({"title":"t","folder":"f"})");
    run_json("read_page", R"({"path":false})");
    EXPECT_EQ(bodies_run_.load(), 0);
    run_json("read_page", R"({"path":"p"})");
    EXPECT_EQ(bodies_run_.load(), 1);
}

// Two layers are checked. dispatch_command returns false for a name outside the table and leaves
// the responder alone, so the caller may still answer. invoke, reached through run_json, turns
// that into the not found error.
TEST_F(DispatcherTest, UnknownNamesAreAnsweredByTheHost) {
    for (const char* name : {"Read_page", "read_page ", "read_pag", "plugin:dialog|open"}) {
        SCOPED_TRACE(name);
        Dispatcher d(registry_, runtime_, probes());
        // No callback is needed, because a refused name must leave this responder unanswered.
        auto responder = std::make_shared<Responder>(nullptr);
        EXPECT_FALSE(d.dispatch_command(Invocation{name, Arguments(), responder}));
        EXPECT_FALSE(responder->answered());
        Reply r = run_json(name, "{}");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.json, err(std::string("Command ") + name + " not found"));
    }
}

// These names are in the command table but have no probe bound. Their error differs from the not
// found text, which is kept for names that the table lacks.
TEST_F(DispatcherTest, UnboundEntriesAnswerNotAvailable) {
    Reply r = run_json("sync_now", "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, err("command sync_now is not available in this build"));
    // Asynchronous entries too, from their task.
    EXPECT_EQ(run_json("export_media", "{}").json, err("command export_media is not available in this build"));
}

TEST_F(DispatcherTest, MissingStateIsAnsweredInBothModes) {
    // The first command answers synchronously and list_tags from a task. Both ask for VaultState
    // under the field name state, so the two texts differ only in the command.
    EXPECT_EQ(run_json("get_vault_config", "{}").json,
              err("state not managed for field `state` on command `get_vault_config`. You must call `.manage()` "
                  "before using this command"));
    EXPECT_EQ(run_json("list_tags", "{}").json,
              err("state not managed for field `state` on command `list_tags`. You must call `.manage()` before "
                  "using this command"));
}

TEST_F(DispatcherTest, AsyncCommandAnswersAfterDispatchReturns) {
    Dispatcher d(registry_, runtime_, probes());
    std::promise<Reply> p;
    auto f = p.get_future();
    auto responder = std::make_shared<Responder>([&p](Reply r) { p.set_value(std::move(r)); });
    // The result says that the name was taken, not that the command has finished. The reply comes
    // later through the promise.
    EXPECT_TRUE(d.dispatch_command(Invocation{"list_pages", Arguments(), responder}));
    EXPECT_FALSE(responder->answered());  // the probe sleeps in its task
    Reply r = f.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, R"(["listed"])");
    // Checked after the wait, since the probe writes the thread id from its own task.
    EXPECT_NE(async_thread_, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncArgumentErrorsReadAsSynchronousOnes) {
    // The read fails inside the task here, yet the text has the same form as the one read_page
    // gives for its missing path.
    EXPECT_EQ(run_json("toggle_encryption", "{}").json, err("invalid args `path` for command `toggle_encryption`: "
                                                            "command toggle_encryption missing required key path"));
    EXPECT_EQ(run("toggle_encryption", Arguments::from_bytes({1})).json,
              err("invalid args `path` for command `toggle_encryption`: command toggle_encryption expected a value for "
                  "key path but the IPC call used a bytes payload"));
    EXPECT_EQ(run_json("toggle_encryption", R"({"path":"a.md"})").json, R"("a.md")");
    // Means something only after the successful call above: a failed read leaves the handler
    // before the id is stored, and an unset id differs from every running thread.
    EXPECT_NE(async_thread_, std::this_thread::get_id());
}

TEST_F(DispatcherTest, SyncCommandAnswersBeforeDispatchReturnsOnTheCallingThread) {
    Dispatcher d(registry_, runtime_, probes());
    // Starts as the id of no thread, so the comparison at the end also fails if the callback did
    // not run. There is no future to wait on, because the answer must be there when
    // dispatch_command returns.
    std::thread::id answered_on;
    auto responder = std::make_shared<Responder>([&](Reply) { answered_on = std::this_thread::get_id(); });
    EXPECT_TRUE(d.dispatch_command(Invocation{"trash_list", Arguments(), responder}));
    EXPECT_TRUE(responder->answered());
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// Keeps each event in order of arrival. The views are copied into strings, as they need not
// outlive the call, and the lock is there because a handler may emit from a runtime thread.
struct RecordingSink : nuvrel::base::EventSink {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> seen;
    void emit(std::string_view e, std::string_view p) override {
        std::lock_guard lock(m);
        seen.emplace_back(e, p);
    }
};

TEST_F(DispatcherTest, HandlersEmitThroughTheGivenSink) {
    auto sink = std::make_shared<RecordingSink>();
    Bindings b;
    b.bind("list_pages", [](Call& c) -> Outcome {
        c.events().emit("pages-changed", "null");
        return "[]";
    });
    // The sink given here is the one that the handler reaches through events(). The other tests
    // leave this parameter out.
    Dispatcher d(registry_, runtime_, std::move(b), sink);
    std::promise<Reply> p;
    auto f = p.get_future();
    d.invoke(Invocation{"list_pages", Arguments(),
                        std::make_shared<Responder>([&p](Reply r) { p.set_value(std::move(r)); })});
    EXPECT_EQ(f.get().json, "[]");
    // Read without the lock, which is fine after the wait: the handler emits before it returns the
    // reply that readies the future.
    ASSERT_EQ(sink->seen.size(), 1u);
    EXPECT_EQ(sink->seen[0].first, "pages-changed");
    EXPECT_EQ(sink->seen[0].second, "null");
}

TEST(Responder, AnswersOnce) {
    int count = 0;
    Responder r([&](Reply) { ++count; });
    EXPECT_TRUE(r.answer(Reply::success("1")));
    // The second answer is refused by its return value and does not reach the callback, so the
    // count stays at 1. A caller can tell from the result whether its reply went out.
    EXPECT_FALSE(r.answer(Reply::failure("again")));
    EXPECT_EQ(count, 1);
}

TEST(Reply, ErrorTextIsAJsonString) {
    EXPECT_EQ(Reply::failure("vault not open").json, R"("vault not open")");
    // The quotes and the newline must come out as escapes, since a raw newline is not allowed
    // inside a JSON string.
    EXPECT_EQ(Reply::failure("a \"b\"\n").json, R"("a \"b\"\n")");
}

TEST(Bindings, UnknownOrDoubleBindingIsFatal) {
    Bindings b;
    // A death test runs its statement in a child process, so the parent's bindings are unchanged
    // by it. That is why trash_list is bound outside the macro before the second binding is tried.
    EXPECT_DEATH(b.bind("no_such_command", [](Call&) -> Outcome { return "null"; }), "unknown command");
    b.bind("trash_list", [](Call&) -> Outcome { return "null"; });
    EXPECT_DEATH(b.bind("trash_list", [](Call&) -> Outcome { return "null"; }), "bound twice");
}

TEST(StateRegistry, LookupOfUnregisteredTypeIsFatal) {
    StateRegistry r;
    // The expected text is a regular expression, hence the escaped parentheses. The type is named
    // by a fixed path under nuvrel_lib and not by its C++ namespace.
    EXPECT_DEATH(r.state<VaultState>(),
                 "state\\(\\) called before manage\\(\\) for nuvrel_lib::commands::crypto::VaultState");
    EXPECT_DEATH(r.state<SshAgentState>(),
                 "state\\(\\) called before manage\\(\\) for nuvrel_lib::ssh_agent::server::SshAgentState");
}

TEST(StateRegistry, FirstRegistrationStays) {
    StateRegistry r;
    auto first = std::make_shared<PairingState>();
    EXPECT_TRUE(r.manage(first));
    // The second object is dropped and manage reports false. The last check compares pointers, so
    // it proves that the very first object is still the one handed out.
    EXPECT_FALSE(r.manage(std::make_shared<PairingState>()));
    EXPECT_EQ(r.state<PairingState>(), first);
}

}  // namespace

namespace {

TEST(SecretArgument, ReadsIntoWipedStorageWithTheSameErrors) {
    auto registry = std::make_shared<StateRegistry>();
    auto runtime = nuvrel::base::make_runtime({1, 1});
    Bindings b;
    b.bind("verify_password", [](Call& c) -> Outcome {
        NUVREL_TRY(pw, c.secret_arg("password"));
        // Only the length goes back, so the reply does not carry the password; hunter22 gives 8.
        return std::to_string(pw.size());
    });
    Dispatcher d(registry, runtime, std::move(b));
    // Sends each payload through the same dispatcher and returns the reply text alone. Success and
    // failure are told apart by that text.
    auto ask = [&](std::string_view json) {
        std::promise<Reply> p;
        auto f = p.get_future();
        d.invoke(Invocation{"verify_password", *Arguments::from_json_text(json),
                            std::make_shared<Responder>([&p](Reply r) { p.set_value(std::move(r)); })});
        return f.get().json;
    };
    EXPECT_EQ(ask(R"({"password":"hunter22"})"), "8");
    EXPECT_EQ(
        ask(R"({"password":22})"),
        R"("invalid args `password` for command `verify_password`: invalid type: integer `22`, expected a string")");
    EXPECT_EQ(
        ask(R"({})"),
        R"("invalid args `password` for command `verify_password`: command verify_password missing required key password")");
    // This test has no fixture whose TearDown would stop the runtime, so it does so itself.
    runtime->shutdown();
}

}  // namespace
