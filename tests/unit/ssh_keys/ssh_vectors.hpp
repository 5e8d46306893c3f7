#pragma once
// Where the key and signature vectors made by the outside tools are kept.
#include <filesystem>

namespace nuvrel::ssh_keys::test {

inline const std::filesystem::path kDir = std::filesystem::path(NUVREL_SOURCE_DIR) / "tests/vectors/ssh";

}  // namespace nuvrel::ssh_keys::test
