// The vellumbra program and its commands, run as a subprocess on files made here: effect flags, errors, info, help,
// demo, version and warnings.
#include "tests/cli_test.h"

namespace {

using namespace cli_test;

// Renders one 240x80 depth map with several flag sets and compares the pictures read back. The
// pattern decides the channel count and the colours, and --blur changes the output only together
// with --post.
TEST_F(CliTest, EffectFlagsReachTheEffect) {
    vbcli::WritePicture(path("d.png"), sceneDepth(240, 80), 8);
    // A fixed seed, one thread and oversampling 1 make each render repeatable, so pictures from
    // different flag sets can be compared sample for sample. A nonzero exit is reported, but the
    // file is still read back.
    auto render = [&](std::vector<std::string> extra, const std::string &out) {
        std::vector<std::string> args = {"render", path("d.png"), "--seed", "3", "--threads", "1", "--oversampling", "1",
                                         "-o", path(out), "--quiet"};
        // Extra flags go after the fixed ones, so a case can repeat or add to them.
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
        return vbcli::ReadPicture(path(out));
    };
    // True only if every sample is exactly 0.0 or 1.0; a picture with no samples also counts as
    // true.
    auto onlyBlackAndWhite = [](const Picture &p) {
        for (float v : p.data)
            if (v != 0.0f && v != 1.0f) return false;
        return true;
    };
    Picture dots = render({"--pattern", "dots"}, "dots.png");
    EXPECT_EQ(dots.channels, 1) << "an opaque stereogram of black and white dots is written as grey";
    EXPECT_TRUE(onlyBlackAndWhite(dots)) << "Random Dots are black or white";
    Picture colour = render({"--pattern", "color-dots"}, "colour.png");
    EXPECT_EQ(colour.channels, 3) << "an opaque stereogram is written without alpha";
    EXPECT_FALSE(onlyBlackAndWhite(colour)) << "--pattern color-dots gave black and white dots";
    Picture plain = render({}, "plain.png");
    Picture blurred = render({"--post", "--blur", "2"}, "blurred.png");
    Picture unposted = render({"--blur", "2"}, "unposted.png");
    // Exact equality of the sample vectors relies on the fixed seed and thread count set in the
    // render helper.
    EXPECT_TRUE(plain.data == unposted.data) << "without --post, --blur must change nothing";
    EXPECT_FALSE(plain.data == blurred.data) << "--post --blur 2 changed nothing";
    EXPECT_TRUE(plain.data == dots.data) << "the default pattern is Random Dots";
}

// Each case gives the arguments, a substring the error must contain, and the exit code. Every case
// must also write exactly one line to stderr and leave the directory as it was.
TEST_F(CliTest, ErrorsNameTheCulpritAndLeaveNoOutput) {
    vbcli::WritePicture(path("d.png"), sceneDepth(200, 60), 8);
    // A text file with a .png name, so reading it as a picture fails.
    std::ofstream(path("junk.png")) << "not a png";
    struct Case {
        std::vector<std::string> args;
        const char *message;
        int code;
    };
    // A JPEG cut short, which libjpeg would decode with grey in place of its missing part.
    vbcli::WritePicture(path("whole.jpg"), sceneDepth(200, 60), 8);
    // The whole JPEG is read back so only its first third can be written to cut.jpg; the complete
    // file is then removed so it plays no part in the cases.
    std::string jpeg = slurp(path("whole.jpg"));
    std::ofstream(path("cut.jpg"), std::ios::binary) << jpeg.substr(0, jpeg.size() / 3);
    fs::remove(path("whole.jpg"));
    // A binary PGM whose header gives width 30001 and height 1, followed by 30001 bytes of pixel
    // data. That is one pixel wider than the 30000 limit named in the expected message.
    std::ofstream(path("wide.pgm"), std::ios::binary) << "P5\n30001 1\n255\n" << std::string(30001, '\x80');
    fs::create_directory(path("sub"));
    const std::string out = path("out.png");
    // Exit code 1 appears only for the two plug-ins that load but fail while rendering. Every
    // other case, including usage errors and unreadable files, expects 2.
    const Case cases[] = {
        {{"render", path("cut.jpg"), "-o", out}, "cut.jpg': damaged JPEG data (Premature end of JPEG file)", 2},
        {{"render", path("wide.pgm"), "-o", out}, "is 30001x1 pixels; the host takes layers of at most 30000", 2},
        {{"render", path("d.png"), "--input", path("wide.pgm"), "-o", out}, "the input '", 2},
        {{"render", path("d.png"), "-o", out, "--period", "400.0001"}, "400.0001 is out of range; enter a value between 10 and 400", 2},
        {{"render", path("sub"), "-o", out}, "sub': it is a directory", 2},
        {{"render", path("d.png"), "-o", path("sub")}, "sub': it is a directory; name a picture file in it (use .png", 2},
        {{"render", path("d.png"), "-o", path("noext")}, "noext': the name has no extension to pick the picture format (use .png", 2},
        {{"render", path("d.png"), "-o", ""}, "-o: the file name is empty", 2},
        {{"render", path("d.png"), "-o", out, "--texture", ""}, "--texture: the file name is empty", 2},
        {{"decode", path("d.png"), "-o", ""}, "-o: the file name is empty", 2},
        {{"render", path("d.####.png"), "--frames", "1-2000000000", "-o", path("o.####.png")}, "beyond the last frame number", 2},
        {{"render", path("missing.png"), "-o", out}, "missing.png", 2},
        {{"render", path("junk.png"), "-o", out}, "junk.png", 2},
        {{"render", path("d.png"), "-o", out, "--texture", path("missing-tex.png")}, "missing-tex.png", 2},
        {{"render", path("d.png"), "-o", out, "--frobnicate"}, "unknown option '--frobnicate'", 2},
        {{"render", path("d.png"), "-o", out, "--period", "5"}, "--period 5", 2},
        {{"render", path("d.png"), "-o", out, "--period", "abc"}, "--period: 'abc' is not a number", 2},
        {{"render", path("d.png"), "-o", out, "--oversampling", "11"}, "--oversampling 11", 2},
        {{"render", path("d.png"), "-o", out, "--blur", "101", "--post"}, "--blur 101", 2},
        {{"render", path("d.png"), "-o", out, "--pattern", "stripes"}, "--pattern: 'stripes'", 2},
        {{"render", path("d.png"), "-o", out, "--pattern", "texture"}, "--texture FILE", 2},
        {{"render", path("depth.####.png"), "-o", out}, "no --frames", 2},
        {{"render", path("d.png"), "-o", out, "--frames", "1-3"}, "holds no frame pattern", 2},
        {{"render", path("d.png"), "-o", path("out.jpg"), "--out-bits", "16"}, "JPEG", 2},
        {{"render", path("d.png"), "-o", path("out.bmp")}, "unknown picture format", 2},
        {{"render", path("d.png"), "-o", path("d.png/out.png")}, "d.png/out.png", 2},
        {{"render", path("d.png"), "-o", out, "--plugin", path("nothing.so")}, "nothing.so", 2},
        {{"render", path("d.png"), "-o", out, "--plugin", VELLUMBRA_FAKE_NO_ENTRY_PATH}, "cannot load plug-in", 2},
        {{"render", path("d.png"), "-o", out, "--plugin", VELLUMBRA_FAKE_FAILING_PATH}, "error 4", 1},
        {{"render", path("d.png"), "-o", out, "--plugin", VELLUMBRA_FAKE_TRAP_PATH},
         "called the host function PF_InteractCallbacks.progress", 1},
        {{"render"}, "no DEPTH", 2},
        {{"render", path("d.png"), "-o", path("d.png")}, "would overwrite the source", 2},
        {{"render", path("d.png"), "--texture", path("d.png"), "-o", path("./d.png")}, "would overwrite", 2},
        {{"decode", path("d.png"), "-o", path("d.png")}, "would overwrite the stereogram", 2},
        {{"decode", path("missing.png"), "-o", out}, "missing.png", 2},
        {{"decode", path("d.png"), "-o", out, "--mode", "sideways"}, "--mode: 'sideways'", 2},
        {{"info", "--plugin", VELLUMBRA_FAKE_NO_ENTRY_PATH}, "cannot load plug-in", 2},
        {{"paint"}, "unknown command 'paint'", 2},
    };
    // The directory is recorded once before all cases and every case is compared with it. A file
    // left behind by one case therefore also fails each later case, until something removes it.
    const auto before = snapshot();
    for (const Case &c : cases) {
        // The arguments joined with spaces label the case in any failure message.
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
        // Exactly one newline: the whole error is a single line that ends with a newline.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_TRUE(snapshot() == before) << "a file was left behind or changed";
    }
}

// Reads the parameter listing printed by info. It keeps only lines that start with two spaces
// followed by a digit, and from each takes the text between its first two double quotes.
TEST_F(CliTest, InfoListsTheParametersInOrder) {
    RunResult r = run({"info"});
    ASSERT_EQ(r.code, 0) << describe(r);
    // The trailing empty string expects a thirteenth effect parameter whose quoted name is empty.
    const char *names[] = {"Depth Map Layer", "Pattern",           "Dot Contrast", "Texture Layer", "Texture Transform",
                           "Stereogram Type", "Repetition Period (px)", "Oversampling", "Post-Processing", "Enable",
                           "Blur",            "Sharpen",           ""};
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> found;
    while (std::getline(lines, line)) {
        std::size_t q = line.find('"');
        // Indexing line[2] is valid even when the line is exactly two spaces long, because
        // std::string yields '\0' at its size.
        if (line.rfind("  ", 0) == 0 && q != std::string::npos && std::isdigit(static_cast<unsigned char>(line[2])))
            found.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
    }
    // found[0] is the input layer; found[1] to found[13] are matched against names in order.
    ASSERT_EQ(found.size(), 14u) << r.out;  // the input layer, then the effect's own
    for (int i = 0; i < 13; ++i) EXPECT_EQ(found[i + 1], names[i]) << "parameter " << i + 1;
    // Checks the exact spacing of a slider line: valid range, slider range and default value.
    EXPECT_NE(r.out.find("Repetition Period (px)\"  valid 10 to 400, slider 10 to 300, default 100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Random Dots|Random Color Dots|Texture\", default 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exported symbols: EffectMain PluginDataEntryFunction\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name:         Vellumbra"), std::string::npos) << r.out;
}

// Each command's --help must exit 0 and print a usage line naming that command.
TEST_F(CliTest, HelpDescribesEveryCommand) {
    for (const char *cmd : {"render", "demo", "decode", "info"}) {
        RunResult r = run({cmd, "--help"});
        EXPECT_EQ(r.code, 0) << cmd;
        EXPECT_NE(r.out.find(std::string("usage: vellumbra ") + cmd), std::string::npos) << cmd << ": " << r.out;
    }
    // Render help also states each parameter's valid range and default, in a format different from
    // info's.
    RunResult r = run({"render", "--help"});
    EXPECT_NE(r.out.find("\"Repetition Period (px)\": 10 to 400, default 100"), std::string::npos) << r.out;
}

// The demo writes the stereogram at the given name and its depth map beside it, with ".depth"
// before the extension. Both names are printed on stdout, and the two pictures have the same size.
TEST_F(CliTest, DemoWritesStereogramAndDepth) {
    RunResult r = run({"demo", "-o", path("demo.png")});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find(path("demo.png")), std::string::npos);
    EXPECT_NE(r.out.find(path("demo.depth.png")), std::string::npos);
    Picture st = vbcli::ReadPicture(path("demo.png"));
    Picture depth = vbcli::ReadPicture(path("demo.depth.png"));
    EXPECT_EQ(st.width, depth.width);
    EXPECT_EQ(st.height, depth.height);
    // Decoding the demo without --period must find a period within 1 px of 100, the default that
    // info reports.
    RunResult d = run({"decode", path("demo.png"), "-o", path("dec.png")});
    ASSERT_EQ(d.code, 0) << describe(d);
    EXPECT_NEAR(parsePeriod(d.out), 100.0, 1.0) << d.out;
}

