// The PNG reader and writer held against libpng: files libpng writes read as libpng reads them, files we write
// decode with libpng to the picture written, and damaged files fail as libpng fails on them.
#include "cli/pictures/picture.h"
#include "tests/cli_runner.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct LibpngError {
    std::string message;
};

void onError(png_structp png, png_const_charp msg) {
    static_cast<LibpngError *>(png_get_error_ptr(png))->message = msg;
    png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

// What libpng makes of a file with the transformations the renderer has always asked of it: palette and low-bit
// grey expanded to 8 bits, tRNS made alpha, 16 bits in host order. Also the file's own depth and colour type.
struct Decoded {
    bool ok = false;
    std::string error;  // libpng's message when not ok
    int width = 0, height = 0, channels = 0, bits = 0;
    int file_bits = 0, file_colour = 0;
    std::vector<std::uint16_t> samples;
};

Decoded libpngRead(const std::string &path) {
    Decoded d;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return d;
    LibpngError err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, onError, onWarning);
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> bytes;
    std::vector<png_bytep> rows;  // (before the jump point, as everything the error path must free)
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        d.error = err.message;
        return d;
    }
    png_init_io(png, f);
    png_set_user_limits(png, 1000000, 1000000);
    png_read_info(png, info);
    d.file_bits = png_get_bit_depth(png, info);
    d.file_colour = png_get_color_type(png, info);
    if (d.file_colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (d.file_colour == PNG_COLOR_TYPE_GRAY && d.file_bits < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (d.file_bits == 16) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d.width = int(png_get_image_width(png, info));
    d.height = int(png_get_image_height(png, info));
    d.channels = png_get_channels(png, info);
    d.bits = png_get_bit_depth(png, info);
    const std::size_t rowbytes = png_get_rowbytes(png, info);
    bytes.resize(rowbytes * std::size_t(d.height));
    rows.resize(std::size_t(d.height));
    for (int y = 0; y < d.height; ++y) rows[std::size_t(y)] = bytes.data() + rowbytes * std::size_t(y);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    const std::size_t n = std::size_t(d.width) * std::size_t(d.height) * std::size_t(d.channels);
    d.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (d.bits == 16) std::memcpy(&d.samples[i], bytes.data() + 2 * i, 2);
        else d.samples[i] = bytes[i];
    }
    d.ok = true;
    return d;
}

// A PNG as libpng writes it, from samples at the file's depth (palette indices for a palette file).
struct Written {
    const char *name;
    int colour, bits, width, height;
    int filters;             // PNG_FILTER_* flags, or 0 for libpng's choice
    int level;               // deflate level
    bool interlaced = false;
    int palette_size = 0;    // palette files: entries, of which the first `transparent` have alpha below 255
    int transparent = 0;
    bool grey_or_rgb_key = false;  // grey and RGB files: a tRNS colour, which some pixels have
    bool ancillary = false;        // gAMA, sRGB, sBIT, cHRM, pHYs and text chunks, which change no samples
};

