// Decoding encoded images to 8-bit RGB with the system's image libraries.
// Each decoder checks the declared size against the limits before it
// allocates, and none of them prints anything: a failure is an empty image.
#include <gif_lib.h>
// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/image_preprocess.h"

// stb_image reads BMP only; every other reader of it stays out of the build.
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// stb rejects a BMP with either side above 65536 before it allocates; size_allowed still applies
// on top of this.
#define STBI_MAX_DIMENSIONS (1 << 16)
#include "image/stb_warnings.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
VOREL_STB_WARNINGS_OFF
#include <stb_image.h>
VOREL_STB_WARNINGS_ON

namespace vorel::detail {

// Pixel buffers come from std::calloc in allocate_rgb or from stb_image in decode_bmp, and this
// deleter releases either with std::free.
void RgbImage::Free::operator()(unsigned char* p) const noexcept { std::free(p); }

namespace {

// Takes int64_t so that unsigned sizes from libjpeg and libpng convert without wrapping: a PNG
// width of 0x80000000 becomes 2147483648 and fails the side test instead of turning negative. The
// product is only formed after both sides have passed.
bool size_allowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           width * height <= kMaxImagePixels;
}

// A zero-filled (black) w x h RGB image, or an empty one when out of memory.
RgbImage allocate_rgb(int width, int height) {
    RgbImage image;
    // calloc multiplies in size_t and zero-fills, so any pixel a decoder never writes, such as a
    // transparent GIF pixel, stays black.
    image.pixels.reset(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(width) * height, 3)));
    // Width and height are set only when the allocation succeeds; on failure the image keeps its
    // default-constructed state.
    if (image.pixels) {
        image.width = width;
        image.height = height;
    }
    return image;
}

// ---- JPEG ------------------------------------------------------------------

