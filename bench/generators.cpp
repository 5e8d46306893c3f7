// Passwords per second of our generator (length 20, four classes) against a /usr/bin/python3
// generator built on `secrets` doing the same four moves (one of each class, the rest from the
// pool, a Fisher-Yates shuffle, no cap), measured in one run. Prints both rates and their ratio;
// fails when ours is less than ten times as fast.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_result.hpp"
#include "generator/password.hpp"

using namespace nuvrel;

namespace {

constexpr const char* kPeer = R"PY(
import secrets, sys, time
U, L, D = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", "0123456789"
S = "!@#$%^&*()-_=+[]{}|;:,.<>?/~"
POOL = U + L + D + S
def one(length=20):
    out = [secrets.choice(c) for c in (U, L, D, S)]
    while len(out) < length:
        out.append(secrets.choice(POOL))
    for i in range(length, 1, -1):
        j = secrets.randbelow(i)
        out[i - 1], out[j] = out[j], out[i - 1]
    return "".join(out)
n = int(sys.argv[1])
one()
t0 = time.perf_counter()
for _ in range(n):
    one()
print(n / (time.perf_counter() - t0))
)PY";

double peer_rate(int n) {
    const std::string cmd = "/usr/bin/python3 -c '" + std::string(kPeer) + "' " + std::to_string(n);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    double rate = 0;
    if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
    pclose(p);
    return rate;
}

double our_rate(int n) {
    generator::PasswordOptions o;
    o.length = 20;
    o.special = true;
    std::size_t sink = 0;
    (void)generator::compose_password(o);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        auto g = generator::compose_password(o);
        if (!g) std::exit(2);
        sink += g->value.size();
    }
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    if (sink != static_cast<std::size_t>(n) * 20) std::exit(2);
    return n / dt.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    const double ours = our_rate(n * 10);
    const double peer = peer_rate(n);
    if (peer <= 0) {
        std::fprintf(stderr, "python peer did not run\n");
        return 2;
    }
    const double ratio = ours / peer;
    return bench::print_result("passwords/s (length 20, four classes) / python secrets", ours, peer, "/s", ratio, false,
                               10)
               ? 0
               : 1;
}
