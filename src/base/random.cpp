#include "base/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "base/secret.hpp"

namespace nuvrel::base {
namespace {

std::expected<void, IoError> system_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

using BatchBytes = std::array<std::uint8_t, RandomBatch::kBytes>;

// The thread's batch: its bytes only while one lives, so other threads carry none.
struct Batched {
    unsigned depth = 0;                    // batches living on this thread
    std::size_t at = RandomBatch::kBytes;  // the next byte not handed out
    BatchBytes* bytes = nullptr;

    void wipe() noexcept {
        if (bytes != nullptr) secure_zero(bytes->data(), bytes->size());
        at = RandomBatch::kBytes;
    }
};

thread_local Batched t_batched;

// Only the forking thread lives on in the child, so only its buffer needs dropping there.
void drop_in_child() noexcept {
    t_batched.wipe();
}

}  // namespace

RandomBatch::RandomBatch() noexcept {
    static std::once_flag registered;
    std::call_once(registered, [] { (void)::pthread_atfork(nullptr, nullptr, drop_in_child); });
    Batched& b = t_batched;
    // Without room for the bytes, draws go to the system one by one as before.
    if (b.depth++ == 0) b.bytes = new (std::nothrow) BatchBytes;
}

RandomBatch::~RandomBatch() {
    Batched& b = t_batched;
    if (--b.depth > 0) return;
    b.wipe();
    delete b.bytes;
    b.bytes = nullptr;
}

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) noexcept {
    Batched& b = t_batched;
    if (b.bytes == nullptr || out.size() > RandomBatch::kBytes / 4) return system_random(out);
    BatchBytes& bytes = *b.bytes;
    for (std::size_t done = 0; done < out.size();) {
        if (b.at == bytes.size()) {
            if (auto r = system_random(bytes); !r) {
                b.wipe();
                return r;
            }
            b.at = 0;
        }
        const std::size_t n = std::min(out.size() - done, bytes.size() - b.at);
        std::memcpy(out.data() + done, bytes.data() + b.at, n);
        secure_zero(bytes.data() + b.at, n);
        b.at += n;
        done += n;
    }
    return {};
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 15]);
    }
    return s;
}

}  // namespace nuvrel::base
