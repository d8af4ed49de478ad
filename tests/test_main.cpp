// The tests' main: runs every test, then fails the run when any stand-in host trap was hit, that is when the
// effect called a callback or suite slot it has no business calling. A test that hits a trap on purpose takes
// the record back with vbhost::ForgetTrapsHitInProcess().
#include <gtest/gtest.h>

#include <cstdio>

#include "host/host.h"

namespace {

// Names the test during which traps were hit, as soon as it ends.
class TrapWatch : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo &info) override {
        const std::vector<std::string> traps = vbhost::TrapsHitInProcess();
        if (traps.size() < reported_) reported_ = 0;  // a test took its deliberate traps back
        for (std::size_t i = reported_; i < traps.size(); ++i)
            std::fprintf(stderr, "TRAP HIT in %s.%s: the effect called %s\n", info.test_suite_name(), info.name(),
                         traps[i].c_str());
        reported_ = traps.size();
    }

private:
    std::size_t reported_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TrapWatch);
    const int result = RUN_ALL_TESTS();
    if (!vbhost::TrapsHitInProcess().empty()) {
        std::fprintf(stderr, "FAILED: the effect called host slots it has no business calling (see TRAP HIT above)\n");
        return 1;
    }
    return result;
}
