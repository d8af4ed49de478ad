// vellumbra render against outputs and sources that are not plain files: pipes, standard input redirected from
// the output, write-protected outputs, a texture on standard input for a sequence, and the warnings for settings
// that do nothing.
#include "tests/cli_test.h"

#include <cerrno>
#include <poll.h>
#include <sys/stat.h>

namespace {

using namespace cli_test;

// Collects everything written into a named pipe while a command runs, without ever blocking: the pipe is open
// for reading before the command starts, so the command's open for writing does not wait, and a command that
// never opens it does not hang the test.
class PipeReader {
public:
    explicit PipeReader(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] { drain(); });
    }
    // The bytes read, once the command has ended.
    std::string Finish() {
        done_ = true;
        thread_.join();
        ::close(fd_);
        return bytes_;
    }

private:
    void drain() {
        char chunk[65536];
        for (;;) {
            const bool last = done_;  // read once more after the command ended, then stop
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 20);
            ssize_t n;
            while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) bytes_.append(chunk, std::size_t(n));
            if (last) return;
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::string bytes_;
    std::thread thread_;
};

// Feeds bytes into a named pipe once a reader opens it, giving up after a few seconds without one.
std::thread feedPipe(const std::string &path, const std::string &bytes) {
    return std::thread([path, bytes] {
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 500; ++tries) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, 0);  // blocking from here: the reader is there
        ::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    });
}

class CliHostileTest : public CliTest {
protected:
    void SetUp() override {
        vbcli::WritePicture(path("d.png"), depthMap(320, 64, [](int x, int y) { return (x * 3 + y) % 256; }), 8);
        vbcli::WritePicture(path("d.pgm"), depthMap(320, 64, [](int x, int y) { return (x * 3 + y) % 256; }), 8);
    }
    bool isFifo(const std::string &name) const { return fs::is_fifo(fs::symlink_status(path(name))); }
};

// A pipe (or a link to one) as output gets the picture as a stream and stays a pipe; formats that cannot stream
// are refused and the pipe is left alone.
TEST_F(CliHostileTest, PipeOutputsAreWrittenNotReplaced) {
    ASSERT_EQ(run({"render", path("d.png"), "-o", path("plain.ppm")}).code, 0);
    ASSERT_EQ(run({"render", path("d.png"), "-o", path("plain.png")}).code, 0);
    struct Case {
        std::string out;        // what -o names
        bool link;              // -o names a symbolic link to the pipe
        std::string expected;   // the regular file whose bytes the pipe must carry, or "" for a refusal
        std::string message;
    } cases[] = {
        {"p.ppm", false, "plain.ppm", ""},
        {"p.png", false, "plain.png", ""},
        {"lp.ppm", true, "plain.ppm", ""},
        {"p.exr", false, "", "not to a pipe or a device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        const std::string fifo = c.link ? "target-of-" + c.out : c.out;
        ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0644), 0);
        if (c.link) fs::create_symlink(path(fifo), path(c.out));
        PipeReader reader(path(fifo));
        const RunResult r = run({"render", path("d.png"), "-o", path(c.out)});
        const std::string got = reader.Finish();
        EXPECT_TRUE(isFifo(fifo)) << "the pipe was replaced: " << describe(r);
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path(c.out))));
        }
        if (c.expected.empty()) {
            EXPECT_EQ(r.code, 2) << describe(r);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_EQ(r.code, 0) << describe(r);
            EXPECT_TRUE(got == slurp(path(c.expected))) << "the pipe carried " << got.size() << " bytes";
        }
    }
}

// Standard input redirected from a file is that file: an output that would replace it is refused, whichever
// layer standard input gives.
TEST_F(CliHostileTest, StandardInputIsNotOverwritten) {
    struct Case {
        std::vector<std::string> args;
        std::string fed;  // the file on standard input, also the output
    } cases[] = {
        {{"render", "-", "-o", path("d.png")}, "d.png"},
        {{"render", path("d.pgm"), "--input", "-", "-o", path("d.png")}, "d.png"},
        {{"render", path("d.pgm"), "--texture", "-", "-o", path("d.png")}, "d.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        const auto before = snapshot();
        const RunResult r = runFed(c.args, path(c.fed));
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find("would overwrite the source"), std::string::npos) << describe(r);
        EXPECT_TRUE(snapshot() == before) << "a file changed";
    }
}

// A write-protected output is refused, naming it, unless --force allows it; a writable one is replaced as ever.
TEST_F(CliHostileTest, WriteProtectedOutputNeedsForce) {
    struct Case {
        mode_t mode;
        bool force;
        int code;
    } cases[] = {{0444, false, 2}, {0444, true, 0}, {0644, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.force ? " --force" : ""));
        const std::string out = path("o.png");
        { std::ofstream(out) << "old"; }
        ::chmod(out.c_str(), c.mode);
        std::vector<std::string> args{"render", path("d.png"), "-o", out};
        if (c.force) args.push_back("--force");
        const RunResult r = run(args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        if (c.code == 2) {
            EXPECT_NE(r.err.find("'" + out + "' is write-protected"), std::string::npos) << describe(r);
            EXPECT_TRUE(slurp(out) == "old") << "the protected file changed";
        } else {
            EXPECT_TRUE(slurp(out) != "old") << "the output was not replaced";
        }
        ::chmod(out.c_str(), 0644);
        fs::remove(out);
    }
}

