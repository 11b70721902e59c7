// zbtextdb_stress.cc: long runs of the text database's crash harness.
#include <gtest/gtest.h>

#include "zbtest.h"
#include "zbtextdb_crash.h"

namespace {

TEST(TextDBStress, WriterThreadsKilledAtAThousandPointsLeaveOnlyWholeLines) {
  zbtextdbtest::kill_appending_writers(1000, 8, zbtest::test_seed());
}

}  // namespace
