// Picture files through the program and its library: formats read and written, round trips, standard streams, the
// codec modules, host pictures packed and unpacked, and failed reads and writes that name the file and leave nothing.
#include "tests/cli_test.h"

namespace {

using namespace cli_test;

TEST_F(CliTest, PictureFilesRoundTrip) {
    struct Case {
        const char *name;
        int channels, bits;
        float tolerance;  // largest difference allowed per value; 0 for formats that keep every value
        int read_bits;    // what the file says it holds when read back
    };
    const Case cases[] = {
        {"grey8.png", 1, 8, 0, 8},     {"greyalpha8.png", 2, 8, 0, 8}, {"rgb8.png", 3, 8, 0, 8},
        {"rgba8.png", 4, 8, 0, 8},     {"rgba16.png", 4, 16, 0, 16},   {"grey16.png", 1, 16, 0, 16},
        {"rgba-half.exr", 4, 16, 0, 32}, {"rgb-float.exr", 3, 32, 0, 32}, {"grey-float.exr", 1, 32, 0, 32},
        {"rgba8.tif", 4, 8, 0, 8},     {"rgb16.tif", 3, 16, 0, 16},    {"rgba-float.tif", 4, 32, 0, 32},
        {"rgb8.ppm", 3, 8, 0, 8},      {"rgb16.ppm", 3, 16, 0, 16},    {"grey8.pgm", 1, 8, 0, 8},
        {"rgba8.pam", 4, 8, 0, 8},     {"greyalpha16.pam", 2, 16, 0, 16}, {"rgb.jpg", 3, 8, 0.06f, 8},
        {"grey.jpg", 1, 8, 0.06f, 8},
    };
    std::mt19937 rng(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Values exactly representable at the file's depth, so that lossless formats must give them back.
        Picture pic(37, 23, c.channels, c.bits);
        float full = c.bits == 8 ? 255.0f : c.bits == 16 ? 65535.0f : 1.0f;
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x)
                for (int k = 0; k < c.channels; ++k) {
                    float smooth = float(x + 2 * y + 9 * k) / 120.0f;  // JPEG is judged on smooth content
                    float v = c.tolerance > 0 ? smooth : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
                    if (c.bits == 16 && std::string(c.name).find(".exr") != std::string::npos)
                        v = float(std::lround(v * 1024.0f)) / 1024.0f;  // exact in half
                    else if (c.bits != 32)
                        v = std::round(v * full) / full;
                    pic.at(x, y)[k] = v;
                }
        std::string file = path(c.name);
        vbcli::WritePicture(file, pic, c.bits);
        Picture back = vbcli::ReadPicture(file);
        ASSERT_EQ(back.width, pic.width);
        ASSERT_EQ(back.height, pic.height);
        ASSERT_EQ(back.channels, pic.channels);
        EXPECT_EQ(back.bits, c.read_bits);
        float worst = 0.0f;
        for (std::size_t i = 0; i < pic.data.size(); ++i) worst = std::max(worst, std::fabs(back.data[i] - pic.data[i]));
        EXPECT_LE(worst, c.tolerance + 1e-6f);
    }
}

TEST_F(CliTest, PictureReadErrorsNameTheFile) {
    std::ofstream(path("garbage.png")) << "this is no picture";
    std::ofstream(path("short.ppm")) << "P6\n4 4\n255\nabc";
    std::ofstream(path("huge.pgm")) << "P5\n99999999 99999999\n255\n";
    std::ofstream(path("empty.png"));
    const char *files[] = {"missing.png", "garbage.png", "short.ppm", "huge.pgm", "empty.png"};
    for (const char *f : files) {
        SCOPED_TRACE(f);
        try {
            vbcli::ReadPicture(path(f));
            ADD_FAILURE() << "read succeeded";
        } catch (const vbcli::ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(path(f)), std::string::npos) << e.what();
        }
    }
}

TEST_F(CliTest, FailedWriteLeavesNoFileBehind) {
    Picture pic(4, 4, 3, 8);
    EXPECT_THROW(vbcli::WritePicture("/proc/no-such-dir/out.png", pic, 8), vbcli::ImageError);
    EXPECT_THROW(vbcli::WritePicture(path("out.bmp"), pic, 8), vbcli::ImageError);
    Picture malformed(4, 4, 3, 8);
    malformed.data.resize(5);
    EXPECT_THROW(vbcli::WritePicture(path("out.png"), malformed, 8), vbcli::ImageError);
    EXPECT_TRUE(listing().empty());
}

TEST(CliPictures, DeepProjectOutputNarrowsBackToTheEightBitValue) {
    // The effect widens an 8-bit value v to trunc(32768 v / 255) or v / 255.0f; writing an 8-bit file rounds to
    // nearest, which must give v back for all 256 values.
    for (vbhost::Depth depth : {vbhost::Depth::k16, vbhost::Depth::k32}) {
        vbhost::Image img(256, 1, depth);
        for (int v = 0; v < 256; ++v) {
            float wide = depth == vbhost::Depth::k16 ? float(int(32768.0 * v / 255.0)) : float(v) / 255.0f;
            for (int c = 0; c < 4; ++c) img.at(v, 0)[c] = wide;
        }
        Picture pic = vbcli::FromHostImage(img);
        ASSERT_EQ(pic.channels, 4);  // value 0 in alpha makes it not opaque
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(vbcli::QuantizeUnit(pic.at(v, 0)[c], 255), unsigned(v)) << "value " << v << " depth " << int(depth);
    }
    // And 16-bit files reach the host's 0..32768 range at both ends and in between, rounded.
    Picture p16(3, 1, 1, 16);
    p16.data = {0.0f, 1.0f, 32768.0f / 65535.0f};
    vbhost::Image h = vbcli::ToHostImage(p16);
    EXPECT_EQ(h.depth, vbhost::Depth::k16);
    EXPECT_EQ(h.at(0, 0)[1], 0.0f);
    EXPECT_EQ(h.at(1, 0)[1], 32768.0f);
    EXPECT_EQ(h.at(2, 0)[1], 16384.0f);
    EXPECT_EQ(h.at(1, 0)[0], 32768.0f) << "no alpha channel means opaque";
}

