/*
 * Holds the input, message and path helpers that the subcommand handlers share. Bounded reading
 * goes through read_bounded, which hands back an oversized input or a read failure as data and
 * leaves the caller to refuse or accept it. The message helpers only build text and never print.
 * No state is kept between calls.
 */
#include "cli/shared.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/utf8.hpp"

namespace nuvrel::cli {

namespace fs = std::filesystem;

std::string too_large_message(std::string_view subject) {
    return fmt::format("{} is larger than 16 MiB", subject);
}

// The request shrinks near the limit: after 256 full buffers of 65536 bytes, 16777216 are held and
// `want` is 1. That one byte separates an input of exactly 16 MiB from a larger one. The loop ends
// as soon as the limit is passed, so the subtraction cannot wrap.
BoundedRead read_bounded(std::FILE* f) {
    BoundedRead out;
    char buf[65536];
    for (;;) {
        // One byte past the limit is enough to know the input is too large.
        const std::size_t want = std::min(sizeof buf, kMaxInputBytes + 1 - out.text.size());
        const std::size_t n = std::fread(buf, 1, want, f);
        out.text.append(buf, n);
        if (out.text.size() > kMaxInputBytes) {
            out.too_large = true;
            return out;
        }
        // A short fread means the end or an error; ferror tells them apart below.
        if (n < want) break;
    }
    if (std::ferror(f)) out.error = base::IoError::from_errno(errno);
    return out;
}

std::expected<std::string, std::string> read_stdin_text() {
    BoundedRead in = read_bounded(stdin);
    if (in.too_large) return std::unexpected(too_large_message("stdin"));
    if (!base::utf8::is_valid(in.text)) return std::string();
    return std::move(in.text);
}

std::string read_error_message(const fs::path& path, const base::IoError& error) {
    return "cannot read " + base::utf8::lossy(path.native()) + ": " + error.to_string();
}

std::string prefix_with_path(const fs::path& path, std::string_view message) {
    return base::utf8::lossy(path.native()) + ": " + std::string(message);
}

std::string passphrase_read_error(const base::IoError& error) {
    return "cannot read passphrase: " + error.to_string();
}

std::string_view trim_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_comma_list(std::string_view s) {
    // `a, b,` gives `a`, `b` and an empty piece. Empty input gives one empty piece, so the result
    // is never an empty vector.
    std::vector<std::string> out;
    for (;;) {
        const auto comma = s.find(',');
        out.emplace_back(base::utf8::trim(s.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<fs::path> list_mdc_files(fs::directory_iterator listing) {
    std::vector<fs::path> out;
    std::error_code ec;
    // Steps with an error code, where ++ would throw. A listing that fails midway ends the loop,
    // and the paths found so far are returned.
    for (auto it = std::move(listing); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "..") continue;
        // The last dot decides: `a.b.mdc` counts, while `.mdc` is a bare name without an extension
        // and does not.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (name.compare(dot + 1, std::string::npos, "mdc") == 0) out.push_back(it->path());
    }
    return out;
}

std::string ssh_key_title(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == ".." || name == ".") return "SSH key";
    return base::utf8::lossy(name.native());
}

std::string_view default_memorable_style() {
    return "pronounceable";
}

std::string pad(std::string_view s, std::size_t width) {
    std::string out(s);
    // Counting bytes would misalign columns: `ab…` has five bytes but three characters, so width
    // 12 adds nine spaces.
    const std::size_t n = base::utf8::char_count(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string path_text(const fs::path& p) {
    return base::utf8::lossy(p.native());
}

}  // namespace nuvrel::cli
