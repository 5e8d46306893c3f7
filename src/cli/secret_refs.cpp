#include "cli/secret_refs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api_client/client.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "cli/shared.hpp"

extern char** environ;

namespace nuvrel::cli {

namespace {

constexpr std::string_view kPrefix = "nuvrel://secret/";

// The prefix has to stand at the very first byte: a value with a blank or other text before the
// reference passes through unchanged as plain text.
bool is_reference_value(std::string_view v) {
    return v.size() > 15 && v.starts_with(kPrefix);
}

// `subject` names the input in the refusal of one too large: "env file {path}", "template {path}".
std::expected<std::string, std::string> read_text(const std::filesystem::path& path, std::string_view subject) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(read_error_message(path, base::IoError::from_errno(errno)));
    BoundedRead in = read_bounded(f);
    // Closed before any result is looked at, so none of the returns below leaks the handle. A read
    // error is already stored in `in`, where fclose cannot change it.
    std::fclose(f);
    if (in.too_large)
        return std::unexpected(too_large_message(fmt::format("{} {}", subject, base::utf8::lossy(path.native()))));
    if (in.error) return std::unexpected(read_error_message(path, *in.error));
    if (!base::utf8::is_valid(in.text))
        return std::unexpected(read_error_message(path, base::IoError::from_errno(EILSEQ)));
    // `in.text` is a member, which a return does not move by itself; without std::move up to 16
    // MiB would be copied.
    return std::move(in.text);
}

bool is_variable_name(std::string_view n) {
    if (n.empty()) return false;
    // The ranges are written out, so the locale has no say and letters outside ASCII are refused.
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The file's lines may continue a multi-line secret, so errors name the line, never its text.
std::expected<void, std::string> read_env_file(const std::filesystem::path& path, Entries& entries) {
    auto text = read_text(path, "env file");
    NUVREL_CHECK(text);
    std::string_view rest = *text;
    std::size_t number = 0;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Counted before blank and comment lines are skipped, so an error gives the line's real
        // place in the file.
        ++number;
        std::string_view t = base::utf8::trim(line);
        // Only a # at the start makes a comment: `A=b # c` gives A the value `b # c`.
        if (t.empty() || t.front() == '#') continue;
        if (t.size() > 6 && t.starts_with("export ")) t = base::utf8::trim_start(t.substr(7));
        // The first "=" is the cut, so a value may hold more of them, as a reference with
        // `?block=label` does.
        const auto eq = t.find('=');
        if (eq == std::string_view::npos)
            return std::unexpected(prefix_with_path(path, fmt::format("line {}: expected KEY=VALUE", number)));
        const std::string_view name = base::utf8::trim(t.substr(0, eq));
        if (!is_variable_name(name))
            return std::unexpected(prefix_with_path(path, fmt::format("line {}: not a valid variable name", number)));
        std::string_view value = base::utf8::trim(t.substr(eq + 1));
        // One matching pair of quotes comes off and nothing inside is unescaped: `'a b'` becomes
        // `a b`. The length test keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        entries.emplace_back(std::string(name), std::string(value));
    }
    return {};
}

// execve looks nowhere, so the program is found on the child's own PATH.
std::string find_program(const std::string& program, const std::map<std::string, std::string>& env) {
    // A name with a slash is already a path and skips the search, as in a shell.
    if (program.find('/') != std::string::npos) return program;
    auto it = env.find("PATH");
    const std::string path = it != env.end() ? it->second : std::string("/usr/local/bin:/usr/bin:/bin");
    std::string_view rest = path;
    for (;;) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty piece of PATH stands for the current directory: `/a::/b` is searched as /a,
        // then ., then /b.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return program;
}

void wipe(std::string& s) {
    // The whole capacity is zeroed, not just size(), since an earlier, longer value may have left
    // bytes past the present end.
    base::secure_zero(s.data(), s.capacity());
    s.clear();
}

}  // namespace

// Looks in the cache first and asks the application only on a miss. A failed request or an
// unusable reply adds nothing to the cache, so a later reference to that page would ask again. The
// page is encoded because it becomes part of the request path.
std::expected<base::SecretString, std::string> resolve_secret_reference(SecretReferenceResolver& r,
                                                                        const SecretReference& ref) {
    auto cached = r.cache.find(ref.page);
    if (cached == r.cache.end()) {
        auto reply = cli_api_get(r.access, "/api/pages/" + api_client::url_encode(ref.page) + "/secret");
        NUVREL_CHECK(reply);
        auto blocks = secret_value_from_reply(*reply);
        NUVREL_CHECK(blocks);
        cached = r.cache.emplace(ref.page, std::move(*blocks)).first;
    }
    return select_secret_field(ref, cached->second);
}

