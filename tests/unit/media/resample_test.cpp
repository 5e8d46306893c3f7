// The vectorised resampler against the plain loops it replaced: the same samples for every colour
// type, size and filter, for made-up pictures and for every seed picture of the image fuzz
// targets, and so the same encoded bytes out of the transform pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "media/image.hpp"
#include "media/transform.hpp"
#include "support/files.hpp"

namespace nuvrel::media {
namespace {

constexpr ColorType kAllTypes[] = {ColorType::L8,  ColorType::La8,  ColorType::Rgb8,  ColorType::Rgba8,
                                   ColorType::L16, ColorType::La16, ColorType::Rgb16, ColorType::Rgba16};

enum class Fill { Noise, Extremes, Flat };

// Noise, or full-scale stripes whose ringing overshoots both ends and so reaches the clamps.
Image made_up(std::uint32_t w, std::uint32_t h, ColorType t, Fill fill, std::uint32_t seed) {
    Image img;
    img.width = w;
    img.height = h;
    img.type = t;
    const std::size_t n = std::size_t{w} * h * channel_count(t);
    const std::uint32_t top = is_16bit(t) ? 65535 : 255;
    std::mt19937 rng(seed);
    auto value = [&](std::size_t i) -> std::uint32_t {
        switch (fill) {
            case Fill::Noise:
                return rng() % (top + 1);
            case Fill::Extremes:
                return (i / channel_count(t) / 3 + i / (std::size_t{w} * channel_count(t))) % 2 ? top : 0;
            default:
                return top / 3;
        }
    };
    if (is_16bit(t)) {
        img.px16.resize(n);
        for (std::size_t i = 0; i < n; ++i) img.px16[i] = static_cast<std::uint16_t>(value(i));
    } else {
        img.px8.resize(n);
        for (std::size_t i = 0; i < n; ++i) img.px8[i] = static_cast<std::uint8_t>(value(i));
    }
    return img;
}

std::string describe(const Image& img, std::uint32_t w, std::uint32_t h, Filter f) {
    return std::string(color_type_name(img.type)) + " " + std::to_string(img.width) + "x" + std::to_string(img.height) +
           " -> " + std::to_string(w) + "x" + std::to_string(h) + (f == Filter::Lanczos3 ? " lanczos3" : " triangle");
}

void expect_same_as_reference(const Image& img, std::uint32_t w, std::uint32_t h, Filter f) {
    const Image fast = resize(img, w, h, f);
    const Image plain = resize_reference(img, w, h, f);
    ASSERT_EQ(fast.width, plain.width);
    ASSERT_EQ(fast.height, plain.height);
    ASSERT_EQ(fast.type, plain.type);
    ASSERT_TRUE(fast.px8 == plain.px8 && fast.px16 == plain.px16) << describe(img, w, h, f);
}

TEST(ResampleFast, MadeUpPicturesMatchThePlainLoops) {
    // Sides around the eight-row and thirty-two-sample blocks, single rows and columns,
    // shrinking, growing and keeping either side, and a shrink of 100 to 1 down rows wide enough
    // that the vertical pass goes in column bands.
    struct Case {
        std::uint32_t w, h, nw, nh;
    };
    const Case cases[] = {
        {1, 1, 1, 1},   {1, 1, 5, 3},     {7, 1, 3, 1},      {1, 9, 1, 4},      {8, 8, 3, 3},     {9, 17, 4, 33},
        {33, 7, 33, 3}, {33, 7, 12, 7},   {64, 40, 31, 15},  {100, 75, 40, 30}, {37, 23, 61, 47}, {250, 3, 7, 2},
        {3, 250, 2, 7}, {65, 65, 64, 64}, {40, 30, 100, 75}, {123, 77, 1, 1},   {17, 200, 16, 9}, {1500, 200, 1400, 2},
    };
    std::uint32_t seed = 1;
    for (auto t : kAllTypes)
        for (auto fill : {Fill::Noise, Fill::Extremes, Fill::Flat})
            for (const auto& c : cases) {
                const Image img = made_up(c.w, c.h, t, fill, seed++);
                for (auto f : {Filter::Lanczos3, Filter::Triangle}) expect_same_as_reference(img, c.nw, c.nh, f);
            }
}

TEST(ResampleFast, RandomSizesMatchThePlainLoops) {
    std::mt19937 rng(20240611);
    for (int i = 0; i < 300; ++i) {
        const ColorType t = kAllTypes[rng() % std::size(kAllTypes)];
        const Image img = made_up(1 + rng() % 150, 1 + rng() % 150, t, i % 4 ? Fill::Noise : Fill::Extremes, rng());
        expect_same_as_reference(img, 1 + rng() % 200, 1 + rng() % 200, i % 2 ? Filter::Lanczos3 : Filter::Triangle);
    }
}

std::vector<std::filesystem::path> seed_pictures() {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path fuzz = std::filesystem::path(NUVREL_SOURCE_DIR) / "tests/fuzz";
    for (const auto& dir : std::filesystem::directory_iterator(fuzz))
        if (dir.is_directory() && dir.path().filename().string().starts_with("image_"))
            for (const auto& f : std::filesystem::directory_iterator(dir.path())) out.push_back(f.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ResampleFast, SeedPicturesMatchThePlainLoopsAndEncodeAlike) {
    const auto pictures = seed_pictures();
    ASSERT_FALSE(pictures.empty());
    std::size_t decoded = 0;
    for (const auto& path : pictures) {
        auto img = decode_image(testing::slurp_bytes(path));
        if (!img) continue;  // the truncated seeds are there to fail
        ++decoded;
        SCOPED_TRACE(path.filename().string());
        const std::uint32_t w = img->width, h = img->height;
        const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
            {std::max(1u, w / 2), std::max(1u, h / 2)}, {w * 2 + 1, h + 3}, {std::max(1u, w / 3), h * 2 - 1}, {7, 5}};
        for (auto [nw, nh] : sizes)
            for (auto f : {Filter::Lanczos3, Filter::Triangle}) expect_same_as_reference(*img, nw, nh, f);
        // The pipeline's output formats, from each path's samples.
        const Image fast = resize(*img, std::max(1u, w * 2 / 3), std::max(1u, h * 2 / 3), Filter::Lanczos3);
        const Image plain = resize_reference(*img, fast.width, fast.height, Filter::Lanczos3);
        for (auto format : {"jpeg", "png", "webp"}) {
            auto a = encode_image(fast, format, 85);
            auto b = encode_image(plain, format, 85);
            ASSERT_EQ(a.has_value(), b.has_value()) << format;
            if (a) {
                EXPECT_TRUE(*a == *b) << format;
            }
        }
    }
    EXPECT_GE(decoded, 25u);
}

// A picture in the bench's shape, 2.5 to 1 both ways, from a JPEG through to the JPEG out.
TEST(ResampleFast, PhotoShapedJpegEncodesToTheSameBytes) {
    const Image src = made_up(1000, 750, ColorType::Rgb8, Fill::Noise, 7);
    auto jpeg = encode_jpeg(src, 92);
    ASSERT_TRUE(jpeg);
    auto img = decode_image(*jpeg);
    ASSERT_TRUE(img) << img.error();
    auto a = encode_jpeg(resize(*img, 400, 300, Filter::Lanczos3), 85);
    auto b = encode_jpeg(resize_reference(*img, 400, 300, Filter::Lanczos3), 85);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
}

}  // namespace
}  // namespace nuvrel::media
