// zbplantdb_stress.cc: long crash runs of the B+ tree: thousands of kill points of a forked
// writer inside tree transactions and outside them, over the file hash and directory engines,
// each followed by a reopen. ZB_STRESS_KILLS sets the kill points of each run (1000).
#include "zbplantdb_crash.h"

namespace zbtreecrash {
namespace {

TEST(PlantDBStress, HashTreeKilledInsideTransactionsReopensAtTheLastCommit) {
  check_kill_inside_transactions<HashTree>(stress_kills(1000), "t.zbt");
}

TEST(PlantDBStress, DirTreeKilledInsideTransactionsReopensAtTheLastCommit) {
  check_kill_inside_transactions<DirTree>(stress_kills(1000), "t.zbd");
}

TEST(PlantDBStress, HashTreeKilledOutsideTransactionsKeepsSynchronizedRecords) {
  check_kill_outside_transactions<HashTree>(stress_kills(1000), "t.zbt");
}

TEST(PlantDBStress, DirTreeKilledOutsideTransactionsKeepsSynchronizedRecords) {
  check_kill_outside_transactions<DirTree>(stress_kills(1000), "t.zbd");
}

}  // namespace
}  // namespace zbtreecrash
