// The picture readers under unusual and hostile files: every TIFF layout and sample type, OpenEXR windows and
// depth channels, files cut short or whose headers lie, and the messages each failure gives.
#include "cli/pictures/picture.h"
#include "tests/cli_runner.h"

#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <half.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using cli_runner::RunCli;
using cli_runner::RunResult;

class PictureFormats : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vellumbra-formats-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Cuts a file to `keep` of its bytes.
void cutFile(const std::string &file, double keep) {
    fs::resize_file(file, std::uintmax_t(double(fs::file_size(file)) * keep));
}

// Decodes a file whose header lies about its size in a process of its own: refused (exit 2) naming the file,
// saying `says`, at a peak far below what the claimed picture would take (a gigabyte or more).
void expectRefusedCheaply(const std::string &file, const std::string &out, const std::string &says = "") {
    const RunResult r = RunCli(VELLUMBRA_CLI_PATH, {"decode", file, "-o", out});
    EXPECT_EQ(r.code, 2) << file << ": " << cli_runner::Describe(r);
    EXPECT_NE(r.err.find("cannot read '" + file + "': "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << file << ": " << cli_runner::Describe(r);
}

// What a read threw, or "" when it did not.
std::string readError(const std::string &file) {
    try {
        vbcli::ReadPicture(file);
    } catch (const vbcli::ImageError &e) {
        return e.what();
    }
    return "";
}

// ---- TIFF -------------------------------------------------------------------------------------------------

// One kind of TIFF sample: its type and depth, and the picture depth it should read at.
struct SampleKind {
    const char *name;
    std::uint16_t format;
    int bits;
    int read_bits;
};

// A sample's value at (x, y, s) as the file stores it, and the normalised value it should read as. Integers take
// values over the whole range, the extremes included; floating point ones values exact in half.
struct Sample {
    std::uint64_t raw = 0;  // the integer's bits, or the float's
    double expected = 0.0;
};

Sample sampleAt(const SampleKind &k, int x, int y, int s) {
    Sample out;
    if (k.format == SAMPLEFORMAT_IEEEFP) {
        const double v = (x - y) * 0.25 + s * 0.125;
        out.expected = v;
        if (k.bits == 16) out.raw = half(float(v)).bits();
        else if (k.bits == 32) {
            const float f = float(v);
            std::uint32_t b;
            std::memcpy(&b, &f, 4);
            out.raw = b;
        } else std::memcpy(&out.raw, &v, 8);
        return out;
    }
    const std::uint64_t levels = std::uint64_t(1) << k.bits;
    // (0, 0) holds 0 and (1, 0) the largest code; the rest a spread over the range.
    std::uint64_t code = (std::uint64_t(x) * 2654435761u + std::uint64_t(y) * 40503u + std::uint64_t(s) * 977u) % levels;
    if (y == 0 && x == 0) code = 0;
    if (y == 0 && x == 1) code = levels - 1;
    out.expected = double(code) / double(levels - 1);
    // Signed samples: the code counted from the most negative value, which reads as 0 (farthest).
    out.raw = k.format == SAMPLEFORMAT_INT ? (code - levels / 2) & (levels - 1) : code;
    return out;
}

// Packs samples as a TIFF row holds them: whole host-order values of 8, 16, 32 and 64 bits, other depths from
// the most significant bit; the row padded to whole bytes.
void packRow(const std::vector<std::uint64_t> &raw, int bits, std::vector<std::uint8_t> *row) {
    row->assign((raw.size() * std::size_t(bits) + 7) / 8, 0);
    if (bits == 8 || bits == 16 || bits == 32 || bits == 64) {
        for (std::size_t i = 0; i < raw.size(); ++i) std::memcpy(row->data() + i * std::size_t(bits / 8), &raw[i], std::size_t(bits / 8));
        return;
    }
    for (std::size_t i = 0; i < raw.size(); ++i)
        for (int b = 0; b < bits; ++b) {
            const std::size_t bit = i * std::size_t(bits) + std::size_t(b);
            if ((raw[i] >> (bits - 1 - b)) & 1u) (*row)[bit >> 3] |= std::uint8_t(0x80u >> (bit & 7));
        }
}

struct TiffShape {
    int width = 37, height = 19;
    int channels = 1;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    SampleKind kind;
    bool tiled = false, separate = false;
};

// Writes the TIFF the shape describes with libtiff, 16x16 tiles or strips of 5 rows.
void writeTestTiff(const std::string &file, const TiffShape &t) {
    TIFF *tif = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(tif, nullptr) << file;
    const std::uint16_t photo = t.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(t.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(t.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(t.channels));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(t.kind.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.kind.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, std::uint16_t(t.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE));
    if (t.channels == 2 || t.channels == 4) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), &extra);
    }
    const int planes = t.separate ? t.channels : 1, per_pixel = t.separate ? 1 : t.channels;
    // Samples of a block of pixels (x0..x0+w, y0..y0+h) of one plane, rows padded to whole bytes; pixels past
    // the picture (in edge tiles) hold zeros.
    auto block = [&](int plane, int x0, int y0, int w, int h) {
        std::vector<std::uint8_t> bytes, row;
        for (int y = y0; y < y0 + h; ++y) {
            std::vector<std::uint64_t> raw;
            for (int x = x0; x < x0 + w; ++x)
                for (int s = 0; s < per_pixel; ++s)
                    raw.push_back(x < t.width && y < t.height ? sampleAt(t.kind, x, y, t.separate ? plane : s).raw : 0);
            packRow(raw, t.kind.bits, &row);
            bytes.insert(bytes.end(), row.begin(), row.end());
        }
        return bytes;
    };
    if (t.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(16));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(16));
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < t.height; y += 16)
                for (int x = 0; x < t.width; x += 16) {
                    std::vector<std::uint8_t> bytes = block(p, x, y, 16, 16);
                    ASSERT_GE(TIFFWriteTile(tif, bytes.data(), std::uint32_t(x), std::uint32_t(y), 0, std::uint16_t(p)), 0);
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(5));
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < t.height; ++y) {
                std::vector<std::uint8_t> bytes = block(p, 0, y, t.width, 1);
                ASSERT_GE(TIFFWriteScanline(tif, bytes.data(), std::uint32_t(y), std::uint16_t(p)), 0);
            }
    }
    TIFFClose(tif);
}

