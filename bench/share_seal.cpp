// Sealing secret shares by seal_secret_payload (Argon2id of 64 MiB, AES-256-GCM, the compact
// package) against python3-argon2 and python3-cryptography doing the same derivation and seal,
// in one run. The peer first opens every one of our packages. Prints both times and the ratio
// of the per-package medians; fails above the target.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "sharing/package.hpp"
#include "support/temp_dir.hpp"

using namespace nuvrel;

namespace {

constexpr int kCount = 10;
constexpr double kTarget = 1.1;

// argv: password, file of our packages (one a line), count. Prints the wall and cpu seconds of
// each seal, one pair a line.
const char* kPeer = R"PY(
import base64, json, os, sys, time
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
password, packages, count = sys.argv[1].encode(), sys.argv[2], int(sys.argv[3])
def derive(salt):
    return hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                           type=Type.ID, version=19)
plains = []
for line in open(packages):
    pkg = json.loads(line)
    blob = base64.b64decode(pkg["payload"], validate=True)
    plains.append(AESGCM(derive(base64.b64decode(pkg["salt"], validate=True))).decrypt(blob[:12], blob[12:], None))
assert len(plains) == count and all(json.loads(p)["label"] == "Mail" for p in plains)
for plain in plains:
    wall, cpu = time.perf_counter(), time.process_time()
    salt, nonce = os.urandom(16), os.urandom(12)
    sealed = AESGCM(derive(salt)).encrypt(nonce, plain, None)
    out = {"nuvrel_share": 1, "type": "secret", "created_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
           "title": "Mail", "salt": base64.b64encode(salt).decode(), "payload": base64.b64encode(nonce + sealed).decode()}
    json.dumps(out, separators=(",", ":"), ensure_ascii=False)
    print(time.perf_counter() - wall, time.process_time() - cpu)
)PY";

double now_s(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using nuvrel::bench::median;

double sum(const std::vector<double>& v) {
    double t = 0;
    for (double x : v) t += x;
    return t;
}

}  // namespace

int main() {
    const std::string password = "share pass phrase";
    sharing::SecretPayload payload{
        "Mail", {{"user", "alice"}, {"port", "8443:tls"}, {"", "note"}, {"pass", "Zebra-Quartz-9081"}}, std::nullopt};

    std::vector<std::string> ours;
    std::vector<double> ours_wall, ours_cpu, peer_wall, peer_cpu;
    for (int i = 0; i < kCount; ++i) {
        const double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
        auto p = sharing::seal_secret_payload(password, payload);
        if (!p) {
            std::fprintf(stderr, "%s\n", p.error().to_json().c_str());
            return 2;
        }
        ours.push_back(sharing::package_json(*p));
        ours_wall.push_back(now_s(CLOCK_MONOTONIC) - w0);
        ours_cpu.push_back(now_s(CLOCK_PROCESS_CPUTIME_ID) - c0);
    }

    testing::TempDir dir("nuvrel-bench-share-seal");
    {
        std::ofstream rows(dir.path() / "packages.txt");
        for (const auto& text : ours) rows << text << '\n';
        std::ofstream(dir.path() / "peer.py") << kPeer;
    }
    const std::string cmd = fmt::format("/usr/bin/python3 {} '{}' {} {}", (dir.path() / "peer.py").string(), password,
                                        (dir.path() / "packages.txt").string(), kCount);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 2;
    double w = 0, c = 0;
    while (std::fscanf(p, "%lf %lf", &w, &c) == 2) {
        peer_wall.push_back(w);
        peer_cpu.push_back(c);
    }
    if (::pclose(p) != 0 || peer_cpu.size() != kCount) {
        std::fprintf(stderr, "the peer could not open our packages or failed\n");
        return 2;
    }
    // CPU time of all threads: the lanes run in parallel, and a loaded machine moves wall time
    // most; the median of each side's seals leaves out the one a burst of other work slowed.
    const double ratio = median(ours_cpu) / median(peer_cpu);
    std::printf("sealing %d secret packages (Argon2id 65536 KiB, 3 passes, 4 lanes; AES-256-GCM)\n", kCount);
    std::printf("  ours (seal_secret_payload):   %7.3f s wall, %7.3f s cpu\n", sum(ours_wall), sum(ours_cpu));
    std::printf("  peer (python3 argon2+AESGCM): %7.3f s wall, %7.3f s cpu\n", sum(peer_wall), sum(peer_cpu));
    return nuvrel::bench::print_result("secret package seal, cpu (median seal) / python3", median(ours_cpu),
                                       median(peer_cpu), "s", ratio, true, kTarget)
               ? 0
               : 1;
}
