// The renderer on a render farm: outputs that never replace a source, frames reproducible whatever the thread
// count or slice, signals, outputs that no death leaves half-written, and the resume and failure options.
#include "cli/job/frames.h"
#include "cli/job/memory_budget.h"
#include "cli/job/output_safety.h"
#include "cli/job/render_job.h"
#include "cli/job/thread_random.h"
#include "cli/pictures/file_paths.h"
#include "cli/pictures/output_file.h"
#include "cli/pictures/picture.h"
#include "tests/cli_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vbcli::Picture;

namespace {

using cli_runner::RunOptions;
using cli_runner::RunResult;

// Runs the renderer as a child process, and calls its library functions directly, to check how it
// behaves on a render farm. Each FarmTest gets its own scratch folder. snapshot() records every
// file in that folder so a refused run can be shown to have changed nothing, and hiddenFiles()
// finds temporary names left behind. depthFrame and writeDepthSequence make depth sequences whose
// frames differ. Tests pass RunOptions to set up the child (signal dispositions, resource limits)
// and to send a signal once a condition holds. They then check the exit code or signal, the stderr
// text, peak resident memory and the files on disk. The memory tests are skipped under
// AddressSanitizer.
std::string slurp(const std::string &path) { return cli_runner::Slurp(path); }
std::string describe(const RunResult &r) { return cli_runner::Describe(r); }

// Runs the renderer with the arguments, capturing its streams and how it ended.
RunResult runCli(const std::vector<std::string> &args, const RunOptions &opt = {}) {
    // VELLUMBRA_CLI_PATH must be defined as a macro when this file is compiled, or the file does
    // not build.
    return cli_runner::RunCli(VELLUMBRA_CLI_PATH, args, opt);
}

class FarmTest : public ::testing::Test {
protected:
    // `name` may hold subfolders or a frame placeholder such as "####"; it is joined under the
    // test's own folder.
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    // Every file under the folder (links as links) with its content, to see that nothing was added or changed.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        // A default recursive_directory_iterator does not descend through links to folders, so a
        // linked folder is recorded once, as a link, and not walked twice.
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            const std::string rel = fs::relative(e.path(), dir_).string();
            // A link is recorded by its target text rather than its content, so replacing a link
            // with a file, or pointing it elsewhere, shows up as a change even when the bytes
            // match.
            if (e.is_symlink()) files[rel] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file()) files[rel] = slurp(e.path().string());
            else files[rel] = "(folder)";
        }
        return files;
    }
    // Names in the folder that are not finished outputs or sources: temporary files left behind.
    std::vector<std::string> hiddenFiles() const {
        std::vector<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            // The iterator never yields an empty filename, so name[0] is in range. A leftover
            // temporary file is expected to start with a dot or to contain ".tmp".
            if (name[0] == '.' || name.find(".tmp") != std::string::npos) names.push_back(name);
        }
        return names;
    }
    cli_runner::ScratchFolder scratch_{"vellumbra-farm"};
    // dir_ must stay declared after scratch_: members initialise in declaration order, and
    // swapping them would call dir() on a folder that is not yet constructed.
    const fs::path dir_ = scratch_.dir();
};

// A depth map with a disk whose place depends on `shift`, so that frames differ.
Picture depthFrame(int w, int h, int shift) {
    // One channel at 8 bits, values 0.1 outside the disk and 0.8 inside it.
    Picture p(w, h, 1, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The disk's centre x is w/4 plus (shift*7) mod (w/2), and its radius is 0.3h. For
            // w=160, h=60: frame 1 centres at x=47, frame 12 at 40+(84 mod 80)=44, radius 18. w
            // must be at least 2, or the modulo divides by zero.
            const double dx = x - (w * 0.25 + shift * 7 % (w / 2)), dy = y - h * 0.5;
            p.at(x, y)[0] = dx * dx + dy * dy < (h * 0.3) * (h * 0.3) ? 0.8f : 0.1f;
        }
    return p;
}

void writeDepthSequence(const std::string &pattern, int first, int last, int w = 160, int h = 60) {
    // Frames run from first to last inclusive. The pattern must contain a frame placeholder, or
    // every frame writes the same file.
    for (int f = first; f <= last; ++f) vbcli::WritePicture(vbcli::ExpandFramePattern(pattern, f), depthFrame(w, h, f), 8);
}

// ---------------------------------------------------------------- no source is ever overwritten