TEST(CliPictures, HostPictureTakesEveryLayoutAndRoundsHalfAwayFromZero) {
    // Values that sit exactly on, just below and just above a half step after scaling, the ends, values outside
    // 0..1 and NaN; each goes through every channel layout, in every channel the layout has.
    const float values[] = {0.0f, 1.0f, -0.25f, 1.5f, 0.5f / 255.0f, 1.5f / 255.0f, 127.5f / 255.0f,
                            std::nextafter(127.5f / 255.0f, 0.0f), std::nextafter(127.5f / 255.0f, 1.0f),
                            0.5f / 32768.0f, 16383.5f / 32768.0f, 0.3f, std::nanf(""),
                            // scales to the float just below 0.5, where adding 0.5 in float rounds up to 1
                            std::nextafter(0.5f, 0.0f) / 32768.0f};
    const int n = int(sizeof values / sizeof values[0]);
    for (int bits : {8, 16, 32}) {
        const float scale = bits == 8 ? 255.0f : bits == 16 ? 32768.0f : 1.0f;
        auto expected = [&](float v) { return bits == 32 ? v : std::round(std::clamp(v, 0.0f, 1.0f) * scale); };
        auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        for (int channels = 1; channels <= 4; ++channels) {
            Picture pic(n, 1, channels, bits);
            // Each channel gets its own value (shifted through the table), so a channel read from the wrong
            // place shows.
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < channels; ++c) pic.at(x, 0)[c] = values[(x + c) % n];
            vbhost::Image img = vbcli::ToHostImage(pic);
            for (int x = 0; x < n; ++x) {
                const float *s = pic.at(x, 0);
                const float r = s[0], g = channels >= 3 ? s[1] : s[0], b = channels >= 3 ? s[2] : s[0];
                const float a = channels == 2 ? s[1] : channels == 4 ? s[3] : 1.0f;
                const float want[4] = {expected(a), expected(r), expected(g), expected(b)};
                for (int c = 0; c < 4; ++c)
                    EXPECT_TRUE(same(img.at(x, 0)[c], want[c]))
                        << bits << "-bit, " << channels << " channel(s), pixel " << x << ", host channel " << c
                        << ": got " << img.at(x, 0)[c] << ", want " << want[c];
            }
        }
    }
}

// The 8-bit project's packed pictures are the ones the float pictures would have given, byte for byte: the layer
// as the host rounds ToHostImage's picture, the output as FromHostImage makes it and an 8-bit file stores it.
TEST(CliPictures, PackedEightBitPicturesAreTheHostPicturesRounded) {
    const float values[] = {0.0f, 1.0f, -0.25f, 1.5f, 0.5f / 255.0f, 127.5f / 255.0f,
                            std::nextafter(127.5f / 255.0f, 0.0f), 0.3f, std::nanf(""), 254.5f / 255.0f};
    const int n = int(sizeof values / sizeof values[0]);
    for (int channels = 1; channels <= 4; ++channels) {
        Picture pic(n, 1, channels, 8);
        for (int x = 0; x < n; ++x)
            for (int c = 0; c < channels; ++c) pic.at(x, 0)[c] = values[(x + c) % n];
        const vbhost::Image img = vbcli::ToHostImage(pic);
        const vbhost::PackedImage packed = vbcli::ToPacked8(pic);
        ASSERT_EQ(packed.bytes.size(), std::size_t(4 * n));
        for (std::size_t i = 0; i < packed.bytes.size(); ++i) {
            const float host = std::isnan(img.argb[i]) ? 0.0f : img.argb[i];  // the host lends NaN as 0
            ASSERT_EQ(float(packed.bytes[i]), host) << channels << " channel(s), host channel value " << i;
        }
    }
    // Every byte in every channel, once with every pixel opaque (RGB comes out) and once not (RGBA).
    for (bool opaque : {true, false}) {
        vbhost::PackedImage out{256, 1, vbhost::Depth::k8, std::vector<unsigned char>(4 * 256)};
        vbhost::Image img(256, 1, vbhost::Depth::k8);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c) {
                const int byte = c == 0 && opaque ? 255 : (v + 61 * c) % 256;
                out.bytes[std::size_t(4 * v + c)] = static_cast<unsigned char>(byte);
                img.at(v, 0)[c] = float(byte);
            }
        const vbcli::Picture8 got = vbcli::FromPacked8(out);
        const Picture want = vbcli::FromHostImage(img);
        ASSERT_EQ(got.channels, want.channels) << (opaque ? "opaque" : "transparent");
        ASSERT_EQ(got.channels, opaque ? 3 : 4);
        for (std::size_t i = 0; i < got.data.size(); ++i)
            ASSERT_EQ(unsigned(got.data[i]), vbcli::QuantizeUnit(want.data[i], 255)) << "sample " << i;
        // Not grey: asking for one grey channel changes nothing.
        const vbcli::Picture8 colour = vbcli::FromPacked8(out, true);
        EXPECT_EQ(colour.channels, got.channels);
        EXPECT_TRUE(colour.data == got.data);
    }
    // Grey and opaque: one channel with the grey when asked for, whatever pixel is last; a single pixel with a
    // colour (in any of the three) or with transparency anywhere keeps all the channels.
    for (int spoilt : {-1, 0, 1, 2, 3})
        for (int at : {0, 1033, 2047}) {
            vbhost::PackedImage grey{64, 32, vbhost::Depth::k8, std::vector<unsigned char>(4 * 64 * 32)};
            for (int i = 0; i < 64 * 32; ++i) {
                grey.bytes[std::size_t(4 * i)] = 255;
                for (int c = 1; c < 4; ++c) grey.bytes[std::size_t(4 * i + c)] = static_cast<unsigned char>(i * 7);
            }
            if (spoilt >= 0) grey.bytes[std::size_t(4 * at + spoilt)] ^= 1;
            const vbcli::Picture8 got = vbcli::FromPacked8(grey, true);
            const vbcli::Picture8 all = vbcli::FromPacked8(grey);
            const std::string which = "channel " + std::to_string(spoilt) + " of pixel " + std::to_string(at);
            if (spoilt >= 0) {
                EXPECT_EQ(got.channels, all.channels) << which;
                EXPECT_TRUE(got.data == all.data) << which;
                continue;
            }
            ASSERT_EQ(got.channels, 1);
            ASSERT_EQ(got.data.size(), std::size_t(64 * 32));
            for (int i = 0; i < 64 * 32; ++i)
                ASSERT_EQ(got.data[std::size_t(i)], all.data[std::size_t(3 * i)]) << "pixel " << i;
        }
}

