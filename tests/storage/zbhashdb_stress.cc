// zbhashdb_stress.cc: long runs of the file hash database: thousands of kill points of a forked
// writer inside transactions, outside them and with auto transactions, each followed by a
// reopen of the file. ZB_STRESS_KILLS sets the kill points of each run.
#include "zbhashdb_crash.h"
#include "zbtest.h"

namespace zembra {
namespace {

int rounds() { return static_cast<int>(zbtest::stress_kills(1000)); }

TEST(HashDBStress, ReopenAfterKillInsideATransactionHoldsTheLastCommit) {
  crash::check_kill_inside_transactions(rounds());
}

TEST(HashDBStress, ReopenAfterKillOutsideTransactionsRepairsAndKeepsSynchronizedRecords) {
  crash::check_kill_outside_transactions(rounds());
}

TEST(HashDBStress, ReopenAfterKillDuringAutoTransactionsLosesNoCommittedWrite) {
  crash::check_kill_during_auto_transactions(rounds());
}

}  // namespace
}  // namespace zembra
