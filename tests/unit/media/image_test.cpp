// The image pipeline: sizes from the transform rules, turns, the header checks that refuse
// bombs before any pixel buffer, round trips through our encoders and decoders, and outputs
// without metadata.
#include "media/image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "base/base64.hpp"
#include "media/transform.hpp"

namespace nuvrel::media {
namespace {

// An L8 picture has one byte per pixel, so only px8 is filled and px16 stays empty. The width is
// widened before the product, which is then not taken in 32 bits.
Image grey(std::uint32_t w, std::uint32_t h, std::uint8_t v = 128) {
    Image img;
    img.width = w;
    img.height = h;
    img.type = ColorType::L8;
    img.px8.assign(std::size_t{w} * h, v);
    return img;
}

// The samples depend on the index alone, so two calls with the same arguments give equal pictures.
// Only the vector matching the depth is filled, which lets the round trips compare both vectors
// whatever the type.
Image pattern(std::uint32_t w, std::uint32_t h, ColorType t) {
    Image img;
    img.width = w;
    img.height = h;
    img.type = t;
    const std::size_t n = std::size_t{w} * h * channel_count(t);
    if (is_16bit(t)) {
        img.px16.resize(n);
        // The product is taken first, then the shift, and the cast keeps the low 16 bits: sample 0
        // is 0 and sample 1 is 28403, so both bytes of a sample carry data.
        for (std::size_t i = 0; i < n; ++i) img.px16[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    } else {
        img.px8.resize(n);
        // The shifted term keeps the bytes from repeating every 256 samples: sample 256 is 8,
        // where i * 37 alone would give 0 again.
        for (std::size_t i = 0; i < n; ++i) img.px8[i] = static_cast<std::uint8_t>(i * 37 + (i >> 5));
    }
    return img;
}

// Format and quality are fixed here, so the size cases differ only in width, height, percentage
// and turn.
ImageTransformParams params(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h,
                            std::optional<std::uint32_t> pct, std::uint32_t rot = 0) {
    return {"png", w, h, pct, rot, 80};
}

TEST(Transform, OutputSizesFollowTheRules) {
    struct Case {
        std::uint32_t W, H;
        ImageTransformParams p;
        std::uint32_t w, h;
    };
    // Five percent gives 20x10, the size for 10 percent, and 150 gives that for 100, so the
    // percentage is held within bounds. A missing side follows the ratio and is cut, not rounded:
    // 600 * 333 / 1000 is 199.8 and gives 199. With both sides given the ratio is ignored. The cap
    // of 8192 acts on one side alone, leaving the height of 50. Only the turns of 90 and 270 swap
    // the sides; 45 changes nothing.
    const std::vector<Case> cases = {
        {200, 100, params(std::nullopt, std::nullopt, 5), 20, 10},
        {200, 100, params(std::nullopt, std::nullopt, 150), 200, 100},
        {200, 100, params(50, 50, 50), 100, 50},  // percent wins
        {200, 100, params(0, std::nullopt, std::nullopt), 1, 1},
        {1000, 500, params(300, std::nullopt, std::nullopt), 300, 150},
        {1000, 600, params(333, std::nullopt, std::nullopt), 333, 199},  // truncated
        {1001, 999, params(std::nullopt, std::nullopt, 33), 330, 329},
        {300, 150, params(std::nullopt, 50, std::nullopt), 100, 50},
        {300, 150, params(40, 90, std::nullopt), 40, 90},
        {10000, 50, params(std::nullopt, std::nullopt, std::nullopt), 8192, 50},
        {300, 150, params(std::nullopt, std::nullopt, std::nullopt, 90), 150, 300},
        {300, 150, params(std::nullopt, std::nullopt, std::nullopt, 270), 150, 300},
        {300, 150, params(std::nullopt, std::nullopt, std::nullopt, 180), 300, 150},
        {300, 150, params(std::nullopt, std::nullopt, std::nullopt, 45), 300, 150},
        {300, 150, params(std::nullopt, std::nullopt, std::nullopt, 360), 300, 150},
    };
    for (const auto& c : cases) {
        auto t = apply_image_transform(grey(c.W, c.H), c.p, "png");
        EXPECT_EQ(t.image.width, c.w) << c.W << "x" << c.H;
        EXPECT_EQ(t.image.height, c.h) << c.W << "x" << c.H;
        // At one byte per pixel the buffer must hold exactly w * h samples, so a result with the
        // right sides but a stale buffer fails too.
        EXPECT_EQ(t.image.px8.size(), std::size_t{c.w} * c.h);
    }
}

TEST(Transform, FormatNamesAndQuality) {
    EXPECT_EQ(canonical_image_format("jpg"), "jpeg");
    EXPECT_EQ(canonical_image_format("JPG"), "png");  // exact bytes
    EXPECT_EQ(canonical_image_format("bmp"), "png");
    // "original" takes the format from the source extension passed last, and the name comes back
    // in its canonical form.
    EXPECT_EQ(apply_image_transform(grey(4, 4), {"original", {}, {}, {}, 0, 1}, "jpg").format, "jpeg");
    // The encoder does not fall back to PNG as canonical_image_format does; it refuses an unknown
    // name and quotes it as given, even when empty.
    EXPECT_EQ(encode_image(grey(4, 4), "JPG", 80).error(), "unsupported output format: JPG");
    EXPECT_EQ(encode_image(grey(4, 4), "", 80).error(), "unsupported output format: ");
    const Image img = pattern(64, 48, ColorType::Rgb8);
    // Quality is held to 1 through 100, so 0 encodes as 1 and 250 as 100. The inequality that
    // follows shows that quality reaches the encoder at all, without which these equalities would
    // prove nothing.
    EXPECT_EQ(encode_image(img, "jpeg", 0), encode_image(img, "jpeg", 1));
    EXPECT_EQ(encode_image(img, "jpg", 250), encode_image(img, "jpeg", 100));
    EXPECT_NE(encode_image(img, "jpeg", 50), encode_image(img, "jpeg", 100));
    EXPECT_EQ(source_extension("/a/b/Photo.JPG"), "jpg");
    EXPECT_EQ(source_extension("/a/.png"), "");
    // The setting counts MiB and is held to 1 through 25: 0 gives 1 MiB and 40 gives 25.
    EXPECT_EQ(attachment_limit_bytes(0), kMiB);
    EXPECT_EQ(attachment_limit_bytes(40), 25 * kMiB);
}

TEST(Transform, TurnsMovePixelsClockwise) {
    Image img = grey(3, 2);
    img.px8 = {1, 2, 3, 4, 5, 6};  // rows: 1 2 3 / 4 5 6
    // The second argument counts quarter turns. One turn makes the 3x2 picture 2x3 with rows 4 1,
    // 5 2 and 6 3: the left column read upwards becomes the top row.
    EXPECT_EQ(rotate(img, 1).px8, (std::vector<std::uint8_t>{4, 1, 5, 2, 6, 3}));
    EXPECT_EQ(rotate(img, 2).px8, (std::vector<std::uint8_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(rotate(img, 3).px8, (std::vector<std::uint8_t>{3, 6, 2, 5, 1, 4}));
}

// On a flat picture each output sample is a weighted mean of equal values, so weights that do not
// add up to one, or a rounding slip, show as 199 or 201. The sizes shrink, grow, and do one on
// each axis.
TEST(Transform, ResamplingKeepsAFlatImageFlat) {
    for (auto f : {Filter::Lanczos3, Filter::Triangle}) {
        for (auto [w, h] : {std::pair{37u, 11u}, {400u, 300u}, {1u, 1u}, {999u, 2u}}) {
            Image img = grey(123, 77, 200);
            Image out = resize(img, w, h, f);
            ASSERT_EQ(out.px8.size(), std::size_t{w} * h);
            for (auto v : out.px8) ASSERT_EQ(v, 200) << w << "x" << h;
        }
    }
    // The same check for 16-bit samples with four channels, narrower and taller at once. The value
    // 60000 does not fit in 8 bits, so a path that loses depth would show.
    Image wide;
    wide.width = 50;
    wide.height = 40;
    wide.type = ColorType::Rgba16;
    wide.px16.assign(50 * 40 * 4, 60000);
    for (auto v : resize(wide, 17, 90, Filter::Lanczos3).px16) ASSERT_EQ(v, 60000);
}

// A PNG of the given header and an empty image stream: the size check must come first.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t color_type = 6) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // PNG stores its integers with the highest byte first: 20000 becomes 00 00 4E 20.
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    be32(13);
    // A chunk's checksum covers its type and data but not its length, so the start is marked after
    // the length is written.
    const std::size_t start = out.size();
    for (char c : std::string_view("IHDR")) out.push_back(static_cast<std::uint8_t>(c));
    be32(w);
    be32(h);
    // Bit depth 8, the colour type, then compression, filter and interlace methods of zero. With
    // the two sides these make up the 13 bytes announced above.
    out.insert(out.end(), {8, color_type, 0, 0, 0});
    be32(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
    // A few bytes of image stream and the end: far too little for the size claimed.
    for (std::string_view chunk :
         {std::string_view("IDAT\x78\x9c\x03\x00\x00\x00\x00\x01", 12), std::string_view("IEND")}) {
        // The length field leaves out the four letters of the type: 12 bytes of IDAT text give 8,
        // and IEND gives 0. The IDAT view needs its explicit length because its data holds zero
        // bytes, at which a plain literal would end.
        be32(static_cast<std::uint32_t>(chunk.size() - 4));
        const std::size_t at = out.size();
        out.insert(out.end(), chunk.begin(), chunk.end());
        be32(static_cast<std::uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(chunk.size()))));
    }
    return out;
}

TEST(Decode, HeaderSizesAreCheckedBeforeAnyPixelBuffer) {
    auto huge = decode_image(png_header_only(20000, 20000));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "image of 20000x20000 pixels exceeds the limit of 16384 pixels per side");
    // 16384 x 10000 RGBA is 625 MiB: within each side, above the byte limit.
    auto heavy = decode_image(png_header_only(16384, 10000));
    ASSERT_FALSE(heavy);
    EXPECT_NE(heavy.error().find("above the limit of 536870912 bytes"), std::string::npos);
    // These four bytes open a TIFF file, which the decoder does not recognise.
    EXPECT_EQ(decode_image(std::vector<std::uint8_t>{'I', 'I', '*', 0}).error(),
              "the image format could not be determined");
    // A BMP header claiming a large picture with no pixel data behind it.
    std::vector<std::uint8_t> bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    // The pixel data is said to start at 54, after 14 bytes of file header and 40 of info header,
    // which is exactly where the buffer ends.
    bmp[10] = 54;
    bmp[14] = 40;
    // This side is within the 16384 limit, and the picture would need 16000 * 16000 * 3 =
    // 768,000,000 bytes. Only the refusal is checked, not its text.
    const std::uint32_t side = 16000;
    std::memcpy(&bmp[18], &side, 4);
    std::memcpy(&bmp[22], &side, 4);
    bmp[26] = 1;
    bmp[28] = 24;
    EXPECT_FALSE(decode_image(bmp));
    // A 52-byte header holds three masks; with alpha bit fields the fourth lies past it.
    std::vector<std::uint8_t> v2(66, 0);
    v2[0] = 'B';
    v2[1] = 'M';
    v2[14] = 52;
    v2[18] = v2[22] = 1;
    v2[26] = 1;
    v2[28] = 32;
    // Compression 6 announces alpha bit fields. The three masks the header holds fill bytes 54 to
    // 65, so a fourth would start at 66, the size of the buffer.
    v2[30] = 6;
    EXPECT_EQ(decode_image(v2).error(), "truncated BMP bit fields");
}

TEST(Decode, EveryColourTypeRoundTripsThroughPng) {
    for (auto t : {ColorType::L8, ColorType::La8, ColorType::Rgb8, ColorType::Rgba8, ColorType::L16, ColorType::La16,
                   ColorType::Rgb16, ColorType::Rgba16}) {
        const Image img = pattern(33, 17, t);
        auto png = encode_png(img);
        ASSERT_TRUE(png) << png.error();
        auto back = decode_image(*png);
        ASSERT_TRUE(back) << back.error();
        // The type must survive as well as the samples: an encoder that widened grey to RGB would
        // fail here.
        EXPECT_EQ(back->type, t) << color_type_name(t);
        EXPECT_EQ(back->px8, img.px8);
        EXPECT_EQ(back->px16, img.px16);
    }
}

TEST(Decode, WebPIsLosslessAndGifKeepsFewColours) {
    const Image rgba = pattern(40, 30, ColorType::Rgba8);
    // Even at quality 1 the samples must come back exactly, so the quality setting costs a WebP
    // nothing.
    auto webp = encode_image(rgba, "webp", 1);
    ASSERT_TRUE(webp) << webp.error();
    auto back = decode_image(*webp);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type, ColorType::Rgba8);
    EXPECT_EQ(back->px8, rgba.px8);

