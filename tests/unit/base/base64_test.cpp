/*
 * Checks base64 coding by round trips over lengths 0 to 69, by fixed texts and by the exact
 * wording of decoding errors. The standard form pads with =, while the URL form uses - and _,
 * leaves padding out and refuses it when decoding. The decoders return either the bytes or an
 * error that names the offending symbol and its offset.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

using namespace nuvrel::base;

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 70; ++n) {
        auto text = base64_encode(data);
        // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, data);
        auto url = base64url_encode(data);
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(*base64url_decode(url), data);
        data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
}

TEST(Base64, KnownVectors) {
    EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(std::string_view("\xff\xfe")), "//4=");
    EXPECT_EQ(base64url_encode(as_bytes("\xff\xfe")), "__4");
}

TEST(Base64, ErrorsAndTheirTexts) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {"Zm8", "Invalid padding"},
        {"Zm8==", "Invalid symbol 61, offset 3."},
        {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        {"Zm8=Zm8=", "Invalid symbol 61, offset 3."},
        {"Zm-v", "Invalid symbol 45, offset 2."},
    };
    // In "Zm9=" the 9 stands for 61, binary 111101, whose last two bits belong to no byte and must
    // be zero; 8, binary 111100, passes.
    for (const auto& c : cases) {
        auto r = base64_decode(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().to_string(), c.error) << c.in;
    }
    EXPECT_TRUE(base64_decode("")->empty());
    EXPECT_EQ(base64url_decode("Zm8=").error().to_string(), "Invalid padding");
}
