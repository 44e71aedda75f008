// Encoded test images (PNG, BMP, JPEG) for the image tests.
#pragma once

#include <string>
#include <vector>

namespace imagetest {

enum class Format { Png, Bmp, Jpeg, Tga };

// The encoded file of w x h pixels of `channels` interleaved bytes.
std::string encode(Format format, int w, int h, int channels, const std::vector<unsigned char>& px);

}  // namespace imagetest