const SampleKind kKinds[] = {
    {"u1", SAMPLEFORMAT_UINT, 1, 8},   {"u4", SAMPLEFORMAT_UINT, 4, 8},     {"u8", SAMPLEFORMAT_UINT, 8, 8},
    {"u12", SAMPLEFORMAT_UINT, 12, 16}, {"u16", SAMPLEFORMAT_UINT, 16, 16}, {"u32", SAMPLEFORMAT_UINT, 32, 32},
    {"i8", SAMPLEFORMAT_INT, 8, 8},    {"i16", SAMPLEFORMAT_INT, 16, 16},   {"i32", SAMPLEFORMAT_INT, 32, 32},
    {"f16", SAMPLEFORMAT_IEEEFP, 16, 32}, {"f32", SAMPLEFORMAT_IEEEFP, 32, 32}, {"f64", SAMPLEFORMAT_IEEEFP, 64, 32},
};

// Every sample type in every layout, grey to RGBA: each sample read at its own value and the picture at the
// depth its samples need (tiles once became 8-bit RGBA, signed samples unsigned, float tiles were refused).
TEST_F(PictureFormats, TiffEveryLayoutAndSampleTypeReadsAtItsOwnDepth) {
    int cases = 0;
    for (const SampleKind &kind : kKinds)
        for (int channels = 1; channels <= 4; ++channels)
            for (int tiled = 0; tiled < 2; ++tiled)
                for (int separate = 0; separate < 2; ++separate) {
                    TiffShape shape;
                    shape.kind = kind, shape.channels = channels, shape.tiled = tiled, shape.separate = separate;
                    const std::string name = std::string(kind.name) + "-c" + std::to_string(channels) +
                                             (tiled ? "-tiles" : "-strips") + (separate ? "-separate" : "-contig");
                    const std::string file = path(name + ".tif");
                    writeTestTiff(file, shape);
                    if (HasFatalFailure()) return;
                    vbcli::Picture pic;
                    try {
                        pic = vbcli::ReadPicture(file);
                    } catch (const std::exception &e) {
                        ADD_FAILURE() << name << ": " << e.what();
                        continue;
                    }
                    ++cases;
                    ASSERT_EQ(pic.width, shape.width) << name;
                    ASSERT_EQ(pic.height, shape.height) << name;
                    ASSERT_EQ(pic.channels, channels) << name;
                    EXPECT_EQ(pic.bits, kind.read_bits) << name;
                    int wrong = 0;
                    for (int y = 0; y < shape.height && wrong < 3; ++y)
                        for (int x = 0; x < shape.width && wrong < 3; ++x)
                            for (int s = 0; s < channels; ++s) {
                                const double want = sampleAt(kind, x, y, s).expected;
                                const double got = pic.at(x, y)[s];
                                if (!(std::fabs(got - want) <= 1e-6 * std::max(1.0, std::fabs(want)))) {
                                    ADD_FAILURE() << name << " at (" << x << "," << y << ") sample " << s << ": read "
                                                  << got << ", want " << want;
                                    ++wrong;
                                }
                            }
                }
    EXPECT_GT(cases, 0);
}