void libpngWrite(const std::string &path, const Written &w, std::mt19937 &rng) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    LibpngError err;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, onError, onWarning);
    png_infop info = png_create_info_struct(png);
    const int samples = w.colour == PNG_COLOR_TYPE_GRAY || w.colour == PNG_COLOR_TYPE_PALETTE ? 1
                        : w.colour == PNG_COLOR_TYPE_GRAY_ALPHA                               ? 2
                        : w.colour == PNG_COLOR_TYPE_RGB                                      ? 3
                                                                                              : 4;
    const unsigned top = w.colour == PNG_COLOR_TYPE_PALETTE ? unsigned(w.palette_size - 1) : (1u << w.bits) - 1u;
    std::vector<std::vector<unsigned>> values(std::size_t(w.height));
    for (auto &row : values)
        for (int i = 0; i < w.width * samples; ++i) row.push_back(std::uniform_int_distribution<unsigned>(0, top)(rng));
    // The key colour: the first pixel's, so that at least it turns transparent.
    png_color_16 key{};
    if (w.grey_or_rgb_key) {
        key.gray = png_uint_16(values[0][0]);
        key.red = png_uint_16(values[0][0]), key.green = png_uint_16(values[0][1 % samples]);
        key.blue = png_uint_16(values[0][2 % samples]);
        for (std::size_t y = 1; y < values.size(); y += 2)  // and more pixels share it
            std::copy(values[0].begin(), values[0].begin() + samples, values[y].begin());
    }
    std::vector<std::uint8_t> row((std::size_t(w.width) * samples * w.bits + 7) / 8 + 8);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        FAIL() << "libpng could not write " << w.name << ": " << err.message;
    }
    png_init_io(png, f);
    png_set_compression_level(png, w.level);
    if (w.filters) png_set_filter(png, PNG_FILTER_TYPE_BASE, w.filters);
    png_set_IHDR(png, info, png_uint_32(w.width), png_uint_32(w.height), w.bits, w.colour,
                 w.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(std::size_t(std::max(w.palette_size, 1)));
    std::vector<png_byte> alphas(std::size_t(std::max(w.transparent, 1)));
    if (w.colour == PNG_COLOR_TYPE_PALETTE) {
        for (auto &c : palette)
            c = png_color{png_byte(rng()), png_byte(rng()), png_byte(rng())};
        png_set_PLTE(png, info, palette.data(), w.palette_size);
        if (w.transparent) {
            for (auto &a : alphas) a = png_byte(rng() % 255);
            png_set_tRNS(png, info, alphas.data(), w.transparent, nullptr);
        }
    } else if (w.grey_or_rgb_key) {
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (w.ancillary) {
        png_set_gAMA(png, info, 0.45455);
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
        png_set_cHRM(png, info, 0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06);
        png_color_8 sig{};
        sig.gray = sig.red = sig.green = sig.blue = sig.alpha = png_byte(std::max(1, w.bits / 2));
        png_set_sBIT(png, info, &sig);
        png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_zTXt;
        text.key = const_cast<char *>("Comment");
        text.text = const_cast<char *>("a comment long enough to be worth compressing, compressing, compressing");
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (const auto &v : values) {
            std::fill(row.begin(), row.end(), 0);
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (w.bits == 16) {
                    row[2 * i] = std::uint8_t(v[i] >> 8), row[2 * i + 1] = std::uint8_t(v[i]);
                } else {
                    const std::size_t bit = i * std::size_t(w.bits);
                    row[bit / 8] |= std::uint8_t(v[i] << (8 - w.bits - int(bit % 8)));
                }
            }
            png_write_row(png, row.data());
        }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

class PngCodec : public ::testing::Test {
protected:
    std::string path(const std::string &name) const { return (scratch_.dir() / name).string(); }
    cli_runner::ScratchFolder scratch_{"vellumbra-png"};
};

// Our reader gives what libpng gives, as bytes (LoadPicture) and as normalised floats (ReadPicture).
void expectSameAsLibpng(const std::string &file) {
    const Decoded want = libpngRead(file);
    ASSERT_TRUE(want.ok) << want.error;
    const vbcli::LoadedPicture loaded = vbcli::LoadPicture(file);
    ASSERT_EQ(loaded.width(), want.width);
    ASSERT_EQ(loaded.height(), want.height);
    ASSERT_EQ(loaded.channels(), want.channels);
    ASSERT_EQ(loaded.bits(), want.bits);
    const vbcli::Picture floats = vbcli::ReadPicture(file);
    ASSERT_EQ(floats.channels, want.channels);
    ASSERT_EQ(floats.data.size(), want.samples.size());
    const float full = want.bits == 16 ? 65535.0f : 255.0f;
    std::size_t wrong = 0, first_wrong = 0;
    for (std::size_t i = 0; i < want.samples.size(); ++i) {
        const unsigned got = loaded.eight ? unsigned(loaded.picture8.data[i])
                                          : unsigned(std::lround(loaded.picture.data[i] * full));
        const bool bad = got != want.samples[i] || floats.data[i] != float(want.samples[i]) / full;
        if (bad && wrong++ == 0) first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first at sample " << first_wrong;
}

// Our reader reads the file as libpng does, or fails where libpng fails, with libpng's message after the file's
// name (libpng accepts some damage, warning of it, such as data left over: then so do we, alike). Where libpng's
// reader of a file says only "Read Error", at the file's end, ours says what happened.
void expectReadAsLibpngReads(const std::string &file) {
    Decoded want = libpngRead(file);
    if (want.error == "Read Error") want.error = "the file ends before the picture does (cut off?)";
    for (bool loaded : {false, true}) {
        try {
            if (loaded) vbcli::LoadPicture(file);
            else vbcli::ReadPicture(file);
            EXPECT_TRUE(want.ok) << "read, where libpng says: " << want.error;
        } catch (const vbcli::ImageError &e) {
            EXPECT_FALSE(want.ok) << e.what();
            EXPECT_EQ(std::string(e.what()), "cannot read '" + file + "': " + want.error);
        }
    }
    if (want.ok) expectSameAsLibpng(file);
}

TEST_F(PngCodec, FilesLibpngWritesReadAsLibpngReadsThem) {
    using F = int;
    const F kNone = PNG_FILTER_NONE, kSub = PNG_FILTER_SUB, kUp = PNG_FILTER_UP, kAvg = PNG_FILTER_AVG,
            kPaeth = PNG_FILTER_PAETH, kAll = PNG_ALL_FILTERS;
    const int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA, RGB = PNG_COLOR_TYPE_RGB,
              RGBA = PNG_COLOR_TYPE_RGB_ALPHA, P = PNG_COLOR_TYPE_PALETTE;
    std::vector<Written> cases = {
        {"palette 8-bit with tRNS", P, 8, 37, 9, kAll, 6, false, 200, 50},
        {"palette 8-bit", P, 8, 3, 4, kNone, 1, false, 256},
        {"palette 4-bit with tRNS", P, 4, 37, 7, kPaeth, 9, false, 16, 16},
        {"palette 2-bit", P, 2, 37, 5, kUp, 1, false, 3},
        {"palette 1-bit with tRNS", P, 1, 37, 5, kSub, 1, false, 2, 1},
        {"grey 1-bit", G, 1, 37, 6, kAll, 9},
        {"grey 2-bit", G, 2, 3, 6, kAvg, 1},
        {"grey 4-bit", G, 4, 1, 6, kNone, 0},
        {"grey 2-bit with tRNS", G, 2, 37, 6, kSub, 6, false, 0, 0, true},
        {"grey 8-bit with tRNS", G, 8, 37, 6, kPaeth, 6, false, 0, 0, true},
        {"grey 16-bit with tRNS", G, 16, 3, 6, kAll, 6, false, 0, 0, true},
        {"RGB 8-bit with tRNS", RGB, 8, 37, 6, kAll, 6, false, 0, 0, true},
        {"RGB 16-bit with tRNS", RGB, 16, 37, 6, kAvg, 6, false, 0, 0, true},
        {"interlaced grey", G, 8, 37, 11, kAll, 6, true},
        {"interlaced RGBA 16-bit", RGBA, 16, 37, 11, kAll, 6, true},
        {"interlaced palette 2-bit", P, 2, 37, 11, kAll, 6, true, 4, 2},
        {"ancillary chunks, grey 8-bit", G, 8, 37, 6, kAll, 6, false, 0, 0, false, true},
        {"ancillary chunks, RGBA 16-bit", RGBA, 16, 37, 6, kAll, 6, false, 0, 0, false, true},
        {"ancillary chunks, palette", P, 4, 37, 6, kAll, 6, false, 9, 3, false, true},
        {"many IDAT chunks, RGBA 16-bit", RGBA, 16, 300, 40, kAll, 1},
    };
    // Every plain colour type at both depths, three widths, each filter alone and libpng's mix, several levels.
    static const char *kPlain[] = {"grey", "grey+alpha", "RGB", "RGBA"};
    const int plain[] = {G, GA, RGB, RGBA};
    const F filters[] = {kNone, kSub, kUp, kAvg, kPaeth, kAll};
    std::deque<std::string> names;
    int k = 0;
    for (int c = 0; c < 4; ++c)
        for (int bits : {8, 16})
            for (int width : {1, 3, 37})
                for (F filter : filters) {
                    names.push_back(std::string(kPlain[c]) + " " + std::to_string(bits) + "-bit, " + std::to_string(width) +
                                    " wide, filters " + std::to_string(filter));
                    cases.push_back({nullptr, plain[c], bits, width, 7, filter, (k++ % 3) * 4 + 1});
                    cases.back().name = names.back().c_str();
                }
    std::mt19937 rng(5);
    for (const Written &w : cases) {
        SCOPED_TRACE(w.name);
        const std::string file = path("libpng.png");
        libpngWrite(file, w, rng);
        expectSameAsLibpng(file);
    }
}

// Pictures of every kind our writer reduces, each level: libpng decodes them to exactly the samples written, in
// the fewest channels that hold them, and greys in the fewest bits that hold them where the level calls for it.
TEST_F(PngCodec, OurFilesDecodeWithLibpngToThePictureWritten) {
    struct Case {
        const char *name;
        int channels;       // of the picture
        int bits;           // written at
        std::vector<int> values;  // the grey (or every sample's) values drawn from; empty: any
        bool grey, opaque;
        int file_colour, file_bits;
    } cases[] = {
        {"black and white", 3, 8, {0, 255}, true, true, PNG_COLOR_TYPE_GRAY, 1},
        {"four greys", 1, 8, {0, 85, 170, 255}, true, true, PNG_COLOR_TYPE_GRAY, 2},
        {"sixteen greys", 4, 8, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}, true, true,
         PNG_COLOR_TYPE_GRAY, 4},
        {"five stereogram greys", 3, 8, {0, 63, 127, 191, 255}, true, true, PNG_COLOR_TYPE_GRAY, 8},
        {"one grey off the 4-bit steps", 1, 8, {0, 17, 18}, true, true, PNG_COLOR_TYPE_GRAY, 8},
        {"any grey", 1, 8, {}, true, true, PNG_COLOR_TYPE_GRAY, 8},
        {"grey with alpha", 2, 8, {0, 255}, true, false, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"colour", 3, 8, {}, false, true, PNG_COLOR_TYPE_RGB, 8},
        {"colour with alpha", 4, 8, {}, false, false, PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"16-bit black and white", 1, 16, {0, 65535}, true, true, PNG_COLOR_TYPE_GRAY, 16},
        {"16-bit colour with alpha", 4, 16, {}, false, false, PNG_COLOR_TYPE_RGB_ALPHA, 16},
    };
    std::mt19937 rng(9);
    for (const Case &c : cases)
        for (int width : {1, 3, 37, 203})
            for (int level = 0; level <= 9; ++level) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " wide, level " + std::to_string(level));
                const unsigned full = c.bits == 16 ? 65535u : 255u;
                auto draw = [&] {
                    if (!c.values.empty()) return unsigned(c.values[rng() % c.values.size()]);
                    return unsigned(rng() % (full + 1));
                };
                const int height = 9;
                vbcli::Picture pic(width, height, c.channels, c.bits);
                vbcli::Picture8 bytes;
                bytes.width = width, bytes.height = height, bytes.channels = c.channels;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        float *p = pic.at(x, y);
                        const bool alpha = c.channels == 2 || c.channels == 4;
                        const int colours = alpha ? c.channels - 1 : c.channels;
                        const unsigned grey = draw();
                        for (int k = 0; k < colours; ++k) p[k] = float(c.grey ? grey : draw()) / float(full);
                        if (alpha) p[c.channels - 1] = c.opaque ? 1.0f : float(draw()) / float(full);
                    }
                for (float v : pic.data) bytes.data.push_back(static_cast<unsigned char>(std::lround(v * 255.0f)));
                vbcli::SetPngCompression(level);
                const std::string file = path("ours.png");
                vbcli::WritePicture(file, pic, c.bits);
                const Decoded got = libpngRead(file);
                ASSERT_TRUE(got.ok) << got.error;
                EXPECT_EQ(got.file_colour, c.file_colour);
                // Greys packed in fewer bits are written so at levels 0 and 1; from level 2 on they may stay 8-bit
                // where that deflates smaller.
                if (level <= 1 || got.file_bits != 8) {
                    EXPECT_EQ(got.file_bits, c.file_bits);
                }
                const int out = got.channels;
                std::size_t wrong = 0;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        for (int k = 0; k < c.channels; ++k) {
                            const bool alpha = (c.channels == 2 || c.channels == 4) && k == c.channels - 1;
                            const std::size_t at = (std::size_t(y) * width + std::size_t(x)) * std::size_t(out);
                            unsigned v;
                            if (alpha) v = (out == 2 || out == 4) ? got.samples[at + std::size_t(out - 1)] : full;
                            else v = got.samples[at + (out >= 3 ? std::size_t(k) : 0)];
                            wrong += v != vbcli::QuantizeUnit(pic.at(x, y)[k], full);
                        }
                EXPECT_EQ(wrong, 0u);
                if (c.bits == 8) {  // the bytes' writer makes the very same file
                    const std::string file8 = path("ours8.png");
                    vbcli::WritePicture8(file8, bytes);
                    EXPECT_TRUE(cli_runner::Slurp(file8) == cli_runner::Slurp(file));
                }
            }
    vbcli::SetPngCompression(vbcli::kDefaultPngCompression);
}

