// Passkey assertions by build_assertion (authenticator data, client data, deterministic ES256)
// against python-cryptography signing the same messages with the same key, in one run. The peer
// also checks every one of our signatures. Prints both rates and the median of the rounds' ratios; fails
// below the target.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "browser/encodings.hpp"
#include "browser/es256.hpp"
#include "browser/passkeys.hpp"
#include "support/temp_dir.hpp"

using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCount = 2000;
constexpr int kRounds = 7;
constexpr double kTarget = 0.8;

// Takes the key's scalar in hex and the path of the rows file. Each message is rebuilt as the
// authenticator data followed by the SHA-256 of the client data, the bytes an assertion signs.
// Verifying comes before the clock starts, so it costs the peer nothing; a bad signature raises
// there and ends the script with a nonzero status and no time printed.
const char* kPeer = R"PY(
import base64, hashlib, sys, time
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
def b64(t):
    return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
key = ec.derive_private_key(int(sys.argv[1], 16), ec.SECP256R1())
rows = [line.split() for line in open(sys.argv[2])]
msgs = [b64(a) + hashlib.sha256(b64(c)).digest() for a, c, _ in rows]
pub = key.public_key()
for m, (_, _, s) in zip(msgs, rows):
    pub.verify(b64(s), m, ec.ECDSA(hashes.SHA256()))
start = time.perf_counter()
for m in msgs:
    key.sign(m, ec.ECDSA(hashes.SHA256()))
print(time.perf_counter() - start)
)PY";

// Two digits a byte, so 0x0a becomes "0a"; without the padding the scalar would read back as
// another number.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

using nuvrel::bench::median;

}  // namespace

int main() {
    auto key = browser::generate_p256_scalar();
    if (!key) return 2;
    const std::vector<std::uint8_t> credential(16, 0x42), user{'u', 's', 'e', 'r'};
    std::vector<std::string> challenges;
    // Zero-padded to six digits, so every challenge has the same length and costs the same to
    // encode and hash.
    for (int i = 0; i < kCount; ++i) challenges.push_back(fmt::format("challenge-{:06d}", i));

    testing::TempDir dir("nuvrel-bench-passkey");
    std::ofstream(dir.path() / "peer.py") << kPeer;
    // Rounds of ours and the peer in turn, the ratio the median of theirs: one round alone moves
    // with whatever else the machine runs meanwhile.
    std::vector<double> ratios, ours_rates, peer_rates;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<browser::AssertionResponse> ours;
        // Room is made before the clock starts, so that growing the vector is not timed.
        ours.reserve(kCount);
        const auto t0 = Clock::now();
        for (const auto& ch : challenges) {
            auto r = browser::build_assertion(*key, credential, user, "login.example.test", ch,
                                              "https://login.example.test", false);
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                return 2;
            }
            ours.push_back(std::move(*r));
        }
        const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
        {
            // The inner scope closes the stream, so that the rows are written out before the peer
            // opens them.
            std::ofstream rows(dir.path() / "rows.txt", std::ios::trunc);
            for (const auto& r : ours)
                rows << r.authenticator_data << ' ' << r.client_data_json << ' ' << r.signature << '\n';
        }
        const std::string cmd = fmt::format("/usr/bin/python3 {} {} {}", (dir.path() / "peer.py").string(), hex(*key),
                                            (dir.path() / "rows.txt").string());
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return 2;
        char buf[64] = {};
        const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
        // pclose stands first so that the child is waited for even when nothing was read.
        if (::pclose(p) != 0 || !read) {
            std::fprintf(stderr, "the peer refused our signatures or failed\n");
            return 2;
        }
        const double peer_s = std::strtod(buf, nullptr);
        // Both sides sign kCount messages, so the inverse ratio of times is the ratio of rates:
        // 0.10 s of ours against 0.09 s gives 0.9.
        ratios.push_back(peer_s / ours_s);
        ours_rates.push_back(kCount / ours_s);
        peer_rates.push_back(kCount / peer_s);
    }
    const double ratio = median(ratios);
    std::printf("ours: %.0f assertions/s, peer: %.0f signatures/s (medians of %d rounds of %d each)\n",
                median(ours_rates), median(peer_rates), kRounds, kCount);
    // The ratio judged is the median over rounds, which can differ from the quotient of the two
    // medians shown. Exit status 1 means a missed target, 2 a run that failed.
    return nuvrel::bench::print_result("passkey assertions / peer signatures (median of rounds)", median(ours_rates),
                                       median(peer_rates), "/s", ratio, false, kTarget)
               ? 0
               : 1;
}
