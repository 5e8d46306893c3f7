#pragma once
// A unique folder under the system's temporary folder, removed with everything in it at the end.
#include <filesystem>
#include <string_view>

namespace nuvrel::testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "nuvrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace nuvrel::testing