// One pixel decides: a grey picture with a single pixel in colour, with alpha, or of a grey off the 1-bit steps,
// wherever that pixel lies (the pixels are looked at in blocks), is written in the form that pixel needs.
TEST_F(PngCodec, OnePixelAnywhereDecidesTheForm) {
    struct Odd {
        const char *name;
        int channels;
        unsigned char sample[4];  // the odd pixel; the others are (255, 255, 255, 255)
        int file_colour, file_bits;
    } odds[] = {
        {"blue off", 3, {255, 255, 254, 0}, PNG_COLOR_TYPE_RGB, 8},
        {"red off", 4, {254, 255, 255, 255}, PNG_COLOR_TYPE_RGB, 8},
        {"alpha off", 4, {255, 255, 255, 254}, PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"a 4-bit grey", 3, {17, 17, 17, 0}, PNG_COLOR_TYPE_GRAY, 4},
        {"a 2-bit grey", 1, {170, 0, 0, 0}, PNG_COLOR_TYPE_GRAY, 2},
        {"an 8-bit grey", 1, {1, 0, 0, 0}, PNG_COLOR_TYPE_GRAY, 8},
        {"an 8-bit grey in RGB", 3, {254, 254, 254, 0}, PNG_COLOR_TYPE_GRAY, 8},
    };
    const int width = 130;
    for (const Odd &o : odds)
        for (int at = 0; at < width; ++at) {
            SCOPED_TRACE(std::string(o.name) + " at " + std::to_string(at));
            vbcli::Picture8 pic;
            pic.width = width, pic.height = 1, pic.channels = o.channels;
            pic.data.assign(std::size_t(width * o.channels), 255);
            std::copy(o.sample, o.sample + o.channels, pic.data.begin() + at * o.channels);
            const std::string file = path("one.png");
            vbcli::WritePicture8(file, pic);
            const Decoded got = libpngRead(file);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.file_colour, o.file_colour);
            EXPECT_EQ(got.file_bits, o.file_bits);
        }
}

