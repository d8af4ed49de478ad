// A program made of the picture library alone: that it links shows the library needs nothing above it.
#include "cli/pictures/picture.h"

#include <cstdio>
#include <exception>

// Converts the picture named by its first argument into the file named by its second (format by extension).
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vellumbra_pictures_standalone IN OUT\n");
        return 2;
    }
    try {
        const vbcli::Picture picture = vbcli::ReadPicture(argv[1]);
        vbcli::WritePicture(argv[2], picture, picture.bits);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