TEST_F(FarmTest, AnOutputThatWouldReplaceASourceOrAnotherOutputRefusesTheWholeRun) {
    fs::create_directories(path("in"));
    fs::create_directories(path("tx"));
    writeDepthSequence(path("in/d.####.png"), 1, 12);
    writeDepthSequence(path("tx/####.png"), 1, 4);
    writeDepthSequence(path("####.png"), 1, 12);
    writeDepthSequence(path("plate.####.png"), 1, 4);
    fs::create_directories(path("o"));
    // o/hard.0002.png shares its inode with plate.0003.png, so in the fourth case frame 2's output
    // is frame 3's --input under another name.
    fs::create_hard_link(path("plate.0003.png"), path("o/hard.0002.png"));
    // The link's target is frame 4's depth map, while its own name is frame 1's output.
    fs::create_symlink(path("in/d.0004.png"), path("o/link.0001.png"));
    writeDepthSequence(path("o/twin.####.png"), 1, 1);
    // twin.0001 and twin.0003 become one file, so frames 1 and 3 of the same run would write the
    // same inode.
    fs::create_hard_link(path("o/twin.0001.png"), path("o/twin.0003.png"));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> named;  // both files the message must name
    };
    const std::vector<Case> cases = {
        // A fixed texture that one frame's output would replace.
        {{path("in/d.####.png"), "--frames", "1-4", "--texture", path("tx/0003.png"), "-o", path("tx/####.png")},
         {"frame 3's output '" + path("tx/0003.png") + "'", "frame 1's texture"}},
        // The same with the layer the effect is applied to.
        {{path("in/d.####.png"), "--frames", "1-4", "--input", path("tx/0002.png"), "-o", path("tx/####.png")},
         {"frame 2's output", "'" + path("tx/0002.png") + "' (frame 1's input)"}},
        // Frame 1 writes 0011.png, which frame 11 reads as its depth map.
        {{path("####.png"), "--frames", "1-12", "-o", path("%03d1.png")},
         {"frame 1's output '" + path("0011.png") + "'", "frame 11's depth map"}},
        // A hard link to another frame's input.
        {{path("in/d.####.png"), "--frames", "1-4", "--input", path("plate.####.png"), "-o", path("o/hard.####.png")},
         {"frame 2's output '" + path("o/hard.0002.png") + "'", "'" + path("plate.0003.png") + "'"}},
        // A symbolic link to a later frame's depth map.
        {{path("in/d.####.png"), "--frames", "1-4", "-o", path("o/link.####.png")},
         {"frame 1's output '" + path("o/link.0001.png") + "'", "frame 4's depth map"}},
        // ".." back into the folder of the sources.
        {{path("in/d.####.png"), "--frames", "2-3", "-o", path("o/missing/../../in/d.####.png")},
         {"frame 2's output", "frame 2's depth map"}},
        // Two outputs that are one file.
        {{path("in/d.####.png"), "--frames", "1-3", "-o", path("o/twin.####.png")},
         {"frame 3's output", "frame 1's output", "are the same file"}},
        // One frame, output named as its depth map by another spelling.
        {{path("in/d.0001.png"), "-o", path("in/../in/d.0001.png")}, {"would overwrite the source", "depth map"}},
    };
    // A single snapshot covers every case, so each refusal must also leave no folder behind, for
    // instance "o/missing" from the ".." case.
    const auto before = snapshot();
    for (const Case &c : cases) {
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--quiet");
        std::string label;
        for (const std::string &a : args) label += a + " ";
        SCOPED_TRACE(label);
        // Every case expects exit code 2, with each listed fragment present in stderr.
        RunResult r = runCli(args);
        EXPECT_EQ(r.code, 2) << describe(r);
        for (const std::string &n : c.named) EXPECT_NE(r.err.find(n), std::string::npos) << n << "\n" << describe(r);
        EXPECT_TRUE(snapshot() == before) << "a file was written or changed";
    }
}

TEST_F(FarmTest, ResolvedOutputFollowsLinksAndDots) {
    fs::create_directories(path("real"));
    fs::create_symlink(path("real"), path("alias"));
    // The target is relative and does not exist yet, so the resolver has to follow a dangling link
    // from the link's own folder.
    fs::create_symlink("real/target.png", path("out.png"));
    // canonical() resolves any links in the scratch folder's own path, so the comparison holds
    // even if that folder sits under a link.
    const std::string real = fs::canonical(dir_).string() + "/real/target.png";
    EXPECT_EQ(vbcli::ResolveOutputPath(path("out.png")), real) << "a link that does not lead anywhere yet";
    EXPECT_EQ(vbcli::ResolveOutputPath(path("alias/target.png")), real);
    // "new" does not exist, so "new/.." has to cancel out without touching the disk.
    EXPECT_EQ(vbcli::ResolveOutputPath(path("alias/new/../target.png")), real);
}

// ---------------------------------------------------------------- reproducible frames

TEST_F(FarmTest, AFrameIsTheSameWhateverTheThreadsOrTheSlice) {
    constexpr int kFrames = 24;
    writeDepthSequence(path("d.####.png"), 1, kFrames, 120, 48);
    // Way 0 renders all frames on one thread and is the reference. Way 1 uses two threads. Way 2
    // renders the later half first in a separate run. Way 3 renders frame 2 alone, then the rest
    // with --skip-existing, so frame 2 comes from a different process than its neighbours.
    const std::vector<std::vector<std::vector<std::string>>> ways = {
        {{"--threads", "1", "--frames", "1-24"}},
        {{"--threads", "2", "--frames", "1-24"}},
        {{"--threads", "2", "--frames", "13-24"}, {"--threads", "1", "--frames", "1-12"}},
        {{"--threads", "2", "--frames", "2-2"}, {"--threads", "3", "--frames", "1-24", "--skip-existing"}},
    };
    for (const char *pattern : {"dots", "color-dots"}) {
        std::vector<std::vector<std::string>> frames(ways.size());  // way -> file bytes per frame
        for (std::size_t w = 0; w < ways.size(); ++w) {
            // Each way and pattern writes its own sequence, so no run can skip or reuse another's
            // files.
            const std::string out = path("w" + std::to_string(w) + "-" + pattern + ".####.png");
            for (const auto &slice : ways[w]) {
                std::vector<std::string> args = {"render", path("d.####.png"), "-o", out, "--seed", "77",
                                                 "--pattern", pattern, "--quiet"};
                args.insert(args.end(), slice.begin(), slice.end());
                RunResult r = runCli(args);
                ASSERT_EQ(r.code, 0) << describe(r);
            }
            for (int f = 1; f <= kFrames; ++f) frames[w].push_back(slurp(vbcli::ExpandFramePattern(out, f)));
        }
        for (std::size_t w = 1; w < ways.size(); ++w)
            for (int f = 0; f < kFrames; ++f) {
                // An empty reference would make the equality below pass for two missing files.
                ASSERT_FALSE(frames[0][std::size_t(f)].empty());
                // Compares whole files, so any byte of difference in a frame fails, not just pixel
                // values.
                EXPECT_TRUE(frames[w][std::size_t(f)] == frames[0][std::size_t(f)])
                    << pattern << ": frame " << f + 1 << " differs in way " << w;
            }
        // Frames of the same depth would still differ: the dots are the frame's own.
        EXPECT_FALSE(frames[0][0] == frames[0][1]);
    }
}