// Builds the child's environment from three layers: inherited variables, then env files, then
// --env. `entries` keeps them in that order, duplicates included, and the map lets the later one
// win: with A=1 inherited and `--env A=2` the program sees A=2. Once the map can hold secrets,
// each error return wipes it first.
std::expected<int, std::string> run_with_secret_env(const Session& access, const cmd::Run& c) {
    Entries entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        const std::string_view name = kv.substr(0, eq);
        // These names are kept from the program. The filter covers inherited variables only; an
        // env file or --env can still set one of them.
        if (name == "NUVREL_API_PORT" || name == "NUVREL_PASSWORD" || name == "NUVREL_SERVE_PASSPHRASE" ||
            name == "NUVREL_API_TOKEN")
            continue;
        entries.emplace_back(std::string(name),
                             eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1)));
    }
    for (const auto& file : c.env_file) NUVREL_CHECK(read_env_file(file, entries));
    for (const auto& v : c.env) {
        const auto eq = v.find('=');
        if (eq == std::string::npos) return std::unexpected(fmt::format("--env expects NAME=REF, got '{}'", v));
        entries.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
    std::size_t count = 0;
    // Counts entries, not pages: two fields of one page give 2 here though the page is fetched
    // once. The notice comes before the first request, which may have to wait for the user's
    // approval.
    for (const auto& [_, value] : entries) count += is_reference_value(value) ? 1 : 0;
    if (count)
        std::fprintf(stderr, "nuvrel: resolving %zu secret reference(s); approve in the Nuvrel app if asked\n", count);

    SecretReferenceResolver resolver{access, {}};
    std::map<std::string, std::string> env;
    auto wipe_env = [&] {
        for (auto& [_, v] : env) wipe(v);
    };
    for (const auto& [name, value] : entries) {
        if (!is_reference_value(value)) {
            env[name] = value;
            continue;
        }
        auto ref = parse_secret_reference(base::utf8::trim(value));
        if (!ref) {
            wipe_env();
            return std::unexpected(ref.error());
        }
        auto secret = resolve_secret_reference(resolver, *ref);
        if (!secret) {
            wipe_env();
            return std::unexpected(name + ": " + secret.error());
        }
        std::string& slot = env[name];
        // The name may already hold a secret from an earlier layer; wiping first leaves no tail of
        // a longer one behind the new value.
        wipe(slot);
        slot.assign(secret->view());
    }
    resolver.cache.clear();
    // The first word is used below as the program's name, so an empty command has to stop here.
    if (c.command.empty()) {
        wipe_env();
        return std::unexpected(std::string("nuvrel run needs a program to run"));
    }

    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    // Pointers are taken only once env_text is complete: if it grew afterwards, its strings could
    // move and leave these dangling. execve needs the closing null in both arrays.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = c.command;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string program = find_program(c.command.front(), env);

    // A successful execve discards this process's stdio buffers, so anything still in them must go
    // out first.
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing but the standard streams reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve has failed. errno is saved before the wiping and formatting below
    // can change it.
    const int err = errno;
    for (auto& s : env_text) wipe(s);
    wipe_env();
    return std::unexpected(
        fmt::format("cannot start {}: {}", c.command.front(), base::IoError::from_errno(err).to_string()));
}

std::expected<void, std::string> inject_secret_references(const Session& access, const cmd::Inject& c) {
    std::string text;
    // "-" is taken as standard input; a file of that name needs a path such as `./-`.
    if (c.template_ == "-") {
        BoundedRead in = read_bounded(stdin);
        if (in.too_large) return std::unexpected(too_large_message("stdin"));
        if (in.error) return std::unexpected("cannot read stdin: " + in.error->to_string());
        if (!base::utf8::is_valid(in.text))
            return std::unexpected("cannot read stdin: " + base::IoError::from_errno(EILSEQ).to_string());
        text = std::move(in.text);
    } else {
        auto in = read_text(c.template_, "template");
        NUVREL_CHECK(in);
        text = std::move(*in);
    }
    auto found = find_secret_references(text);
    NUVREL_CHECK(found);
    SecretReferenceResolver resolver{access, {}};
    base::SecretString out;
    std::size_t pos = 0;
    // Copies the text between references and puts each value in place of its reference. In
    // `k=REF;` with REF at 2 to 20, this adds `k=`, then the value, and sets pos to 20, leaving
    // `;` for the tail. The matches must come in ascending order without overlap, or `f.start -
    // pos` would wrap.
    for (const auto& f : *found) {
        auto value = resolve_secret_reference(resolver, f.reference);
        NUVREL_CHECK(value);
        out.append(std::string_view(text).substr(pos, f.start - pos));
        out.append(value->view());
        pos = f.end;
    }
    // Also covers a template without references: pos is still 0, so the whole text is copied.
    out.append(std::string_view(text).substr(pos));
    if (c.out) {
        if (auto w = base::atomic_write(*c.out, out.view()); !w)
            return std::unexpected(fmt::format("cannot write {}: I/O error: {}", base::utf8::lossy(c.out->native()),
                                               w.error().to_string()));
        std::fprintf(stderr, "nuvrel: wrote %s (owner-only)\n", base::utf8::lossy(c.out->native()).c_str());
        return {};
    }
    // fwrite may only have filled the buffer, and a full disk can show up as late as the flush, so
    // both results are checked.
    const std::size_t n = std::fwrite(out.data(), 1, out.size(), stdout);
    if (n != out.size() || std::fflush(stdout) != 0)
        return std::unexpected("cannot write output: " + base::IoError::from_errno(errno).to_string());
    return {};
}

}  // namespace nuvrel::cli
