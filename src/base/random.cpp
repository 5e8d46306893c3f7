#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace nuvrel::base {

std::expected<void, IoError> fill_random(std::span<std::uint8_t> out) noexcept {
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

}  // namespace nuvrel::base