// Signed heights: the most negative is farthest (0), zero in the middle, the most positive nearest (1); and
// white-is-zero grey reads inverted.
TEST_F(PictureFormats, TiffSignedHeightsAndWhiteIsZeroMapAsDocumented) {
    struct Case {
        const char *name;
        SampleKind kind;
        bool white_is_zero;
        std::uint64_t raw;
        double want;
    } cases[] = {
        {"i16 most negative", {"i16", SAMPLEFORMAT_INT, 16, 16}, false, 0x8000, 0.0},
        {"i16 minus one", {"i16", SAMPLEFORMAT_INT, 16, 16}, false, 0xFFFF, 32767.0 / 65535.0},
        {"i16 zero", {"i16", SAMPLEFORMAT_INT, 16, 16}, false, 0, 32768.0 / 65535.0},
        {"i16 most positive", {"i16", SAMPLEFORMAT_INT, 16, 16}, false, 0x7FFF, 1.0},
        {"u16 unchanged", {"u16", SAMPLEFORMAT_UINT, 16, 16}, false, 0x7FFF, 32767.0 / 65535.0},
        {"u8 white is zero", {"u8", SAMPLEFORMAT_UINT, 8, 8}, true, 51, 1.0 - 51.0 / 255.0},
        {"u1 white is zero", {"u1", SAMPLEFORMAT_UINT, 1, 8}, true, 1, 0.0},
    };
    for (const Case &c : cases) {
        const std::string file = path("one.tif");
        TIFF *tif = TIFFOpen(file.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(1));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(1));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(c.kind.bits));
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.kind.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, std::uint16_t(c.white_is_zero ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
        std::vector<std::uint8_t> row;
        packRow({c.raw}, c.kind.bits, &row);
        TIFFWriteScanline(tif, row.data(), 0, 0);
        TIFFClose(tif);
        const vbcli::Picture pic = vbcli::ReadPicture(file);
        ASSERT_EQ(pic.channels, 1) << c.name;
        EXPECT_NEAR(pic.data[0], c.want, 1e-7) << c.name;
    }
}

// Files cut short, in strips and in tiles, and a tiled header that promises far more than the file holds: each
// read stops at the first missing piece with a message naming the file, having made only the rows that arrived.
TEST_F(PictureFormats, TiffCutOrLyingFilesFailAtTheFirstMissingData) {
    // Cut short (libtiff writes the directory last, so the cut takes it), or damaged in the middle of the
    // compressed data with the directory whole: libtiff's conversion to RGBA, which tiles once went through,
    // reads past a damaged tile and reports success.
    for (int tiled = 0; tiled < 2; ++tiled)
        for (int damaged = 0; damaged < 2; ++damaged) {
            TiffShape shape;
            shape.width = 300, shape.height = 200, shape.channels = 1, shape.tiled = tiled;
            shape.kind = {"u16", SAMPLEFORMAT_UINT, 16, 16};
            const std::string name = std::string(tiled ? "tiles" : "strips") + (damaged ? "-damaged" : "-cut");
            const std::string file = path(name + ".tif");
            writeTestTiff(file, shape);
            if (HasFatalFailure()) return;
            if (damaged) {
                std::string bytes = cli_runner::Slurp(file);
                for (std::size_t i = bytes.size() * 2 / 5; i < bytes.size() * 3 / 5; ++i) bytes[i] = '\x55';
                std::ofstream(file, std::ios::binary) << bytes;
            } else {
                cutFile(file, 0.5);
            }
            const std::string error = readError(file);
            EXPECT_NE(error.find("cannot read '" + file + "': "), std::string::npos) << name << ": " << error;
        }
    // 16000x16000 in 256x256 tiles of which only the first was written: the rest have no data at all.
    const std::string lying = path("lying.tif");
    TIFF *tif = TIFFOpen(lying.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(16000));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(16000));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, std::uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(256));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(256));
    std::vector<std::uint8_t> tile(256 * 256, 200);
    TIFFWriteTile(tif, tile.data(), 0, 0, 0, 0);
    TIFFClose(tif);
    ASSERT_LT(fs::file_size(lying), 100000u);
    // A row of tiles as floats is 16 MB; the whole picture would be a gigabyte.
    expectRefusedCheaply(lying, path("lying.decoded.png"));
}