// Pictures of a deep project's own depth are packed as the host holds ToHostImage's picture of them, byte for
// byte (NaN, infinities and values beyond either end included), and a deep output packed by the host becomes the
// picture FromHostImage makes of it.
TEST(CliPictures, DeepPicturesArePackedAndUnpackedAsTheHostWouldHoldThem) {
    const float values[] = {0.0f,   1.0f, -0.25f, 1.5f, 0.5f / 32768.0f, 1.5f / 32768.0f, 0.3f, std::nanf(""),
                            -0.0f, INFINITY, -INFINITY, 32767.5f / 32768.0f, std::nextafter(0.5f, 1.0f)};
    const int n = int(sizeof values / sizeof values[0]);
    for (int bits : {16, 32})
        for (int channels = 1; channels <= 4; ++channels) {
            const std::string which = std::to_string(bits) + "-bit, " + std::to_string(channels) + " channel(s)";
            Picture pic(n, 1, channels, bits);
            for (int x = 0; x < n; ++x)
                for (int c = 0; c < channels; ++c) pic.at(x, 0)[c] = values[(x + c) % n];
            const vbhost::Depth depth = vbcli::DepthOfBits(bits);
            const vbhost::LayerPixels host = vbhost::PackPixels(vbcli::ToHostImage(pic), 1, depth);
            const vbhost::PackedImage packed = vbcli::ToPackedAtOwnDepth(pic);
            ASSERT_EQ(packed.depth, depth) << which;
            ASSERT_EQ(packed.bytes.size(), host.row_bytes() * std::size_t(host.height)) << which;
            EXPECT_EQ(std::memcmp(packed.bytes.data(), host.bytes.get(), packed.bytes.size()), 0) << which;

            // Back: the host's packed output and the picture FromHostImage makes of the same world.
            PF_EffectWorld world{};
            world.data = const_cast<unsigned char *>(host.bytes.get());
            world.width = n;
            world.height = 1;
            world.rowbytes = A_long(host.row_bytes());
            const Picture want = vbcli::FromHostImage(vbhost::ReadPixels(world, depth));
            const Picture got = vbcli::FromPacked(vbhost::PackWorld(world, depth));
            ASSERT_EQ(got.channels, want.channels) << which;
            ASSERT_EQ(got.bits, want.bits) << which;
            for (std::size_t i = 0; i < got.data.size(); ++i) {
                const float a = got.data[i], b = want.data[i];
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << which << ", sample " << i << ": " << a
                                                                         << " against " << b;
            }
        }
}