// A colour picture whose filtered rows outgrow the whole-image buffer goes to zlib a band at a time; a grey one of
// the same size does not. Both decode exactly, with libpng and with our reader.
TEST_F(PngCodec, LargePicturesDecodeExactly) {
    std::mt19937 rng(3);
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        vbcli::Picture8 pic;
        pic.width = 1700, pic.height = 1700, pic.channels = channels;
        pic.data.resize(std::size_t(pic.width) * std::size_t(pic.height) * std::size_t(channels));
        for (std::size_t i = 0; i < pic.data.size(); ++i)
            pic.data[i] = static_cast<unsigned char>(((i / 7) % 200) + (rng() % 4));
        const std::string file = path("large.png");
        vbcli::WritePicture8(file, pic);
        const Decoded got = libpngRead(file);
        ASSERT_TRUE(got.ok) << got.error;
        ASSERT_EQ(got.channels, channels);
        EXPECT_TRUE(std::equal(pic.data.begin(), pic.data.end(), got.samples.begin()));
        const vbcli::LoadedPicture back = vbcli::LoadPicture(file);
        EXPECT_TRUE(back.picture8.data == pic.data);
    }
}

// Damaged files fail as libpng fails on them, with its message after the file's name.
TEST_F(PngCodec, DamagedFilesFailAsLibpngFailsOnThem) {
    vbcli::Picture8 pic;
    pic.width = 61, pic.height = 23, pic.channels = 3;
    std::mt19937 rng(1);
    for (int i = 0; i < 61 * 23 * 3; ++i) pic.data.push_back(static_cast<unsigned char>(rng() % 256));
    const std::string good = path("good.png");
    vbcli::WritePicture8(good, pic);
    const std::string bytes = cli_runner::Slurp(good);
    const std::size_t idat = bytes.find("IDAT") - 4;
    const std::size_t idat_length = (std::size_t(std::uint8_t(bytes[idat + 2])) << 8) | std::uint8_t(bytes[idat + 3]);
    ASSERT_GT(idat_length, 1000u);  // random bytes hardly compress
    auto crcFixed = [](std::string b, std::size_t chunk) {  // recomputes the CRC of the chunk at `chunk`
        const std::size_t n = (std::size_t(std::uint8_t(b[chunk])) << 24) | (std::size_t(std::uint8_t(b[chunk + 1])) << 16) |
                              (std::size_t(std::uint8_t(b[chunk + 2])) << 8) | std::size_t(std::uint8_t(b[chunk + 3]));
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef *>(b.data() + chunk + 4), uInt(n + 4));
        for (int k = 0; k < 4; ++k) b[chunk + 8 + n + std::size_t(k)] = char(crc >> (24 - 8 * k));
        return b;
    };
    struct Damage {
        const char *name;
        std::string bytes;
    };
    std::vector<Damage> damages;
    std::string b = bytes;
    b[idat + 8 + 100] = char(b[idat + 8 + 100] ^ 0x55);
    damages.push_back({"IDAT's CRC wrong", b});
    damages.push_back({"IDAT data changed, CRC made right", crcFixed(b, idat)});
    damages.push_back({"cut inside IDAT", bytes.substr(0, idat + 8 + idat_length / 2)});
    damages.push_back({"cut before IEND", bytes.substr(0, bytes.size() - 12)});
    b = bytes;
    b[16 + 3] = char(b[16 + 3] + 5);  // IHDR width 66 for data of 61
    damages.push_back({"IHDR wider than the data", crcFixed(b, 8)});
    b = bytes;
    b[20 + 3] = char(b[20 + 3] - 3);  // height 20: data left over
    damages.push_back({"IHDR shorter than the data", crcFixed(b, 8)});
    b = bytes;
    b[16] = 0x00, b[17] = 0x01, b[18] = 0x86, b[19] = 0xa0, b[20] = 0x00, b[21] = 0x01, b[22] = 0x86, b[23] = 0xa0;
    damages.push_back({"IHDR of 100000 x 100000", crcFixed(b, 8)});
    b = bytes;
    b[24] = 3;  // bit depth 3
    damages.push_back({"IHDR of an impossible depth", crcFixed(b, 8)});
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        const std::string file = path("damaged.png");
        std::ofstream(file, std::ios::binary) << d.bytes;
        // (libpng alone would try to allocate the 100000 x 100000 picture: not asked, only our refusal checked.)
        if (std::string(d.name).find("100000") != std::string::npos) {
            EXPECT_THROW(vbcli::ReadPicture(file), vbcli::ImageError);
            EXPECT_THROW(vbcli::LoadPicture(file), vbcli::ImageError);
            continue;
        }
        expectReadAsLibpngReads(file);
    }
}

