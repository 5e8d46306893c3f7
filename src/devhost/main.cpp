// Headless host for tests: runs front-end commands through the real dispatcher and states.
//   nuvrel-devhost serve --port P [--vault DIR --password PW] [--events FILE]   (see serve.cpp)
//   nuvrel-devhost bundle snapshot|incremental|apply|seal|open …   (see bundle.cpp)
//   nuvrel-devhost call [--vault DIR] [--password PW] [--events FILE] [--keep-going] [--stdin] NAME 'JSON' [NAME 'JSON'
//   ...]
// Prints one answer per line (an error as the JSON string the front end receives) and exits 1
// at the first error (with --keep-going: after the last call, when any failed), 2 on a usage error.
// --stdin: then reads "NAME JSON" lines from standard input and answers each at once, errors
// not fatal, while watchers and timers go on between lines; at end of input it ends as above.
// Log lines go to standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "commands/json_value.hpp"
#include "devhost/builtins.hpp"
#include "devhost/bundle.hpp"
#include "devhost/serve.hpp"
#include "devhost/test_timing.hpp"
#include "history/git_state.hpp"
#include "inbox/watcher.hpp"
#include "pages/listing.hpp"
#include "platform/user_verifier.hpp"
#include "sharing/service.hpp"
#include "shell/app.hpp"
#include "shell/builtins.hpp"
#include "shell/command_thread.hpp"
#include "shell/event_log.hpp"
#include "support/fake_user_verifier.hpp"
#include "utilities/breach_check.hpp"
#include "vault/init.hpp"

namespace {

using nuvrel::commands::Arguments;
using nuvrel::commands::Reply;

constexpr const char* kUsage =
    "usage: nuvrel-devhost call [--vault DIR] [--password PW] [--events FILE] [--keep-going] [--stdin] NAME 'JSON' "
    "[NAME 'JSON' ...]\n";

struct Options {
    std::optional<std::string> vault;
    std::optional<nuvrel::base::SecretString> password;
    std::optional<std::string> events;
    bool keep_going = false;
    bool from_stdin = false;
    std::vector<std::pair<std::string, std::string>> calls;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "call") return std::nullopt;
    Options o;
    int i = 2;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--vault") {
            auto v = value();
            if (!v) return std::nullopt;
            o.vault = v;
        } else if (a == "--password") {
            auto v = value();
            if (!v) return std::nullopt;
            o.password.emplace(v);
        } else if (a == "--events") {
            auto v = value();
            if (!v) return std::nullopt;
            o.events = v;
        } else if (a == "--keep-going") {
            o.keep_going = true;
        } else if (a == "--stdin") {
            o.from_stdin = true;
        } else {
            break;
        }
    }
    if ((argc - i) % 2 != 0 || (i == argc && !o.from_stdin)) return std::nullopt;
    for (; i < argc; i += 2) o.calls.emplace_back(argv[i], argv[i + 1]);
    return o;
}

// The framework's own commands are answered by the built-ins, the rest by the dispatcher. A body
// the handler writes as it is made goes straight to standard output: the line is printed whole
// either way, the reply's text (none then) and its newline after it.
Reply answer(nuvrel::shell::CommandHost& host, const std::string& name, Arguments args) {
    if (nuvrel::shell::is_builtin_command(name))
        return nuvrel::shell::answer_builtin(name, args, nuvrel::devhost::builtin_services());
    return host.call_and_wait(name, std::move(args),
                              [](std::string_view piece) { std::cout.write(piece.data(), std::ssize(piece)); });
}

