/*
 * Works out where the user's and the program's folders are. The XDG lookups share one pattern: an
 * absolute value in the environment answers at once, and only without one is home_dir asked, so a
 * missing home is an error only where it is needed. documents_dir also reads a file beneath
 * config_home, and the program's own folders append their names to these bases. The runtime paths
 * fall back on the user id instead, so they have no error to report.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/expected.hpp"
#include "base/utf8.hpp"

namespace nuvrel::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> absolute_env(const char* name) {
    auto v = env(name);
    // Relative values are invalid by the base-directory rules and ignored.
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return fs::path(*v);
}

std::unexpected<PlatformError> no_home() {
    return std::unexpected(PlatformError{"could not determine the home folder"});
}

// A value of user-dirs.dirs: "$HOME/Some Folder" or "/absolute", backslash escapes the next char.
std::optional<fs::path> user_dir_value(std::string_view raw, const fs::path& home) {
    // For example, "$HOME/My Docs" with the home /home/u gives the value $HOME/My Docs, then the
    // rest /My Docs, and in the end /home/u/My Docs. An escaped quote joins the value instead of
    // ending it.
    auto q1 = raw.find('"');
    if (q1 == std::string_view::npos) return std::nullopt;
    std::string value;
    bool closed = false;
    for (std::size_t i = q1 + 1; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    if (!closed) return std::nullopt;
    if (value.starts_with("$HOME")) {
        // After $HOME there must be nothing or a slash, so $HOMEWORK/x is refused. The leading
        // slashes are then taken off, because joining an absolute path to home would replace home
        // altogether.
        std::string rest = value.substr(5);
        if (!rest.empty() && rest[0] != '/') return std::nullopt;
        while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
        return rest.empty() ? home : home / rest;
    }
    if (!value.empty() && value[0] == '/') return fs::path(value);
    return std::nullopt;
}

}  // namespace

std::expected<fs::path, PlatformError> home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no size to suggest, hence the fixed one.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // A user without an entry gives a return of 0 with result left null, so both are checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !pw.pw_dir || !*pw.pw_dir)
        return no_home();
    // pw_dir points into buf, so the path has to be copied out before buf goes.
    return fs::path(pw.pw_dir);
}

std::expected<fs::path, PlatformError> config_home() {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) return *p;
    auto home = home_dir();
    NUVREL_CHECK(home);
    return *home / ".config";
}

std::expected<fs::path, PlatformError> data_home() {
    if (auto p = absolute_env("XDG_DATA_HOME")) return *p;
    auto home = home_dir();
    NUVREL_CHECK(home);
    return *home / ".local" / "share";
}

std::expected<fs::path, PlatformError> cache_home() {
    if (auto p = absolute_env("XDG_CACHE_HOME")) return *p;
    auto home = home_dir();
    NUVREL_CHECK(home);
    return *home / ".cache";
}

std::expected<fs::path, PlatformError> documents_dir() {
    auto home = home_dir();
    NUVREL_CHECK(home);
    if (auto cfg = config_home()) {
        // A file that cannot be opened leaves the stream failed, so the loop is skipped and the
        // default below applies.
        std::ifstream in(*cfg / "user-dirs.dirs");
        std::string line;
        std::optional<fs::path> found;
        while (in && std::getline(in, line)) {
            std::string_view l = base::utf8::trim(line);
            if (l.empty() || l[0] == '#') continue;
            if (!l.starts_with("XDG_DOCUMENTS_DIR")) continue;
            // 17 is the length of XDG_DOCUMENTS_DIR. Requiring the = next keeps out longer names
            // such as XDG_DOCUMENTS_DIRS.
            auto rest = base::utf8::trim_start(l.substr(17));
            if (rest.empty() || rest[0] != '=') continue;
            if (auto v = user_dir_value(rest.substr(1), *home)) found = v;  // the last setting wins
        }
        if (found) return *found;
    }
    return *home / "Documents";
}

std::expected<fs::path, PlatformError> app_config_dir() {
    auto base = config_home();
    if (!base) return base;
    return *base / NUVREL_APP_ID;
}

std::expected<fs::path, PlatformError> app_data_dir() {
    auto base = data_home();
    if (!base) return base;
    return *base / NUVREL_APP_ID;
}

std::expected<fs::path, PlatformError> logs_dir() {
    auto base = app_data_dir();
    if (!base) return base;
    return *base / "logs";
}

std::optional<std::string> hostname() {
    // The buffer is zeroed and one byte less than its size is offered, so a name cut short still
    // ends in a zero.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (name.empty() || !base::utf8::is_valid(name)) return std::nullopt;
    return name;
}

std::string device_name(const fs::path& hostname_file) {
    // A value that is not UTF-8 counts as unset.
    if (auto v = env("COMPUTERNAME"); v && base::utf8::is_valid(*v)) return *v;
    if (auto v = env("HOSTNAME"); v && base::utf8::is_valid(*v)) return *v;
    std::ifstream in(hostname_file, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in.bad()) {
            std::string text = ss.str();
            if (base::utf8::is_valid(text)) return std::string(base::utf8::trim(text));
        }
    }
    return "Desktop";
}

fs::path runtime_dir() {
    if (auto d = absolute_env("XDG_RUNTIME_DIR")) return *d;
    return fs::path("/run/user") / std::to_string(::geteuid());
}

fs::path app_runtime_dir() {
    return runtime_dir() / "nuvrel";
}

fs::path ssh_agent_socket_path() {
    return app_runtime_dir() / "ssh-agent.sock";
}

}  // namespace nuvrel::platform