// A deep output made an 8-bit or 16-bit file in the world's own bytes holds what the normalised picture FromPacked
// makes of it would be quantised to, with the same channels: values beyond either end, NaN and infinities, half
// steps, and an alpha just short of full scale, which rounds to full but keeps the alpha channel; a single pixel
// that is not opaque among opaque ones first, in the middle or last keeps every alpha.
TEST(CliPictures, DeepOutputsNarrowedInTheirOwnBytesAreTheNormalisedPictureQuantised) {
    const float floats[] = {0.0f, 1.0f, -0.25f, 1.5f, std::nanf(""), INFINITY, -INFINITY, 0.5f / 255.0f,
                            127.5f / 255.0f, std::nextafter(127.5f / 255.0f, 0.0f), 0.3f, 0.5f / 65535.0f,
                            std::nextafter(1.0f, 0.0f), -0.0f, 1e-30f};
    const std::uint16_t shorts[] = {0, 1, 2, 64, 128, 129, 16383, 16384, 16385, 32767, 32768, 32769, 50000, 65535};
    struct Case {
        vbhost::Depth depth;
        float alpha;   // every pixel's but the last's (the last's is full scale), or only pixel `only`'s
        int only = -1;  // (the others' full scale)
    } cases[] = {
        {vbhost::Depth::k16, 32768.0f}, {vbhost::Depth::k16, 65535.0f}, {vbhost::Depth::k16, 32767.0f},
        {vbhost::Depth::k32, 1.0f},     {vbhost::Depth::k32, 2.0f},     {vbhost::Depth::k32, std::nextafter(1.0f, 0.0f)},
        {vbhost::Depth::k32, std::nanf("")},
        {vbhost::Depth::k16, 0.0f, 0},  {vbhost::Depth::k16, 32767.0f, 1}, {vbhost::Depth::k16, 20000.0f, 41},
        {vbhost::Depth::k16, 1.0f, 66}, {vbhost::Depth::k32, 0.5f, 41},    {vbhost::Depth::k32, 0.0f, 66},
    };
    for (const Case &c : cases) {
        const bool sixteen = c.depth == vbhost::Depth::k16;
        const int n = 67;  // more than one block of pixels is not needed; an odd count is
        const auto alphaOf = [&](int i) {
            const float full = sixteen ? 32768.0f : 1.0f;
            return c.only >= 0 ? (i == c.only ? c.alpha : full) : (i + 1 < n ? c.alpha : full);
        };
        vbhost::PackedImage img{n, 1, c.depth, {}};
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 4; ++k) {
                const std::size_t at = std::size_t(4 * i + k);
                if (sixteen) {
                    const std::uint16_t v = k == 0 ? std::uint16_t(alphaOf(i))
                                                   : shorts[std::size_t(i * 3 + k) % std::size(shorts)];
                    img.bytes.resize((at + 1) * 2);
                    std::memcpy(img.bytes.data() + at * 2, &v, 2);
                } else {
                    const float v = k == 0 ? alphaOf(i) : floats[std::size_t(i * 3 + k) % std::size(floats)];
                    img.bytes.resize((at + 1) * 4);
                    std::memcpy(img.bytes.data() + at * 4, &v, 4);
                }
            }
        const std::string which = std::string(sixteen ? "16-bit" : "float") + " world, alpha " + std::to_string(c.alpha) +
                                  (c.only >= 0 ? " at pixel " + std::to_string(c.only) : "");
        const Picture want = vbcli::FromPacked(img);
        const bool opaque = c.only < 0 && c.alpha >= (sixteen ? 32768.0f : 1.0f);
        ASSERT_EQ(want.channels, opaque ? 3 : 4) << which;

        const vbcli::Picture8 got8 = vbcli::FromPackedNarrowed8(vbhost::PackedImage(img));
        ASSERT_EQ(got8.channels, want.channels) << which;
        ASSERT_EQ(got8.data.size(), want.data.size()) << which;
        for (std::size_t i = 0; i < want.data.size(); ++i)
            ASSERT_EQ(unsigned(got8.data[i]), vbcli::QuantizeUnit(want.data[i], 255)) << which << ", sample " << i;

        const vbcli::Picture16 got16 = vbcli::FromPacked16(vbhost::PackedImage(img));
        ASSERT_EQ(got16.channels, want.channels) << which;
        ASSERT_EQ(got16.data.size(), 2 * want.data.size()) << which;
        for (std::size_t i = 0; i < want.data.size(); ++i)
            ASSERT_EQ(unsigned(got16.data[2 * i]) << 8 | got16.data[2 * i + 1], vbcli::QuantizeUnit(want.data[i], 65535))
                << which << ", sample " << i;
    }
    // A grey opaque deep world comes as one channel when asked for, as an 8-bit one does.
    vbhost::PackedImage grey{300, 2, vbhost::Depth::k16, std::vector<unsigned char>(300 * 2 * 8)};
    for (int i = 0; i < 600; ++i)
        for (int k = 0; k < 4; ++k) {
            const std::uint16_t v = k == 0 ? 32768 : std::uint16_t(i * 50);
            std::memcpy(grey.bytes.data() + 8 * i + 2 * k, &v, 2);
        }
    const vbcli::Picture8 one = vbcli::FromPackedNarrowed8(vbhost::PackedImage(grey), true);
    const vbcli::Picture8 three = vbcli::FromPackedNarrowed8(vbhost::PackedImage(grey));
    ASSERT_EQ(one.channels, 1);
    ASSERT_EQ(three.channels, 3);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(one.data[std::size_t(i)], three.data[std::size_t(3 * i)]) << "pixel " << i;
    EXPECT_THROW(vbcli::FromPacked16(vbhost::PackedImage{1, 1, vbhost::Depth::k8, {0, 0, 0, 0}}), std::invalid_argument);
}

// A 16-bit world's samples are narrowed by looking them up: every value a sample can hold, in every channel, with
// the alpha at full scale and short of it, comes out as the normalised picture quantised.
TEST(CliPictures, EverySixteenBitSampleNarrowsAsTheNormalisedPictureQuantised) {
    for (const std::uint16_t alpha : {std::uint16_t(32768), std::uint16_t(20000)}) {
        const int n = 65536;
        vbhost::PackedImage img{n, 1, vbhost::Depth::k16, std::vector<unsigned char>(std::size_t(n) * 8)};
        for (int i = 0; i < n; ++i) {
            // Channel k of pixel i holds i shifted by k thousand, so that each channel sees every value.
            const std::uint16_t argb[4] = {alpha, std::uint16_t(i), std::uint16_t(i + 1000), std::uint16_t(i + 2000)};
            std::memcpy(img.bytes.data() + std::size_t(i) * 8, argb, 8);
        }
        const Picture want = vbcli::FromPacked(img);
        const std::string which = "alpha " + std::to_string(alpha);
        const vbcli::Picture8 got8 = vbcli::FromPackedNarrowed8(vbhost::PackedImage(img));
        const vbcli::Picture16 got16 = vbcli::FromPacked16(vbhost::PackedImage(img));
        ASSERT_EQ(got8.channels, want.channels) << which;
        ASSERT_EQ(got16.channels, want.channels) << which;
        for (std::size_t i = 0; i < want.data.size(); ++i) {
            ASSERT_EQ(unsigned(got8.data[i]), vbcli::QuantizeUnit(want.data[i], 255)) << which << ", sample " << i;
            ASSERT_EQ(unsigned(got16.data[2 * i]) << 8 | got16.data[2 * i + 1], vbcli::QuantizeUnit(want.data[i], 65535))
                << which << ", sample " << i;
        }
    }
}