// Palette files go through libtiff's RGBA conversion a band at a time, in strips and in tiles alike.
TEST_F(PictureFormats, TiffPaletteReadsAsRgbaInStripsAndTiles) {
    const int w = 37, h = 21;
    std::vector<std::uint16_t> red(16), green(16), blue(16);
    for (int i = 0; i < 16; ++i) red[i] = std::uint16_t(i * 17 * 257), green[i] = std::uint16_t((15 - i) * 17 * 257), blue[i] = 257 * 85;
    for (int tiled = 0; tiled < 2; ++tiled) {
        const std::string file = path(tiled ? "palette-tiles.tif" : "palette-strips.tif");
        TIFF *tif = TIFFOpen(file.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(4));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, std::uint16_t(PHOTOMETRIC_PALETTE));
        TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        auto index = [](int x, int y) { return std::uint64_t((x + 3 * y) % 16); };
        std::vector<std::uint8_t> row;
        if (tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(16));
            TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(16));
            for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                    std::vector<std::uint8_t> bytes;
                    for (int y = ty; y < ty + 16; ++y) {
                        std::vector<std::uint64_t> raw;
                        for (int x = tx; x < tx + 16; ++x) raw.push_back(x < w && y < h ? index(x, y) : 0);
                        packRow(raw, 4, &row);
                        bytes.insert(bytes.end(), row.begin(), row.end());
                    }
                    TIFFWriteTile(tif, bytes.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0);
                }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(4));
            for (int y = 0; y < h; ++y) {
                std::vector<std::uint64_t> raw;
                for (int x = 0; x < w; ++x) raw.push_back(index(x, y));
                packRow(raw, 4, &row);
                TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0);
            }
        }
        TIFFClose(tif);
        const vbcli::Picture pic = vbcli::ReadPicture(file);
        ASSERT_EQ(pic.channels, 4) << file;
        ASSERT_EQ(pic.bits, 8) << file;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint64_t i = index(x, y);
                const float want[4] = {float(i * 17) / 255.0f, float((15 - i) * 17) / 255.0f, 85.0f / 255.0f, 1.0f};
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(pic.at(x, y)[c], want[c]) << file << " at (" << x << "," << y << ") channel " << c;
            }
    }
}

TEST_F(PictureFormats, TiffSamplesItCannotTakeAreRefusedByName) {
    struct Case {
        const char *name;
        std::uint16_t photometric, format, bits, spp;
        const char *says;
    } cases[] = {
        {"complex", PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_COMPLEXINT, 32, 1,
         "unsupported TIFF samples: 32-bit complex integer"},
        {"signed 4-bit", PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT, 4, 1, "unsupported TIFF samples: 4-bit signed integer"},
        {"RGB of one sample", PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 8, 1,
         "unsupported TIFF: 1 sample per pixel for RGB, which needs 3"},
    };
    for (const Case &c : cases) {
        const std::string file = path("refused.tif");
        TIFF *tif = TIFFOpen(file.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(4));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(2));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.spp);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        std::vector<std::uint8_t> row(64, 0);
        for (std::uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
        TIFFClose(tif);
        const std::string error = readError(file);
        EXPECT_NE(error.find("cannot read '" + file + "': " + c.says), std::string::npos) << c.name << ": " << error;
    }
}

// ---- OpenEXR ----------------------------------------------------------------------------------------------

// A float OpenEXR file with the named channels over the data window, each channel's value a function of the
// pixel (x, y in the file's own coordinates) and the channel's index.
void writeTestExr(const std::string &file, const Imath::Box2i &display, const Imath::Box2i &data,
                  const std::vector<std::string> &channels, const std::function<float(int, int, int)> &value) {
    Imf::Header header(display, data);
    for (const std::string &c : channels) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    const int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
    std::vector<std::vector<float>> planes(channels.size(), std::vector<float>(std::size_t(w) * h));
    Imf::FrameBuffer fb;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) planes[c][std::size_t(y) * w + x] = value(x + data.min.x, y + data.min.y, int(c));
        char *base = reinterpret_cast<char *>(planes[c].data()) -
                     (std::ptrdiff_t(data.min.x) + std::ptrdiff_t(data.min.y) * w) * std::ptrdiff_t(sizeof(float));
        fb.insert(channels[c], Imf::Slice(Imf::FLOAT, base, sizeof(float), sizeof(float) * std::size_t(w)));
    }
    Imf::OutputFile out(file.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(h);
}

