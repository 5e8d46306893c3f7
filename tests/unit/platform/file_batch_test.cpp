// The batch reader, through the system's queue and through the ordinary calls, against what the
// standard library reads: every size around its buffer, links, names that are not regular files
// (never waited for), and more files than one batch holds.
#include "platform/file_batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_by_library(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileBatch : public ::testing::TestWithParam<bool> {};

TEST_P(FileBatch, ReadsWhatTheStandardLibraryReads) {
    testing::TempDir tmp("nuvrel-file-batch");
    const fs::path dir = tmp.path() / "folder";
    fs::create_directories(dir / "sub");
    std::vector<std::string> names;
    const auto file = [&](const std::string& name, std::size_t size) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        std::ofstream(dir / name, std::ios::binary) << text;
        names.push_back(name);
    };
    for (std::size_t size : {0, 1, 600, 4096, 16383, 16384, 16385, 40000, 200000})
        file("size-" + std::to_string(size) + ".md", size);
    for (int i = 0; i < 40; ++i) file("many-" + std::to_string(i) + ".md", 100 + i);
    fs::create_symlink("size-600.md", dir / "link.md");
    fs::create_symlink("missing.md", dir / "dangling.md");
    ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);  // read by a blocking open, it would hang
    for (const char* n : {"link.md", "dangling.md", "fifo.md", "sub", "missing.md"}) names.emplace_back(n);

    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<FileBatchReader::Item> items;
    for (const auto& n : names) items.push_back({fd, n.c_str()});
    const std::string absolute = (dir / "size-4096.md").string();
    items.push_back({AT_FDCWD, absolute.c_str()});
    names.push_back("size-4096.md");

    FileBatchReader reader(GetParam());
    if (GetParam() && !reader.queued()) GTEST_SKIP() << "the system's queue cannot be set up here";
    std::vector<std::optional<std::string>> got(items.size());
    reader.read(items, got);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto want = read_by_library(dir / names[i]);
        if (names[i] == "fifo.md") {
            EXPECT_TRUE(!got[i] || got[i]->empty()) << "a FIFO gives none or nothing";
            continue;
        }
        ASSERT_EQ(got[i].has_value(), want.has_value()) << names[i];
        if (want) EXPECT_TRUE(*got[i] == *want) << names[i] << ": " << got[i]->size() << " bytes";
    }
    // Read again by the same reader: nothing is left over from the last batch.
    std::vector<std::optional<std::string>> again(items.size());
    reader.read(items, again);
    EXPECT_EQ(again, got);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ways, FileBatch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Queued" : "OrdinaryCalls"; });

}  // namespace
}  // namespace nuvrel::platform
