#pragma once
// The I/O error of file operations: an operating-system error (errno with the system's
// message) or an error of the general kind carrying a fixed message.
#include <string>
#include <system_error>

namespace nuvrel::base {

struct IoError {
    int os_code = 0;      // errno; 0 for the general kind
    std::string message;  // general kind's text; empty for an OS error

    static IoError from_errno(int e) { return IoError{e, {}}; }
    static IoError other(std::string msg) { return IoError{0, std::move(msg)}; }
    // An operating-system error as itself; another kind by its message.
    static IoError from_error_code(const std::error_code& ec);
    bool is_os() const noexcept { return os_code != 0; }
    bool is_not_found() const noexcept;
    // "No such file or directory (os error 2)" for OS errors, the message otherwise.
    std::string to_string() const;
};

}  // namespace nuvrel::base