float pattern(int x, int y, int c) { return 0.01f * float(x) + 0.001f * float(y) + 0.1f * float(c); }

// The picture is the display window: the data window's pixels where they fall in it, transparent (alpha 0) where
// it leaves the display window uncovered, overscan dropped; a covering data window keeps its channels.
TEST_F(PictureFormats, ExrReadsTheDisplayWindow) {
    using Box = Imath::Box2i;
    using V = Imath::V2i;
    struct Case {
        const char *name;
        Box display, data;
        std::vector<std::string> channels;
        int want_channels;
    } cases[] = {
        {"data inside display", Box(V(0, 0), V(11, 7)), Box(V(3, 2), V(6, 4)), {"R", "G", "B"}, 4},
        {"data inside display, with alpha", Box(V(0, 0), V(11, 7)), Box(V(3, 2), V(6, 4)), {"A", "B", "G", "R"}, 4},
        {"overscan", Box(V(0, 0), V(11, 7)), Box(V(-5, -3), V(15, 10)), {"Y"}, 1},
        {"both offset", Box(V(10, 20), V(17, 25)), Box(V(12, 18), V(30, 23)), {"Y"}, 2},
    };
    for (const Case &c : cases) {
        const std::string file = path("window.exr");
        writeTestExr(file, c.display, c.data, c.channels, pattern);
        const vbcli::Picture pic = vbcli::ReadPicture(file);
        ASSERT_EQ(pic.width, c.display.max.x - c.display.min.x + 1) << c.name;
        ASSERT_EQ(pic.height, c.display.max.y - c.display.min.y + 1) << c.name;
        ASSERT_EQ(pic.channels, c.want_channels) << c.name;
        // A channel's values were made from its index among the channels written.
        const std::vector<std::string> &sorted = c.channels;
        auto index = [&](const char *n) { return int(std::find(sorted.begin(), sorted.end(), n) - sorted.begin()); };
        const bool rgb = pic.channels >= 3;
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x) {
                const int fx = x + c.display.min.x, fy = y + c.display.min.y;
                const bool inside = fx >= c.data.min.x && fx <= c.data.max.x && fy >= c.data.min.y && fy <= c.data.max.y;
                const float *px = pic.at(x, y);
                const int colour = rgb ? 3 : 1;
                for (int s = 0; s < colour; ++s) {
                    const char *n = rgb ? (s == 0 ? "R" : s == 1 ? "G" : "B") : "Y";
                    const float want = inside ? pattern(fx, fy, index(n)) : 0.0f;
                    ASSERT_EQ(px[s], want) << c.name << " at (" << x << "," << y << ") sample " << s;
                }
                if (pic.has_alpha()) {
                    const bool file_alpha = index("A") < int(sorted.size());
                    const float want = !inside ? 0.0f : file_alpha ? pattern(fx, fy, index("A")) : 1.0f;
                    ASSERT_EQ(px[colour], want) << c.name << " alpha at (" << x << "," << y << ")";
                }
            }
    }
}

