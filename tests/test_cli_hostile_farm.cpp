// The renderer as a render farm pushes it: frame lists and huge ranges, names with '#' and '%', thread counts
// beyond the host's limit, outputs left cut off by a crash, processes sharing a sequence, and missing folders.
#include "cli/job/cpu_cores.h"
#include "cli/job/frame_plan.h"
#include "cli/job/output_claim.h"
#include "tests/cli_test.h"

#include <sched.h>
#include <sys/file.h>

using namespace cli_test;

namespace {

// Writes one depth map per frame number through the pattern. The f * 7 term shifts each frame's
// gradient, so frames differ from one another.
void writeSequence(const std::string &pattern, const std::vector<int> &frames, int w = 48, int h = 24) {
    for (int f : frames)
        vbcli::WritePicture(vbcli::ExpandFramePattern(pattern, f),
                            depthMap(w, h, [f](int x, int) { return (x * 5 + f * 7) % 256; }), 8);
}

// ---------------------------------------------------------------- frame lists

TEST(FrameSet, ListsAndStepsParseAndPrintBackAsTheyRead) {
    struct Case {
        const char *text;
        std::vector<int> frames;  // empty: refused
    };
    // Steps count from the range's start: 1-10x3 reaches 10 exactly, 2-7x2 stops at 6 because 8
    // passes the end, and 3-3x5 is a single frame. Lists must rise strictly. A zero or missing
    // step, a step on a single frame, empty items and open ranges are refused, as is a range of a
    // billion frames, while 1-999999999 passes in a later test.
    const Case cases[] = {
        {"1-10x3", {1, 4, 7, 10}},
        {"1-9x4", {1, 5, 9}},
        {"2-7x2", {2, 4, 6}},
        {"1,4-5,17", {1, 4, 5, 17}},
        {"0", {0}},
        {"3-3x5", {3}},
        {"5,1-3", {}},      // not increasing
        {"1-5,5", {}},      // frame listed twice
        {"1-5x0", {}},
        {"7x2", {}},        // a step needs a range
        {"1-5x", {}},
        {"1,,2", {}},
        {"1-", {}},
        {"1-1000000000", {}},
    };
    for (const Case &c : cases) {
        vbcli::FrameSet set;
        std::string why;
        const bool ok = vbcli::ParseFrameSet(c.text, &set, &why);
        // A refusal must come with a reason in why.
        ASSERT_EQ(ok, !c.frames.empty()) << c.text << ": " << why;
        if (!ok) {
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        std::vector<int> got;
        // count() and at() let the set be walked by index, and the index is 64-bit.
        for (std::int64_t i = 0; i < set.count(); ++i) got.push_back(set.at(i));
        EXPECT_EQ(got, c.frames) << c.text;
        // The text printed for a list parses back to the same frames.
        vbcli::FrameSet again;
        // FrameSetText prints set.runs back as text, and parsing that text again must give the
        // same frames in the same order.
        ASSERT_TRUE(vbcli::ParseFrameSet(vbcli::FrameSetText(set.runs), &again, &why)) << vbcli::FrameSetText(set.runs);
        EXPECT_EQ(again.count(), set.count()) << c.text;
        for (std::int64_t i = 0; i < set.count(); ++i) EXPECT_EQ(again.at(i), set.at(i)) << c.text;
    }
}

TEST(FrameSet, MissingFramesOfSteppedRunsAreRunsOfTheSameStep) {
    vbcli::FrameSet set;
    std::string why;
    ASSERT_TRUE(vbcli::ParseFrameSet("1-21x2,30-32", &set, &why));
    // 1-21x2 holds the odd frames 1 to 21. Dropping 5 and 11 splits it into 1-3x2, 7-9x2 and
    // 13-21x2, each keeping the step. Dropping 31 from 30-32 leaves 30 and 32 as single frames.
    EXPECT_EQ(vbcli::FrameSetText(vbcli::FramesMissing(set, {5, 11, 31})), "1-3x2,7-9x2,13-21x2,30,32");
    // With no frames present, the missing frames print exactly as the set did.
    EXPECT_EQ(vbcli::FrameSetText(vbcli::FramesMissing(set, {})), "1-21x2,30-32");
}

// '####' demands at least four digits and accepts more (12345), but refuses three (012). '%d'
// refuses a leading zero. Non-digits or a different prefix give -1.
TEST(FrameSet, NamesReadBackToTheirFrameOnlyWithThePatternsPadding) {
    EXPECT_EQ(vbcli::FrameOfName("d.####.png", "d.0012.png"), 12);
    EXPECT_EQ(vbcli::FrameOfName("d.####.png", "d.12345.png"), 12345);
    EXPECT_EQ(vbcli::FrameOfName("d.####.png", "d.012.png"), -1);
    EXPECT_EQ(vbcli::FrameOfName("d.%d.png", "d.7.png"), 7);
    EXPECT_EQ(vbcli::FrameOfName("d.%d.png", "d.07.png"), -1);
    EXPECT_EQ(vbcli::FrameOfName("d.####.png", "d.00a1.png"), -1);
    EXPECT_EQ(vbcli::FrameOfName("d.####.png", "e.0001.png"), -1);
}

class HostileFarm : public CliTest {};

TEST_F(HostileFarm, TheFailureListOfKeepGoingIsAFrameListForTheRerun) {
    writeSequence(path("d.####.png"), {1, 3, 5, 7, 9, 17});
    // Overwrites frame 5's source with three bytes that are no picture, so that frame fails to
    // load.
    std::ofstream(path("d.0005.png")) << "cut";
    RunResult r = run({"render", path("d.####.png"), "--frames", "1-9x2,17", "-o", path("o.####.png"),
                       "--keep-going", "--quiet"});
    // Exit status 2 still reports the failure under --keep-going, while the other five frames are
    // written.
    EXPECT_EQ(r.code, 2) << describe(r);
    // The failed frames follow the colon in frame-list form, here just 5, so the text can be
    // passed to --frames.
    EXPECT_NE(r.err.find("1 of 6 frames failed: 5 "), std::string::npos) << describe(r);
    for (int f : {1, 3, 7, 9, 17}) EXPECT_TRUE(fs::exists(vbcli::ExpandFramePattern(path("o.####.png"), f))) << f;
    // Frame 2 is not in the list, so it is not rendered.
    EXPECT_FALSE(fs::exists(path("o.0002.png")));
    // Mended, the list printed renders exactly what failed.
    writeSequence(path("d.####.png"), {5});
    r = run({"render", path("d.####.png"), "--frames", "5", "-o", path("o.####.png"), "--quiet"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(fs::exists(path("o.0005.png")));
}

// A billion frames asked for with three present: the missing ones are named at once, as runs, in the memory of
// the files present (a table of every frame ran out of memory).
TEST_F(HostileFarm, AHugeRangeWithFewFilesIsAnsweredAtOnceInLittleMemory) {
    // Three sources are present: 1, 2 and 500. That leaves 999999999 - 3 = 999999996 frames
    // missing, printed as the two runs around them.
    writeSequence(path("d.####.png"), {1, 2, 500});
    struct Case {
        std::vector<std::string> extra;
        int code;
        std::string says;
    };
    // Without --keep-going the missing frames are reported as having no source. With it they count
    // as failed, and the three present frames are written.
    const Case cases[] = {
        {{}, 2, "999999996 of 999999999 frames have no source: 3-499,501-999999999"},
        {{"--keep-going"}, 2, "999999996 of 999999999 frames failed: 3-499,501-999999999 (3 written)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"render", path("d.####.png"), "--frames", "1-999999999", "-o",
                                         path("o.####.png"), "--quiet", "--threads", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run(args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
    }
    // Frame 500 has a source, so its output must exist.
    EXPECT_TRUE(fs::exists(path("o.0500.png")));
}

// ---------------------------------------------------------------- '#' and '%' in plain names

TEST_F(HostileFarm, HashAndPercentAreCharactersOfANameWithoutFrames) {
    // Neither run passes --frames, so '%' and '#' in these names must stay plain characters.
    vbcli::WritePicture(path("100%done.png"), depthMap(40, 20, [](int x, int) { return x * 6; }), 8);
    vbcli::WritePicture(path("scene #1.png"), depthMap(40, 20, [](int x, int) { return x * 6; }), 8);
    const std::pair<std::string, std::string> cases[] = {
        {"100%done.png", "take #2.png"},
        {"scene #1.png", "50%d.png"},
    };
    for (const auto &[in, out] : cases) {
        RunResult r = run({"render", path(in), "-o", path(out), "--quiet"});
        EXPECT_EQ(r.code, 0) << in << " -> " << out << "\n" << describe(r);
        EXPECT_TRUE(fs::exists(path(out))) << out;
    }
    // Names that a frame number put in place of '#' or '%d' would produce must not appear.
    EXPECT_FALSE(fs::exists(path("take 02.png")));
    EXPECT_FALSE(fs::exists(path("500.png")));
}

// ---------------------------------------------------------------- threads

TEST_F(HostileFarm, MoreThreadsThanTheHostHoldsAreNotStarted) {
    // Frames large enough that more than the host's 64 are in flight at once when as many threads start.
    std::vector<int> frames;
    for (int f = 1; f <= 90; ++f) frames.push_back(f);
    writeSequence(path("d.####.pgm"), frames, 1200, 600);
    // Both a count of 100 threads and a count of 0 must render all 90 frames with status 0.
    for (const char *threads : {"100", "0"}) {
        RunResult r = run({"render", path("d.####.pgm"), "--frames", "1-90", "-o", path("o.####.pgm"), "--threads",
                           threads, "--quiet", "--period", "10"});
        EXPECT_EQ(r.code, 0) << threads << "\n" << describe(r);
        for (int f : frames) EXPECT_TRUE(fs::exists(vbcli::ExpandFramePattern(path("o.####.pgm"), f))) << f;
        // Removes the outputs so that the next setting is checked on fresh files.
        for (int f : frames) fs::remove(vbcli::ExpandFramePattern(path("o.####.pgm"), f));
    }
}

TEST(UsableCores, FollowTheAffinityAndQuotasRoundUp) {
    cpu_set_t saved;
    // Saves the process's CPU mask so it can be restored after pinning.
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Builds a mask holding only the first CPU of the saved mask.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Pinned to one CPU, UsableCores must report 1.
    EXPECT_EQ(vbcli::UsableCores(), 1);
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    // With the mask restored, the count must lie between 1 and the number of CPUs in the mask.
    EXPECT_EQ(vbcli::UsableCores() >= 1 && vbcli::UsableCores() <= CPU_COUNT(&saved), true);

    // Quotas take the "quota period" form of cgroup v2's cpu.max. 200000 over 100000 is 2 cores,
    // 150000 is 1.5 and rounds up to 2, and 50000 is 0.5 and rounds up to 1. "max", a negative
    // quota, empty or non-numeric text and a zero period each give 0.
    const std::pair<const char *, int> quotas[] = {
        {"max 100000", 0}, {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
        {"-1 100000", 0},  {"", 0},              {"abc 100000", 0},   {"100000 0", 0},
    };
    for (const auto &[text, cores] : quotas) EXPECT_EQ(vbcli::CoresOfQuota(text), cores) << text;
}

// ---------------------------------------------------------------- resuming and sharing

TEST_F(HostileFarm, SkipExistingRendersAgainOutputsThatAreEmptyOrCutOff) {
    writeSequence(path("d.####.png"), {1, 2, 3});
    RunResult r = run({"render", path("d.####.png"), "--frames", "1-3", "-o", path("o.####.png"), "--quiet"});
    ASSERT_EQ(r.code, 0) << describe(r);
    // whole holds frame 3's finished output. Half of its bytes, written as frame 2, makes a
    // truncated picture file.
    const std::string whole = slurp(path("o.0003.png"));
    std::ofstream(path("o.0001.png"), std::ios::trunc).close();                        // empty
    std::ofstream(path("o.0002.png"), std::ios::trunc) << whole.substr(0, whole.size() / 2);  // cut off
    // --skip-existing keeps frame 3, whose output is whole, and renders frames 1 and 2 again.
    r = run({"render", path("d.####.png"), "--frames", "1-3", "-o", path("o.####.png"), "--skip-existing"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_NE(r.out.find("wrote 2 frames"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("1 existing skipped"), std::string::npos) << describe(r);
    for (const char *name : {"o.0001.png", "o.0002.png"}) {
        EXPECT_NE(r.err.find(std::string("'") + path(name) + "' is no finished output"), std::string::npos) << name;
        // After the rerun, both outputs must load as pictures.
        EXPECT_NO_THROW(vbcli::LoadPicture(path(name))) << name;
    }
    EXPECT_NE(r.err.find("it is empty"), std::string::npos) << describe(r);
}

TEST_F(HostileFarm, AClaimedFrameIsLeftToItsHolderAndADeadHoldersClaimIsFree) {
    writeSequence(path("d.####.png"), {1, 2, 3});
    // Another process holds frame 2: it is left alone, the others are rendered.
    const int fd = ::open(vbcli::ClaimPath(path("o.0002.png")).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const pid_t holder = ::fork();
    // The child takes the lock and waits in pause() until it is killed.
    if (holder == 0) {
        ::flock(fd, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    ::close(fd);
    ASSERT_GT(holder, 0);
    // Wait for the holder's lock.
    for (int tries = 0; tries < 200; ++tries) {
        // Polls up to 200 times at 10 ms, about 2 seconds, with a new open each time. A failed
        // non-blocking lock shows the child holds it, and a lock that succeeds is released at once
        // so it cannot block the child.
        const int probe = ::open(vbcli::ClaimPath(path("o.0002.png")).c_str(), O_RDWR);
        const bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (!held) ::flock(probe, LOCK_UN);
        ::close(probe);
        if (held) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RunResult r = run({"render", path("d.####.png"), "--frames", "1-3", "-o", path("o.####.png"), "--claim"});
    EXPECT_EQ(r.code, 0) << describe(r);
    // Frame 2 is left to the holder and reported, while frames 1 and 3 are written.
    EXPECT_NE(r.out.find("1 claimed by other processes"), std::string::npos) << describe(r);
    EXPECT_TRUE(fs::exists(path("o.0001.png")));
    EXPECT_FALSE(fs::exists(path("o.0002.png")));
    EXPECT_TRUE(fs::exists(path("o.0003.png")));
    EXPECT_FALSE(fs::exists(vbcli::ClaimPath(path("o.0001.png")))) << "a claim is removed when its frame ends";
    // The holder dies without a word: its claim file stays, its lock does not, and the frame is taken.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // After SIGKILL and waitpid, the child's descriptor is closed and its flock lock is gone, but
    // the claim file is still on disk.
    ASSERT_TRUE(fs::exists(vbcli::ClaimPath(path("o.0002.png"))));
    r = run({"render", path("d.####.png"), "--frames", "1-3", "-o", path("o.####.png"), "--claim"});
    EXPECT_EQ(r.code, 0) << describe(r);
    // This run renders only frame 2, and its claim file is removed afterwards.
    EXPECT_NE(r.out.find("wrote 1 frames"), std::string::npos) << describe(r);
    EXPECT_TRUE(fs::exists(path("o.0002.png")));
    EXPECT_FALSE(fs::exists(vbcli::ClaimPath(path("o.0002.png"))));
}

TEST_F(HostileFarm, TwoProcessesSharingASequenceRenderEveryFrameOnce) {
    std::vector<int> all;
    for (int f = 1; f <= 24; ++f) all.push_back(f);
    writeSequence(path("d.####.png"), all, 64, 32);
    const std::vector<std::string> args = {"render", path("d.####.png"), "--frames", "1-24", "-o",
                                           path("o.####.png"), "--claim", "--threads", "1"};
    RunResult a, b;
    // Two CLI processes, started from two threads, render the same 24 frames with --claim and one
    // thread each.
    std::thread ta([&] { a = run(args); });
    std::thread tb([&] { b = run(args); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.code, 0) << describe(a);
    ASSERT_EQ(b.code, 0) << describe(b);
    // Reads the number after "wrote " in a run's output. A run that says "nothing to render"
    // counts 0, and a run with neither text gives -1, so the sum fails.
    auto written = [](const RunResult &r) {
        const std::size_t at = r.out.find("wrote ");
        if (r.out.find("nothing to render") != std::string::npos) return 0;
        return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 6);
    };
    // The counts summing to 24, with every output loadable, means each frame was written by
    // exactly one process.
    EXPECT_EQ(written(a) + written(b), 24) << describe(a) << describe(b);
    for (int f : all) EXPECT_NO_THROW(vbcli::LoadPicture(vbcli::ExpandFramePattern(path("o.####.png"), f))) << f;
}

// ---------------------------------------------------------------- folders

TEST_F(HostileFarm, NoCreateDirsRefusesAMissingOutputFolder) {
    writeSequence(path("d.####.png"), {1, 2});
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Writes one frame, a sequence, and a sequence with --keep-going into the missing folder
    // share. Each must exit 2 with the same message and leave no folder behind.
    const Case cases[] = {
        {{"render", path("d.0001.png"), "-o", path("share/o.png"), "--no-create-dirs"}, 2},
        {{"render", path("d.####.png"), "--frames", "1-2", "-o", path("share/o.####.png"), "--no-create-dirs"}, 2},
        {{"render", path("d.####.png"), "--frames", "1-2", "-o", path("share/o.####.png"), "--no-create-dirs",
          "--keep-going"}, 2},
    };
    for (const Case &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_NE(r.err.find("does not exist (--no-create-dirs)"), std::string::npos) << describe(r);
        EXPECT_FALSE(fs::exists(path("share")));
    }
    // The same output without the flag creates share and writes the file.
    RunResult r = run({"render", path("d.0001.png"), "-o", path("share/o.png"), "--quiet"});
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(fs::exists(path("share/o.png"))) << "folders are still made by default";
}

}  // namespace