    // Four colours and a clear corner come back within a small distance.
    Image four = grey(20, 20);
    four = to_rgba8(four);
    const std::uint8_t colors[4][4] = {{255, 0, 0, 255}, {0, 200, 0, 255}, {10, 20, 250, 255}, {0, 0, 0, 0}};
    // Colours come in runs of seven pixels, and as rows are 20 wide the runs wrap: pixels 14 to 20
    // are blue, the last of them on the second row.
    for (std::size_t i = 0; i < 400; ++i) std::memcpy(&four.px8[i * 4], colors[(i / 7) % 4], 4);
    auto gif = encode_image(four, "gif", 0);
    ASSERT_TRUE(gif) << gif.error();
    auto g = decode_image(*gif);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->type, ColorType::Rgba8);
    for (std::size_t i = 0; i < 400; ++i) {
        const std::uint8_t* want = colors[(i / 7) % 4];
        if (want[3] == 0) {
            // The colour beneath a clear pixel is not compared, only its alpha; the opaque pixels
            // may each differ by up to 8 per channel.
            EXPECT_EQ(g->px8[i * 4 + 3], 0) << i;
            continue;
        }
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(g->px8[i * 4 + c], want[c], 8) << i;
    }
    auto grey_gif = encode_image(grey(4, 4), "gif", 0);
    ASSERT_FALSE(grey_gif);
    EXPECT_TRUE(grey_gif.error().starts_with("GIF encode failed: ")) << grey_gif.error();
    for (auto fmt : {"png", "jpeg", "webp"}) EXPECT_TRUE(encode_image(grey(4, 4), fmt, 50)) << fmt;
}

