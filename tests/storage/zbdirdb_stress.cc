// zbdirdb_stress.cc: long crash runs of the directory database: thousands of kill points.
#include <iostream>
#include <map>

#include "gtest/gtest.h"
#include "zbdirdb_crash.h"
#include "zbtest.h"

namespace {

using zembra::BasicDB;

// ZB_STRESS_KILLS overrides the number of kill points of each mode.
int kill_points() { return static_cast<int>(zbtest::stress_kills(1500)); }

TEST(DirDBStress, KillInsideTransactionsKeepsWholeCommitsAtEveryPoint) {
  const uint64_t seed = zbtest::test_seed();
  zbtest::Rnd rnd(seed);
  const int points = kill_points();
  for (uint32_t mode : {0u, static_cast<uint32_t>(BasicDB::MODE_AUTO_TRANSACTION)}) {
    std::map<int64_t, int> batches;  // how many points fell after each committed batch
    for (int i = 0; i < points; i++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + std::to_string(mode) +
                   " kill point " + std::to_string(i));
      int64_t k = 0;
      // Most points early in the run, some after dozens of commits.
      zbcrash::kill_inside_transaction(mode, rnd.uniform(i % 4 == 0 ? 80000 : 20000), &k);
      if (HasFatalFailure()) return;
      batches[k]++;
    }
    std::string spread;
    for (const auto& b : batches) spread += " " + std::to_string(b.first) + ":" + std::to_string(b.second);
    // How far the child got before each kill depends on the machine's load, so the spread is
    // reported for the reader, not checked.
    std::cerr << "kill points after each batch:" << spread << "\n";
  }
}

}  // namespace
