// The two stamped reads: the same text and the same stamp, which only a settled file gets.
#include "base/file_stamp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::base {
namespace {

TEST(StampedReads, TheSecretReadGivesWhatThePlainOneGives) {
    testing::TempDir dir("nuvrel-stamp");
    const auto file = dir / "page.md";
    std::string text(20000, 'x');  // more than one piece
    text += "end";
    ASSERT_TRUE(testing::spit(file, text));

    // Just written: no stamp may stand for it yet.
    auto fresh = read_secret_file_stamped(file);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->text.view(), text);
    EXPECT_FALSE(fresh->stamp);

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto plain = read_file_stamped(file);
    auto secret = read_secret_file_stamped(file);
    ASSERT_TRUE(plain && secret);
    EXPECT_EQ(secret->text.view(), plain->text);
    EXPECT_EQ(secret->stamp, plain->stamp);
    EXPECT_EQ(secret->stamp.has_value(), file_stamp(file) == plain->stamp);

    EXPECT_FALSE(read_secret_file_stamped(dir / "missing.md"));
    auto folder = read_secret_file_stamped(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().to_string(), read_file_stamped(dir.path()).error().to_string());
}

}  // namespace
}  // namespace nuvrel::base