// 8-bit pictures widened for a deep project are the very bytes the host makes of their 8-bit packing, so that the
// host can lend them as they are: every byte in every channel layout.
TEST(CliPictures, EightBitPicturesWidenedAsTheHostWidensThem) {
    for (vbhost::Depth depth : {vbhost::Depth::k16, vbhost::Depth::k32})
        for (int channels = 1; channels <= 4; ++channels) {
            const std::string which = std::to_string(int(depth)) + " depth, " + std::to_string(channels) + " channel(s)";
            vbcli::Picture8 pic;
            pic.width = 256;
            pic.height = 3;
            pic.channels = channels;
            for (int i = 0; i < 256 * 3 * channels; ++i) pic.data.push_back(static_cast<unsigned char>((i * 37 + i / 256) % 256));
            const vbhost::PackedImage widened = vbcli::ToPackedWidened(pic, depth);
            const vbhost::LayerPixels host =
                vbhost::PackPixels(std::make_shared<const vbhost::PackedImage>(vbcli::ToPacked8(pic)), 1, depth);
            ASSERT_EQ(widened.depth, depth) << which;
            ASSERT_EQ(widened.bytes.size(), host.row_bytes() * std::size_t(host.height)) << which;
            EXPECT_EQ(std::memcmp(widened.bytes.data(), host.bytes.get(), widened.bytes.size()), 0) << which;
        }
}

// A PNG keeps only the channels its picture needs, at every compression level, and decodes to the same pixels;
// the 8-bit writer picks the same channels and bytes as the normalised picture would.
TEST_F(CliTest, PngHoldsOnlyTheChannelsItNeedsAndDecodesToTheSamePixels) {
    struct Case {
        const char *name;
        int channels;
        bool grey, opaque;
        int expected;  // channels in the file
    } cases[] = {
        {"grey opaque RGBA", 4, true, true, 1}, {"grey RGBA with alpha", 4, true, false, 2},
        {"colour opaque RGBA", 4, false, true, 3}, {"colour RGBA with alpha", 4, false, false, 4},
        {"grey RGB", 3, true, true, 1},          {"opaque grey+alpha", 2, true, true, 1},
        {"grey+alpha", 2, true, false, 2},       {"grey", 1, true, true, 1},
    };
    std::mt19937 rng(11);
    for (const Case &c : cases)
        for (int bits : {8, 16})
            for (int level : {0, 1, 4, 9}) {
                const std::string which =
                    std::string(c.name) + ", " + std::to_string(bits) + "-bit, level " + std::to_string(level);
                SCOPED_TRACE(which);
                const float full = bits == 8 ? 255.0f : 65535.0f;
                Picture pic(29, 13, c.channels, bits);
                for (int y = 0; y < pic.height; ++y)
                    for (int x = 0; x < pic.width; ++x) {
                        float *p = pic.at(x, y);
                        const float grey = std::round(std::uniform_real_distribution<float>(0, 1)(rng) * full) / full;
                        const bool has_alpha = c.channels == 2 || c.channels == 4;
                        const int colours = has_alpha ? c.channels - 1 : c.channels;
                        for (int k = 0; k < colours; ++k)
                            p[k] = c.grey ? grey : std::round(float((x * 37 + y * 11 + k * 101) % 256) / 255.0f * full) / full;
                        if (has_alpha) p[c.channels - 1] = c.opaque ? 1.0f : std::round(float((x + y) % 3) / 2.0f * full) / full;
                    }
                vbcli::SetPngCompression(level);
                const std::string file = path("channels.png");
                vbcli::WritePicture(file, pic, bits);
                const Picture back = vbcli::ReadPicture(file);
                ASSERT_EQ(back.channels, c.expected);
                ASSERT_EQ(back.width, pic.width);
                int wrong = 0;
                for (int y = 0; y < pic.height; ++y)
                    for (int x = 0; x < pic.width; ++x)
                        for (int k = 0; k < c.channels; ++k) {
                            const bool alpha = (c.channels == 2 || c.channels == 4) && k == c.channels - 1;
                            const bool back_alpha = back.channels == 2 || back.channels == 4;
                            float v;
                            if (alpha) v = back_alpha ? back.at(x, y)[back.channels - 1] : 1.0f;
                            else v = back.channels >= 3 ? back.at(x, y)[k] : back.at(x, y)[0];
                            wrong += std::fabs(v - pic.at(x, y)[k]) > 1e-6f;
                        }
                EXPECT_EQ(wrong, 0);
                if (bits == 8) {
                    vbcli::Picture8 bytes;
                    bytes.width = pic.width;
                    bytes.height = pic.height;
                    bytes.channels = pic.channels;
                    for (float v : pic.data) bytes.data.push_back(static_cast<unsigned char>(std::lround(v * 255.0f)));
                    const std::string file8 = path("channels8.png");
                    vbcli::WritePicture8(file8, bytes);
                    EXPECT_TRUE(slurp(file8) == slurp(file));
                }
            }
    vbcli::SetPngCompression(vbcli::kDefaultPngCompression);
    EXPECT_THROW(vbcli::SetPngCompression(10), std::invalid_argument);
    EXPECT_THROW(vbcli::SetPngCompression(-1), std::invalid_argument);
}

