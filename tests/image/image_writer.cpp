// Encoders for the image tests. Built outside UBSan: stb_image_write's JPEG
// encoder shifts negative values.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <gif_lib.h>
#include <webp/encode.h>

#include <stdexcept>

#include "image/image_writer.h"

namespace imagetest {

// Each encoder hands its output in pieces to `sink`, which appends them to `bytes` through the
// context pointer. PNG rows are passed with a stride of w * channels, and JPEG is written at
// quality 95.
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
        // WebP is encoded losslessly: as RGBA rows of w * 4 bytes when channels is 4, and as RGB
        // rows of w * 3 bytes otherwise. The library's buffer is copied into `bytes` and then
        // released with WebPFree.
        case Format::Webp: {
            uint8_t* out = nullptr;
            const size_t n = channels == 4 ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out)
                                           : WebPEncodeLosslessRGB(px.data(), w, h, w * 3, &out);
            bytes.assign(reinterpret_cast<const char*>(out), n);
            WebPFree(out);
            break;
        }
    }
    return bytes;
}

std::string encode_gif(int screen_w, int screen_h, const std::vector<unsigned char>& palette,
                       const std::vector<GifFrame>& frames) {
    std::string bytes;
    // giflib passes the `bytes` pointer given to EGifOpen back as UserData, and returning size
    // reports every byte as written.
    auto sink = [](GifFileType* gif, const GifByteType* data, int size) {
        static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        return size;
    };
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, sink, &error);
    ColorMapObject* map = GifMakeMapObject(256, reinterpret_cast<const GifColorType*>(palette.data()));
    // `ok` chains the steps: once one step fails, the later steps are skipped, but the file is
    // still closed before the throw.
    bool ok = gif != nullptr && map != nullptr;
    if (ok) {
        EGifSetGifVersion(gif, true);
        ok = EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map) == GIF_OK;
    }
    for (const GifFrame& f : frames) {
        if (!ok) break;
        if (f.transparent >= 0) {
            // A four-byte graphic control block: packed flags of 1 mark a transparent colour, then
            // a zero delay, then the transparent palette index.
            const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(f.transparent)};
            ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK;
        }
        ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, nullptr) == GIF_OK;
        std::vector<int> order;
        // Interlaced frames list their rows in four passes, starting at 0, 4, 2, 1 with steps 8,
        // 8, 4, 2; a height of 10 gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        for (int pass = 0; pass < (f.interlaced ? 4 : 1); ++pass) {
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int y = f.interlaced ? start[pass] : 0; y < f.height; y += f.interlaced ? step[pass] : 1) {
                order.push_back(y);
            }
        }
        for (int y : order) {
            // Row y of the frame starts at y * width in `indices`; the cast is there only because
            // EGifPutLine takes a non-const pointer.
            auto* row = const_cast<GifPixelType*>(&f.indices[static_cast<size_t>(y) * f.width]);
            ok = ok && EGifPutLine(gif, row, f.width) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    if (gif != nullptr && EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    if (!ok) throw std::runtime_error("GIF encoding failed");
    return bytes;
}

}  // namespace imagetest