// A single picture large enough that the effect spreads its rows over the host's threads: the job's threads all
// go to its rows, and the dots still come out the same however many there are. The larger picture's layer and
// output (over 16 MiB each) are also first touched on those threads.
TEST_F(FarmTest, ALargeFrameSpreadOverThreadsIsTheSameBytes) {
    struct Case {
        int w, h;
        std::vector<const char *> patterns, threads;
    };
    const Case cases[] = {
        {320, 240, {"dots", "color-dots"}, {"1", "2", "5", "0"}},  // 307200 working pixels at oversampling 4
        {2100, 2000, {"dots"}, {"1", "2"}},
    };
    for (const Case &c : cases) {
        const std::string depth = path("big-" + std::to_string(c.w) + ".png");
        vbcli::WritePicture(depth, depthFrame(c.w, c.h, 0), 8);
        for (const char *pattern : c.patterns) {
            std::string reference;
            for (const char *threads : c.threads) {
                const std::string out = path("big-" + std::to_string(c.w) + "-" + pattern + "-" + threads + ".png");
                RunResult r = runCli({"render", depth, "-o", out, "--oversampling", "4", "--pattern", pattern, "--seed",
                                      "9", "--threads", threads, "--quiet"});
                ASSERT_EQ(r.code, 0) << describe(r);
                // The first thread count listed is "1", so every later count is compared with the
                // one-thread output.
                if (reference.empty()) reference = slurp(out);
                EXPECT_TRUE(slurp(out) == reference)
                    << c.w << "x" << c.h << " " << pattern << ": --threads " << threads << " differs from one thread";
            }
        }
    }
}

TEST_F(FarmTest, TheDefaultSeedIsFixedAndOtherSeedsChangeTheDots) {
    vbcli::WritePicture(path("d.png"), depthFrame(160, 60, 0), 8);
    auto render = [&](const std::string &out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"render", path("d.png"), "-o", path(out), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = runCli(args);
        EXPECT_EQ(r.code, 0) << describe(r);
        return slurp(path(out));
    };
    // The second render differs only in thread count, so it also shows that the default seed does
    // not depend on threads.
    const std::string plain = render("o-a.png", {}), again = render("o-b.png", {"--threads", "3"});
    // Passing kDefaultSeed explicitly must give the same bytes as passing no --seed at all.
    const std::string one = render("o-c.png", {"--seed", std::to_string(vbcli::kDefaultSeed)});
    const std::string other = render("o-d.png", {"--seed", "2"});
    EXPECT_TRUE(plain == again) << "two renders without --seed differ";
    EXPECT_TRUE(plain == one) << "the default seed is not " << vbcli::kDefaultSeed;
    EXPECT_FALSE(plain == other);
}

TEST(FarmSeeds, FrameSeedsDependOnSeedAndFrameAndSpread) {
    std::set<unsigned> seen;
    // Four seeds times six frames must give 24 distinct values. insert() returns false in .second
    // on the first collision, which names the pair. The seed 0xFFFFFFFF and the frames 1000 and
    // 1001 cover edge values and large frame numbers.
    for (unsigned seed : {0u, 1u, 2u, 0xFFFFFFFFu})
        for (int frame : {0, 1, 2, 3, 1000, 1001})
            EXPECT_TRUE(seen.insert(vbcli::FrameSeed(seed, frame)).second) << seed << " " << frame;
    // The same seed and frame must map to the same value on every call.
    EXPECT_EQ(vbcli::FrameSeed(5, 9), vbcli::FrameSeed(5, 9));
}

// ---------------------------------------------------------------- signals and unfinished files

TEST_F(FarmTest, ASignalIgnoredByTheCallerStaysIgnored) {
    // Twelve 960x540 frames on one thread take long enough for the signal to land mid-run.
    writeDepthSequence(path("d.####.png"), 1, 12, 960, 540);
    RunOptions opt;
    // in_child sets SIGHUP to ignored in the child. An ignored disposition survives exec, so the
    // renderer starts the way it would under nohup and must not reset it to the default.
    opt.in_child = [] { std::signal(SIGHUP, SIG_IGN); };
    opt.signal = SIGHUP;
    bool finished_before_signal = false;
    // Fires once frame 1 exists. It records whether frame 12 already existed then, because a
    // signal after the last frame would prove nothing.
    opt.when = [&] {
        if (!fs::exists(path("o.0001.png"))) return false;
        finished_before_signal = fs::exists(path("o.0012.png"));
        return true;
    };
    RunResult r = runCli({"render", path("d.####.png"), "--frames", "1-12", "--threads", "1", "-o", path("o.####.png"),
                          "--quiet"},
                         opt);
    EXPECT_EQ(r.code, 0) << "nohup's SIGHUP ended the render: " << describe(r);
    EXPECT_FALSE(finished_before_signal) << "the signal came too late to tell";
    for (int f = 1; f <= 12; ++f) EXPECT_TRUE(fs::exists(vbcli::ExpandFramePattern(path("o.####.png"), f))) << f;
}

