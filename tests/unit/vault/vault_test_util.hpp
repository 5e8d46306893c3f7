#pragma once
// What several of the vault's tests share.
#include <filesystem>
#include <string>

#include "support/run_command.hpp"

namespace nuvrel::vault::test {

inline constexpr const char* kPassword = "correct horse battery";

// git in the folder; its output and errors together.
inline std::string git(const std::filesystem::path& dir, const std::string& args) {
    return testing::run_command("git -C " + testing::shell_quote(dir.string()) + " " + args + " 2>&1").out;
}

}  // namespace nuvrel::vault::test