// Both spellings print exactly two lines on stdout and nothing on stderr. The first line starts
// with "vellumbra " followed by a digit, and the output also names the effect.
TEST_F(CliTest, VersionNamesTheProgramAndTheEffectWithoutLoadingIt) {
    for (const char *spelling : {"--version", "version"}) {
        RunResult r = run({spelling});
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_EQ(r.out.rfind("vellumbra ", 0), 0u) << r.out;
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.out[std::string("vellumbra ").size()]))) << r.out;
        EXPECT_NE(r.out.find("Vellumbra effect "), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Settings the effect ignores for the chosen pattern and switch are named, one line each, even with --quiet; the
// picture is still written, and settings that take effect draw no warning.
TEST_F(CliTest, IgnoredSettingsAreWarnedOf) {
    vbcli::WritePicture(path("d.png"), sceneDepth(120, 30), 8);
    vbcli::WritePicture(path("t.png"), sceneDepth(30, 30), 8);
    const std::string tex = path("t.png");
    // Warnings lists the substrings stderr must contain. Only those starting with "--" begin a new
    // line; any other substring continues the line before it.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--contrast", "50"}, {"--contrast 50 is ignored: the effect disables \"Dot Contrast\" while the pattern is Random Dots"}},
        {{"--texture", tex, "--contrast", "50"}, {"--contrast 50 is ignored", "while the pattern is Texture"}},
        {{"--blur", "2", "--sharpen", "1"},
         {"--blur 2 is ignored: the effect disables \"Blur\" while post-processing is off (--post)",
          "--sharpen 1 is ignored: the effect disables \"Sharpen\""}},
        {{"--pattern", "dots", "--texture", tex}, {"--texture " + tex + " is ignored: the effect disables \"Texture Layer\""}},
        {{"--texture-transform", "resize"}, {"--texture-transform resize is ignored: the effect disables \"Texture Transform\""}},
        {{"--contrast", "10", "--contrast", "20"}, {"--contrast 20 is ignored"}},
        {{"--pattern", "color-dots", "--contrast", "50"}, {}},
        {{"--post", "--blur", "2", "--sharpen", "1"}, {}},
        {{"--texture", tex, "--texture-transform", "resize"}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"render", path("d.png"), "-o", path("o.png"), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string label;
        for (const std::string &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        // Removing the old output first makes the exists check prove that this run wrote the
        // picture.
        fs::remove(path("o.png"));
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(fs::exists(path("o.png")));
        // The expected line count is the number of substrings that start with "--". For example,
        // {"--contrast 50 is ignored", "while the pattern is Texture"} expects one line, and an
        // empty list expects no stderr output at all.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.warnings.empty() ? 0 : std::ptrdiff_t(
            std::count_if(c.warnings.begin(), c.warnings.end(), [](const std::string &w) { return w.rfind("--", 0) == 0; })))
            << r.err;
        for (const std::string &w : c.warnings) EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
        if (!c.warnings.empty()) {
            // Each warning line begins with this prefix; only the start of stderr is checked.
            EXPECT_EQ(r.err.rfind("vellumbra: warning: ", 0), 0u) << r.err;
        }
    }
}

