// Values made once by python-cryptography and argon2-cffi (tests/vectors/crypto/make_vectors.py).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "crypto/device_key.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "crypto/value_cipher.hpp"
#include "crypto_test_util.hpp"

using namespace nuvrel;
using namespace nuvrel::crypto;
using test::hex;
using test::unhex;

namespace {

// The file is read and parsed once, on the first call, and the tests then share that one object. A
// missing file or malformed JSON makes the parser throw, which gtest reports as a failure of the
// calling test. The next call then tries again, because a static whose initializer threw counts as
// not yet initialized.
const nlohmann::json& vectors() {
    static const nlohmann::json v = [] {
        std::ifstream f(std::string(NUVREL_SOURCE_DIR) + "/tests/vectors/crypto/vectors.json");
        return nlohmann::json::parse(f);
    }();
    return v;
}

// A missing key or a value that is not a string throws here, so an incomplete vector fails its
// test instead of being compared as empty text.
std::string str(const nlohmann::json& j, const char* k) {
    return j.at(k).get<std::string>();
}

}  // namespace

TEST(PeerVectors, DeriveKeyMatchesArgon2id) {
    for (const auto& c : vectors().at("derive_key")) {
        auto k = derive_key(str(c, "password"), unhex(str(c, "salt")));
        ASSERT_TRUE(k);
        EXPECT_EQ(hex(*k), str(c, "key")) << str(c, "password");
    }
}

// The derivation shares its lanes among as many threads as the cores it may run on: on one
// core, on a few and on all of them it gives the same keys.
TEST(PeerVectors, DeriveKeyMatchesOnAnyNumberOfCores) {
    // The mask holds the CPU numbers this thread may run on. They can have gaps, as in a container
    // limited to CPUs 2 and 5, so the numbers are collected instead of counting up from 0.
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (const std::size_t cores : {std::size_t{1}, std::size_t{2}, std::size_t{3}, cpus.size()}) {
        // On a machine with two usable CPUs the sizes 1 and 2 run, 3 is skipped, and the final
        // size, 2, simply runs again.
        if (cores > cpus.size()) continue;
        // Affinity belongs to a thread and is inherited by the threads it starts, so the narrowing
        // is done in a throwaway thread and the test's own thread keeps its full mask. The join
        // inside the loop keeps the variables captured by reference alive. A failed ASSERT leaves
        // only the lambda, but still marks the test as failed.
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &some);
            ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof some, &some), 0);
            for (const auto& c : vectors().at("derive_key")) {
                auto k = derive_key(str(c, "password"), unhex(str(c, "salt")));
                ASSERT_TRUE(k);
                EXPECT_EQ(hex(*k), str(c, "key")) << str(c, "password") << " on " << cores << " cores";
            }
        }).join();
    }
}

TEST(PeerVectors, VaultKeyFilesOpen) {
    for (const auto& c : vectors().at("vault_key")) {
        auto file = unhex(str(c, "file"));
        ASSERT_EQ(file.size(), kVaultKeyFileLen);
        auto k = open_vault_key(str(c, "password"), file);
        ASSERT_TRUE(k) << k.error().to_string();
        EXPECT_EQ(hex(*k), str(c, "master_key"));
    }
}

TEST(PeerVectors, GroupKeyAndVerifier) {
    for (const auto& c : vectors().at("group_key")) {
        auto k = derive_sync_group_key(str(c, "password"), str(c, "vault_id"));
        ASSERT_TRUE(k);
        EXPECT_EQ(hex(*k), str(c, "key")) << str(c, "vault_id");
    }
    for (const auto& c : vectors().at("verifier"))
        EXPECT_EQ(vault_key_verifier(unhex(str(c, "key"))), str(c, "verifier"));
}

TEST(PeerVectors, EncryptedValuesDecrypt) {
    for (const auto& c : vectors().at("enc_value")) {
        auto value = str(c, "value");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix is then cut off, because decrypt_value takes bare base64.
        ASSERT_EQ(value.rfind(kEncPrefix, 0), 0u);
        auto text = decrypt_value(unhex(str(c, "key")), std::string_view(value).substr(kEncPrefix.size()));
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(text->view(), str(c, "text"));
    }
}

TEST(PeerVectors, SealedAttachmentsAndWrappedKeysOpen) {
    for (const auto& c : vectors().at("sealed_attachment")) {
        auto sealed = unhex(str(c, "sealed"));
        EXPECT_TRUE(is_sealed_attachment(sealed));
        auto plain = open_sealed_attachment(unhex(str(c, "key")), sealed);
        ASSERT_TRUE(plain);
        EXPECT_EQ(hex(*plain), str(c, "plain"));
    }
    for (const auto& c : vectors().at("wrapped_key")) {
        auto inner = open_wrapped_key(unhex(str(c, "wrapping_key")), unhex(str(c, "wrapped")));
        ASSERT_TRUE(inner);
        EXPECT_EQ(hex(*inner), str(c, "key"));
    }
}

TEST(PeerVectors, DeviceKeysFromSeedsSignAlike) {
    for (const auto& c : vectors().at("device_key")) {
        auto doc = device_key_from_seed(unhex(str(c, "seed")));
        ASSERT_TRUE(doc);
        EXPECT_EQ(hex(*doc), str(c, "document"));
        // The public key is read from the peer's document, not from the one just built, so reading
        // a foreign document is checked as well.
        auto pub = device_public_key(unhex(str(c, "document")));
        ASSERT_TRUE(pub);
        EXPECT_EQ(hex(*pub), str(c, "public"));
        // Ed25519 is deterministic: the same key and message give the peer's signature.
        auto sig = sign_with_device_key(*doc, unhex(str(c, "message")));
        ASSERT_TRUE(sig);
        EXPECT_EQ(hex(*sig), str(c, "signature"));
    }
}