// A depth map read from a named pipe is read once, not used up by a look at its header first.
TEST_F(CliHostileTest, DepthMapFromAPipe) {
    ASSERT_EQ(run({"render", path("d.pgm"), "-o", path("plain.png")}).code, 0);
    ASSERT_EQ(::mkfifo(path("in.pgm").c_str(), 0644), 0);
    std::thread feeder = feedPipe(path("in.pgm"), slurp(path("d.pgm")));
    // Interrupted if still running after a minute: a reader that waits for a second writer on the pipe would
    // hang for ever.
    cli_runner::RunOptions opt;
    opt.signal = SIGINT;
    opt.when = [] { return false; };
    const RunResult r =
        cli_runner::RunCli(VELLUMBRA_CLI_PATH, {"render", path("in.pgm"), "-o", path("piped.png")}, opt);
    feeder.join();
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(slurp(path("piped.png")) == slurp(path("plain.png")));
}

// A layer on standard input serves every frame of a sequence.
TEST_F(CliHostileTest, StandardInputLayerServesEveryFrame) {
    for (int f = 1; f <= 3; ++f)
        vbcli::WritePicture(path("s" + std::to_string(f) + ".png"),
                            depthMap(320, 64, [f](int x, int y) { return (x * f + y) % 256; }), 8);
    vbcli::WritePicture(path("tex.png"), depthMap(24, 24, [](int x, int y) { return (x * 9 + y * 5) % 256; }), 8);
    for (const std::string flag : {"--texture", "--input"}) {
        SCOPED_TRACE(flag);
        const RunResult fed = runFed({"render", path("s#.png"), "--frames", "1-3", flag, "-", "-o",
                                      path("fed#.png"), "--threads", "2", "--quiet"},
                                     path("tex.png"));
        ASSERT_EQ(fed.code, 0) << describe(fed);
        const RunResult named = run({"render", path("s#.png"), "--frames", "1-3", flag, path("tex.png"), "-o",
                                     path("named#.png"), "--quiet"});
        ASSERT_EQ(named.code, 0) << describe(named);
        for (int f = 1; f <= 3; ++f)
            EXPECT_TRUE(slurp(path("fed" + std::to_string(f) + ".png")) ==
                        slurp(path("named" + std::to_string(f) + ".png")))
                << "frame " << f;
    }
}

// Settings the output cannot use are named in a warning; the same settings where they count give none.
TEST_F(CliHostileTest, UselessSettingsAreWarnedOf) {
    vbcli::WritePicture(path("big.png"), depthMap(400, 100, [](int, int) { return 128; }), 8);
    vbcli::WritePicture(path("tex.png"), depthMap(24, 24, [](int x, int y) { return (x * 9 + y * 5) % 256; }), 8);
    const std::string d = path("d.png");
    struct Case {
        std::vector<std::string> args;
        std::string warning;  // "" for none
    } cases[] = {
        {{"--png-compression", "3", "-o", path("o.ppm")}, "--png-compression is ignored"},
        {{"--png-compression", "3", "-o", path("o.png")}, ""},
        {{"--seed", "5", "--texture", path("tex.png"), "-o", path("o.png")}, "--seed is ignored"},
        {{"--seed", "5", "-o", path("o.png")}, ""},
        {{"--pattern", "color-dots", "-o", path("o.pgm")}, "the colour dots are written as grey"},
        {{"--pattern", "color-dots", "-o", path("o.ppm")}, ""},
        {{"--input", path("big.png"), "-o", path("o.png")}, "(320x64) is smaller than the input"},
        {{"--input", d, "-o", path("o.png")}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"render", d};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[2] + " " + args[3] + " " + args.back());
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << describe(r);
        if (c.warning.empty()) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << describe(r);
        } else {
            EXPECT_NE(r.err.find("warning: "), std::string::npos) << describe(r);
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << describe(r);
        }
    }
    const RunResult small = run({"render", d, "--input", path("big.png"), "-o", path("o.png")});
    EXPECT_NE(small.err.find("(400x100)"), std::string::npos) << "both sizes are named: " << describe(small);
}

// Both helps list the exit statuses a script has to tell apart.
TEST_F(CliHostileTest, HelpListsExitStatus) {
    const std::vector<std::vector<std::string>> helps{{"--help"}, {"render", "--help"}};
    for (const std::vector<std::string> &args : helps) {
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 0);
        for (const char *line : {"exit status: 0 done", "1 the effect failed", "2 a file or option error"})
            EXPECT_NE(r.out.find(line), std::string::npos) << args.back() << " lacks " << line;
    }
}

}  // namespace
