#include "cli/shared.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace nuvrel::cli {

namespace fs = std::filesystem;

std::string read_stdin_text() {
    std::string out;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        out.append(buf, n);
        if (n < sizeof buf) break;
    }
    if (!base::utf8::is_valid(out)) return {};
    return out;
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
    for (auto it = std::move(listing); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "..") continue;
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

}  // namespace nuvrel::cli
