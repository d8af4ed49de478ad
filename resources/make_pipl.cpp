// Build-time tool: writes the property list resource file that the plug-in packaging carries.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "resources/pipl.h"

namespace {

// Prints the accepted options and returns exit status 2, the status for a bad command line.
int Usage() {
    std::cerr << "usage: make_pipl [--big-endian] [--mac] <output file>\n"
                 "  --big-endian  integers most significant byte first (default: little-endian)\n"
                 "  --mac         entry points of the macOS bundle's x86_64 and arm64 code (default: Windows x64)\n";
    return 2;
}

}  // namespace

// Parses flags in any order around exactly one output path. If BuildPipl throws, the tool exits 1
// before the file is opened, so no output file is created.
int main(int argc, char **argv) {
    vellumbra::PiplOptions options;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--big-endian") == 0) {
            options.byte_order = vellumbra::PiplByteOrder::kBigEndian;
        } else if (std::strcmp(argv[i], "--mac") == 0) {
            options.entry_target = vellumbra::PiplEntryTarget::kMacUniversal;
        } else if (argv[i][0] == '-' || path != nullptr) {
            std::cerr << "make_pipl: unexpected argument '" << argv[i] << "'\n";
            return Usage();
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) return Usage();

    std::vector<std::uint8_t> bytes;
    try {
        bytes = vellumbra::BuildPipl(options);
    } catch (const std::exception &e) {
        std::cerr << "make_pipl: " << e.what() << "\n";
        return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is checked after close, so a failed open, write or final flush is caught; the
    // partly written file is then removed and the exit status is 1.
    if (!out) {
        std::cerr << "make_pipl: cannot write '" << path << "'\n";
        std::remove(path);
        return 1;
    }
    return 0;
}