TEST_F(CliTest, EightAndSixteenBitPicturesWriteAsTheirNormalisedFloatsWould) {
    for (const char *ext : {"png", "pam", "ppm", "pgm", "jpg", "tif", "exr"})
        for (int channels : {1, 3, 4}) {
            const std::string which = std::string(ext) + ", " + std::to_string(channels) + " channels";
            vbcli::Picture8 pic;
            pic.width = 37;
            pic.height = 11;
            pic.channels = channels;
            pic.data.resize(std::size_t(37 * 11 * channels));
            for (std::size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = static_cast<unsigned char>((i * 7) % 256);
            Picture normalised(37, 11, channels, 8);
            for (std::size_t i = 0; i < pic.data.size(); ++i) normalised.data[i] = float(pic.data[i]) * (1.0f / 255.0f);
            const std::string a = path(std::string("bytes.") + ext), b = path(std::string("floats.") + ext);
            vbcli::WritePicture8(a, pic);
            vbcli::WritePicture(b, normalised, 8);
            EXPECT_TRUE(slurp(a) == slurp(b)) << which;

            // 16-bit samples, from 0 to 65535 with the ends and odd values among them; once grey and opaque, which
            // a PNG holds in fewer channels than the picture has.
            for (bool grey : {false, true}) {
                vbcli::Picture16 pic16;
                pic16.width = 37;
                pic16.height = 11;
                pic16.channels = channels;
                Picture normalised16(37, 11, channels, 16);
                for (std::size_t i = 0; i < normalised16.data.size(); ++i) {
                    const std::size_t k = grey ? i / std::size_t(channels) : i;  // the pixel's, when grey
                    unsigned v = k % 5 == 0 ? (k % 2 ? 65535u : 0u) : unsigned((k * 40503u) % 65536u);
                    if (grey && channels == 4 && i % 4 == 3) v = 65535;
                    pic16.data.push_back(static_cast<unsigned char>(v >> 8));
                    pic16.data.push_back(static_cast<unsigned char>(v & 0xff));
                    normalised16.data[i] = float(v) * (1.0f / 65535.0f);
                }
                const vbcli::FileFormat format = vbcli::FormatFromPath(a);
                vbcli::WritePicture16(a, pic16, format);
                vbcli::WritePicture(b, normalised16, 16, format);
                EXPECT_TRUE(slurp(a) == slurp(b)) << which << ", 16 bits" << (grey ? ", grey" : "");
            }
        }
    vbcli::Picture8 bad;
    bad.width = 4;
    bad.height = 4;
    bad.channels = 3;
    bad.data.resize(10);
    EXPECT_THROW(vbcli::WritePicture8(path("bad.png"), bad), vbcli::ImageError);
    EXPECT_FALSE(fs::exists(path("bad.png")));
    vbcli::Picture16 bad16;
    bad16.width = 4;
    bad16.height = 4;
    bad16.channels = 3;
    bad16.data.resize(4 * 4 * 3);  // one byte a sample: half of what it needs
    EXPECT_THROW(vbcli::WritePicture16(path("bad.pam"), bad16, vbcli::FileFormat::kPam), vbcli::ImageError);
    EXPECT_FALSE(fs::exists(path("bad.pam")));
}

// In an 8-bit project a 16-bit depth map reaches the effect as the host narrows it (rounded once to 16 bits and
// again to 8), which rounding the file's values straight to 8 bits would not always match.
TEST_F(CliTest, SixteenBitDepthInAnEightBitProjectIsNarrowedByTheHost) {
    Picture d16(300, 40, 1, 16);
    for (std::size_t i = 0; i < d16.data.size(); ++i) d16.data[i] = float((i * 37) % 65536) / 65535.0f;
    vbcli::WritePicture(path("d16.png"), d16, 16);
    const vbhost::Image narrowed = vbhost::ConvertImage(vbcli::ToHostImage(d16), vbhost::Depth::k8);
    Picture d8(300, 40, 1, 8);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 300; ++x) *d8.at(x, y) = narrowed.at(x, y)[1] / 255.0f;
    vbcli::WritePicture(path("d8.png"), d8, 8);
    Picture texture(23, 17, 3, 8);
    for (std::size_t i = 0; i < texture.data.size(); ++i) texture.data[i] = float((i * 53) % 256) / 255.0f;
    vbcli::WritePicture(path("t.png"), texture, 8);
    const std::vector<std::string> common = {"--texture", path("t.png"), "--oversampling", "2", "--quiet"};
    auto render = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
    };
    render({"render", path("d16.png"), "--bit-depth", "8", "-o", path("from16.png")});
    render({"render", path("d8.png"), "-o", path("from8.png")});
    EXPECT_TRUE(slurp(path("from16.png")) == slurp(path("from8.png")));
}

