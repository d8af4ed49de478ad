// Signals that end a render: only complete files are left behind.
#include "tests/cli_test.h"

namespace {

using namespace cli_test;

TEST_F(CliTest, InterruptLeavesOnlyCompleteFiles) {
    // A long sequence interrupted while frames are being written: the frames written are whole, and no
    // temporary file stays behind. Interrupted once the first frame is in place, not after a set time, which a
    // fast build may outrun.
    const int frames = 60;
    vbcli::WritePicture(path("depth.0001.png"), sceneDepth(1280, 720), 8);
    for (int f = 2; f <= frames; ++f)
        fs::copy_file(path("depth.0001.png"), path(vbcli::ExpandFramePattern("depth.####.png", f)));
    cli_runner::RunOptions opt;
    opt.signal = SIGINT;
    opt.when = [this] {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_, ec))
            if (e.path().filename().string().rfind("out.", 0) == 0 && e.path().extension() == ".png") return true;
        return false;
    };
    RunResult r = cli_runner::RunCli(VELLUMBRA_CLI_PATH,
                                     {"render", path("depth.####.png"), "--frames", "1-" + std::to_string(frames),
                                      "--threads", "2", "-o", path("out.####.png"), "--quiet"},
                                     opt);
    EXPECT_NE(r.code, 0) << "the render was not interrupted: " << describe(r);
    int complete = 0;
    for (const auto &e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
        if (name.rfind("out.", 0) == 0) {
            Picture p = vbcli::ReadPicture(e.path().string());
            EXPECT_EQ(p.width, 1280) << name;
            ++complete;
        }
    }
    EXPECT_LT(complete, frames);
}

}  // namespace
