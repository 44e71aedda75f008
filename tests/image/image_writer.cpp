// Encoders for the image tests. Built outside UBSan: stb_image_write's JPEG
// encoder shifts negative values.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "image/image_writer.h"

namespace imagetest {

std::string encode(Format format, int w, int h, int channels, const std::vector<unsigned char>& px) {
    std::string bytes;
    auto sink = [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
    };
    switch (format) {
        case Format::Png: stbi_write_png_to_func(sink, &bytes, w, h, channels, px.data(), w * channels); break;
        case Format::Bmp: stbi_write_bmp_to_func(sink, &bytes, w, h, channels, px.data()); break;
        case Format::Jpeg: stbi_write_jpg_to_func(sink, &bytes, w, h, channels, px.data(), 95); break;
        case Format::Tga: stbi_write_tga_to_func(sink, &bytes, w, h, channels, px.data()); break;
    }
    return bytes;
}

}  // namespace imagetest
