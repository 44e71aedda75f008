// Shared pieces of the image embedding tests: encoded test images (made with
// stb_image_write in image_writer.cpp), RAII holders and quiet options.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image/image_writer.h"
#include "support/model_fixtures.h"
#include "vorel.h"

namespace imagetest {

// A w x h image of `channels` channels whose bytes come from pixel(x, y, c).
inline std::vector<unsigned char> raster(int w, int h, int channels,
                                         const std::function<unsigned char(int, int, int)>& pixel) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) px[(static_cast<size_t>(y) * w + x) * channels + c] = pixel(x, y, c);
        }
    }
    return px;
}

inline unsigned char pattern(int x, int y, int c) { return static_cast<unsigned char>((x * 7 + y * 13 + c * 71) % 256); }


inline std::string png(int w, int h, int channels = 3) { return encode(Format::Png, w, h, channels, raster(w, h, channels, pattern)); }

inline std::string write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

struct Handle {
    vorel_image_embedding* h = nullptr;
    ~Handle() { vorel_image_embedding_free(h); }
    vorel_image_embedding** out() { return &h; }
};

inline vorel_image_options_t quiet_options() {
    vorel_image_options_t o = vorel_image_options_default();
    o.show_progress = 0;
    return o;
}

inline std::string vision_dir(const char* name = "tiny-vision") {
    return vorel::test::fixture_path(std::string("models/") + name);
}

}  // namespace imagetest
