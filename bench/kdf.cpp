// Vault-key opening through our code against a direct libargon2 call with the same parameters,
// measured in one run. Prints both times and their ratio; fails when ours is more than 5% slower.
#include <argon2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "crypto/key_files.hpp"

using namespace nuvrel;

namespace {

// Holds the difference between two readings of each clock, taken around one run.
struct Sample {
    double wall_ms;
    double cpu_ms;  // all threads of the process: less disturbed by other work on a shared machine
};

// Seconds and nanoseconds become one number of milliseconds: 2 s and 500,000,000 ns give 2500.
// Only the difference of two readings of the same clock is used.
double now_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
Sample measure(F&& f) {
    double w0 = now_ms(CLOCK_MONOTONIC), c0 = now_ms(CLOCK_PROCESS_CPUTIME_ID);
    f();
    return {now_ms(CLOCK_MONOTONIC) - w0, now_ms(CLOCK_PROCESS_CPUTIME_ID) - c0};
}

using nuvrel::bench::median;

}  // namespace

int main(int argc, char** argv) {
    // Zero or text that is not a number comes out of atoi as 0 and is raised to 1, so the medians
    // below always have a sample.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string password = "correct horse battery staple";
    auto master = crypto::generate_master_key();
    if (!master) return 2;
    auto file = crypto::seal_vault_key(password, *master);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().to_string().c_str());
        return 2;
    }
    // The salt is read in place, one byte into the sealed file, so the direct call derives with
    // the same salt as ours. It points into `file`, which must stay alive and unchanged.
    const std::uint8_t* salt = file->data() + 1;

    auto ours = [&] {
        return measure([&] {
            // A failed opening ends the run with 2; exit code 1 is left for a ratio over the
            // limit.
            if (!crypto::open_vault_key(password, *file)) std::exit(2);
        });
    };
    auto peer = [&] {
        return measure([&] {
            std::uint8_t out[32];
            if (argon2id_hash_raw(crypto::kArgonPasses, crypto::kArgonMemoryKiB, crypto::kArgonLanes, password.data(),
                                  password.size(), salt, crypto::kSaltLen, out, sizeof out) != ARGON2_OK)
                std::exit(2);
        });
    };

    // One untimed run of each side, so first-use costs stay out of the samples.
    ours();
    peer();
    std::vector<double> ow, pw, oc, pc, pair_ratio;
    for (int i = 0; i < rounds; ++i) {
        // Each pair gives one ratio.
        const auto [o, p] = nuvrel::bench::alternated(i, ours, peer);
        ow.push_back(o.wall_ms);
        pw.push_back(p.wall_ms);
        oc.push_back(o.cpu_ms);
        pc.push_back(p.cpu_ms);
        pair_ratio.push_back(o.cpu_ms / p.cpu_ms);
    }
    // The median of the pairs' ratios, not the ratio of the medians: pairs 100/100, 220/200 and
    // 210/300 give 1.0, while their medians give 210/200 = 1.05.
    double ratio = median(pair_ratio);
    std::printf("vault key open (Argon2id 65536 KiB, 3 passes, 4 lanes), %d rounds, medians\n", rounds);
    std::printf("  ours (open_vault_key):    %8.2f ms wall, %8.2f ms cpu\n", median(ow), median(oc));
    std::printf("  peer (argon2id_hash_raw): %8.2f ms wall, %8.2f ms cpu\n", median(pw), median(pc));
    return nuvrel::bench::print_result("vault key open, cpu (median of pairs) / argon2id_hash_raw", median(oc),
                                       median(pc), "ms", ratio, true, 1.05)
               ? 0
               : 1;
}
