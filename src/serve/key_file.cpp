#include "serve/key_file.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iterator>

#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "vault/folders.hpp"

namespace nuvrel::serve {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

// Bytes up to and including the first line feed, or to the end of input; at most 16 MiB, so an
// endless input without a line feed ends in an error.
std::expected<base::SecretString, std::string> read_first_line(std::FILE* in) {
    constexpr std::size_t kMaxLine = std::size_t{16} << 20;
    base::SecretString line;
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) {
            if (std::ferror(in)) return Fail("cannot read vault password from stdin: read error");
            break;
        }
        if (line.size() == kMaxLine) return Fail("vault password from stdin is larger than 16 MiB");
        const char ch = static_cast<char>(c);
        line.append(std::string_view(&ch, 1));
        if (ch == '\n') break;
    }
    if (!base::utf8::is_valid(line.view()))
        return Fail("cannot read vault password from stdin: stream did not contain valid UTF-8");
    return line;
}

// While the password is typed on a terminal, the terminal does not echo it. The settings to put
// back live where a signal handler can reach them: a signal that ends the program puts them back
// first, so the shell is never left without echo.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t g_echo_fd = -1;
struct termios g_echo_saved {};

void restore_echo_and_reraise(int sig) {
    if (g_echo_fd >= 0) (void)::tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class HiddenInput {
public:
    // Echo stays on when `fd` is no terminal (a pipe is read as it is).
    explicit HiddenInput(int fd) {
        struct termios t {};
        if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) return;
        g_echo_saved = t;
        g_echo_fd = fd;
        struct sigaction sa {};
        sa.sa_handler = restore_echo_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
            ::sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
            // A signal the caller ignores stays ignored.
            if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kRestoringSignals[i], &sa, nullptr);
        }
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        t.c_lflag |= ICANON;
        active_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
        if (!active_) put_back();
    }
    ~HiddenInput() {
        if (g_echo_fd < 0) return;
        put_back();
        // The line feed the user typed was not echoed either.
        if (active_) (void)!::write(STDERR_FILENO, "\n", 1);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

    bool active() const noexcept { return active_; }

private:
    void put_back() {
        (void)::tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
        for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
            ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
        g_echo_fd = -1;
    }

    bool active_ = false;
    struct sigaction previous_[std::size(kRestoringSignals)]{};
};

}  // namespace

std::expected<base::SecretString, std::string> read_serve_passphrase() {
    const char* raw = std::getenv(kPassphraseVar);
    std::optional<base::SecretString> value;
    if (raw) value.emplace(std::string_view(raw));
    if (raw) {
        // Wipe the environment's copy before it goes, so no child and no later reader has it.
        for (char* p = const_cast<char*>(raw); *p; ++p) *p = '\0';
        ::unsetenv(kPassphraseVar);
    }
    if (!value || !base::utf8::is_valid(value->view()))
        return Fail(fmt::format("{} is not set; it holds the key file's passphrase", kPassphraseVar));
    if (base::utf8::trim(value->view()).empty()) return Fail(fmt::format("{} is empty", kPassphraseVar));
    return std::move(*value);
}

std::expected<void, std::string> serve_init_key(const fs::path& vault, const fs::path& out, std::FILE* input) {
    if (auto ok = vault::check_vault_dir(vault); !ok) return Fail(ok.error().to_string());
    // A key file in the vault's tracked folders would be committed into the history.
    if (auto ok = vault::refuse_output_in_vault(vault, out); !ok) return Fail(ok.error());
    auto passphrase = read_serve_passphrase();
    if (!passphrase) return Fail(passphrase.error());
    auto line = [input] {
        HiddenInput hidden(::fileno(input));
        // Echo is off before the prompt shows, so nothing typed after it is ever echoed.
        if (hidden.active()) std::fputs("Vault password: ", stderr);
        return read_first_line(input);
    }();
    if (!line) return Fail(line.error());
    std::string_view pw = line->view();
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.remove_suffix(1);
    if (pw.empty()) return Fail("empty vault password");
    const base::SecretString password(pw);
    auto key = crypto::read_vault_key_file(password.view(), vault / ".securenotes" / "vault.key");
    if (!key) return Fail("wrong vault password");
    if (auto w = crypto::write_vault_key_file(passphrase->view(), std::span<const std::uint8_t>(*key), out); !w)
        return Fail(fmt::format("cannot write {}: {}", base::utf8::lossy(out.native()), w.error().to_string()));
    const std::string done =
        fmt::format("Wrote {} (owner-only). Keep {} with it on the server; the vault password stays here.\n",
                    base::utf8::lossy(out.native()), kPassphraseVar);
    std::fwrite(done.data(), 1, done.size(), stderr);
    return {};
}

}  // namespace nuvrel::serve