// The period a too-narrow depth map is said to fit draws, the next one up draws nothing: the warning names the
// effect's own limit. In a sequence each such frame is named, and a transparent depth map is mentioned once.
TEST_F(CliTest, DepthMapsThatDrawNothingOrHaveAlphaAreWarnedOf) {
    // The depth map is 99 px wide, one less than the default period of 100.
    vbcli::WritePicture(path("n.png"), sceneDepth(99, 8), 8);
    RunResult r = run({"render", path("n.png"), "-o", path("o.pam"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    const std::string head = "vellumbra: warning: nothing is drawn: the depth map is 99 px wide, narrower than one "
                             "repetition at period 100; a period of at most ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    // Reads the integer printed right after the message head. This is the largest period the
    // effect says still draws, and it must lie from 10 up to 99.
    const int fits = std::atoi(r.err.c_str() + head.size());
    ASSERT_GE(fits, 10);
    ASSERT_LT(fits, 100);
    // Treats a picture without alpha as drawn. Otherwise it visits the last channel of each pixel,
    // stepping by the channel count, and counts the picture as drawn if any alpha sample is above
    // zero.
    auto drawn = [&](const std::string &file) {
        Picture p = vbcli::ReadPicture(path(file));
        if (!p.has_alpha()) return true;
        for (std::size_t i = std::size_t(p.channels - 1); i < p.data.size(); i += std::size_t(p.channels))
            if (p.data[i] > 0.0f) return true;
        return false;
    };
    EXPECT_FALSE(drawn("o.pam"));
    // At the period the warning named, the render draws. Run without --quiet, it must also print
    // nothing at all on stderr.
    r = run({"render", path("n.png"), "-o", path("fits.pam"), "--period", std::to_string(fits)});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(drawn("fits.pam"));
    // One period larger draws nothing again, so the printed number is the exact limit.
    r = run({"render", path("n.png"), "-o", path("over.pam"), "--period", std::to_string(fits + 1), "--quiet"});
    EXPECT_NE(r.err.find("nothing is drawn"), std::string::npos) << r.err;
    EXPECT_FALSE(drawn("over.pam"));

    // A 1x1 depth map, narrower than even the smallest period the effect accepts.
    vbcli::WritePicture(path("one.png"), sceneDepth(1, 1), 8);
    r = run({"render", path("one.png"), "-o", path("o1.png"), "--quiet"});
    EXPECT_NE(r.err.find("1 px wide"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not even the smallest period, 10, fits"), std::string::npos) << r.err;

    // Frames 1 and 2 too narrow, frame 3 wide enough; all of them partly transparent; four sizes in all.
    const int widths[] = {40, 99, 160, 200};
    for (int f = 1; f <= 4; ++f) {
        // A grey-plus-alpha frame whose height is 10+f, giving 11 to 14 rows. Column 0 has alpha
        // 0.5 and every other column is opaque, so each frame is partly transparent.
        Picture p(widths[f - 1], 10 + f, 2, 8);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) p.at(x, y)[0] = 0.5f, p.at(x, y)[1] = x == 0 ? 0.5f : 1.0f;
        vbcli::WritePicture(path("s." + std::to_string(f) + ".png"), p, 8);
    }
    // The single "#" stands for the frame number, so frames 1 to 4 read s.1.png to s.4.png and
    // write o.1.png to o.4.png.
    r = run({"render", path("s.#.png"), "--frames", "1-4", "-o", path("o.#.png"), "--threads", "1"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.err.find("warning: frame 1: nothing is drawn: the depth map is 40 px wide"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: frame 2: nothing is drawn: the depth map is 99 px wide"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 3: nothing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("frame 4: nothing"), std::string::npos) << r.err;
    const std::string alpha = "is partly transparent; the effect ignores a depth map's alpha";
    EXPECT_NE(r.err.find(alpha), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(alpha), r.err.rfind(alpha)) << "said more than once: " << r.err;
    // Three lines in all: one for each of the two narrow frames, plus one alpha warning for the
    // whole sequence.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    // Frames of differing sizes are summarised with their count and each width x height in frame
    // order.
    EXPECT_NE(r.out.find("wrote 4 frames (4 sizes: 40x11 99x12 160x13 200x14, "), std::string::npos) << r.out;
}

}  // namespace
