// Encoded test images (PNG, BMP, JPEG, TGA, lossless WebP, GIF) for the image tests.
#pragma once

#include <string>
#include <vector>

namespace imagetest {

enum class Format { Png, Bmp, Jpeg, Tga, Webp };

// The encoded file of w x h pixels of `channels` interleaved bytes (WebP: 3 or 4).
std::string encode(Format format, int w, int h, int channels, const std::vector<unsigned char>& px);

// One GIF frame of palette indices (rows top to bottom) placed at (left, top).
struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;  // rows are then written in the four-pass order
    int transparent = -1;     // palette index of the graphic control block, or none
    std::vector<unsigned char> indices;
};

// A GIF of a `screen_w` x `screen_h` logical screen, a global palette of
// 256 RGB triplets and the given frames.
std::string encode_gif(int screen_w, int screen_h, const std::vector<unsigned char>& palette,
                       const std::vector<GifFrame>& frames);

}  // namespace imagetest