// Which channel a depth map comes from, and how its values become depth.
TEST_F(PictureFormats, ExrDepthComesFromZOrTheNamedChannel) {
    using Box = Imath::Box2i;
    const Box window(Imath::V2i(0, 0), Imath::V2i(3, 1));
    // R, G, B hold 0.9 (light: near, were it the depth), Z distances 0, 0.25, 0.5, 2 (beyond far), depth.V 0.3.
    const std::string rgbz = path("rgbz.exr");
    const float zs[4] = {0.0f, 0.25f, 0.5f, 2.0f};
    writeTestExr(rgbz, window, window, {"B", "G", "R", "Z", "depth.V"}, [&](int x, int, int c) {
        return c < 3 ? 0.9f : c == 3 ? zs[x] : 0.3f;
    });
    const std::string rgb = path("rgb.exr");
    writeTestExr(rgb, window, window, {"B", "G", "R"}, [](int x, int, int c) { return 0.1f * float(x + c); });
    struct Case {
        const char *name;
        std::string file;
        vbcli::DepthReading reading;
        std::vector<float> want;  // the first row's depth
        bool warns;
    };
    vbcli::DepthReading plain, named, ranged, inverted, inverted_colour;
    named.channel = "depth.V";
    ranged.ranged = true, ranged.near = 0.0, ranged.far = 4.0;
    inverted.invert = true;
    inverted_colour.invert = true;
    const Case cases[] = {
        {"Z by default: 0 nearest, 1 farthest", rgbz, plain, {1.0f, 0.75f, 0.5f, 0.0f}, true},
        {"Z in a range of scene units", rgbz, ranged, {1.0f, 0.9375f, 0.875f, 0.5f}, false},
        {"Z inverted", rgbz, inverted, {0.0f, 0.25f, 0.5f, 1.0f}, true},
        {"a named channel of brightness", rgbz, named, {0.3f, 0.3f, 0.3f, 0.3f}, false},
        {"colour inverted", rgb, inverted_colour, {1.0f - 0.1f, 1.0f - 0.2f, 1.0f - 0.3f, 1.0f - 0.4f}, false},
    };
    for (const Case &c : cases) {
        std::string warning;
        const vbcli::LoadedPicture loaded = vbcli::LoadDepthMap(c.file, c.reading, &warning);
        const vbcli::Picture &pic = loaded.picture;
        ASSERT_FALSE(loaded.eight) << c.name;
        ASSERT_EQ(pic.channels, 1) << c.name;
        for (int x = 0; x < 4; ++x) EXPECT_NEAR(pic.at(x, 0)[0], c.want[std::size_t(x)], 1e-6) << c.name << " at " << x;
        EXPECT_EQ(!warning.empty(), c.warns) << c.name << ": " << warning;
    }
    // Without a Z, the colour stays as it is, for the effect to take its brightness.
    std::string warning;
    const vbcli::LoadedPicture colour = vbcli::LoadDepthMap(rgb, plain, &warning);
    EXPECT_EQ(colour.picture.channels, 3);
    try {
        vbcli::DepthReading missing;
        missing.channel = "depth.Q";
        vbcli::LoadDepthMap(rgbz, missing, &warning);
        ADD_FAILURE() << "a missing channel was read";
    } catch (const vbcli::ImageError &e) {
        EXPECT_NE(std::string(e.what()).find("no channel 'depth.Q' for the depth (the file has B, G, R, Z, depth.V)"),
                  std::string::npos)
            << e.what();
    }
}

// An OpenEXR header claiming 16000x16000 over a few kilobytes of data: the read stops at the first strip the file
// lacks, having made only the rows that arrived.
TEST_F(PictureFormats, ExrLyingHeaderCostsNoMemory) {
    const std::string small = path("small.exr");
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(15999, 15999));
    {
        Imf::Header header(window, window);
        header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
        std::vector<float> row(16000, 0.5f);
        Imf::OutputFile out(small.c_str(), header);
        Imf::FrameBuffer fb;
        fb.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(row.data()), sizeof(float), 0));
        out.setFrameBuffer(fb);
        out.writePixels(64);  // of 16000 rows; the library leaves the rest of the offset table empty
    }
    ASSERT_LT(fs::file_size(small), 1000000u);
    expectRefusedCheaply(small, path("out.png"), "Scan line 64 is missing");
}