TEST(Decode, JpegDropsAlphaAndKeepsSize) {
    auto jpeg = encode_image(pattern(31, 9, ColorType::Rgba8), "jpeg", 90);
    ASSERT_TRUE(jpeg);
    auto back = decode_image(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, ColorType::Rgb8);
    EXPECT_EQ(back->width, 31u);
    EXPECT_EQ(back->height, 9u);
    auto grey_jpeg = encode_image(pattern(8, 8, ColorType::La16), "jpeg", 90);
    ASSERT_TRUE(grey_jpeg);
    // Both the alpha and the upper depth go, but grey stays grey instead of turning into RGB.
    EXPECT_EQ(decode_image(*grey_jpeg)->type, ColorType::L8);
}

// Chunk types of a PNG, in order.
std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& png) {
    std::vector<std::string> out;
    // The walk starts after the 8-byte signature and goes on while a length and a type can still
    // be read.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        const std::uint32_t len = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        out.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
        // Twelve bytes are the length, type and checksum around the data: IHDR with 13 bytes of
        // data moves from 8 to 33.
        at += 12 + len;
    }
    return out;
}

TEST(Encode, PngCarriesNoMetadataChunks) {
    auto png = encode_png(pattern(16, 16, ColorType::Rgb8));
    ASSERT_TRUE(png);
    for (const auto& t : chunk_types(*png)) EXPECT_TRUE(t == "IHDR" || t == "IDAT" || t == "IEND") << t;
}