// The TIFF and OpenEXR codecs are modules loaded from beside the program: a copy of the program with the plug-in
// but without them (or with a module that is not one) fails exactly the reads and writes of their formats, naming
// the module and the loader's reason, and renders every other format.
TEST_F(CliTest, MissingCodecModuleFailsOnlyItsFormat) {
    vbcli::WritePicture(path("d.png"), sceneDepth(240, 24), 8);
    vbcli::WritePicture(path("d.exr"), sceneDepth(240, 24), 32);
    vbcli::WritePicture(path("d.tif"), sceneDepth(240, 24), 16);
    const fs::path bin = dir_ / "bin";
    fs::create_directory(bin);
    fs::copy_file(VELLUMBRA_CLI_PATH, bin / "vellumbra");
    fs::copy_file(VELLUMBRA_PLUGIN_PATH, bin / "Vellumbra.so");
    const std::string program = (bin / "vellumbra").string();
    const std::string exr_module = (bin / "vellumbra-exr.so").string();
    const std::string tiff_module = (bin / "vellumbra-tiff.so").string();

    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: the render succeeds
    };
    const std::string exr_missing = "OpenEXR support (vellumbra-exr.so) could not be loaded: " + exr_module + ": ";
    const std::string tiff_missing = "TIFF support (vellumbra-tiff.so) could not be loaded: " + tiff_module + ": ";
    const Case cases[] = {
        {{"render", path("d.exr"), "-o", path("o.png")}, "cannot read '" + path("d.exr") + "': " + exr_missing},
        {{"render", path("d.tif"), "-o", path("o.png")}, "cannot read '" + path("d.tif") + "': " + tiff_missing},
        {{"render", path("d.png"), "-o", path("o.exr")}, "cannot write '" + path("o.exr") + "': " + exr_missing},
        {{"render", path("d.png"), "-o", path("o.tif")}, "cannot write '" + path("o.tif") + "': " + tiff_missing},
        {{"render", path("d.png"), "--texture", path("d.tif"), "--pattern", "texture", "-o", path("o.png")},
         "cannot read '" + path("d.tif") + "': " + tiff_missing},
        {{"render", path("d.png"), "-o", path("o.png")}, ""},
        {{"render", path("d.png"), "-o", path("o.pam")}, ""},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = cli_runner::RunCli(program.c_str(), c.args);
        if (c.message.empty()) {
            EXPECT_EQ(r.code, 0) << describe(r);
            EXPECT_TRUE(fs::exists(c.args[3])) << c.args[3];
            fs::remove(c.args[3]);
            continue;
        }
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    EXPECT_EQ(listing(), (std::set<std::string>{"bin", "d.exr", "d.png", "d.tif"})) << "nothing left behind";

    RunResult version = cli_runner::RunCli(program.c_str(), {"--version"});
    EXPECT_EQ(version.code, 0) << describe(version);
    EXPECT_NE(version.out.find("Vellumbra effect"), std::string::npos) << describe(version);

    // A file of the module's name that is a shared library without the codec's entry: the loader's own reason.
    fs::copy_file(VELLUMBRA_FAKE_NO_ENTRY_PATH, exr_module);
    RunResult r = cli_runner::RunCli(program.c_str(), {"render", path("d.exr"), "-o", path("o.png")});
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find("OpenEXR support (vellumbra-exr.so) could not be loaded: "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("VellumbraCodecModule"), std::string::npos) << describe(r);
    EXPECT_FALSE(fs::exists(path("o.png")));
}

// "-" reads standard input and writes standard output, giving the same bytes as the files would hold; the report
// that would share standard output with the picture moves to standard error or is left out.
TEST_F(CliTest, StandardInputAndOutputCarryThePictures) {
    vbcli::WritePicture(path("d.png"), sceneDepth(160, 50), 8);
    vbcli::WritePicture(path("d.pgm"), sceneDepth(160, 50), 8);
    const std::vector<std::string> fixed = {"--seed", "3", "--threads", "1", "--pattern", "dots"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), fixed.begin(), fixed.end());
        return args;
    };
    ASSERT_EQ(run(with({"render", path("d.png"), "-o", path("ref.pam")})).code, 0);
    ASSERT_EQ(run(with({"render", path("d.png"), "-o", path("ref.png")})).code, 0);
    const std::string ref_pam = slurp(path("ref.pam")), ref_png = slurp(path("ref.png"));
    const auto before = snapshot();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *stdin_file;  // in the folder, or empty
        const std::string *expected;
    } cases[] = {
        {"PNG in, PAM out by default", with({"render", "-"}), "d.png", &ref_pam},
        {"PGM in, PAM out", with({"render", "-", "-o", "-"}), "d.pgm", &ref_pam},
        {"file in, PNG out", with({"render", path("d.png"), "-o", "-", "--out-format", "png"}), "", &ref_png},
        {"PNG through /dev/stdin", with({"render", "/dev/stdin", "-o", "-", "--out-format", "png"}), "d.png",
         &ref_png},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = c.stdin_file[0] ? runFed(c.args, path(c.stdin_file)) : run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out == *c.expected) << "standard output differs from the file (" << r.out.size() << " bytes vs "
                                          << c.expected->size() << ")";
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(snapshot() == before) << "a file was written";
    }
    // A stereogram piped into the decoder comes out as its depth map, with the report on standard error.
    RunResult d = runFed({"decode", "-", "--out-format", "pgm"}, path("ref.png"));
    ASSERT_EQ(d.code, 0) << describe(d);
    EXPECT_EQ(d.out.rfind("P5\n160 50\n65535\n", 0), 0u) << d.out.substr(0, 20);
    EXPECT_NE(d.err.find("period: "), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("depth map: standard output"), std::string::npos) << d.err;
    EXPECT_TRUE(snapshot() == before) << "a file was written";
}

TEST_F(CliTest, StandardStreamMisusesAreRefused) {
    vbcli::WritePicture(path("d.png"), sceneDepth(60, 20), 8);
    vbcli::WritePicture(path("d.exr"), sceneDepth(60, 20), 32);
    std::ofstream(path("empty"));
    struct Case {
        std::vector<std::string> args;
        const char *stdin_file;
        const char *message;
    } cases[] = {
        {{"render", "-", "-o", path("o.png")}, "d.exr", "read from files only"},
        {{"render", "-", "-o", path("o.png")}, "empty", "'-': the file is empty"},
        {{"render", "-", "--texture", "-", "-o", path("o.png")}, "d.png", "only one of DEPTH, --input and --texture"},
        {{"render", path("d.png"), "-o", "-", "--out-format", "exr"}, "", "--out-format: 'exr' is not one of"},
        {{"render", path("d.png"), "-o", path("o.png"), "--out-format", "png"}, "", "applies to -o - "},
        {{"render", path("d.png"), "-o", "-", "--frames", "1-2"}, "", "holds no frame pattern"},
        {{"decode", path("d.png"), "-o", path("o.pgm"), "--out-format", "pgm"}, "", "applies to -o - "},
    };
    const auto before = snapshot();
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = c.stdin_file[0] ? runFed(c.args, path(c.stdin_file)) : run(c.args);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(snapshot() == before) << "a file was left behind or changed";
    }
}