// The depth options end to end: a Z pass renders as the grey depth map it stands for, a clamp is warned of, and
// options that cannot apply are refused.
TEST_F(PictureFormats, RenderTakesDepthFromZAsDocumented) {
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(239, 59));
    // Z from 2 to 6 scene units (a ramp across), R, G, B a colour that would be depth were Z ignored.
    auto z = [](int x, int y) { return 2.0f + 4.0f * float((x * 7 + y * 3) % 240) / 239.0f; };
    const std::string rgbz = path("rgbz.exr"), grey = path("grey.exr");
    writeTestExr(rgbz, window, window, {"B", "G", "R", "Z"}, [&](int x, int y, int c) { return c < 3 ? 0.5f : z(x, y); });
    // The same depth as brightness: near (2) white, far (6) black.
    writeTestExr(grey, window, window, {"Y"}, [&](int x, int y, int) { return float((6.0 - double(z(x, y))) / 4.0); });
    const std::vector<std::string> common = {"--quiet", "--period", "40"};
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return RunCli(VELLUMBRA_CLI_PATH, args);
    };
    const RunResult want = render({"render", grey, "-o", path("want.exr")});
    ASSERT_EQ(want.code, 0) << cli_runner::Describe(want);
    const RunResult ranged = render({"render", rgbz, "-o", path("ranged.exr"), "--depth-range", "2:6"});
    ASSERT_EQ(ranged.code, 0) << cli_runner::Describe(ranged);
    EXPECT_EQ(ranged.err, "");
    {
        const vbcli::Picture got = vbcli::ReadPicture(path("ranged.exr")), grey_render = vbcli::ReadPicture(path("want.exr"));
        ASSERT_EQ(got.data.size(), grey_render.data.size());
        const auto diff = std::mismatch(got.data.begin(), got.data.end(), grey_render.data.begin());
        EXPECT_TRUE(diff.first == got.data.end())
            << "Z over 2:6 renders other than its grey does, first at sample " << (diff.first - got.data.begin())
            << ": " << *diff.first << " vs " << *diff.second;
    }
    // Without a range Z is taken as 0..1: everything here is beyond far, and the warning says so.
    const RunResult unranged = render({"render", rgbz, "-o", path("unranged.exr")});
    ASSERT_EQ(unranged.code, 0) << cli_runner::Describe(unranged);
    EXPECT_NE(unranged.err.find("warning: the depth map '" + rgbz + "' has 14400 values (2 to 6 in channel Z) outside "
                                "its depth range 0:1 (near:far)"),
              std::string::npos)
        << unranged.err;

    vbcli::Picture png(8, 8, 1, 8);
    const std::string depth_png = path("d.png");
    vbcli::WritePicture(depth_png, png, 8);
    struct Refusal {
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {{"render", rgbz, "--depth-range", "3:3"}, "--depth-range: near and far are both 3; they must differ"},
        {{"render", rgbz, "--depth-range", "near:far"}, "--depth-range"},
        {{"render", rgbz, "--depth-range", "5"}, "--depth-range: '5' is not NEAR:FAR"},
        {{"render", depth_png, "--depth-channel", "Z"},
         "cannot read '" + depth_png + "': --depth-channel Z names a channel of an OpenEXR file, and this is not one"},
        {{"render", rgbz, "--depth-channel", "V"}, "no channel 'V' for the depth (the file has B, G, R, Z)"},
    };
    for (const Refusal &c : refusals) {
        std::vector<std::string> args = c.args;
        args.push_back("-o");
        args.push_back(path("refused.png"));
        const RunResult r = RunCli(VELLUMBRA_CLI_PATH, args);
        EXPECT_EQ(r.code, 2) << c.says << ": " << cli_runner::Describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("refused.png"))) << c.says;
    }
}

// OpenEXR's own messages reach the user whole: a cut file, and a write that fails for want of space.
TEST_F(PictureFormats, ExrFailuresSayWhatHappened) {
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(199, 99));
    const std::string cut = path("cut.exr");
    writeTestExr(cut, window, window, {"Y"}, pattern);
    cutFile(cut, 0.5);
    const std::string error = readError(cut);
    const std::string prefix = "cannot read '" + cut + "': ";
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    const std::string reason = error.substr(prefix.size());
    EXPECT_GE(reason.size(), 10u) << error;
    EXPECT_TRUE(std::all_of(reason.begin(), reason.end(), [](char ch) { return ch >= 32 && ch < 127; })) << error;
    EXPECT_NE(reason.find(cut), std::string::npos) << "OpenEXR's message names the file: " << error;

    // A write past the file size limit fails as a full disk does, with the system's reason.
    vbcli::Picture pic(400, 300, 3, 32);
    for (std::size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = float(i % 977) / 977.0f;
    const std::string depth = path("d.exr");
    vbcli::WritePicture(depth, pic, 32);
    cli_runner::RunOptions limited;
    limited.file_size_limit = 20000;
    const RunResult r = RunCli(VELLUMBRA_CLI_PATH, {"render", depth, "-o", path("big.exr")}, limited);
    EXPECT_EQ(r.code, 2) << cli_runner::Describe(r);
    EXPECT_NE(r.err.find("cannot write '" + path("big.exr") + "': File too large"), std::string::npos) << r.err;
}

