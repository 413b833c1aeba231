// The gate of log lines that network input makes: a burst, then a few a
// second, and the count of what was left out with the next line that passes.
#include <gtest/gtest.h>

#include <vector>

#include "common/common_loggate.h"

namespace {

TEST(LogGate, BurstRateAndCountOfLinesLeftOut)
{
    struct step {
        uint64_t ms;
        int passes;
        uint32_t left_out;  // reported with a line that passes
    };
    std::vector<step> steps;
    for (int i = 0; i < LOG_GATE_BURST; i++)
        steps.push_back({1000, 1, 0});
    steps.push_back({1000, 0, 0});
    steps.push_back({1100, 0, 0});
    steps.push_back({1199, 0, 0});
    steps.push_back({1200, 1, 3});  // 1000 / LOG_GATE_PER_SEC ms later: one more, 3 were left out
    steps.push_back({1200, 0, 0});
    steps.push_back({1400, 1, 1});
    steps.push_back({500, 0, 0});  // a clock that goes back gives nothing
    steps.push_back({100000, 1, 1});
    log_gate_state_t st = {0, 0, 0, 0};
    for (size_t i = 0; i < steps.size(); i++) {
        uint32_t left_out = 12345;
        int r = log_gate_take(&st, steps[i].ms, &left_out);
        EXPECT_EQ(r, steps[i].passes) << "step " << i;
        if (r == 1) {
            EXPECT_EQ(left_out, steps[i].left_out) << "step " << i;
        }
    }
    // After a long quiet spell, no more than a burst.
    int passed = 0;
    for (int i = 0; i < 3 * LOG_GATE_BURST; i++) {
        uint32_t left_out = 0;
        passed += log_gate_take(&st, 1000000, &left_out);
    }
    EXPECT_EQ(passed, LOG_GATE_BURST);
}

}  // namespace
