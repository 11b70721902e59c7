// zbtextdb_stress.cc: long runs of the text database's crash harness. ZB_STRESS_KILLS sets
// the kill points.
#include <gtest/gtest.h>

#include "zbtest.h"
#include "zbtextdb_crash.h"

namespace {

TEST(TextDBStress, WriterThreadsKilledAtAThousandPointsLeaveOnlyWholeLines) {
  zbtextdbtest::kill_appending_writers(static_cast<int>(zbtest::stress_kills(1000)), 8,
                                       zbtest::test_seed());
}

}  // namespace
