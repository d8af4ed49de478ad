// What the fuzz targets share: reading a case out of the fuzzer's bytes, and replaying saved inputs without
// libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vbfuzz {

// Reads the input front to back; past its end every read gives zeros, so any input is a whole case.
class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Low byte first, read in that order whatever the compiler (the operands of | are unsequenced).
    std::uint16_t U16() {
        const std::uint8_t low = Byte();
        return std::uint16_t(low | (Byte() << 8));
    }
    double Raw() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= std::uint64_t(Byte()) << (8 * i);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A value in [lo, hi] most of the time; sometimes any double at all (NaN and infinities included).
    double Value(double lo, double hi) {
        const std::uint8_t mode = Byte();
        if (mode >= 224) return Raw();
        return lo + (hi - lo) * (U16() / 65535.0);
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Replays every file named, and every file in every folder named, through `one`; for the builds without libFuzzer.
template <typename OneInput>
int ReplayFiles(const char *name, int argc, char **argv, OneInput one) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg = argv[i];
        if (fs::is_directory(arg)) {
            for (const auto &entry : fs::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (fs::is_regular_file(arg)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "%s: no such file or folder: %s\n", name, argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", name);
        return 2;
    }
    for (const fs::path &file : files) {
        std::ifstream stream(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.string().c_str(), bytes.size());
        one(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("%s: %zu inputs replayed, all clean\n", name, files.size());
    return 0;
}

}  // namespace vbfuzz
