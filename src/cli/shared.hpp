#pragma once
// Small routines the subcommand handlers share.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace nuvrel::cli {

// The most the command line reads from a file or standard input: /dev/zero or an endless pipe
// must end in an error, not in a process that grows until the kernel kills it.
inline constexpr std::size_t kMaxInputBytes = std::size_t{16} << 20;
// "{subject} is larger than 16 MiB".
std::string too_large_message(std::string_view subject);

// All of `f`, at most kMaxInputBytes: one byte more and reading stops with too_large set.
// A read failure keeps what came before it in `text` and gives the error.
struct BoundedRead {
    std::string text;
    bool too_large = false;
    std::optional<base::IoError> error;
};
BoundedRead read_bounded(std::FILE* f);

// All of standard input; a read failure keeps what came before it, non-UTF-8 input gives "".
// More than kMaxInputBytes: "stdin is larger than 16 MiB".
std::expected<std::string, std::string> read_stdin_text();
// "cannot read {path}: {error}".
std::string read_error_message(const std::filesystem::path& path, const base::IoError& error);
// "{path}: {message}".
std::string prefix_with_path(const std::filesystem::path& path, std::string_view message);
// "cannot read passphrase: {error}".
std::string passphrase_read_error(const base::IoError& error);
// Carriage returns and line feeds at the end removed, nothing else.
std::string_view trim_line_end(std::string_view s);
// Cut at every ",", each piece trimmed; empty pieces stay.
std::vector<std::string> split_comma_list(std::string_view s);
// Entries of an open listing whose extension is exactly "mdc", in listing order.
std::vector<std::filesystem::path> list_mdc_files(std::filesystem::directory_iterator listing);
// The file name, invalid characters replaced; "SSH key" without one.
std::string ssh_key_title(const std::filesystem::path& path);
std::string_view default_memorable_style();
// The text with spaces after it up to `width` characters (not bytes); a longer one unchanged.
std::string pad(std::string_view s, std::size_t width);
// A path as the subcommands print it; bytes that are not UTF-8 are replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace nuvrel::cli
