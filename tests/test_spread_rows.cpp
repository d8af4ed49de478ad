// A frame's rows spread over the host's threads through iterate_generic: the same bytes on one thread as on
// eight, the same pixels when the host has no iterate suite, and a failing spread reported with nothing left.
#include "cli/job/thread_random.h"
#include "test_reliability_support.h"

#include <gtest/gtest.h>

namespace {

using namespace reliability;

// Large enough that the effect spreads its rows rather than drawing them on the calling thread.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct FrameSetup {
    Depth depth = Depth::k8;
    int threads = 1;
    int pattern = PATTERN_RANDOM_DOTS;
    bool reseed = true;  // the program's reproducible dots, not a real host's fresh ones
};

std::unique_ptr<Host> MakeHost(const FrameSetup &s) {
    vbhost::HostOptions options;
    options.project_depth = s.depth;
    options.threads = s.threads;
    if (s.reseed) options.seed_thread_random = &vbcli::SeedThreadRandom;
    auto host = std::make_unique<Host>(options);
    host->SetEffect(&EffectMain, &PluginDataEntryFunction);
    EXPECT_EQ(host->Send(PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    EXPECT_EQ(host->Send(PF_Cmd_PARAMS_SETUP), PF_Err_NONE);
    host->SetInputLayer(host->AddLayer(Layer{{InputPicture(kWidth, kHeight)}}));
    host->SetLayerParam(PARAM_DEPTH_LAYER, host->AddLayer(Layer{{BlockDepth(kWidth, kHeight)}}));
    host->SetLayerParam(PARAM_TEXTURE_LAYER, host->AddLayer(Layer{{TexturePicture(37, 23)}}));
    std::string error;
    EXPECT_TRUE(host->SetParamValue(PARAM_PATTERN, s.pattern, &error)) << error;
    EXPECT_TRUE(host->SetParamValue(PARAM_PERIOD, 60, &error)) << error;
    return host;
}

int Calls(const Host &host, const std::string &op) {
    int n = 0;
    for (const auto &c : host.calls()) n += c.op == op;
    return n;
}

// One frame with the render thread's generator seeded with `seed`, expected to succeed and leave nothing.
Image Render(Host &host, unsigned seed, const std::string &what) {
    vbcli::SeedThreadRandom(seed);
    const FrameResult r = host.RenderFrame(FrameRequest{});
    EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << what;
    EXPECT_EQ(r.render_err, PF_Err_NONE) << what;
    EXPECT_TRUE(host.ledger().empty()) << what << ": " << host.ledger().describe();
    return r.output;
}

std::string Name(const FrameSetup &s) {
    return "project " + std::to_string(int(s.depth)) + "-bit, pattern " + std::to_string(s.pattern) + ", " +
           std::to_string(s.threads) + " thread(s)";
}

TEST(SpreadRows, RandomDotFramesAreTheSameBytesOnAnyNumberOfThreads) {
    for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
        for (int pattern : {PATTERN_RANDOM_DOTS, PATTERN_RANDOM_COLOR_DOTS}) {
            FrameSetup one{depth, 1, pattern};
            auto host1 = MakeHost(one);
            const Image reference = Render(*host1, 7, Name(one));
            EXPECT_GE(Calls(*host1, "iterate_generic"), 2) << Name(one) << ": the rows were not spread";
            // The seed decides the dots: another seed, another frame.
            EXPECT_NE(FirstDifference(Render(*host1, 8, Name(one) + ", seed 8"), reference), "") << Name(one);
            for (int threads : {2, 8}) {
                FrameSetup s{depth, threads, pattern};
                auto host = MakeHost(s);
                // Twice on the same host: which thread draws which row differs from render to render.
                for (int round = 0; round < 2; ++round)
                    EXPECT_EQ(FirstDifference(Render(*host, 7, Name(s)), reference), "") << Name(s);
            }
        }
    }
}

TEST(SpreadRows, WithoutTheIterateSuiteTheFrameIsDrawnOnOneThreadAlike) {
    for (Depth depth : {Depth::k8, Depth::k16, Depth::k32}) {
        FrameSetup s{depth, 2, PATTERN_TEXTURE};
        auto spread = MakeHost(s);
        const Image reference = Render(*spread, 1, Name(s));
        ASSERT_GE(Calls(*spread, "iterate_generic"), 2) << Name(s);
        auto alone = MakeHost(s);
        alone->SetSuiteMissing(kPFIterate8Suite);
        EXPECT_EQ(FirstDifference(Render(*alone, 1, Name(s) + ", no iterate suite"), reference), "") << Name(s);
        EXPECT_EQ(Calls(*alone, "iterate_generic"), 0) << Name(s);
        // The missing suite is no error the user is told about.
        EXPECT_EQ(std::string(alone->out_data().return_msg), "") << Name(s);
    }
}

TEST(SpreadRows, AFailingSpreadIsReportedAndLeavesNothing) {
    // The first call asks how many threads there are; the second draws the rows.
    struct Case {
        const char *what;
        int nth;
        PF_Err err;
    } cases[] = {
        {"counting the threads", 1, PF_Err_OUT_OF_MEMORY},
        {"drawing the rows", 2, PF_Err_INTERNAL_STRUCT_DAMAGED},
    };
    for (const Case &c : cases) {
        for (int threads : {1, 2}) {
            const std::string what = std::string(c.what) + ", " + std::to_string(threads) + " thread(s)";
            auto host = MakeHost(FrameSetup{Depth::k16, threads, PATTERN_RANDOM_DOTS});
            host->AddFault(vbhost::Fault{"iterate_generic", c.nth, c.err});
            vbcli::SeedThreadRandom(1);
            const FrameResult r = host->RenderFrame(FrameRequest{});
            EXPECT_EQ(r.pre_render_err, PF_Err_NONE) << what;
            EXPECT_EQ(r.render_err, c.err) << what;
            EXPECT_TRUE(host->ledger().empty()) << what << ": " << host->ledger().describe();
        }
    }
}

}  // namespace