struct JpegErrors {
    // mgr must stay the first member: cinfo->err points at it, and jpeg_fail casts that pointer
    // back to the whole struct to reach jump.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Installed as error_exit, which libjpeg requires never to return; it jumps back to the setjmp in
// decode_jpeg_into.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}

// libjpeg reports errors by longjmp: nothing with a destructor lives in this
// frame, and the image is handed back through `out`, owned by the caller.
bool decode_jpeg_into(const unsigned char* data, size_t size, RgbImage* out) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    // jpeg_std_error fills in every default handler, so the two overrides must come after it.
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpeg_fail;
    errors.mgr.output_message = jpeg_quiet;
    // setjmp returns zero when first armed and nonzero when jpeg_fail jumps here from any later
    // libjpeg call, including creation, the header read and the scanline reads.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // libjpeg's own working memory (progressive coefficients, row buffers).
    cinfo.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Checked before jpeg_start_decompress allocates libjpeg's buffers. No scaling is requested,
    // so the output size equals this header size.
    if (!size_allowed(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // libjpeg does not convert CMYK or YCCK to RGB, so those are decoded to four-channel CMYK and
    // converted in the loop below.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const int width = static_cast<int>(cinfo.output_width);
    const int height = static_cast<int>(cinfo.output_height);
    *out = allocate_rgb(width, height);
    if (!*out) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // One row of four bytes per pixel from libjpeg's image pool, released by
    // jpeg_destroy_decompress. RGB images need no such row and read straight into the output.
    JSAMPARRAY cmyk_row =
        cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, width * 4, 1) : nullptr;
    while (cinfo.output_scanline < cinfo.output_height) {
        // output_scanline is the index of the next row to be read, so row y lands at offset y *
        // width * 3.
        unsigned char* row = out->pixels.get() + static_cast<size_t>(cinfo.output_scanline) * width * 3;
        if (!cmyk) {
            JSAMPROW rows[1] = {row};
            jpeg_read_scanlines(&cinfo, rows, 1);
            continue;
        }
        jpeg_read_scanlines(&cinfo, cmyk_row, 1);
        // Adobe's CMYK JPEGs store inverted inks: channel x K / 255 is the colour.
        const unsigned char* in = cmyk_row[0];
        for (int x = 0; x < width; ++x) {
            const unsigned k = in[4 * x + 3];
            // Example: C 200 with K 128 gives (200 * 128 + 127) / 255 = 100; the +127 rounds to
            // nearest.
            for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<unsigned char>((in[4 * x + c] * k + 127) / 255);
        }
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// ---- PNG -------------------------------------------------------------------

struct PngSource {
    const unsigned char* data;
    size_t size;
    // offset never exceeds size because png_read_memory checks before advancing, so size - offset
    // cannot underflow.
    size_t offset;
};

// libpng's read callback copies the next length bytes. A request past the end calls png_error,
// which reaches png_fail and jumps out before anything is copied.
void png_read_memory(png_structp png, png_bytep dst, size_t length) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > src->size - src->offset) png_error(png, "truncated");
    std::memcpy(dst, src->data + src->offset, length);
    src->offset += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// As decode_jpeg_into: libpng's errors longjmp back here; `rows` and `out`
// belong to the caller.
bool decode_png_into(png_structp png, png_infop info, PngSource* source, std::unique_ptr<png_bytep[]>* rows,
                     RgbImage* out) {
    // Armed in this frame, which stays live through every libpng call below. A jump makes it
    // return false, and decode_png does the cleanup.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, source, png_read_memory);
    // Makes png_read_info itself reject an IHDR with a side above kMaxImageSide.
    png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
    // Caps any single chunk allocation at 8u << 20 = 8388608 bytes.
    png_set_chunk_malloc_max(png, 8u << 20);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Repeats the side limits and adds the pixel-count limit, which png_set_user_limits does not
    // apply.
    if (!size_allowed(width, height)) return false;
    const int color = png_get_color_type(png, info);
    // These requests reduce every colour type to 8-bit RGB. For example, 16-bit grey with alpha
    // becomes 8-bit grey, loses its alpha, and is then widened to three equal channels.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    // The high byte of 16-bit samples; no gamma or background is applied.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    if ((color & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below assume exactly width * 3 bytes per row, so any other resulting layout
    // is refused instead of written.
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != static_cast<size_t>(width) * 3) {
        return false;
    }
    *out = allocate_rgb(static_cast<int>(width), static_cast<int>(height));
    rows->reset(new (std::nothrow) png_bytep[height]);
    if (!*out || !*rows) return false;
    for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->pixels.get() + static_cast<size_t>(y) * width * 3;
    png_read_image(png, rows->get());
    return true;
}

// Owns the libpng structs. Whether decode_png_into returns normally or by longjmp, both structs
// are destroyed here, and rows, living in this frame, is released by its own destructor.
RgbImage decode_png(const unsigned char* data, size_t size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (png == nullptr) return {};
    png_infop info = png_create_info_struct(png);
    PngSource source{data, size, 0};
    std::unique_ptr<png_bytep[]> rows;
    RgbImage image;
    const bool ok = info != nullptr && decode_png_into(png, info, &source, &rows, &image);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return ok ? std::move(image) : RgbImage{};
}

// ---- GIF: the first frame on its logical screen ----------------------------

struct GifSource {
    const unsigned char* data;
    size_t size;
    size_t offset;
};

// giflib's input callback returns up to length bytes, and fewer at the end of the buffer: size 10,
// offset 8 and length 5 give 2. A negative length reads nothing.
int gif_read_memory(GifFileType* gif, GifByteType* dst, int length) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), src->size - src->offset);
    std::memcpy(dst, src->data + src->offset, n);
    src->offset += n;
    return static_cast<int>(n);
}

