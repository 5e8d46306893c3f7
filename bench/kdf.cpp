// Vault-key opening through our code against a direct libargon2 call with the same parameters,
// measured in one run. Prints both medians and their ratio; fails when ours is more than 5% slower.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <argon2.h>

#include "crypto/key_files.hpp"

using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string password = "correct horse battery staple";
    auto master = crypto::generate_master_key();
    if (!master) return 2;
    auto file = crypto::seal_vault_key(password, *master);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().to_string().c_str());
        return 2;
    }
    const std::uint8_t* salt = file->data() + 1;

    auto ours = [&] {
        auto t0 = Clock::now();
        auto k = crypto::open_vault_key(password, *file);
        auto t1 = Clock::now();
        if (!k) std::exit(2);
        return std::chrono::duration<double, std::milli>(t1 - t0).count();
    };
    auto peer = [&] {
        std::uint8_t out[32];
        auto t0 = Clock::now();
        int rc = argon2id_hash_raw(crypto::kArgonPasses, crypto::kArgonMemoryKiB, crypto::kArgonLanes, password.data(),
                                   password.size(), salt, crypto::kSaltLen, out, sizeof out);
        auto t1 = Clock::now();
        if (rc != ARGON2_OK) std::exit(2);
        return std::chrono::duration<double, std::milli>(t1 - t0).count();
    };

    ours();
    peer();
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        // Alternate the order so drift on a shared machine hits both sides alike.
        if (i % 2 == 0) { a.push_back(ours()); b.push_back(peer()); }
        else { b.push_back(peer()); a.push_back(ours()); }
    }
    double ma = median(a), mb = median(b), ratio = ma / mb;
    std::printf("vault key open (Argon2id 65536 KiB, 3 passes, 4 lanes), %d rounds\n", rounds);
    std::printf("  ours (open_vault_key):        %8.2f ms median\n", ma);
    std::printf("  peer (argon2id_hash_raw):     %8.2f ms median\n", mb);
    std::printf("  ratio ours/peer:              %8.3f (limit 1.05)\n", ratio);
    return ratio <= 1.05 ? 0 : 1;
}