TEST_F(FarmTest, ASignalThatEndsTheRenderLeavesOnlyCompleteFiles) {
    writeDepthSequence(path("d.####.png"), 1, 40, 960, 540);
    // SIGKILL cannot be caught, so for it no cleanup code can run at all. Leaving no temporary
    // files must then follow from how outputs are written, not from a handler.
    for (int sig : {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM, SIGKILL}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        RunOptions opt;
        opt.in_child = [] {
            // SIGQUIT dumps no core into the build folder.
            const struct rlimit none = {0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
        };
        opt.signal = sig;
        // The signal is sent only after frame 2 has a finished name, so at least one complete
        // output is expected.
        opt.when = [&] { return fs::exists(path("o.0002.png")); };
        RunResult r = runCli({"render", path("d.####.png"), "--frames", "1-40", "--threads", "2", "-o",
                              path("o.####.png"), "--quiet"},
                             opt);
        // The renderer must die by the same signal it received, not exit with a code, so callers
        // still see the signal.
        EXPECT_EQ(r.signal, sig) << describe(r);
        // The streamed message is only evaluated when the expectation fails, so front() is never
        // called on an empty vector.
        EXPECT_TRUE(hiddenFiles().empty()) << "left behind: " << hiddenFiles().front();
        int complete = 0;
        for (int f = 1; f <= 40; ++f) {
            const std::string out = vbcli::ExpandFramePattern(path("o.####.png"), f);
            if (!fs::exists(out)) continue;
            // A truncated file would fail to read back or report a wrong width, so every output
            // that exists must be a whole picture.
            EXPECT_EQ(vbcli::ReadPicture(out).width, 960) << out;
            ++complete;
            // Outputs are removed after each signal. Otherwise the next run's "o.0002.png exists"
            // condition would already hold before it started.
            fs::remove(out);
        }
        // At least one frame and fewer than all 40 show the run was cut off partway.
        EXPECT_GE(complete, 1);
        EXPECT_LT(complete, 40);
    }
}

TEST_F(FarmTest, AnUnnamedOutputHasNoNameUntilCommitted) {
    vbcli::OutputFile file(path("out.pgm"));
    // unnamed() is true only where the file system takes O_TMPFILE. Elsewhere the assertion fails
    // rather than testing the named path.
    ASSERT_TRUE(file.unnamed()) << "this file system takes O_TMPFILE, so the output should have no name";
    // file.path() is a path that can be opened for writing even though the file has no name in the
    // folder.
    std::FILE *f = std::fopen(file.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("P5 1 1 255\n*", f);
    std::fclose(f);
    // Until Commit the folder must stay empty, so a death before Commit leaves nothing to clean
    // up.
    EXPECT_TRUE(fs::is_empty(dir_)) << "the unfinished file has a name";
    // Commit gives the written bytes the final name.
    file.Commit();
    EXPECT_EQ(slurp(path("out.pgm")), "P5 1 1 255\n*");
    EXPECT_TRUE(hiddenFiles().empty());
}

TEST_F(FarmTest, NamedLeftoversOfDeadRunsGoWhenTheSameOutputIsWrittenAgain) {
    // A child writing a named temporary file dies without finishing it, as under SIGKILL.
    pid_t pid = fork();
    if (pid == 0) {
        // false asks for a named temporary file, the kind that a death can leave behind.
        vbcli::OutputFile file(path("out.pgm"), false);
        std::FILE *f = std::fopen(file.path().c_str(), "wb");
        std::fputs("P5 1 1 255\n", f);
        std::fclose(f);
        // _Exit skips destructors and exit handlers, so OutputFile never cleans up. This is what a
        // killed process leaves.
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exactly one leftover is expected, named after the output and carrying the dead child's pid.
    ASSERT_EQ(hiddenFiles().size(), 1u);
    const std::string leftover = hiddenFiles().front();
    // A leftover of a process that still lives (pid 1, here another user's) and one of another output stay.
    std::string alive = leftover;
    // Replaces the dashes and the child's pid with "-1-". For pid 4321 that swaps the six
    // characters "-4321-", which makes the name look like a leftover of pid 1, a process that is
    // still alive.
    alive.replace(alive.find("-" + std::to_string(pid) + "-"), std::to_string(pid).size() + 2, "-1-");
    std::ofstream(path(alive)) << "x";
    std::string other = leftover;
    // Swaps the first eight characters, the length of ".out.pgm", so this leftover belongs to a
    // different output and must not be swept.
    other.replace(0, 8, ".other.pgm");
    std::ofstream(path(other)) << "x";

    Picture pic(2, 2, 1, 8);
    // Writing the same output again is what triggers the sweep of dead runs' leftovers.
    vbcli::WritePicture(path("out.pgm"), pic, 8);
    EXPECT_FALSE(fs::exists(path(leftover))) << "the dead run's file stayed";
    EXPECT_TRUE(fs::exists(path(alive))) << "a live process's file was removed";
    EXPECT_TRUE(fs::exists(path(other))) << "another output's file was removed";
    EXPECT_EQ(vbcli::ReadPicture(path("out.pgm")).width, 2);
}

// ---------------------------------------------------------------- resume, refuse, keep going

TEST_F(FarmTest, SkipExistingRendersOnlyTheMissingFrames) {
    writeDepthSequence(path("d.####.png"), 1, 4);
    const std::vector<std::string> args = {"render", path("d.####.png"), "--frames", "1-4", "-o", path("o.####.png")};
    // A first full run of frames 1 to 4 produces the files that resume works from.
    ASSERT_EQ(runCli(args).code, 0);
    // Frame 3's bytes are kept so the re-rendered frame can be checked against them.
    const std::string third = slurp(path("o.0003.png"));
    fs::remove(path("o.0002.png"));
    fs::remove(path("o.0003.png"));
    // A finished output of other content is left as it is (one that cannot be read back would be rendered again).
    vbcli::WritePicture(path("o.0001.png"), Picture(3, 2, 1, 8), 8);
    const std::string kept = slurp(path("o.0001.png"));
    std::vector<std::string> resume = args;
    resume.push_back("--skip-existing");
    // Frames 2 and 3 are missing and get rendered. Frames 1 and 4 are present and get skipped,
    // which gives both counts of 2 in the summary.
    RunResult r = runCli(resume);
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("wrote 2 frames"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("2 existing skipped"), std::string::npos) << describe(r);
    EXPECT_TRUE(slurp(path("o.0001.png")) == kept);
    EXPECT_TRUE(slurp(path("o.0003.png")) == third);
    // With every output now present, a second resume renders nothing.
    r = runCli(resume);
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("nothing to render"), std::string::npos) << describe(r);
}

TEST_F(FarmTest, NoClobberRefusesBeforeAnythingIsWritten) {
    writeDepthSequence(path("d.####.png"), 1, 3);
    // "mine" is not a picture, yet --no-clobber must still refuse because the name is taken.
    std::ofstream(path("o.0002.png")) << "mine";
    const auto before = snapshot();
    RunResult r = runCli({"render", path("d.####.png"), "--frames", "1-3", "-o", path("o.####.png"), "--no-clobber"});
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find(path("o.0002.png")), std::string::npos) << describe(r);
    // Frames 1 and 3 were free, but the refusal comes before any frame is written.
    EXPECT_TRUE(snapshot() == before);
    // Nor does the write itself replace a file that appears after the check.
    Picture pic(2, 2, 1, 8);
    // The last argument false forbids replacing an existing file. The write throws ImageError and
    // leaves "mine" as it was.
    EXPECT_THROW(vbcli::WritePicture(path("o.0002.png"), pic, 8, false), vbcli::ImageError);
    EXPECT_EQ(slurp(path("o.0002.png")), "mine");
    // The same flag does not stop a write to a name that does not exist.
    vbcli::WritePicture(path("new.png"), pic, 8, false);
    EXPECT_TRUE(fs::exists(path("new.png")));
}

TEST_F(FarmTest, KeepGoingRendersTheOtherFramesAndListsTheFailures) {
    writeDepthSequence(path("d.####.png"), 1, 6);
    fs::remove(path("d.0001.png"));
    fs::remove(path("d.0004.png"));
    // Frames 1 and 4 have no source and frame 5 is unreadable, so three of the six frames fail.
    std::ofstream(path("d.0005.png")) << "not a picture";
    RunResult r = runCli({"render", path("d.####.png"), "--frames", "1-6", "-o", path("o.####.png"), "--keep-going",
                          "--threads", "2"});
    EXPECT_EQ(r.code, 2) << describe(r);
    // The failed frames are listed as ranges: 4 and 5 are adjacent and merge into "4-5".
    EXPECT_NE(r.err.find("3 of 6 frames failed: 1,4-5"), std::string::npos) << describe(r);
    // Frames without their sources are named together, before any frame renders.
    EXPECT_NE(r.err.find("2 of 6 frames have no source: 1,4"), std::string::npos) << describe(r);
    for (int f : {2, 3, 6}) EXPECT_TRUE(fs::exists(vbcli::ExpandFramePattern(path("o.####.png"), f))) << f;
    for (int f : {1, 4, 5}) EXPECT_FALSE(fs::exists(vbcli::ExpandFramePattern(path("o.####.png"), f))) << f;

    // Without it the first failure ends the run.
    r = runCli({"render", path("d.####.png"), "--frames", "2-6", "-o", path("p.####.png"), "--threads", "1"});
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_FALSE(fs::exists(path("p.0006.png")));
}

TEST_F(FarmTest, OutputsKeepTheirModeFollowTheirLinksAndGetTheirFolders) {
    vbcli::WritePicture(path("d.png"), depthFrame(160, 60, 0), 8);
    // An existing output with content "old" and mode 0600 must keep that mode once it is replaced.
    std::ofstream(path("private.png")) << "old";
    ::chmod(path("private.png").c_str(), 0600);
    fs::create_directories(path("real"));
    // A dangling relative link: the render must write through it to real/target.png and keep
    // link.png as a link.
    fs::create_symlink("real/target.png", path("link.png"));
    // umask has no read-only form, so the mask is set and then restored to learn it. The child
    // inherits the same mask.
    const mode_t mask = ::umask(0022);
    ::umask(mask);
    // Covers an existing file with a private mode, a link, a path whose folders do not exist yet,
    // and a new file.
    for (const char *out : {"private.png", "link.png", "new/sub/folder/o.png", "fresh.png"}) {
        RunResult r = runCli({"render", path("d.png"), "-o", path(out), "--quiet"});
        ASSERT_EQ(r.code, 0) << out << "\n" << describe(r);
    }
    struct stat st;
    ASSERT_EQ(::stat(path("private.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(vbcli::ReadPicture(path("private.png")).width, 160);
    EXPECT_TRUE(fs::is_symlink(path("link.png"))) << "the link was replaced by a file";
    EXPECT_EQ(vbcli::ReadPicture(path("real/target.png")).width, 160);
    EXPECT_EQ(vbcli::ReadPicture(path("new/sub/folder/o.png")).width, 160);
    ASSERT_EQ(::stat(path("fresh.png").c_str(), &st), 0);
    // A newly created output gets the usual 0666 less the umask. With a mask of 0022 that is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~unsigned(mask));
    EXPECT_TRUE(hiddenFiles().empty());
}

// ---------------------------------------------------------------- memory

// Under AddressSanitizer the renderer reserves terabytes of address space for its shadow memory and touches
// some of it for every allocation, so neither an address space limit nor a resident-memory bound means there
// what it means in a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__.
// Both set kSanitized.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Limits the child's address space (ulimit -v) to `bytes`.
std::function<void()> addressSpaceLimit(rlim_t bytes) {
    // The returned function is meant to run in the child before the renderer starts, so only the
    // child is limited.
    return [bytes] {
        // Soft and hard limits are both set, so the child cannot raise its own limit again.
        const struct rlimit limit = {bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
    };
}

TEST_F(FarmTest, AFrameTheMemoryCannotHoldIsRefusedBeforeAnyWork) {
    if (kSanitized) GTEST_SKIP() << "memory limits and resident memory mean something else under AddressSanitizer";
    Picture depth(3840, 2160, 1, 32);
    // A horizontal ramp from 0 to just under 1 repeats on each row, so the depth map is not flat.
    for (std::size_t i = 0; i < depth.data.size(); ++i) depth.data[i] = float(i % 3840) / 3840.0f;
    vbcli::WritePicture(path("d.exr"), depth, 32);
    vbcli::WritePicture(path("s.0001.exr"), depth, 32);
    vbcli::WritePicture(path("s.0002.exr"), depth, 32);
    const auto before = snapshot();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"render", path("d.exr"), "-o", path("o.exr")},
          std::vector<std::string>{"render", path("s.####.exr"), "--frames", "1-2", "-o", path("o.####.exr")}}) {
        RunOptions opt;
        // 512 shifted left by 20 is 536870912 bytes, 512 MiB of address space.
        opt.in_child = addressSpaceLimit(rlim_t(512) << 20);
        RunResult r = runCli(args, opt);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find("(3840x2160, 32-bit project) needs about "), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find(" MiB is available (ulimit -v)"), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << describe(r);
        // max_rss_kb is in KiB, so 100*1024 is a 100 MiB ceiling on peak resident memory.
        EXPECT_LT(r.max_rss_kb, 100 * 1024) << "the refusal came after the pictures were read";
        // Both the single-frame and the sequence refusals must leave every file as it was.
        EXPECT_TRUE(snapshot() == before);
    }
    // The same in an 8-bit project fits, and renders.
    RunOptions opt;
    opt.in_child = addressSpaceLimit(rlim_t(512) << 20);
    // The same depth map with --bit-depth 8 must fit under the same 512 MiB limit and render.
    RunResult r = runCli({"render", path("d.exr"), "-o", path("o.png"), "--bit-depth", "8", "--quiet"}, opt);
    EXPECT_EQ(r.code, 0) << describe(r);
}

TEST_F(FarmTest, AHandMadeNetpbmHeaderIsMeasuredAsItIsRead) {
    if (kSanitized) GTEST_SKIP() << "memory limits and resident memory mean something else under AddressSanitizer";
    // A 6000x4000 PGM whose header separates its fields with a vertical tab and a form feed, as netpbm allows:
    // refused up front like the same file with spaces, not left to run out of memory.
    for (const char *header : {"P5 6000 4000 255\n", "P5\v6000\f4000\v255\n"}) {
        // The samples are 6000*4000 = 24,000,000 bytes of '\x80'. Only the separators in the
        // header differ between the two files.
        std::ofstream(path("big.pgm"), std::ios::binary) << header << std::string(std::size_t(6000) * 4000, '\x80');
        RunOptions opt;
        // 250000 KiB is 256,000,000 bytes. Both headers must be measured the same way and refused
        // with the size message.
        opt.in_child = addressSpaceLimit(rlim_t(250000) << 10);
        RunResult r = runCli({"render", path("big.pgm"), "-o", path("o.png")}, opt);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_NE(r.err.find("(6000x4000, 8-bit project) needs about "), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << describe(r);
    }
}

TEST_F(FarmTest, TheMemoryBudgetLowersTheFramesInFlight) {
    if (kSanitized) GTEST_SKIP() << "memory limits and resident memory mean something else under AddressSanitizer";
    Picture depth(1920, 1080, 1, 32);
    for (std::size_t i = 0; i < depth.data.size(); ++i) depth.data[i] = float(i % 1920) / 1920.0f;
    for (int f = 1; f <= 4; ++f) vbcli::WritePicture(vbcli::ExpandFramePattern(path("s.####.exr"), f), depth, 32);
    std::vector<vbcli::PictureShape> shapes(1);
    // The probe reads only the header to get the shape that is fed to the estimate.
    ASSERT_TRUE(vbcli::ProbePicture(path("s.0001.exr"), &shapes[0]));
    const std::uint64_t frame = vbcli::EstimateFrameBytes(shapes, 32, 32, 1);
    RunOptions opt;
    // Room for two frames and a half beside the program itself.
    opt.in_child = addressSpaceLimit(rlim_t(frame * 5 / 2 + (std::uint64_t(96) << 20)));
    RunResult r = runCli({"render", path("s.####.exr"), "--frames", "1-4", "--threads", "4", "-o", path("o.####.exr")},
                         opt);
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.err.find("rendering 2 frames at once instead of 4"), std::string::npos) << describe(r);
    for (int f = 1; f <= 4; ++f) EXPECT_TRUE(fs::exists(vbcli::ExpandFramePattern(path("o.####.exr"), f))) << f;
    // Without a limit nothing is said.
    r = runCli({"render", path("s.####.exr"), "--frames", "1-2", "--threads", "2", "-o", path("p.####.exr")});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
}

TEST_F(FarmTest, ALaterFrameTooLargeForTheMemoryIsRefusedOnItsOwn) {
    if (kSanitized) GTEST_SKIP() << "memory limits and resident memory mean something else under AddressSanitizer";
    Picture small(320, 180, 1, 32), large(3840, 2160, 1, 32);
    for (std::size_t i = 0; i < small.data.size(); ++i) small.data[i] = float(i % 320) / 320.0f;
    for (std::size_t i = 0; i < large.data.size(); ++i) large.data[i] = float(i % 3840) / 3840.0f;
    vbcli::WritePicture(path("s.0001.exr"), small, 32);
    vbcli::WritePicture(path("s.0002.exr"), large, 32);
    vbcli::WritePicture(path("s.0003.exr"), small, 32);
    RunOptions opt;
    // 384 MiB lets the 320x180 frames render but not the 3840x2160 one. --keep-going lets frames 1
    // and 3 finish around it.
    opt.in_child = addressSpaceLimit(rlim_t(384) << 20);
    RunResult r = runCli({"render", path("s.####.exr"), "--frames", "1-3", "--threads", "1", "--keep-going", "-o",
                          path("o.####.exr"), "--quiet"},
                         opt);
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find("frame 2 (3840x2160, 32-bit project) needs about "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("1 of 3 frames failed: 2"), std::string::npos) << describe(r);
    EXPECT_TRUE(fs::exists(path("o.0001.exr")));
    EXPECT_FALSE(fs::exists(path("o.0002.exr")));
    EXPECT_TRUE(fs::exists(path("o.0003.exr")));
    // Frame 2 must be refused from its header alone, so peak memory stays below 200 MiB.
    EXPECT_LT(r.max_rss_kb, 200 * 1024) << "frame 2's pictures were read before it was refused";
}

TEST_F(FarmTest, AHeaderThatLiesCostsNoMemory) {
    if (kSanitized) GTEST_SKIP() << "memory limits and resident memory mean something else under AddressSanitizer";
    // PNG: a valid header chunk (CRC computed here) and a few bytes of image data.
    auto crc = [](const std::string &bytes) {
        // Computes the chunk CRC bit by bit, over the chunk type followed by its data, as each PNG
        // chunk carries it.
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    // Big-endian, most significant byte first, as PNG lengths, sizes and CRCs are stored.
    auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const std::string &type, const std::string &data) {
        // A chunk is its data length, its type, its data, then the CRC of type and data.
        return be(std::uint32_t(data.size())) + type + data + be(crc(type + data));
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    // The header chunk claims 16384x16384, while the file itself stays a few dozen bytes long.
    png += chunk("IHDR", be(16384) + be(16384) + std::string{8, 0, 0, 0, 0});
    png += chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00", 6));
    png += chunk("IEND", "");
    std::ofstream(path("lie.png"), std::ios::binary) << png;

    // TIFF: 16384x16384 float samples, one row per strip, the strips far past the end of the file.
    auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // Each directory entry is tag, type, count and a 4-byte value. Type 3 values take two bytes
    // followed by two bytes of zero padding.
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        return le16(tag) + le16(type) + le32(count) + (type == 3 ? le16(value) + le16(0) : le32(value));
    };
    // "II" marks a little-endian TIFF. It is followed by 42, the offset 8 of the first directory
    // right after this 8-byte header, and a count of 10 entries, matching the entries below.
    std::string tiff = "II" + le16(42) + le32(8) + le16(10);
    tiff += entry(256, 4, 1, 16384) + entry(257, 4, 1, 16384) + entry(258, 3, 1, 32) + entry(259, 3, 1, 1) +
            entry(262, 3, 1, 1) + entry(273, 4, 1, 4096) + entry(277, 3, 1, 1) + entry(278, 4, 1, 16384) +
            entry(279, 4, 1, 0x40000000u) + entry(339, 3, 1, 3);
    // A zero next-directory offset ends the directory list. The whole file is 8+2+10*12+4+64 = 198
    // bytes.
    tiff += le32(0) + std::string(64, '\0');
    std::ofstream(path("lie.tif"), std::ios::binary) << tiff;

    // PBM and PFM: the same promise in a netpbm header, then a few bytes.
    std::ofstream(path("lie.pbm"), std::ios::binary) << "P4\n16384 16384\n" << std::string(64, '\xff');
    // In PFM a negative scale such as -1.0 marks little-endian floats. 16384x16384 floats would be
    // 1 GiB, yet only 64 bytes follow.
    std::ofstream(path("lie.pfm"), std::ios::binary) << "Pf\n16384 16384\n-1.0\n" << std::string(64, '\0');

    for (const char *name : {"lie.png", "lie.tif", "lie.pbm", "lie.pfm"}) {
        vbcli::PictureShape shape;
        // The probe still reports the promised 16384 width. Only decoding is expected to notice
        // the missing data.
        ASSERT_TRUE(vbcli::ProbePicture(path(name), &shape)) << name;
        EXPECT_EQ(shape.width, 16384);
        RunResult r = runCli({"decode", path(name), "-o", path("x.png")});
        EXPECT_EQ(r.code, 2) << name << "\n" << describe(r);
        EXPECT_NE(r.err.find(path(name)), std::string::npos) << describe(r);
        // Peak resident memory must stay under 64 MiB, so no reader sizes its buffers from the
        // header before finding the data short.
        EXPECT_LT(r.max_rss_kb, 64 * 1024) << name << ": the reader allocated what the header promised";
    }
}

TEST_F(FarmTest, AnOpenExrChannelListCutShortIsRefusedWithoutReadingPastIt) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto attribute = [&](const std::string &name, const std::string &type, const std::string &value) {
        // Each attribute is its name and its type, both ending in a zero byte, then the value's
        // length as 4 little-endian bytes, then the value.
        return name + '\0' + type + '\0' + le32(std::uint32_t(value.size())) + value;
    };
    // The channel list's second name runs to the attribute's end without the zero that ends it; a display window
    // follows, so that only the cut name can make the header wrong.
    const std::string channels = std::string("R\0", 2) + std::string(16, '\0') + "GGGGGGGG";
    // Four 4-byte corners make a window that is well formed on its own.
    const std::string window = le32(0) + le32(0) + le32(36) + le32(22);
    // A single zero byte after the last attribute ends the header's attribute list.
    const std::string exr = std::string("\x76\x2f\x31\x01\x02\0\0\0", 8) + attribute("channels", "chlist", channels) +
                            attribute("displayWindow", "box2i", window) + std::string(1, '\0');
    std::ofstream(path("cut.exr"), std::ios::binary) << exr;
    vbcli::PictureShape shape;
    // The probe must reject the header rather than read the cut name into the next attribute.
    EXPECT_FALSE(vbcli::ProbePicture(path("cut.exr"), &shape));
    RunResult r = runCli({"render", path("cut.exr"), "-o", path("cut.png")});
    EXPECT_EQ(r.code, 2) << describe(r);
    EXPECT_NE(r.err.find(path("cut.exr")), std::string::npos) << describe(r);
}

TEST_F(FarmTest, HeadersGiveTheShapeTheReaderMakes) {
    auto expectProbeMatchesReader = [&](const char *name) {
        // The full read is the reference. The probe, which reads only headers, must agree on all
        // four fields.
        const Picture read = vbcli::ReadPicture(path(name));
        vbcli::PictureShape shape;
        ASSERT_TRUE(vbcli::ProbePicture(path(name), &shape)) << name;
        EXPECT_EQ(shape.width, read.width) << name;
        EXPECT_EQ(shape.height, read.height) << name;
        EXPECT_EQ(shape.channels, read.channels) << name;
        EXPECT_EQ(shape.bits, read.bits) << name;
    };
    struct Case {
        const char *name;
        int channels, bits;
    };
    const std::vector<Case> cases = {{"a.png", 1, 8},  {"b.png", 4, 16}, {"c.exr", 3, 32}, {"d.exr", 2, 32},
                                     {"e.tif", 3, 8},  {"f.tif", 1, 16}, {"g.tif", 4, 32}, {"h.jpg", 3, 8},
                                     {"i.pgm", 1, 16}, {"j.ppm", 3, 8},  {"k.pam", 2, 8}};
    for (const Case &c : cases) {
        Picture pic(37, 23, c.channels, c.bits);
        // Values i%7/7 repeat every seven samples, so every channel holds varied data.
        for (std::size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = float(i % 7) / 7.0f;
        vbcli::WritePicture(path(c.name), pic, c.bits);
        expectProbeMatchesReader(c.name);
    }
    // Netpbm headers as other programs may write them, not as ours does: every whitespace character the format
    // allows between fields (vertical tab and form feed too), comments, and PAM's optional lines.
    struct HandMade {
        const char *name;
        std::string header;
        std::size_t sample_bytes;
    };
    const std::vector<HandMade> hand_made = {
        {"vt.pgm", "P5\v37\f23\v255\n", 37 * 23},
        {"ff.pgm", "P5\f37\f23\f65535\f", 37 * 23 * 2},
        {"mixed.ppm", "P6 # made by hand\n37\t23\r\n# maximum next\n255\n", 37 * 23 * 3},
        {"plain.pgm", "P2\v37\v23\v15\n", 0},
        {"bits.pbm", "P4\f37\v23\n", 5 * 23},
        {"vt.pfm", "Pf\v37\f23\n-1.0\n", 37 * 23 * 4},
        {"comments.pam", "P7\n# a comment\nWIDTH 37\nHEIGHT 23\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
         37 * 23 * 4 * 2},
    };
    for (const HandMade &c : hand_made) {
        // Zero bytes are enough, because only the shape is compared.
        std::string body(c.sample_bytes, '\0');
        if (c.sample_bytes == 0)  // plain PGM: the samples as text
            for (int i = 0; i < 37 * 23; ++i) body += std::to_string(i % 16) + (i % 37 == 36 ? "\n" : " ");
        std::ofstream(path(c.name), std::ios::binary) << c.header << body;
        expectProbeMatchesReader(c.name);
    }
    std::ofstream(path("junk.png")) << "not a picture";
    vbcli::PictureShape shape;
    // Text that is not a picture must make the probe return false.
    EXPECT_FALSE(vbcli::ProbePicture(path("junk.png"), &shape));
    // A file that does not exist must also make the probe return false rather than throw.
    EXPECT_FALSE(vbcli::ProbePicture(path("missing.png"), &shape));
}

}  // namespace