// A full file system (a tmpfs of 256 KiB, mounted when the test may): "No space left on device", and nothing left
// there, whether the format's library writes the file (OpenEXR) or our stream does (PNG, PPM, PAM).
TEST_F(PictureFormats, OutputsOnAFullDiskSaySo) {
    const std::string mount_point = path("small");
    fs::create_directories(mount_point);
    if (::geteuid() != 0 || ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    vbcli::Picture pic(400, 300, 3, 32);
    for (std::size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = float(i % 977) / 977.0f;
    const std::string depth = path("d.exr");
    vbcli::WritePicture(depth, pic, 32);
    for (const char *name : {"out.exr", "out.png", "out.ppm", "out.pam"}) {
        SCOPED_TRACE(name);
        const std::string out = mount_point + "/" + name;
        // Colour dots compress too little for any of these to fit in 256 KiB.
        const RunResult r = RunCli(VELLUMBRA_CLI_PATH, {"render", depth, "-o", out, "--pattern", "color-dots"});
        EXPECT_EQ(r.code, 2) << cli_runner::Describe(r);
        EXPECT_NE(r.err.find("cannot write '" + out + "': No space left on device"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << "no partial output";
        EXPECT_TRUE(fs::is_empty(mount_point)) << "no temporary file left";
    }
    ::umount(mount_point.c_str());
}

// ---- JPEG and PNG -----------------------------------------------------------------------------------------

// A square colour JPEG of one grey level written by libjpeg: sequential or progressive, its chroma subsampled
// (libjpeg's default) or at full resolution.
void writeFlatJpeg(const std::string &file, int side, int level, bool progressive, bool full_chroma,
                   bool arithmetic = false) {
    std::FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr) << file;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(side), cinfo.image_height = JDIMENSION(side);
    cinfo.input_components = 3, cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (full_chroma) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    if (progressive) jpeg_simple_progression(&cinfo);
    cinfo.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(std::size_t(side) * 3, std::uint8_t(level));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

// A small JPEG (progressive or not, Huffman or arithmetic-coded) whose frame header is then made to claim
// 16000x16000.
std::string lyingJpeg(const std::string &file, bool progressive, bool arithmetic) {
    writeFlatJpeg(file, 16, 128, progressive, false, arithmetic);
    std::string bytes = cli_runner::Slurp(file);
    const char *frame = arithmetic ? "\xFF\xCA" : progressive ? "\xFF\xC2" : "\xFF\xC0";
    const std::size_t sof = bytes.find(frame);
    bytes[sof + 5] = char(16000 >> 8), bytes[sof + 6] = char(16000 & 255);
    bytes[sof + 7] = char(16000 >> 8), bytes[sof + 8] = char(16000 & 255);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// A JPEG of a few hundred bytes claiming 16000x16000 costs no gigabytes: refused before its coefficients are
// allocated (progressive), or at the first row its data lacks (sequential), naming the file and the reason.
TEST_F(PictureFormats, JpegLyingHeadersAreRefusedCheaply) {
    struct Case {
        const char *name;
        bool progressive, arithmetic;
        const char *says;
    } cases[] = {
        {"progressive", true, false, "claims 16000x16000 pixels, more than its"},
        {"arithmetic progressive", true, true,
         "claims 16000x16000 pixels, whose coefficients would take 732 MiB, over the limit of 512 MiB"},
        {"sequential", false, false, "damaged JPEG data"},
    };
    for (const Case &c : cases) {
        const std::string file = lyingJpeg(path(std::string(c.name) + ".jpg"), c.progressive, c.arithmetic);
        ASSERT_LT(fs::file_size(file), 1024u) << c.name;
        expectRefusedCheaply(file, path("out.png"), c.says);
    }
}

// The bound on a progressive file's blocks is one real files meet: a flat picture, the most compressible there
// is, of 2048x2048 in colour at full and at subsampled chroma, reads (libjpeg spends about two bits on each of
// its blocks, twice the bound).
TEST_F(PictureFormats, JpegFlatProgressivePicturesStillRead) {
    for (int subsampled = 0; subsampled < 2; ++subsampled) {
        const std::string file = path(subsampled ? "flat-420.jpg" : "flat-444.jpg");
        writeFlatJpeg(file, 2048, 90, true, !subsampled);
        if (HasFatalFailure()) return;
        vbcli::Picture pic;
        EXPECT_NO_THROW(pic = vbcli::ReadPicture(file)) << file << " of " << fs::file_size(file) << " bytes";
        EXPECT_EQ(pic.width, 2048) << file;
    }
}

// Messages that say what was wrong and, for a limit, the limit.
TEST_F(PictureFormats, ReaderMessagesNameTheFileTheFaultAndTheLimit) {
    vbcli::Picture pic(64, 64, 1, 8);
    for (std::size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = float((i * 37) % 256) / 255.0f;
    const std::string cut = path("cut.png");
    vbcli::WritePicture(cut, pic, 8);
    cutFile(cut, 0.6);
    // A PGM header of 20000x20000 with nothing after it.
    const std::string large = path("large.pgm");
    std::ofstream(large, std::ios::binary) << "P5\n20000 20000\n255\n";
    const std::string huge = path("huge.pgm");
    std::ofstream(huge, std::ios::binary) << "P5\n200000000 1\n255\n";
    struct Case {
        std::string file, says;
    } cases[] = {
        {cut, "cannot read '" + cut + "': the file ends before the picture does"},
        {large, "cannot read '" + large + "': the picture (20000x20000) is larger than the limit of 268435456 pixels"},
        {huge, "cannot read '" + huge + "': a header value over the limit of 100000000"},
    };
    for (const Case &c : cases) {
        const std::string error = readError(c.file);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
