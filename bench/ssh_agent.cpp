// Signatures through our agent (a 100-page vault walked for every request, key pages read
// again unless their stamp shows them unchanged, secret blocks decrypted, access-log line)
// against OpenSSH's ssh-agent holding the same two keys, one client each, in one run. Prints
// both rates per key type and their ratio; fails below the targets.
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "pages/secret.hpp"
#include "shell/app.hpp"
#include "ssh_agent/server.hpp"
#include "ssh_keys/openssh_key.hpp"
#include "support/files.hpp"
#include "support/temp_vault.hpp"
#include "vault/vault_config.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

// Lowest accepted ratio of our rate to ssh-agent's: 0.04 lets our agent be up to 25 times slower
// on Ed25519, while RSA must reach four fifths of the peer's rate.
constexpr double kEd25519Target = 0.04;
constexpr double kRsaTarget = 0.8;
constexpr int kRounds = 3;

using nuvrel::bench::die;

// The command passes through a shell, which is what turns the '' in the ssh-keygen calls into an
// empty argument. A non-zero status of either the shell or the command ends the benchmark.
void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

// Big-endian, as the agent protocol wants: 0x01020304 is appended as 01 02 03 04.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// A length prefix and then the raw bytes with no terminator, so a three-byte string takes seven
// bytes.
void put_string(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// The caller owns the returned descriptor and must close it.
int connect_to(const fs::path& sock) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect to " + sock.string());
    return fd;
}

// A stream socket may hand over a message in pieces, so this loops until n bytes are in. End of
// stream or an error gives false; n of 0 succeeds without reading.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        const auto got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// `count` signature requests one after another on one connection; answers signatures/s.
double drive(const fs::path& sock, const std::vector<std::uint8_t>& blob, std::uint32_t flags, int count) {
    // The body is the type byte, key blob, 64 bytes to sign and flags. With a 51-byte Ed25519 blob
    // that is 1 + 4 + 51 + 4 + 64 + 4 = 128 bytes, and the length in front makes the request 132.
    std::vector<std::uint8_t> body{13};
    put_string(body, blob);
    put_string(body, std::vector<std::uint8_t>(64, 0x5a));
    put_u32(body, flags);
    std::vector<std::uint8_t> req;
    put_u32(req, static_cast<std::uint32_t>(body.size()));
    req.insert(req.end(), body.begin(), body.end());
    const int fd = connect_to(sock);
    // The request is built and the connection open before the clock starts, so the rate covers
    // just the round trips.
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> reply;
    for (int i = 0; i < count; ++i) {
        if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write failed");
        std::uint8_t head[4];
        if (!read_exact(fd, head, 4)) die("agent closed the connection");
        // head[0] is widened before its shift, since a byte of 128 or more moved up 24 bits does
        // not fit an int. A head of 00 00 01 04 gives 260 bytes.
        reply.resize((std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3]);
        // A zero-length reply reads successfully, so the empty test has to come before reply[0].
        if (!read_exact(fd, reply.data(), reply.size()) || reply.empty() || reply[0] != 14)
            die(fmt::format("no signature from {}", sock.string()));
    }
    const std::chrono::duration<double> dt = Clock::now() - t0;
    ::close(fd);
    return count / dt.count();
}

// tags lands directly after "tags:", so the caller brings the separator: " []" for an empty list,
// "\n- ssh-key" for a list item on its own line.
std::string page_file(std::string_view id, std::string_view tags, const std::string& body) {
    return fmt::format(
        "---\nid: {}\ntitle: {}\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: "
        "false\narchived: false\ntags:{}\nfolder: ''\nencrypted: false\n---\n{}",
        id, id, tags, body);
}

}  // namespace