struct GifClose {
    void operator()(GifFileType* gif) const noexcept {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Draws the frame just described onto `canvas`: rows in file order (mapped
// through the four interlace passes when the frame is interlaced), clipped to
// the screen, transparent pixels left as they are.
bool draw_gif_frame(GifFileType* gif, int transparent, RgbImage& canvas) {
    const GifImageDesc& frame = gif->Image;
    // A frame's local colour map takes precedence over the global one; with neither, the frame
    // cannot be coloured and drawing fails.
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr || !size_allowed(frame.Width, frame.Height)) return false;
    std::unique_ptr<GifPixelType[]> line(new (std::nothrow) GifPixelType[static_cast<size_t>(frame.Width)]);
    if (!line) return false;
    auto draw_row = [&](int y) {
        // Coordinates are widened to int64_t so that Top + y and Left + x cannot overflow.
        // Off-screen parts are skipped: Left 90 on a 100-wide screen draws only frame columns 0 to
        // 9.
        const int64_t cy = static_cast<int64_t>(frame.Top) + y;
        if (cy < 0 || cy >= canvas.height) return;
        unsigned char* dst = canvas.pixels.get() + static_cast<size_t>(cy) * canvas.width * 3;
        for (int x = 0; x < frame.Width; ++x) {
            const int64_t cx = static_cast<int64_t>(frame.Left) + x;
            const int index = line[x];
            // Transparent and out-of-range indices leave the canvas as it is, which is black from
            // allocate_rgb.
            if (cx < 0 || cx >= canvas.width || index == transparent || index >= map->ColorCount) continue;
            const GifColorType& colour = map->Colors[index];
            dst[3 * cx] = colour.Red;
            dst[3 * cx + 1] = colour.Green;
            dst[3 * cx + 2] = colour.Blue;
        }
    };
    // Interlaced frames store rows 0, 8, 16...; then 4, 12...; then 2, 6...; then 1, 3, 5.... For
    // a frame 5 rows high, the file order is rows 0, 4, 2, 1, 3.
    static constexpr int kPassStart[4] = {0, 4, 2, 1};
    static constexpr int kPassStep[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? kPassStart[pass] : 0;
        const int step = frame.Interlace ? kPassStep[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
            if (DGifGetLine(gif, line.get(), frame.Width) != GIF_OK) return false;
            draw_row(y);
        }
    }
    return true;
}

// Reads records up to the first image descriptor, taking the transparent index from graphic
// control extensions on the way. It then renders only that frame on a canvas the size of the
// logical screen.
RgbImage decode_gif(const unsigned char* data, size_t size) {
    GifSource source{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, gif_read_memory, &error));
    if (!gif || !size_allowed(gif->SWidth, gif->SHeight)) return {};
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return {};
        if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) != GIF_OK) return {};
            RgbImage canvas = allocate_rgb(gif->SWidth, gif->SHeight);
            if (!canvas || !draw_gif_frame(gif.get(), transparent, canvas)) return {};
            return canvas;
        }
        if (record != EXTENSION_RECORD_TYPE) return {};  // the trailer before any frame
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return {};
        // Graphic control block: size 4, flags, delay (2), transparent index.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
            // block[0] is the block length, bit 0 of block[1] is the transparency flag and
            // block[4] is the index. A later control block overrides an earlier one.
            transparent = (block[1] & 1) != 0 ? block[4] : -1;
        }
        // Skips the remaining sub-blocks of every extension; giflib sets block to null after the
        // last one.
        while (block != nullptr) {
            if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return {};
        }
    }
}

// ---- WebP and BMP ------------------------------------------------------------

RgbImage decode_webp(const unsigned char* data, size_t size) {
    int width = 0, height = 0;
    // WebPGetInfo reads only the header, so the size check runs before any pixel allocation.
    if (!WebPGetInfo(data, size, &width, &height) || !size_allowed(width, height)) return {};
    RgbImage image = allocate_rgb(width, height);
    if (!image) return {};
    const size_t bytes = static_cast<size_t>(width) * height * 3;
    if (WebPDecodeRGBInto(data, size, image.pixels.get(), bytes, width * 3) == nullptr) return {};
    return image;
}

RgbImage decode_bmp(const unsigned char* data, size_t size) {
    // stb_image takes an int length, so longer inputs are passed truncated to INT32_MAX.
    const int length = static_cast<int>(std::min<size_t>(size, INT32_MAX));
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &channels) || !size_allowed(w, h)) return {};
    // Asking for 3 components makes stb return packed RGB whatever the file holds, while channels
    // receives the file's own count.
    unsigned char* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 3);
    RgbImage image;
    image.pixels.reset(pixels);
    if (image) {
        image.width = w;
        image.height = h;
    }
    return image;
}

// The length is checked first, so an input shorter than at + length is never read past its end.
bool starts_with(const unsigned char* data, size_t size, const char* magic, size_t length, size_t at = 0) {
    return size >= at + length && std::memcmp(data + at, magic, length) == 0;
}

}  // namespace

// Chooses a decoder by the leading signature bytes; unknown, null or empty input gives an empty
// image.
RgbImage decode_image(const unsigned char* data, int64_t size) {
    if (data == nullptr || size <= 0) return {};
    const auto n = static_cast<size_t>(size);
    if (starts_with(data, n, "\xFF\xD8\xFF", 3)) {
        RgbImage image;
        // The image lives in this frame so that libjpeg's longjmp inside decode_jpeg_into skips no
        // destructor.
        return decode_jpeg_into(data, n, &image) ? std::move(image) : RgbImage{};
    }
    if (starts_with(data, n, "\x89PNG\r\n\x1A\n", 8)) return decode_png(data, n);
    if (starts_with(data, n, "GIF87a", 6) || starts_with(data, n, "GIF89a", 6)) return decode_gif(data, n);
    // A WebP file is a RIFF container, with RIFF at offset 0 and WEBP at offset 8, after the
    // four-byte length.
    if (starts_with(data, n, "RIFF", 4) && starts_with(data, n, "WEBP", 4, 8)) return decode_webp(data, n);
    if (starts_with(data, n, "BM", 2)) return decode_bmp(data, n);
    return {};
}

}  // namespace vorel::detail
