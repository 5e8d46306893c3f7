// Our decoders against Pillow: every seed picture of the image fuzz targets decodes to the
// colour type and samples that Pillow gives (tests/vectors/media/decoded.json, made by
// make_vectors.py beside it).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "media/image.hpp"
#include "support/files.hpp"

namespace nuvrel::media {
namespace {

std::vector<std::uint8_t> samples(const Image& img) {
    if (!is_16bit(img.type)) return img.px8;
    std::vector<std::uint8_t> out;
    for (auto v : img.px16) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

TEST(DecodeVectors, SeedPicturesDecodeAsPillowDoes) {
    const std::string root = NUVREL_SOURCE_DIR;
    std::ifstream in(root + "/tests/vectors/media/decoded.json");
    ASSERT_TRUE(in) << "missing vectors";
    const auto vectors = nlohmann::json::parse(in);
    ASSERT_GE(vectors.size(), 25u);
    for (const auto& [name, want] : vectors.items()) {
        auto img = decode_image(testing::slurp_bytes(root + "/tests/fuzz/" + name));
        ASSERT_TRUE(img) << name << ": " << img.error();
        EXPECT_EQ(img->width, want["width"].get<std::uint32_t>()) << name;
        EXPECT_EQ(img->height, want["height"].get<std::uint32_t>()) << name;
        Image got = *img;
        // An animation's first frame comes as a canvas with alpha; Pillow may give it without.
        if (name.find("animated") != std::string::npos && want["type"] == "Rgb8") got = to_rgb8(got);
        EXPECT_EQ(color_type_name(got.type), want["type"].get<std::string>()) << name;
        if (got.type == ColorType::Rgba8)
            for (std::size_t i = 3; i < got.px8.size(); i += 4)
                if (got.px8[i] == 0) got.px8[i - 3] = got.px8[i - 2] = got.px8[i - 1] = 0;
        EXPECT_EQ(hex(samples(got)), want["hex"].get<std::string>()) << name;
    }
}

}  // namespace
}  // namespace nuvrel::media
