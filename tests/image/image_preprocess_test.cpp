// Image preprocessing: decoding, the resize plan and crop, normalisation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stb_image_resize.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "image/image_preprocess.h"
#include "image/image_support.h"

namespace {

using namespace imagetest;
using namespace vorel::detail;

// Decodes the bytes of a string, passing the string's length as the int64 size.
vorel::detail::RgbImage decode(const std::string& bytes) {
    return decode_image(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

// One resize-plan case: the input width and height, the expected size after resizing, and the
// expected left and top offsets of the 224x224 crop.
struct PlanCase {
    const char* name;
    int w, h;
    int resized_w, resized_h, crop_x, crop_y;
};

class ResizePlanTest : public ::testing::TestWithParam<PlanCase> {};

// plan_resize scales so that the shorter side becomes 224. The other side is truncated, and the
// crop offset is half the excess, rounded down.
TEST_P(ResizePlanTest, ShorterSideBecomes224AndTheCropIsCentred) {
    const PlanCase& c = GetParam();
    const ResizePlan p = plan_resize(c.w, c.h);
    EXPECT_EQ(p.resized_width, c.resized_w);
    EXPECT_EQ(p.resized_height, c.resized_h);
    EXPECT_EQ(p.crop_x, c.crop_x);
    EXPECT_EQ(p.crop_y, c.crop_y);
}

// Worked examples. 300x200 becomes 336x224 and the crop starts at (336-224)/2 = 56. 1024x768
// becomes 298.67, truncated to 298, with crop (298-224)/2 = 37. 333x100 becomes 745.92, truncated
// to 745, with crop 260. 1x5000 becomes 224x1120000 with crop_y (1120000-224)/2 = 559888.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizePlanTest,
                         ::testing::Values(PlanCase{"Square", 224, 224, 224, 224, 0, 0},
                                           PlanCase{"Wide448x224", 448, 224, 448, 224, 112, 0},
                                           PlanCase{"Tall224x448", 224, 448, 224, 448, 0, 112},
                                           PlanCase{"Landscape300x200", 300, 200, 336, 224, 56, 0},
                                           PlanCase{"Photo1024x768", 1024, 768, 298, 224, 37, 0},
                                           PlanCase{"OnePixel", 1, 1, 224, 224, 0, 0},
                                           PlanCase{"Sliver1x5000", 1, 5000, 224, 1120000, 0, 559888},
                                           PlanCase{"OddTruncation333x100", 333, 100, 745, 224, 260, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole image resized, then cropped: what the region resize must equal.
std::vector<unsigned char> full_resize_then_crop(const RgbImage& img, const ResizePlan& p) {
    // The reference resizes the whole image to the planned size; the cases that use it keep this
    // buffer small.
    std::vector<unsigned char> full(static_cast<size_t>(p.resized_width) * p.resized_height * 3);
    // Strides of 0 tell stb_image_resize the rows are tightly packed; the final 3 is the channel
    // count.
    EXPECT_TRUE(stbir_resize_uint8(img.pixels.get(), img.width, img.height, 0, full.data(), p.resized_width,
                                   p.resized_height, 0, 3));
    std::vector<unsigned char> crop(224 * 224 * 3);
    for (int y = 0; y < 224; ++y) {
        // Copies 224 pixels from row y + crop_y, starting at column crop_x of the full image.
        std::memcpy(&crop[static_cast<size_t>(y) * 224 * 3],
                    &full[(static_cast<size_t>(y + p.crop_y) * p.resized_width + p.crop_x) * 3], 224 * 3);
    }
    return crop;
}

// Resizing only the crop region must match the full resize followed by the crop to within one
// level per byte. This holds across wide, tall, square and odd sizes.
TEST(ResizeAndCrop, RegionResizeEqualsFullResizeThenCrop) {
    for (auto [w, h] : {std::pair{300, 200}, std::pair{200, 300}, std::pair{640, 480}, std::pair{100, 90},
                          std::pair{224, 224}, std::pair{448, 224}, std::pair{224, 300}}) {
        const RgbImage img = decode(png(w, h));
        ASSERT_TRUE(img);
        const ResizePlan p = plan_resize(w, h);
        std::vector<unsigned char> got(224 * 224 * 3);
        resize_and_crop(img, p, got.data());
        const auto want = full_resize_then_crop(img, p);
        int worst = 0;
        // The bytes are promoted to int before subtracting, so the difference can be negative
        // before abs.
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, 1) << w << "x" << h;
    }
}

TEST(ResizeAndCrop, WideImageKeepsItsCentreColumns) {
    // 448 x 224: red left quarter, green middle half, blue right quarter. The
    // crop (columns 112..335) is the green half alone.
    const auto px = raster(448, 224, 3, [](int x, int, int c) -> unsigned char {
        const int band = x < 112 ? 0 : x < 336 ? 1 : 2;
        return band == c ? 255 : 0;
    });
    const RgbImage img = decode(encode(Format::Png, 448, 224, 3, px));
    std::vector<unsigned char> out(224 * 224 * 3);
    resize_and_crop(img, plan_resize(448, 224), out.data());
    // Crop columns 0..223 map to source columns 112..335. Sampling near both crop edges and at the
    // left edge of the green band, the tolerance of 8 leaves room for filter bleed from the red
    // and blue bands.
    for (int y : {0, 100, 223}) {
        for (int x : {2, 112, 221}) {
            const unsigned char* p = &out[(static_cast<size_t>(y) * 224 + x) * 3];
            EXPECT_LE(p[0], 8) << x << "," << y;
            EXPECT_GE(p[1], 247) << x << "," << y;
            EXPECT_LE(p[2], 8) << x << "," << y;
        }
    }
}

TEST(ResizeAndCrop, TallImageKeepsItsCentreRows) {
    const auto px = raster(224, 448, 3, [](int, int y, int c) -> unsigned char {
        // Inside rows 112..335 the blue channel is 200 and red and green are 10. Outside those
        // rows the values swap, so the crop should read red 10 and blue 200.
        return (y >= 112 && y < 336) == (c == 2) ? 200 : 10;
    });
    const RgbImage img = decode(encode(Format::Png, 224, 448, 3, px));
    std::vector<unsigned char> out(224 * 224 * 3);
    resize_and_crop(img, plan_resize(224, 448), out.data());
    for (int y : {2, 112, 221}) {
        const unsigned char* p = &out[(static_cast<size_t>(y) * 224 + 50) * 3];
        EXPECT_NEAR(p[0], 10, 3);
        EXPECT_NEAR(p[2], 200, 3);
    }
}

TEST(ResizeAndCrop, ExtremeAspectRatiosAndOnePixel) {
    for (auto [w, h] : {std::pair{1, 5000}, std::pair{5000, 1}, std::pair{1, 1}}) {
        // A flat colour must stay flat after any stretch, even for the extreme 1x5000 and 5000x1
        // shapes.
        const auto px = raster(w, h, 3, [](int, int, int c) -> unsigned char { return c == 0 ? 250 : 40; });
        const RgbImage img = decode(encode(Format::Png, w, h, 3, px));
        ASSERT_TRUE(img) << w << "x" << h;
        std::vector<unsigned char> out(224 * 224 * 3);
        resize_and_crop(img, plan_resize(w, h), out.data());
        // The step is 3 * 97 bytes, so each sample starts on a red byte, spread across the whole
        // output.
        for (size_t i = 0; i < out.size(); i += 3 * 97) {
            EXPECT_NEAR(out[i], 250, 1) << w << "x" << h;
            EXPECT_NEAR(out[i + 1], 40, 1) << w << "x" << h;
        }
    }
}

// normalize_to_planes turns interleaved RGB bytes into one plane per channel. planes[k * count +
// p] is channel k of pixel p, scaled to 0..1, minus the channel mean and divided by its deviation.
TEST(Normalize, ImageNetConstantsIntoChannelPlanes) {
    const unsigned char rgb[] = {0, 0, 0, 255, 255, 255, 124, 116, 104};
    float planes[9];
    normalize_to_planes(rgb, 3, planes);
    const float mean[3] = {0.485f, 0.456f, 0.406f};
    const float std_[3] = {0.229f, 0.224f, 0.225f};
    for (int k = 0; k < 3; ++k) {
        for (int p = 0; p < 3; ++p) {
            const float expected = (rgb[p * 3 + k] / 255.0f - mean[k]) / std_[k];
            EXPECT_NEAR(planes[k * 3 + p], expected, 1e-5f) << "channel " << k << " pixel " << p;
        }
    }
    // Black red: (0 - 0.485) / 0.229 = -2.117904.
    EXPECT_NEAR(planes[0], -2.117904f, 1e-5f);  // black red
    // Index 7 is channel 2 (blue) of pixel 1 (white).
    EXPECT_NEAR(planes[7], 2.64f, 1e-5f);       // white blue: (1 - 0.406) / 0.225
}

// The lossless formats must return the encoded bytes unchanged, at the original size.
TEST(Decode, FormatsAndChannelLayoutsBecomeRgb) {
    const auto rgb = raster(16, 12, 3, pattern);
    for (Format f : {Format::Png, Format::Bmp, Format::Webp}) {
        const RgbImage img = decode(encode(f, 16, 12, 3, rgb));
        ASSERT_TRUE(img) << static_cast<int>(f);
        EXPECT_EQ(img.width, 16);
        EXPECT_EQ(img.height, 12);
        EXPECT_EQ(std::memcmp(img.pixels.get(), rgb.data(), rgb.size()), 0);
    }
    // JPEG is lossy: the colours come back close (a channel order or colour
    // conversion fault would be off by tens of levels).
    const auto smooth = raster(32, 24, 3, [](int x, int y, int c) { return static_cast<unsigned char>(40 + 3 * x + 2 * y + 60 * c); });
    const RgbImage jpeg = decode(encode(Format::Jpeg, 32, 24, 3, smooth));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg.width, 32);
    EXPECT_EQ(jpeg.height, 24);
    double error = 0;
    for (size_t i = 0; i < smooth.size(); ++i) error += std::abs(jpeg.pixels.get()[i] - smooth[i]);
    // The mean absolute error per byte must stay under 2 levels.
    EXPECT_LT(error / static_cast<double>(smooth.size()), 2.0);

    // Grey: three equal channels.
    const RgbImage grey = decode(encode(Format::Png, 8, 8, 1, raster(8, 8, 1, pattern)));
    ASSERT_TRUE(grey);
    // Grey is widened by copying the one sample into all three channels; pattern gives the
    // expected value for channel 0.
    for (int p = 0; p < 64; ++p) {
        EXPECT_EQ(grey.pixels.get()[3 * p], grey.pixels.get()[3 * p + 1]);
        EXPECT_EQ(grey.pixels.get()[3 * p], grey.pixels.get()[3 * p + 2]);
        EXPECT_EQ(grey.pixels.get()[3 * p], pattern(p % 8, p / 8, 0));
    }
    // RGBA: the alpha channel is dropped, colour kept (no compositing).
    const auto rgba = raster(8, 8, 4, pattern);
    for (Format f : {Format::Png, Format::Webp}) {
        const RgbImage no_alpha = decode(encode(f, 8, 8, 4, rgba));
        ASSERT_TRUE(no_alpha) << static_cast<int>(f);
        for (int p = 0; p < 64; ++p) {
            // Each RGB byte equals the source's, whatever the alpha value; alpha is not blended
            // in.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(no_alpha.pixels.get()[3 * p + c], rgba[4 * p + c]);
        }
    }
}

// A 2 x 2 16-bit PNG, built chunk by chunk (stb_image_write writes 8 bits
// only): samples 0x1280, 0xFF01, 0x00FF, 0xABCD in all three channels.
std::string png16() {
    // The CRC-32 that PNG chunks carry, computed bit by bit with the reflected polynomial.
    auto crc = [](const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // Big-endian 32-bit, as PNG lengths, dimensions and CRCs are stored.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // A chunk is the body length, the type, the body, then a CRC over the type and body.
    auto chunk = [&](const std::string& type, const std::string& body) {
        return be32(static_cast<uint32_t>(body.size())) + type + body + be32(crc(type + body));
    };
    // Raw scanlines (filter byte 0, then RGB16) stored in one uncompressed deflate block.
    std::string raw;
    const uint16_t samples[4] = {0x1280, 0xFF01, 0x00FF, 0xABCD};
    // Each of the 2 rows is a filter byte and 2 pixels x 3 channels x 2 bytes, so the raw data is
    // 26 bytes.
    for (int y = 0; y < 2; ++y) {
        raw.push_back('\0');
        for (int x = 0; x < 2; ++x) {
            for (int c = 0; c < 3; ++c) {
                raw.push_back(static_cast<char>(samples[y * 2 + x] >> 8));
                raw.push_back(static_cast<char>(samples[y * 2 + x] & 0xFF));
            }
        }
    }
    // Adler-32 of the raw data, which the zlib stream carries as its trailer.
    uint32_t a = 1, b = 0;
    for (unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    const auto len = static_cast<uint16_t>(raw.size());
    // The zlib header bytes, then a stored deflate block marked final, with LEN and its complement
    // NLEN in little-endian order.
    std::string zlib = {'\x78', '\x01', '\x01', static_cast<char>(len & 0xFF), static_cast<char>(len >> 8),
                        static_cast<char>(~len & 0xFF), static_cast<char>((~len >> 8) & 0xFF)};
    zlib += raw + be32((b << 16) | a);
    // IHDR: width 2, height 2, bit depth 16, colour type 2 (RGB), default compression and filter,
    // no interlace.
    const std::string ihdr = be32(2) + be32(2) + std::string{'\x10', '\x02', '\0', '\0', '\0'};
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// 16-bit samples are reduced to their high byte. For 0x00FF this gives 0, where scaling by
// 255/65535 and rounding would give 1.
TEST(Decode, SixteenBitPngKeepsTheHighByte) {
    const RgbImage img = decode(png16());
    ASSERT_TRUE(img);
    const unsigned char high[4] = {0x12, 0xFF, 0x00, 0xAB};
    for (int p = 0; p < 4; ++p) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(img.pixels.get()[3 * p + c], high[p]) << p;
    }
}

// A GIF case: the logical screen size and the first frame. The frame's indices are filled in by
// the test.
struct GifCase {
    const char* name;
    int screen_w, screen_h;
    GifFrame frame;
};

class GifDecode : public ::testing::TestWithParam<GifCase> {};

// The first frame lands on a black screen at its offset, clipped to the
// screen; transparent pixels stay black; interlaced rows go back in order.
TEST_P(GifDecode, FirstFrameOnItsScreen) {
    GifCase c = GetParam();
    GifFrame& f = c.frame;
    f.indices.resize(static_cast<size_t>(f.width) * f.height);
    // The index pattern varies from pixel to pixel and hits 37 at i = 1, so the transparent index
    // of the offset case occurs.
    for (size_t i = 0; i < f.indices.size(); ++i) f.indices[i] = static_cast<unsigned char>((i * 37 + i / 7) % 256);
    std::vector<unsigned char> palette(768);
    // Every palette entry has a distinct colour and none is black, so black in the output can only
    // mean uncovered or transparent.
    for (int i = 0; i < 256; ++i) {
        palette[3 * i] = static_cast<unsigned char>(i);
        palette[3 * i + 1] = static_cast<unsigned char>(255 - i);
        palette[3 * i + 2] = static_cast<unsigned char>((i * 5) % 256);
    }
    // A second frame of all index 9 follows; only the first frame may appear in the result.
    GifFrame second = f;
    std::fill(second.indices.begin(), second.indices.end(), 9);
    const RgbImage img = decode(encode_gif(c.screen_w, c.screen_h, palette, {f, second}));
    ASSERT_TRUE(img);
    ASSERT_EQ(img.width, c.screen_w);
    ASSERT_EQ(img.height, c.screen_h);
    for (int y = 0; y < c.screen_h; ++y) {
        for (int x = 0; x < c.screen_w; ++x) {
            unsigned char want[3] = {0, 0, 0};
            // Frame coordinates of this screen pixel. Outside the frame, or on the transparent
            // index, the expected colour stays black.
            const int fx = x - f.left, fy = y - f.top;
            if (fx >= 0 && fy >= 0 && fx < f.width && fy < f.height) {
                const int index = f.indices[static_cast<size_t>(fy) * f.width + fx];
                if (index != f.transparent) std::memcpy(want, &palette[3 * index], 3);
            }
            const unsigned char* got = img.pixels.get() + (static_cast<size_t>(y) * c.screen_w + x) * 3;
            ASSERT_EQ(std::memcmp(got, want, 3), 0) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GifDecode,
    ::testing::Values(GifCase{"WholeScreen", 13, 9, {0, 0, 13, 9, false, -1, {}}},
                      GifCase{"Interlaced", 11, 19, {0, 0, 11, 19, true, -1, {}}},
                      GifCase{"OffsetWithTransparency", 20, 16, {5, 3, 9, 10, false, 37, {}}},
                      GifCase{"FrameOverhangsTheScreen", 10, 10, {6, 4, 8, 9, true, -1, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal case: a name for the test suffix and the complete file bytes.
struct RefusedCase {
    const char* name;
    std::string bytes;
};

class RefusedFormat : public ::testing::TestWithParam<RefusedCase> {};

// Formats outside the five decoders are refused, among them 16-bit PNM. A
// 16-bit grey PGM made the former decoder write past its buffer (it widened
// grey to RGB as 8-bit samples, then read them as 16-bit ones).
TEST_P(RefusedFormat, GivesNoImage) { EXPECT_FALSE(decode(GetParam().bytes)); }

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFormat,
    ::testing::Values(RefusedCase{"Pnm16Bit", "P6\n2 2\n65535\n" + std::string(24, '\x7F')},
                      RefusedCase{"Pgm16Bit", "P5\n2 2\n65535\n" + std::string(8, '\x7F')},
                      RefusedCase{"Pgm8Bit", "P5\n3 1\n255\n\x01\x02\x03"},
                      RefusedCase{"Tga", encode(Format::Tga, 4, 4, 3, raster(4, 4, 3, pattern))},
                      RefusedCase{"Hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x80"},
                      RefusedCase{"SignatureOnly", std::string("\x89PNG\r\n\x1A\n", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

// A truncated PNG, random noise, a null pointer, and sizes of zero or below all give an empty
// image rather than a failure.
TEST(Decode, BadInputGivesNoImage) {
    const std::string good = png(32, 32);
    EXPECT_FALSE(decode(good.substr(0, good.size() / 2)));  // truncated PNG
    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    EXPECT_FALSE(decode(noise));
    EXPECT_FALSE(decode_image(nullptr, 10));
    EXPECT_FALSE(decode_image(reinterpret_cast<const unsigned char*>(good.data()), 0));
    EXPECT_FALSE(decode_image(reinterpret_cast<const unsigned char*>(good.data()), -5));
}

// Huffman tables that would overrun a 257-entry size table in a careless
// decoder (the former one, under the sanitizers).
TEST(Decode, JpegHuffmanTablesBeyondTheirLimitsAreRefused) {
    const std::string good = encode(Format::Jpeg, 16, 16, 3, raster(16, 16, 3, pattern));
    ASSERT_TRUE(decode(good));
    // The DHT segment: marker at dht, its big-endian length at dht+2, the class/id byte at dht+4
    // and the 16 code counts from dht+5.
    const size_t dht = good.find("\xFF\xC4");
    ASSERT_NE(dht, std::string::npos);
    const struct {
        const char* name;
        std::function<void(std::string&)> mutate;
    } cases[] = {
        {"more than 256 codes",
         [&](std::string& b) {
             // Each of the 16 counts set to 32 declares 512 codes, above the 256 limit.
             for (size_t k = 0; k < 16; ++k) b[dht + 5 + k] = static_cast<char>(0x20);  // 16 x 32 = 512 codes
         }},
        // One byte of the segment is left after its tables: a decoder that
        // reads tables while the length lasts takes that byte as a table
        // header and the next marker's bytes as code counts (over 256).
        {"segment one byte longer than its tables",
         [&](std::string& b) {
             // The segment length counts its own two bytes but not the marker, so dht + 2 + length
             // is the first byte after the segment.
             const size_t length =
                 (static_cast<unsigned char>(b[dht + 2]) << 8) | static_cast<unsigned char>(b[dht + 3]);
             // One extra byte goes at the segment's end, and the stored length grows by one to
             // cover it.
             b.insert(dht + 2 + length, 1, '\x10');
             b[dht + 2] = static_cast<char>((length + 1) >> 8);
             b[dht + 3] = static_cast<char>((length + 1) & 0xFF);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.mutate(bytes);
        EXPECT_FALSE(decode(bytes));
    }
}

// A PNG claiming huge dimensions must be refused before any pixel buffer is allocated.
TEST(Decode, HeadersClaimingHugeImagesAreRefusedBeforeAllocation) {
    // A valid 1x1 PNG whose header is rewritten to 60000 x 60000 (10.8 GB of RGB).
    std::string bytes = png(1, 1);
    const unsigned char big[4] = {0x00, 0x00, 0xEA, 0x60};
    // Offset 16 is the IHDR width (8 signature bytes, then 4 length and 4 type bytes), and 20 is
    // the height. 0x0000EA60 is 60000, and 60000 x 60000 x 3 bytes is 10.8 GB.
    std::memcpy(&bytes[16], big, 4);
    std::memcpy(&bytes[20], big, 4);
    EXPECT_FALSE(decode(bytes));
}

}  // namespace

namespace {

TEST(Decode, MutatedFilesDecodeOrFailCleanly) {
    // Byte flips in valid files: each must decode to a bounded image or fail,
    // never read or write out of bounds (the sanitizer build watches).
    std::mt19937 rng(29);
    // The classic 1x1 GIF beside the encoder's formats.
    const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00"
                          "\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;",
                          43);
    // The unchanged GIF must decode, so that its mutations start from a valid file.
    ASSERT_TRUE(decode(gif));
    std::vector<std::string> files = {gif};
    for (Format f : {Format::Png, Format::Bmp, Format::Jpeg, Format::Webp}) {
        files.push_back(encode(f, 40, 30, 3, raster(40, 30, 3, pattern)));
    }
    for (const std::string& good : files) {
        // Each file gets 150 rounds. Each round overwrites 1 to 8 random bytes, and every fifth
        // round also cuts the file to a random length below the original.
        for (int round = 0; round < 150; ++round) {
            std::string bytes = good;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
            if (round % 5 == 0) bytes.resize(rng() % bytes.size());
            // Only a successful decode is checked: its width must be positive and its pixel count
            // within kMaxImagePixels. Failing to decode is acceptable.
            const RgbImage img = decode(bytes);
            if (img) {
                EXPECT_GT(img.width, 0);
                EXPECT_LE(static_cast<int64_t>(img.width) * img.height, kMaxImagePixels);
            }
        }
    }
}

}  // namespace