int main(int argc, char** argv) {
    const int ed_count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
    // The default 300 gives 50 RSA signatures a round; an argument of 20 gives 3, raised to 10.
    const int rsa_count = std::max(10, ed_count / 6);

    testing::TempDir work("nuvrel-bench-ssh");
    const fs::path keys = work / "keys";
    fs::create_directories(keys);
    run(fmt::format("ssh-keygen -q -t ed25519 -N '' -C ed -f {}/ed", keys.string()));
    run(fmt::format("ssh-keygen -q -t rsa -b 3072 -N '' -C rsa -f {}/rsa", keys.string()));
    ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    fs::create_directories(work / "run");

    // The vault: 98 pages of notes and two key pages, its settings allowing every signature.
    testing::TempVault vault("nuvrel-bench-ssh-vault");
    fs::create_directories(vault.path() / ".securenotes");
    vault::VaultConfig cfg;
    // Far above what a run needs: by default our agent gets 5 + 3 * 300 Ed25519 and 5 + 3 * 50 RSA
    // requests, 1060 in all.
    cfg.secret_read_rate_limit_per_minute = 1'000'000;
    if (!vault::write_config(vault.path(), cfg)) die("settings not written");
    auto app = shell::App::create();
    const auto key = vault.open(*app.state<vault::VaultState>());
    for (int i = 0; i < 98; ++i)
        if (!testing::spit(vault / fmt::format("note-{:03}.md", i),
                           page_file(fmt::format("n{}", i), " []", fmt::format("Some notes, number {}.\n", i))))
            die("page not written");
    // Index 0 is Ed25519 and 1 is RSA here, in names and in rates; the loops rely on that shared
    // order.
    std::vector<std::uint8_t> blobs[2];
    const char* names[2] = {"ed", "rsa"};
    for (int k = 0; k < 2; ++k) {
        std::string priv = testing::slurp(keys / names[k]);
        // The key file spans many lines, but the block gives private_key a single one, so the
        // breaks become spaces.
        std::replace(priv.begin(), priv.end(), '\n', ' ');
        auto sealed =
            pages::encrypt_secret_blocks(fmt::format(":::secret[{}]\nprivate_key: {}\n:::\n", names[k], priv), key);
        if (!sealed ||
            !testing::spit(vault / fmt::format("{}-key.md", names[k]), page_file(names[k], "\n- ssh-key", *sealed)))
            die("key page not written");
        // The public blob names the wanted key in a request; both agents are sent the same one.
        blobs[k] = ssh_keys::parse_public_key_line(testing::slurp(keys / (std::string(names[k]) + ".pub")))->blob;
    }
    auto ours = ssh_agent::launch_ssh_agent(app.state<ssh_agent::SshAgentState>(), shell::make_desktop_host(app),
                                            app.runtime());
    if (!ours) die(ours.error());

    // The peer: OpenSSH's agent in the foreground of a child process, holding the same keys.
    const fs::path peer_sock = work / "peer.sock";
    const pid_t peer = ::fork();
    if (peer == 0) {
        std::freopen("/dev/null", "w", stdout);  // its "Agent pid" line
        ::execlp("ssh-agent", "ssh-agent", "-D", "-a", peer_sock.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to 5 s for the socket, as ssh-add needs it. If the exec failed it never appears,
    // and the ssh-add below ends the run.
    for (int i = 0; i < 500 && !fs::exists(peer_sock); ++i) ::usleep(10'000);
    run(fmt::format("SSH_AUTH_SOCK={} ssh-add -q {}/ed {}/rsa", peer_sock.string(), keys.string(), keys.string()));

    double rates[2][2] = {};  // [key][ours, peer]
    for (int k = 0; k < 2; ++k) {
        const int count = k == 0 ? ed_count : rsa_count;
        const std::uint32_t flags = k == 0 ? 0 : 4;  // rsa-sha2-512
        // Five unrecorded signatures on each side keep first-use costs out of the rates.
        drive(*ours, blobs[k], flags, 5);
        drive(peer_sock, blobs[k], flags, 5);
        for (int r = 0; r < kRounds; ++r) {
            // The sides alternate within a round, so a change in machine load touches both. Rounds
            // of 500, 620 and 580 leave 620.
            rates[k][0] = std::max(rates[k][0], drive(*ours, blobs[k], flags, count));
            rates[k][1] = std::max(rates[k][1], drive(peer_sock, blobs[k], flags, count));
        }
    }
    ::kill(peer, SIGTERM);
    ::waitpid(peer, nullptr, 0);
    ssh_agent::shutdown_ssh_agent(*app.state<ssh_agent::SshAgentState>());
    app.shutdown();

    std::printf("signatures on one connection, 100-page vault, %d rounds (best of each)\n", kRounds);
    for (int k = 0; k < 2; ++k)
        std::printf("%s: ours %.0f/s, ssh-agent %.0f/s\n", k == 0 ? "ed25519" : "rsa-3072", rates[k][0], rates[k][1]);
    // Rates, so higher is better, unlike a ratio of times: 800/s against 10000/s is 0.08 and meets
    // the Ed25519 target.
    const double ed = rates[0][0] / rates[0][1], rsa = rates[1][0] / rates[1][1];
    const bool ed_met = nuvrel::bench::print_result("ed25519 signatures / ssh-agent", rates[0][0], rates[0][1], "/s",
                                                    ed, false, kEd25519Target);
    const bool rsa_met = nuvrel::bench::print_result("rsa-3072 signatures / ssh-agent", rates[1][0], rates[1][1], "/s",
                                                     rsa, false, kRsaTarget);
    // Both results are already printed here, so a miss on Ed25519 does not hide the RSA line.
    return ed_met && rsa_met ? 0 : 1;
}
