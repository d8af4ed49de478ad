// The tests' main: runs every test, then fails the run when any stand-in host trap was hit, that is when the
// effect called a callback or suite slot it has no business calling, or when a host recorded a contract
// violation (a checkout left open at the end of a command, a handed-over definition changed). A test that
// causes either on purpose takes the record back with vbhost::ForgetTrapsHitInProcess() or
// vbhost::ForgetContractViolationsInProcess().
#include <gtest/gtest.h>

#include <cstdio>

#include "host/host.h"

namespace {

// Names the test during which traps were hit or violations recorded, as soon as it ends.
class TrapWatch : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo &info) override {
        Report(info, vbhost::TrapsHitInProcess(), "TRAP HIT", "the effect called ", &traps_reported_);
        Report(info, vbhost::ContractViolationsInProcess(), "CONTRACT VIOLATION", "", &violations_reported_);
    }

private:
    static void Report(const ::testing::TestInfo &info, const std::vector<std::string> &record, const char *what,
                       const char *lead, std::size_t *reported) {
        if (record.size() < *reported) *reported = 0;  // a test took its deliberate ones back
        for (std::size_t i = *reported; i < record.size(); ++i)
            std::fprintf(stderr, "%s in %s.%s: %s%s\n", what, info.test_suite_name(), info.name(), lead,
                         record[i].c_str());
        *reported = record.size();
    }

    std::size_t traps_reported_ = 0;
    std::size_t violations_reported_ = 0;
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
    if (!vbhost::ContractViolationsInProcess().empty()) {
        std::fprintf(stderr, "FAILED: a command ended against the host's contract (see CONTRACT VIOLATION above)\n");
        return 1;
    }
    return result;
}