TEST(Preview, SmallOutputsStayAndWideOnesShrinkTo400) {
    auto src = encode_png(pattern(300, 100, ColorType::Rgb8));
    auto small = render_image_preview(*src, "PNG", {"webp", {}, {}, {}, 0, 70});
    ASSERT_TRUE(small) << small.error().to_string();
    EXPECT_EQ(small->output_width, 300u);
    EXPECT_EQ(small->original_format, "png");
    // The preview is a JPEG although WebP was asked for; "/9j/" is the base64 form of FF D8 FF,
    // the bytes a JPEG opens with.
    EXPECT_TRUE(small->preview_data_url.starts_with("data:image/jpeg;base64,/9j/"));

    auto big = encode_png(grey(1600, 1200));
    auto wide = render_image_preview(*big, "jpg", {"original", {}, {}, {}, 0, 70});
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->original_format, "jpeg");  // from the name, not the content
    EXPECT_EQ(wide->output_width, 1600u);
    // The prefix "data:image/jpeg;base64," is 23 characters long, and the picture follows it. The
    // preview is 400 wide, while output_width still reports the full 1600.
    auto jpeg = base::base64_decode(wide->preview_data_url.substr(23));
    ASSERT_TRUE(jpeg);
    auto shown = decode_image(*jpeg);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 400u);
    EXPECT_EQ(shown->height, 300u);

    EXPECT_EQ(render_image_preview(*big, "bmp", {"png", {}, {}, {}, 0, 70}).error().to_string(),
              "invalid media: cannot transform .bmp files \u2014 only raster images (PNG, JPEG, WebP, GIF)");
    MediaSaveOptions o;
    EXPECT_EQ(transform_and_save_image(o, "x", *big, "svg", {"png", {}, {}, {}, 0, 70}).error().to_string(),
              "invalid media: cannot transform .svg files");
    std::vector<std::uint8_t> too_big(kMaxSourceBytes + 1, 0);
    EXPECT_EQ(render_image_preview(too_big, "png", {"png", {}, {}, {}, 0, 70}).error().to_string(),
              "invalid media: source image too large: 67108865 bytes (max 67108864)");
    // One byte less is exactly the limit, which is allowed, so the call gets past the size check
    // and fails at decoding instead.
    too_big.pop_back();
    EXPECT_EQ(render_image_preview(too_big, "png", {"png", {}, {}, {}, 0, 70}).error().to_string(),
              "invalid media: failed to decode image: the image format could not be determined");
}

}  // namespace
}  // namespace nuvrel::media
