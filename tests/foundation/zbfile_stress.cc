// zbfile_stress.cc: long crash runs of the data file: thousands of SIGKILL points in soft and
// hard transactions, with and without a mapped prefix. ZB_STRESS_KILLS sets the kill points of
// each case.
#include <gtest/gtest.h>

#include "zbfile_crash.h"
#include "zbtest.h"

namespace {

struct StressCase {
  const char* what;
  bool hard;
  int kills;
  int ops;
  int64_t msiz;
  int64_t max_delay_us;
};

}  // namespace

TEST(FileCrash, ThousandsOfKillsRestoreTheLastCommit) {
  const StressCase cases[] = {
      {"soft, mapped", false, 2000, 40, 16384, 30000},
      {"soft, short transactions: kills inside commits", false, 1500, 2, 16384, 20000},
      {"soft, unmapped", false, 1000, 40, 0, 30000},
      {"soft, all mapped", false, 500, 40, 1 << 20, 30000},
      {"hard, mapped", true, 500, 8, 16384, 40000},
      {"hard, short transactions", true, 500, 1, 8192, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zbfiletest::CrashPlan plan;
    plan.hard = c.hard;
    plan.kills = static_cast<int>(zbtest::stress_kills(c.kills));
    plan.ops = c.ops;
    plan.msiz = c.msiz;
    plan.max_delay_us = c.max_delay_us;
    zbfiletest::run_crashes(plan);
    if (HasFatalFailure()) return;
  }
}