// A PNG made chunk by chunk, for what no writer would make: its rows (each with its filter byte) deflated whole.
std::string chunk(const char *type, const std::string &data) {
    std::string c(4, '\0');
    for (int k = 0; k < 4; ++k) c[std::size_t(k)] = char(data.size() >> (24 - 8 * k));
    c += std::string(type, 4) + data;
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef *>(c.data() + 4), uInt(data.size() + 4));
    for (int k = 0; k < 4; ++k) c += char(crc >> (24 - 8 * k));
    return c;
}
std::string ihdr(int width, int height, int bits, int colour) {
    std::string d;
    for (int v : {width, height})
        for (int k = 0; k < 4; ++k) d += char(v >> (24 - 8 * k));
    d += char(bits), d += char(colour), d += std::string(3, '\0');
    return chunk("IHDR", d);
}
std::string deflated(const std::string &rows) {
    uLongf n = compressBound(uLong(rows.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(rows.data()), uLong(rows.size()));
    out.resize(n);
    return out;
}
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Files no writer makes, that libpng reads or refuses in its own ways: we read or refuse them alike.
TEST_F(PngCodec, OddFilesReadAsLibpngReadsThem) {
    // 4 x 3 grey rows, one of each filter but Paeth.
    const std::string grey_rows = std::string("\0\x01\x02\x03\x04", 5) + std::string("\x01\x10\x01\x01\x01", 5) +
                                  std::string("\x02\x01\x01\x01\x01", 5);
    const std::string idat = deflated(grey_rows);
    std::string palette_rows;
    for (int y = 0; y < 3; ++y) palette_rows += std::string("\0\x00\x01\x00\x01", 5);
    std::string bad_palette_rows = palette_rows;
    bad_palette_rows[7] = 5;  // past the two entries
    const std::string plte = chunk("PLTE", std::string("\xff\0\0\0\xff\0", 6));
    const std::string iend = chunk("IEND", "");
    std::string bad_crc = chunk("tEXt", std::string("Comment\0text", 12));
    bad_crc[bad_crc.size() - 1] = char(bad_crc.back() ^ 1);
    struct Odd {
        const char *name;
        std::string bytes;
    } odds[] = {
        {"plain", kSignature + ihdr(4, 3, 8, 0) + chunk("IDAT", idat) + iend},
        {"IDAT in three chunks, one empty", kSignature + ihdr(4, 3, 8, 0) + chunk("IDAT", idat.substr(0, 5)) +
                                                chunk("IDAT", "") + chunk("IDAT", idat.substr(5)) + iend},
        {"data after the zlib stream", kSignature + ihdr(4, 3, 8, 0) + chunk("IDAT", idat + "junk") + iend},
        {"a filter type of 5", kSignature + ihdr(4, 3, 8, 0) +
                                   chunk("IDAT", deflated(std::string("\x05", 1) + grey_rows.substr(1))) + iend},
        {"an unknown critical chunk", kSignature + ihdr(4, 3, 8, 0) + chunk("CRIT", "x") + chunk("IDAT", idat) + iend},
        {"an unknown ancillary chunk", kSignature + ihdr(4, 3, 8, 0) + chunk("abCd", "x") + chunk("IDAT", idat) + iend},
        {"an ancillary chunk's CRC wrong", kSignature + ihdr(4, 3, 8, 0) + bad_crc + chunk("IDAT", idat) + iend},
        {"a damaged iCCP", kSignature + ihdr(4, 3, 8, 0) + chunk("iCCP", std::string("icc\0\0", 5) + deflated("not a profile")) +
                               chunk("IDAT", idat) + iend},
        {"a gAMA of 1.0", kSignature + ihdr(4, 3, 8, 0) + chunk("gAMA", std::string("\0\x01\x86\xa0", 4)) +
                              chunk("IDAT", idat) + iend},
        {"a grey key out of range", kSignature + ihdr(4, 3, 8, 0) + chunk("tRNS", std::string("\x01\x01", 2)) +
                                        chunk("IDAT", idat) + iend},
        {"a palette", kSignature + ihdr(4, 3, 8, 3) + plte + chunk("IDAT", deflated(palette_rows)) + iend},
        {"a palette index past the palette", kSignature + ihdr(4, 3, 8, 3) + plte +
                                                 chunk("IDAT", deflated(bad_palette_rows)) + iend},
        {"a palette file without PLTE", kSignature + ihdr(4, 3, 8, 3) + chunk("IDAT", deflated(palette_rows)) + iend},
        {"PLTE in a grey file", kSignature + ihdr(4, 3, 8, 0) + plte + chunk("IDAT", idat) + iend},
        {"no IEND", kSignature + ihdr(4, 3, 8, 0) + chunk("IDAT", idat)},
        {"no IDAT", kSignature + ihdr(4, 3, 8, 0) + iend},
        {"IDAT after another chunk", kSignature + ihdr(4, 3, 8, 0) + chunk("IDAT", idat.substr(0, 5)) +
                                         chunk("tEXt", std::string("Comment\0text", 12)) + chunk("IDAT", idat.substr(5)) + iend},
    };
    for (const Odd &o : odds) {
        SCOPED_TRACE(o.name);
        const std::string file = path("odd.png");
        std::ofstream(file, std::ios::binary) << o.bytes;
        expectReadAsLibpngReads(file);
    }
}

}  // namespace