// "NAME JSON" lines until end of input, each answered and flushed at once; an empty JSON part
// is "{}". Returns whether every call succeeded.
bool answer_stdin_lines(nuvrel::shell::CommandHost& host) {
    bool all_ok = true;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto space = line.find(' ');
        const std::string name = line.substr(0, space);
        if (name.empty()) continue;
        const std::string text = space == std::string::npos ? "{}" : line.substr(space + 1);
        auto a = Arguments::from_json_text(text);
        if (!a) {
            std::cout << nlohmann::json("invalid JSON for " + name + ": " + a.error()).dump() << std::endl;
            all_ok = false;
            continue;
        }
        Reply r = answer(host, name, std::move(*a));
        std::cout << r.json << std::endl;
        if (!r.ok) all_ok = false;
    }
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    nuvrel::base::raise_open_file_limit();
    // The page list of a large vault at the next start, from what this run listed.
    nuvrel::pages::keep_listings_in_vaults();
    // NUVREL_TEST_BREACH_RANGE_URL points the breach check at a stand-in of the range service.
    if (const char* base = std::getenv("NUVREL_TEST_BREACH_RANGE_URL")) nuvrel::utilities::set_breach_range_base(base);

    if (argc >= 2 && std::string(argv[1]) == "serve") return nuvrel::devhost::run_serve(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "bundle") return nuvrel::devhost::run_bundle(argc, argv);
    auto opts = parse(argc, argv);
    if (!opts) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<Arguments> args;
    for (const auto& [name, text] : opts->calls) {
        auto a = Arguments::from_json_text(text);
        if (!a) {
            std::fprintf(stderr, "invalid JSON for %s: %s\n", name.c_str(), a.error().c_str());
            return 2;
        }
        args.push_back(std::move(*a));
    }

    // NUVREL_TEST_USER_VERIFIER=allow|deny answers every user-presence check without a prompt.
    nuvrel::testing::FakeUserVerifier verifier;
    if (const char* v = std::getenv("NUVREL_TEST_USER_VERIFIER")) {
        verifier.answer = std::string(v) == "allow" ? nuvrel::platform::Verification::Verified
                                                    : nuvrel::platform::Verification::NotVerified;
        nuvrel::platform::set_user_verifier_for_test(&verifier);
    }

    nuvrel::shell::App::Options app_opts;
    app_opts.watcher_timing = nuvrel::devhost::watcher_timing_from_environment();
    app_opts.auto_sync_interval = nuvrel::devhost::auto_sync_interval_from_environment();
    if (opts->events) {
        auto sink = nuvrel::shell::open_event_log(*opts->events);
        if (!sink) {
            std::fprintf(stderr, "cannot open events file %s: %s\n", opts->events->c_str(), sink.error().c_str());
            return 2;
        }
        app_opts.events = *sink;
    }
    auto app = nuvrel::shell::App::create(std::move(app_opts));
    int status = 0;
    {
        nuvrel::shell::CommandHost host(app);

        // Opens the given vault first (creating it when the folder holds none yet); its answer
        // is not printed, only a failure is.
        if (opts->vault && opts->password) {
            // A creation cut short is finished by creating again, not opened.
            const std::filesystem::path dir(*opts->vault);
            bool exists = std::filesystem::exists(dir / ".securenotes" / "config.json") &&
                          !nuvrel::vault::creation_unfinished(dir);
            nlohmann::json j = {{"password", std::string(opts->password->view())}, {"vaultDir", *opts->vault}};
            auto a = Arguments::from_json_text(nuvrel::base::json::compact(j));
            nuvrel::base::secure_zero(j["password"].get_ptr<std::string*>()->data(),
                                      j["password"].get_ptr<std::string*>()->size());
            Reply r = host.call_and_wait(exists ? "unlock_vault" : "create_vault", std::move(*a));
            if (!r.ok) {
                std::cout << r.json << '\n';
                status = 1;
            }
        }

        const bool run_all = opts->keep_going || opts->from_stdin;
        for (std::size_t k = 0; (status == 0 || run_all) && k < args.size(); ++k) {
            Reply r = answer(host, opts->calls[k].first, std::move(args[k]));
            std::cout << r.json << '\n';
            if (!r.ok) status = 1;
        }
        std::cout.flush();
        if (opts->from_stdin) {
            if (!answer_stdin_lines(host)) status = 1;
            // The inbox watcher ends before the last commit, so none of its imports is left out.
            nuvrel::inbox::stop_inbox_watchers(*app.state<nuvrel::commands::InboxState>());
        }

        // Pending history changes are committed before the process ends (only those: the
        // git_commit command would also take in what is on disk unrecorded).
        (void)nuvrel::history::flush_git_batch(*app.state<nuvrel::history::GitState>());
    }
    app.shutdown();
    nuvrel::shell::end_process(status);
}