// An output whose name has no extension takes its format from --out-format: a file so named, /dev/null.
TEST_F(CliTest, OutFormatNamesTheFormatOfAnOutputWithoutExtension) {
    vbcli::WritePicture(path("d.png"), sceneDepth(60, 20), 8);
    RunResult r = run({"render", path("d.png"), "-o", path("stereogram"), "--out-format", "ppm", "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(slurp(path("stereogram")).rfind("P6\n60 20\n255\n", 0), 0u);
    r = run({"render", path("d.png"), "-o", "/dev/null", "--out-format", "png", "--quiet"});
    EXPECT_EQ(r.code, 0) << describe(r);
    r = run({"decode", path("stereogram"), "-o", path("depth"), "--out-format", "pgm", "--period", "20", "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(slurp(path("depth")).rfind("P5\n60 20\n", 0), 0u);
    // Without it such a name is still refused, and a folder's dot is no extension.
    r = run({"render", path("d.png"), "-o", path("stereogram2")});
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find("no extension"), std::string::npos) << describe(r);
    fs::create_directories(path("a.dir"));
    r = run({"render", path("d.png"), "-o", path("a.dir/st"), "--out-format", "pam", "--quiet"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(slurp(path("a.dir/st")).rfind("P7\n", 0), 0u);
}

// PBM (plain and packed, rows padded to whole bytes, 1 black) and PFM (grey and colour, either byte order, rows
// stored bottom first), written here byte by byte.
TEST_F(CliTest, PbmAndPfmAreRead) {
    const int w = 11, h = 3;
    auto black = [](int x, int y) { return (x * 3 + y) % 4 == 0; };
    std::string plain = "P1\n# a comment\n11 3\n", packed = "P4\n11 3\n";
    for (int y = 0; y < h; ++y) {
        unsigned char bytes[2] = {0, 0};
        for (int x = 0; x < w; ++x) {
            plain += black(x, y) ? "1" : "0";
            plain += x % 5 == 4 ? "\n" : " ";
            if (black(x, y)) bytes[x / 8] |= (unsigned char)(0x80 >> (x % 8));
        }
        packed.append(reinterpret_cast<char *>(bytes), 2);
    }
    std::ofstream(path("plain.pbm"), std::ios::binary) << plain;
    std::ofstream(path("packed.pbm"), std::ios::binary) << packed;
    for (const char *name : {"plain.pbm", "packed.pbm"}) {
        SCOPED_TRACE(name);
        Picture p = vbcli::ReadPicture(path(name));
        ASSERT_EQ(p.width, w);
        ASSERT_EQ(p.height, h);
        ASSERT_EQ(p.channels, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) EXPECT_EQ(p.at(x, y)[0], black(x, y) ? 0.0f : 1.0f) << x << "," << y;
    }

    auto value = [](int x, int y, int c) { return float(x) * 0.25f + float(y) * 0.125f - float(c) * 0.5f; };
    for (bool colour : {false, true})
        for (bool little : {false, true}) {
            const int channels = colour ? 3 : 1;
            std::string file = std::string(colour ? "PF" : "Pf") + "\n4 2\n" + (little ? "-1.0" : "1.0") + "\n";
            for (int y = 1; y >= 0; --y)
                for (int x = 0; x < 4; ++x)
                    for (int c = 0; c < channels; ++c) {
                        const float v = value(x, y, c);
                        std::uint32_t bits;
                        std::memcpy(&bits, &v, 4);
                        for (int k = 0; k < 4; ++k) file += char(little ? bits >> (8 * k) : bits >> (24 - 8 * k));
                    }
            const std::string name = std::string(colour ? "rgb" : "grey") + (little ? "-le" : "-be") + ".pfm";
            SCOPED_TRACE(name);
            std::ofstream(path(name), std::ios::binary) << file;
            Picture p = vbcli::ReadPicture(path(name));
            ASSERT_EQ(p.width, 4);
            ASSERT_EQ(p.height, 2);
            ASSERT_EQ(p.channels, channels);
            EXPECT_EQ(p.bits, 32);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 4; ++x)
                    for (int c = 0; c < channels; ++c) EXPECT_EQ(p.at(x, y)[c], value(x, y, c)) << x << "," << y;
        }
    std::ofstream(path("short.pfm"), std::ios::binary) << "Pf\n4 2\n-1.0\nabc";
    std::ofstream(path("noscale.pfm"), std::ios::binary) << "Pf\n4 2\nx\n";
    std::ofstream(path("short.pbm"), std::ios::binary) << "P4\n11 3\nab";
    std::ofstream(path("grey.pbm"), std::ios::binary) << "P1\n2 1\n0 2\n";
    for (const char *bad : {"short.pfm", "noscale.pfm", "short.pbm", "grey.pbm"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(vbcli::ReadPicture(path(bad)), vbcli::ImageError);
    }

    // A float depth map sets a float project, as OpenEXR does.
    RunResult r = run({"render", path("grey-le.pfm"), "-o", path("st.png")});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("32-bit project"), std::string::npos) << r.out;
}

// A name as long as the file system allows is written (its temporary name is cut to fit), and a write refused
// by the file system names the system's reason and leaves nothing behind.
TEST_F(CliTest, LongNamesAndRefusedWrites) {
    vbcli::WritePicture(path("d.png"), sceneDepth(120, 30), 8);
    const std::string long_name = std::string(251, 'a') + ".png";
    RunResult r = run({"render", path("d.png"), "-o", path(long_name), "--quiet"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(fs::exists(path(long_name)));
    fs::remove(path(long_name));

    vbcli::WritePicture(path("d.png"), sceneDepth(400, 200), 8);  // random dots: too many bytes for the limit
    const auto before = snapshot();
    for (const char *name : {"big.tif", "big.png"}) {
        SCOPED_TRACE(name);
        r = runCli({"render", path("d.png"), "-o", path(name), "--out-bits", "16"}, dir_, -1, "", 4096);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find(std::string(name) + "': File too large"), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot() == before) << "a file was left behind";
    }
}

}  // namespace
