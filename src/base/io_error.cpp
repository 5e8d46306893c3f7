/*
 * Turns std::error_code values into IoError and renders either kind as text, with a non-zero
 * os_code marking the operating-system kind.
 */
#include "base/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace nuvrel::base {

IoError IoError::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(ec.value());
    return other(ec.message());
}

bool IoError::is_not_found() const noexcept {
    return os_code == ENOENT;
}

std::string IoError::to_string() const {
    if (!is_os()) return message;
    char buf[256];
    // The returned pointer must be used, as this strerror_r may leave buf untouched.
    const char* text = strerror_r(os_code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, os_code);
}

}  // namespace nuvrel::base
