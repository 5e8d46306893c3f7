// SHA1_Transform (deprecated in OpenSSL 3) is the one call that runs one compression on a block laid out by hand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "transfer/zip_aes.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "base/random.hpp"

namespace nuvrel::transfer {
namespace {

// Produces sealed zip entries in two stages that run at different times. Worker threads claim
// entry numbers under a mutex, draw a salt, stretch the password into 66 bytes of key material and
// queue the result; the archive's writer takes one result per entry and seals its compressed bytes
// with it. Both stages rest on the same keyed hash, which stores the two SHA-1 states reached
// after the padded key, so a MAC or a derivation round resumes from them instead of hashing the
// key again. Buffers holding key-dependent values are wiped before they go out of scope.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kDigest = 20;
// How many keys the threads keep ready beyond the writer.
constexpr std::size_t kKeysAhead = 256;
constexpr unsigned kMaxThreads = 4;

std::array<std::uint32_t, 5> state_of(const SHA_CTX& c) {
    return {c.h0, c.h1, c.h2, c.h3, c.h4};
}

void set_state(SHA_CTX& c, const std::array<std::uint32_t, 5>& s) {
    c.h0 = s[0];
    c.h1 = s[1];
    c.h2 = s[2];
    c.h3 = s[3];
    c.h4 = s[4];
}

// A context that has absorbed one whole block, at the given chaining values.
SHA_CTX after_one_block(const std::array<std::uint32_t, 5>& s) {
    SHA_CTX c;
    SHA1_Init(&c);
    set_state(c, s);
    // SHA1_Final writes this bit count into the padding, so the 64 bytes already absorbed must be
    // counted as 512 bits or the digest comes out wrong.
    c.Nl = kBlock * 8;
    return c;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void put_state(std::uint8_t* p, const SHA_CTX& c) {
    put_be32(p, c.h0);
    put_be32(p + 4, c.h1);
    put_be32(p + 8, c.h2);
    put_be32(p + 12, c.h3);
    put_be32(p + 16, c.h4);
}

// The smallest of the CPUs this process may run on, the cap and the number of entries: 16 CPUs and
// 3 entries give 3 threads, and no entries give none. If the affinity call fails, one CPU is
// assumed.
unsigned thread_count(std::size_t count) {
    unsigned cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return static_cast<unsigned>(std::min<std::size_t>({cpus, kMaxThreads, count}));
}

// Fetched on first use and kept for the life of the process. A failed fetch is kept too, as null,
// and seal_zip_aes then returns false.
const EVP_CIPHER* aes_256_ecb() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return cipher;
}

}  // namespace

HmacSha1Key::HmacSha1Key(std::span<const std::uint8_t> key) {
    std::uint8_t pad[kBlock] = {};
    // A key longer than one block is replaced by its 20-byte digest; a shorter one is used as it
    // is. Either way the rest of the pad stays zero.
    if (key.size() > kBlock) {
        SHA1(key.data(), key.size(), pad);
    } else if (!key.empty()) {
        std::memcpy(pad, key.data(), key.size());
    }
    for (auto& b : pad) b ^= 0x36;
    SHA_CTX c;
    SHA1_Init(&c);
    SHA1_Transform(&c, pad);
    inner_ = state_of(c);
    // Turns the inner pad into the outer one in place: the first 0x36 cancels, leaving the key
    // block xor 0x5c.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA1_Init(&c);
    SHA1_Transform(&c, pad);
    outer_ = state_of(c);
    base::secure_zero(pad, sizeof(pad));
    base::secure_zero(&c, sizeof(c));
}

HmacSha1Key::~HmacSha1Key() {
    base::secure_zero(inner_.data(), sizeof(inner_));
    base::secure_zero(outer_.data(), sizeof(outer_));
}

std::array<std::uint8_t, 20> HmacSha1Key::mac(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 20> out{};
    SHA_CTX c = after_one_block(inner_);
    SHA1_Update(&c, message.data(), message.size());
    SHA1_Final(out.data(), &c);
    c = after_one_block(outer_);
    // The inner digest is absorbed into the context before SHA1_Final overwrites it, so one array
    // serves for both digests.
    SHA1_Update(&c, out.data(), out.size());
    SHA1_Final(out.data(), &c);
    base::secure_zero(&c, sizeof(c));
    return out;
}

void HmacSha1Key::pbkdf2(std::span<const std::uint8_t> salt, unsigned rounds, std::span<std::uint8_t> out) const {
    // From the second round on, both hashes take a 20-byte message after the pad block: one
    // final block, its padding and length written once.
    std::uint8_t block[kBlock] = {};
    block[kDigest] = 0x80;
    // (64 + 20) * 8 = 672 bits, stored as 00 00 02 A0 in the last four bytes; the upper half of
    // the 64-bit length stays zero.
    put_be32(block + kBlock - 4, (kBlock + kDigest) * 8);
    std::uint8_t sum[kDigest];
    SHA_CTX c;
    // Each pass yields 20 bytes, so the 66 bytes of an entry take four passes, the last giving
    // only 6.
    for (std::uint32_t index = 1, done = 0; done < out.size(); ++index) {
        std::uint8_t be_index[4];
        put_be32(be_index, index);
        c = after_one_block(inner_);
        SHA1_Update(&c, salt.data(), salt.size());
        SHA1_Update(&c, be_index, sizeof(be_index));
        // Writes only the first 20 bytes of the block, so the padding and length behind them
        // survive for the rounds below.
        SHA1_Final(block, &c);
        c = after_one_block(outer_);
        SHA1_Update(&c, block, kDigest);
        SHA1_Final(block, &c);
        std::memcpy(sum, block, kDigest);
        // Starts at 1 because the first round was done above, through the general calls, as its
        // message is the salt and index rather than a digest.
        for (unsigned r = 1; r < rounds; ++r) {
            // Only the chaining values need resetting: SHA1_Transform neither reads nor advances
            // the context's length and buffer.
            set_state(c, inner_);
            SHA1_Transform(&c, block);
            put_state(block, c);
            set_state(c, outer_);
            SHA1_Transform(&c, block);
            put_state(block, c);
            for (std::size_t i = 0; i < kDigest; ++i) sum[i] ^= block[i];
        }
        const std::size_t n = std::min<std::size_t>(kDigest, out.size() - done);
        std::memcpy(out.data() + done, sum, n);
        done += static_cast<std::uint32_t>(n);
    }
    base::secure_zero(block, sizeof(block));
    base::secure_zero(sum, sizeof(sum));
    base::secure_zero(&c, sizeof(c));
}

std::optional<ZipAesEntryKeys> make_zip_aes_keys(const HmacSha1Key& password) {
    ZipAesEntryKeys k;
    if (!base::fill_random(k.salt)) return std::nullopt;
    password.pbkdf2(k.salt, kZipAesRounds, k.derived);
    return k;
}

bool seal_zip_aes(const ZipAesEntryKeys& keys, std::span<const std::uint8_t> compressed, base::SecretBytes& out) {
    const std::span<const std::uint8_t> derived(keys.derived);
    // For 100 compressed bytes this makes 128: salt at 0, verifier at 16, ciphertext at 18, code
    // at 118. `compressed` must not view `out`, which is resized and overwritten here.
    out.resize(kZipAesOverhead + compressed.size());
    std::uint8_t* p = out.data();
    std::memcpy(p, keys.salt.data(), kZipAesSaltBytes);
    p += kZipAesSaltBytes;
    std::memcpy(p, derived.data() + 2 * kZipAesKeyBytes, kZipAesVerifierBytes);
    p += kZipAesVerifierBytes;
    std::uint8_t* const cipher_text = p;

    const EVP_CIPHER* aes = aes_256_ecb();
    EVP_CIPHER_CTX* ctx = aes ? EVP_CIPHER_CTX_new() : nullptr;
    // The cipher reads just the first 32 bytes of `derived`. ECB serves only to encrypt the
    // counter blocks; the data itself is xored with the result.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, aes, nullptr, derived.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    // The counter is the whole 16-byte block read as a little-endian number, from 1.
    constexpr std::size_t kChunkBlocks = 64;
    std::uint8_t counters[kChunkBlocks * 16];
    std::uint8_t stream[kChunkBlocks * 16];
    std::uint64_t low = 1, high = 0;
    for (std::size_t at = 0; ok && at < compressed.size();) {
        const std::size_t n = std::min(sizeof(stream), compressed.size() - at);
        // Rounded up, so 100 bytes use 7 blocks and leave 12 keystream bytes unused. Only the last
        // chunk can be partial, since a full one is 1024 bytes, so the counter never goes out of
        // step with the data.
        const std::size_t blocks = (n + 15) / 16;
        for (std::size_t b = 0; b < blocks; ++b) {
            for (int i = 0; i < 8; ++i) {
                counters[b * 16 + i] = static_cast<std::uint8_t>(low >> (8 * i));
                counters[b * 16 + 8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
            }
            if (++low == 0) ++high;
        }
        int len = 0;
        ok = EVP_EncryptUpdate(ctx, stream, &len, counters, static_cast<int>(blocks * 16)) == 1 &&
             len == static_cast<int>(blocks * 16);
        for (std::size_t i = 0; ok && i < n; ++i) cipher_text[at + i] = compressed[at + i] ^ stream[i];
        at += n;
    }
    EVP_CIPHER_CTX_free(ctx);
    base::secure_zero(stream, sizeof(stream));
    if (!ok) {
        // A failure leaves `out` empty rather than holding a half-sealed entry.
        out.clear();
        return false;
    }
    // The second 32 bytes of `derived`. The code covers the ciphertext alone, not the salt or
    // verifier, and is cut to its first 10 bytes.
    const HmacSha1Key mac_key(derived.subspan(kZipAesKeyBytes, kZipAesKeyBytes));
    const auto code = mac_key.mac({cipher_text, compressed.size()});
    std::memcpy(cipher_text + compressed.size(), code.data(), kZipAesMacBytes);
    return true;
}

// Threads start while `threads_` is still growing, so work() must not read it; the members work()
// does use are declared before it and already constructed.
ZipAesKeyMaker::ZipAesKeyMaker(std::string_view password, std::size_t count)
    : password_(base::as_bytes(password)), count_(count) {
    const unsigned n = thread_count(count);
    for (unsigned i = 0; i < n; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, or none: take() derives what they do not
        }
    }
}

ZipAesKeyMaker::~ZipAesKeyMaker() {
    {
        // Setting the flag under the mutex keeps a worker from missing it between testing its
        // condition and going to sleep. A worker in the middle of a derivation finishes it before
        // the join returns.
        const std::lock_guard l(mutex_);
        stop_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_) t.join();
}

void ZipAesKeyMaker::work() {
    std::unique_lock l(mutex_);
    for (;;) {
        // Keys still being derived count against the limit along with those queued: 250 ready and
        // 5 in progress allow one more claim, and the next waits for a take().
        room_.wait(l,
                   [&] { return stop_ || started_ == count_ || ready_.size() + (started_ - finished_) < kKeysAhead; });
        if (stop_ || started_ == count_) return;
        ++started_;
        // The slow derivation runs unlocked, so results queue in the order they finish; that is
        // harmless, as no key is tied to a particular entry until taken.
        l.unlock();
        auto keys = make_zip_aes_keys(password_);
        l.lock();
        try {
            ready_.push_back(std::move(keys));
        } catch (const std::bad_alloc&) {
            // Not kept: once the threads are done, take() derives what is missing.
        }
        // Counted even when the push failed; otherwise take() would wait for a key that never
        // arrives, and the lost one would hold its place in the limit for good.
        ++finished_;
        made_.notify_one();
    }
}

std::optional<ZipAesEntryKeys> ZipAesKeyMaker::take() {
    std::unique_lock l(mutex_);
    // Wakes for a queued key, or when none can come: no thread was started, or every claimed key
    // is finished and none is left to claim.
    made_.wait(l, [&] { return !ready_.empty() || threads_.empty() || (started_ == count_ && finished_ == started_); });
    if (ready_.empty()) {
        l.unlock();
        return make_zip_aes_keys(password_);
    }
    // This copies, since ZipAesEntryKeys has no move constructor; pop_front then destroys the
    // queued original, which wipes its derived bytes. The result is empty if the random source
    // failed in the worker.
    std::optional<ZipAesEntryKeys> keys = std::move(ready_.front());
    ready_.pop_front();
    l.unlock();
    room_.notify_one();
    return keys;
}

}  // namespace nuvrel::transfer
