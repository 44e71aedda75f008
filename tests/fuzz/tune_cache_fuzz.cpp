// tune_cache.json texts read by vorel_tune_cache_load for one fixed key, then
// written back by vorel_tune_cache_save (which reads the file again to keep
// the other entries).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorel.h"

namespace {

std::string path;
vorel_hardware_info_t hardware{};
vorel_software_info_t software{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The path is fixed at the first call, below HOME.
    ::setenv("HOME", fuzzsupport::scratch_dir().c_str(), 1);
    path = vorel_tune_cache_path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::strcpy(hardware.cpu, "Fuzz CPU");
    hardware.cpu_cores = 2;
    hardware.cpu_threads = 4;
    std::strcpy(hardware.os, "Linux");
    std::strcpy(software.library_version, "1.9.0");
    std::strcpy(software.llama_cpp_version, "b1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::write_file(path, data, size);
    vorel_tune_cache_entry_t entry;
    std::memset(&entry, 0x5A, sizeof entry);
    if (vorel_tune_cache_load(&hardware, &software, "fuzz-model", "onnx", &entry) != VOREL_OK) return 0;
    if (entry.config_count < 0 || entry.config_count > VOREL_TUNE_CACHE_MAX_CONFIGS) std::abort();
    // What a caller does with a loaded entry: its best configuration.
    if (entry.config_count > 0 && (entry.best_idx < 0 || entry.best_idx >= entry.config_count)) std::abort();
    entry.hardware = hardware;
    entry.software = software;
    std::strcpy(entry.model, "fuzz-model");
    std::strcpy(entry.backend, "onnx");
    std::strcpy(entry.quantization, "f32");
    vorel_tune_cache_save(&entry);
    return 0;
}
