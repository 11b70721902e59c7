// zbpolysearch_test.cc: merging databases into a polymorphic database and searching its keys by
// prefix, regular expression and edit distance.
#include "zbpolydb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zbtest.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Strings = std::vector<std::string>;
using zbtest::TempDir;

// Every database is opened under a name not used before in its test, so creation must be allowed.
const uint32_t WRITE = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

// Records every call as "name phase current total" and refuses the n-th call of one phase.
class Checker : public BasicDB::ProgressChecker {
 public:
  // The defaults refuse nothing: seen_ is raised before it is compared, so it is at least 1 and
  // never equals 0.
  explicit Checker(const std::string& phase = "", int refuse_at = 0)
      : phase_(phase), refuse_at_(refuse_at) {}
  bool check(const char* name, const char* message, int64_t curcnt, int64_t allcnt) override {
    // Recorded before the decision, so a refused call also appears in the list.
    calls.push_back(std::string(name) + " " + message + " " + std::to_string(curcnt) + " " +
                    std::to_string(allcnt));
    // The phase is compared first, so calls of other phases do not advance seen_. Only the n-th
    // call is refused and later ones pass, which lets a test notice an operation that carries on
    // after a refusal.
    return !(message == phase_ && ++seen_ == refuse_at_);
  }
  Strings calls;

 private:
  std::string phase_;
  int refuse_at_;
  // Runs on across operations, so a refusing checker is good for one merge or search; the tests
  // make a new one each time.
  int seen_ = 0;
};

std::map<std::string, std::string> records_of(BasicDB* db) {
  std::map<std::string, std::string> recs;
  std::unique_ptr<BasicDB::Cursor> cur(db->cursor());
  std::string key, value;
  if (cur->jump()) {
    while (cur->get(&key, &value, true)) recs[key] = value;
  }
  return recs;
}

// A failed ASSERT returns from this helper only, and the calling test goes on. Records are stored
// in the map's key order, not in the order the braces list them.
void open_with(PolyDB* db, const std::string& name,
               const std::map<std::string, std::string>& recs) {
  ASSERT_TRUE(db->open(name, WRITE)) << db->error().message();
  for (const auto& rec : recs) ASSERT_TRUE(db->set(rec.first, rec.second));
}

// ---- Merge --------------------------------------------------------------------------------------

class PolyMerge : public ::testing::Test {
 protected:
  // The keys overlap on purpose: a is in dest_ and src1_, c in dest_ and src2_, while b and d
  // exist only in a source. Every merge mode thus meets both present and missing keys. src2_ uses
  // a different engine from the other two, so a merge also mixes kinds.
  void SetUp() override {
    open_with(&dest_, "+", {{"a", "A"}, {"c", "C"}});
    open_with(&src1_, "+", {{"a", "1"}, {"b", "2"}});
    open_with(&src2_, "-", {{"c", "3"}, {"d", "4"}});
  }
  PolyDB dest_, src1_, src2_;
  // Points at the fixture's own members, so the array is valid as long as the fixture and owns
  // nothing.
  BasicDB* srcs_[2] = {&src1_, &src2_};
};

TEST_F(PolyMerge, EachModeStoresTheSourcesRecordsItsOwnWay) {
  const struct {
    PolyDB::MergeMode mode;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {PolyDB::MERGE_SET, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {PolyDB::MERGE_ADD, {{"a", "A"}, {"b", "2"}, {"c", "C"}, {"d", "4"}}},
      {PolyDB::MERGE_REPLACE, {{"a", "1"}, {"c", "3"}}},
      {PolyDB::MERGE_APPEND, {{"a", "A1"}, {"b", "2"}, {"c", "C3"}, {"d", "4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The previous mode changed the destination, so its two starting records are restored. The
    // sources are only read and serve all the rounds.
    ASSERT_TRUE(dest_.clear());
    ASSERT_TRUE(dest_.set("a", "A"));
    ASSERT_TRUE(dest_.set("c", "C"));
    Checker checker;
    EXPECT_TRUE(dest_.merge(srcs_, 2, c.mode, &checker));
    EXPECT_EQ(records_of(&dest_), c.expected);
    // The total is the sum of the source counts, 2 + 2 = 4, and each source record is one step
    // even when the mode leaves it unstored, as with b and d under MERGE_REPLACE.
    EXPECT_EQ(checker.calls, (Strings{"merge beginning 0 4", "merge processing 1 4",
                                      "merge processing 2 4", "merge processing 3 4",
                                      "merge processing 4 4", "merge ending -1 4"}));
  }
}

TEST_F(PolyMerge, RecordsAreStoredInKeyOrderAcrossTheSources) {
  TempDir dir;
  // A text database keeps the values in the order they were stored.
  PolyDB text;
  ASSERT_TRUE(text.open(dir.file("order.zbx"), WRITE));
  PolyDB more;
  open_with(&more, "+", {{"aa", "5"}, {"e", "6"}, {"bb", "7"}});
  // dest_ acts as a source here. Across the three, the key order is a, a, aa, b, bb, c, e, which
  // gives the values 1 and A in either order, then 5, 2, 7, C, 6.
  BasicDB* srcs[3] = {&src1_, &more, &dest_};
  ASSERT_TRUE(text.merge(srcs, 3, PolyDB::MERGE_SET));
  // Closed before the file is read back, so that the stored lines are in it.
  ASSERT_TRUE(text.close());
  // a appears in two sources: both records are stored, one after the other.
  std::string lines = zbtest::read_file(dir.file("order.zbx"));
  EXPECT_TRUE(lines == "1\nA\n5\n2\n7\nC\n6\n" || lines == "A\n1\n5\n2\n7\nC\n6\n") << lines;
}

TEST(PolyMergeTrees, TreeSourcesMergeIntoATreeInItsOrder) {
  TempDir dir;
  PolyDB dest, src1, src2;
  // The part after # selects the decimal comparator, which puts 9 before 10 before 100; lexical
  // order would give 10, 100, 9. Sources and destination share it, so the merge has one order to
  // follow.
  open_with(&src1, "%#rcomp=dec", {{"10", "a"}, {"9", "b"}, {"100", "c"}});
  open_with(&src2, dir.file("s.zbt#rcomp=dec"), {{"11", "d"}, {"8", "e"}});
  open_with(&dest, dir.file("d.zbf#rcomp=dec"), {{"9", "old"}});
  BasicDB* srcs[2] = {&src1, &src2};
  // 9 already exists in the destination, so MERGE_ADD keeps "old" and drops "b", and the merge
  // still succeeds.
  ASSERT_TRUE(dest.merge(srcs, 2, PolyDB::MERGE_ADD));
  std::unique_ptr<BasicDB::Cursor> cur(dest.cursor());
  ASSERT_TRUE(cur->jump());
  std::string key, value, walk;
  while (cur->get(&key, &value, true)) walk += key + "=" + value + " ";
  EXPECT_EQ(walk, "8=e 9=old 10=a 11=d 100=c ");
}

TEST_F(PolyMerge, AModeOutsideTheFourFailsAndStoresNothing) {
  for (int mode : {4, -1, 100}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(dest_.merge(srcs_, 2, static_cast<PolyDB::MergeMode>(mode)));
    EXPECT_EQ(dest_.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(dest_.error().message(), "invalid mode");
    // The mode is rejected before any record is touched, so the same destination can serve every
    // round without being reset.
    EXPECT_EQ(records_of(&dest_), (std::map<std::string, std::string>{{"a", "A"}, {"c", "C"}}));
  }
}

TEST_F(PolyMerge, NoSourcesAndRefusingCheckers) {
  Checker none;
  // A null array is accepted along with a count of zero, and the checker still hears the beginning
  // and the end.
  EXPECT_TRUE(dest_.merge(nullptr, 0, PolyDB::MERGE_SET, &none));
  EXPECT_EQ(none.calls, (Strings{"merge beginning 0 0", "merge ending -1 0"}));

  Checker early("beginning", 1);
  EXPECT_FALSE(dest_.merge(srcs_, 2, PolyDB::MERGE_SET, &early));
  EXPECT_EQ(dest_.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(dest_.error().message(), "checker failed");
  // The ending is reported even after a refused beginning, so a checker can count on a closing
  // call.
  EXPECT_EQ(early.calls, (Strings{"merge beginning 0 4", "merge ending -1 4"}));
  EXPECT_EQ(dest_.count(), 2);

  // A refusal while processing stops after the record it reported.
  Checker late("processing", 2);
  EXPECT_FALSE(dest_.merge(srcs_, 2, PolyDB::MERGE_APPEND, &late));
  EXPECT_STREQ(dest_.error().message(), "checker failed");
  // Keys are handled in order: a becomes "A1", b is added, and the refusal at the second step
  // stops the merge before c and d. What was stored stays; nothing is rolled back.
  EXPECT_EQ(records_of(&dest_),
            (std::map<std::string, std::string>{{"a", "A1"}, {"b", "2"}, {"c", "C"}}));
  EXPECT_EQ(late.calls.back(), "merge ending -1 4");

  Checker last("ending", 1);
  EXPECT_FALSE(dest_.merge(srcs_, 2, PolyDB::MERGE_SET, &last));
  // A refusal at the ending comes after all the stores, so the merge reports failure although a,
  // b, c and d are all in place.
  EXPECT_EQ(dest_.count(), 4);
}

TEST_F(PolyMerge, AStoreThatFailsFailsTheMerge) {
  PolyDB reader;
  TempDir dir;
  ASSERT_TRUE(reader.open(dir.file("r.zbh"), WRITE));
  // The file has to be created by a writer first, because reader mode alone does not create one.
  ASSERT_TRUE(reader.close());
  ASSERT_TRUE(reader.open(dir.file("r.zbh"), BasicDB::MODE_READER));
  EXPECT_FALSE(reader.merge(srcs_, 2, PolyDB::MERGE_ADD));
  // The sources can be read, so the failure comes from the destination, and its own error code is
  // what the caller sees.
  EXPECT_EQ(reader.error().code(), Error::EC_NO_PERMISSION);
  ASSERT_TRUE(reader.close());
  EXPECT_FALSE(reader.merge(srcs_, 2));
  EXPECT_STREQ(reader.error().message(), "not opened");
}

// ---- Key searches -------------------------------------------------------------------------------

const std::map<std::string, std::string> KEYS = {{"a", ""},   {"ab", ""}, {"abc", ""},
                                                 {"abd", ""}, {"b", ""},  {"ba", ""}};

TEST(PolySearch, PrefixSearchWalksFromThePrefixInLexicalOrder) {
  PolyDB db;
  open_with(&db, "+", KEYS);
  // Starts with an old entry to show that a search replaces the list instead of adding to it.
  Strings keys{"stale"};
  Checker checker;
  // A negative maximum means no limit.
  EXPECT_EQ(db.match_prefix("ab", &keys, -1, &checker), 3);
  EXPECT_EQ(keys, (Strings{"ab", "abc", "abd"}));
  // Only the collected keys count as steps: the walk ends at the first other key.
  EXPECT_EQ(checker.calls,
            (Strings{"match_prefix beginning 0 6", "match_prefix processing 1 6",
                     "match_prefix processing 2 6", "match_prefix processing 3 6",
                     "match_prefix ending 3 6"}));
  const struct {
    const char* prefix;
    int64_t max;
    Strings expected;
  } cases[] = {
      {"ab", 2, {"ab", "abc"}}, {"", 3, {"a", "ab", "abc"}}, {"", -1, {"a", "ab", "abc", "abd", "b", "ba"}},
      {"abc", 10, {"abc"}},    {"zz", -1, {}},               {"ab", 0, {}},
      {"abcd", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // keys carries over from one case to the next, so the cases expecting nothing also prove that
    // the list is emptied. An empty prefix matches every key, and a maximum of 0 collects none.
    EXPECT_EQ(db.match_prefix(c.prefix, &keys, c.max), static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(keys, c.expected);
  }
}

TEST(PolySearch, PrefixSearchOnALexicalTreeWalksFromThePrefix) {
  TempDir dir;
  // The same lexical order reached by default in memory, by naming the comparator, and by default
  // in a directory tree.
  for (const std::string& name : {std::string("%"), dir.file("a.zbt#rcomp=lex"),
                                  dir.file("a.zbf")}) {
    SCOPED_TRACE(name);
    PolyDB db;
    open_with(&db, name, KEYS);
    Strings keys;
    Checker checker;
    // The limit ends the walk after ab and abc, so abd is never reported as a step while the total
    // stays at all 6 records.
    EXPECT_EQ(db.match_prefix("ab", &keys, 2, &checker), 2);
    EXPECT_EQ(keys, (Strings{"ab", "abc"}));
    EXPECT_EQ(checker.calls,
              (Strings{"match_prefix beginning 0 6", "match_prefix processing 1 6",
                       "match_prefix processing 2 6", "match_prefix ending 2 6"}));
  }
}

TEST(PolySearch, PrefixSearchVisitsEveryRecordOfAnUnorderedEngine) {
  TempDir dir;
  // A tree in another order than the lexical one is walked whole as well.
  for (const std::string& name : {std::string("-"), std::string(":"), dir.file("a.zbh"),
                                  std::string("%#rcomp=lexdesc")}) {
    SCOPED_TRACE(name);
    PolyDB db;
    open_with(&db, name, KEYS);
    Strings keys;
    Checker checker;
    EXPECT_EQ(db.match_prefix("ab", &keys, -1, &checker), 3);
    // Compared as sets because these engines do not return keys in ascending order; the descending
    // tree would give abd first.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"ab", "abc", "abd"}));
    // One beginning, six steps and one ending: each record counts as a step here, matching or not,
    // unlike the walk that starts from the prefix.
    ASSERT_EQ(checker.calls.size(), 8u);
    EXPECT_EQ(checker.calls[6], "match_prefix processing 6 6");
    // Which two keys come back depends on the engine's order, so only the number is checked.
    EXPECT_EQ(db.match_prefix("", &keys, 2), 2);
    EXPECT_EQ(db.match_prefix("", &keys, 0), 0);
    EXPECT_TRUE(keys.empty());
  }
}

TEST(PolySearch, RegexSearchCollectsTheMatchingKeys) {
  PolyDB db;
  open_with(&db, "+", KEYS);
  Strings keys;
  // The first alternative is anchored at both ends and takes only abc, not ab or abd; the second
  // takes b and ba.
  EXPECT_EQ(db.match_regex("^a.c$|^b", &keys), 3);
  EXPECT_EQ(keys, (Strings{"abc", "b", "ba"}));
  EXPECT_EQ(db.match_regex("^a.c$|^b", &keys, 1), 1);
  EXPECT_EQ(keys, (Strings{"abc"}));
  EXPECT_EQ(db.match_regex("", &keys), 6);
  EXPECT_EQ(db.match_regex("x", &keys), 0);
  EXPECT_TRUE(keys.empty());

  keys = {"kept"};
  Checker checker;
  EXPECT_EQ(db.match_regex("a(", &keys, -1, &checker), -1);
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "compilation failed");
  // The pattern is compiled before anything else happens, so a bad one neither clears the list nor
  // calls the checker.
  EXPECT_EQ(keys, (Strings{"kept"}));
  EXPECT_TRUE(checker.calls.empty());
}

TEST(PolySearch, ARefusingCheckerStopsEachSearchAtOnce) {
  PolyDB db;
  open_with(&db, "+", KEYS);
  Strings keys;
  Checker third("processing", 3);
  EXPECT_EQ(db.match_regex(".", &keys, -1, &third), -1);
  EXPECT_EQ(db.error().code(), Error::EC_LOGICAL_INCONSISTENCY);
  EXPECT_STREQ(db.error().message(), "checker failed");
  // A step is reported after its key has been collected, so abc, the key of the refused third
  // step, is still in the list.
  EXPECT_EQ(keys, (Strings{"a", "ab", "abc"}));
  EXPECT_EQ(third.calls.size(), 5u);
  EXPECT_EQ(third.calls.back(), "match_regex ending 3 6");

  Checker third_similar("processing", 3);
  // A range of 10 covers every key, so the refusal is the only thing that can stop this search.
  // The 5 calls are the beginning, three steps and the ending.
  EXPECT_EQ(db.match_similar("a", 10, false, &keys, -1, &third_similar), -1);
  EXPECT_EQ(third_similar.calls.size(), 5u);

  keys = {"stale"};
  Checker first("beginning", 1);
  EXPECT_EQ(db.match_prefix("a", &keys, -1, &first), -1);
  // The list is cleared before the beginning is reported, so a refusal there still loses the old
  // entry, unlike a pattern that does not compile.
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(first.calls, (Strings{"match_prefix beginning 0 6", "match_prefix ending 0 6"}));

  Checker last("ending", 1);
  EXPECT_EQ(db.match_prefix("a", &keys, -1, &last), -1);
  // When the ending is refused the search returns -1, yet the list already holds the complete
  // result.
  EXPECT_EQ(keys, (Strings{"a", "ab", "abc", "abd"}));
}

TEST(PolySearch, SimilarKeysComeNearestFirstThenInKeyOrder) {
  PolyDB db;
  open_with(&db, "+",
            {{"café", ""}, {"cafe", ""}, {"cafè", ""}, {"caf", ""}, {"chef", ""},
             {"café au lait", ""}});
  const struct {
    size_t range;
    bool utf;
    int64_t max;
    Strings expected;
  } cases[] = {
      // In code points the accented letter is one edit away, in bytes one or two.
      {1, true, -1, {"café", "caf", "cafe", "cafè"}},
      {1, true, 2, {"café", "caf"}},
      {1, false, -1, {"café", "cafè"}},
      {2, false, -1, {"café", "cafè", "caf", "cafe"}},
      {0, true, -1, {"café"}},
      {0, false, -1, {"café"}},
      {3, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.range) + (c.utf ? " utf" : " bytes"));
    Strings keys;
    // The maximum applies after ranking. With range 1, utf and a maximum of 2, the result is café
    // at distance 0 and then caf at 1. Stopping a key-order walk at two matches would have given
    // caf and cafe instead. In bytes, é and è differ only in their second byte, so cafè is 1 away,
    // while caf and cafe are 2 away.
    EXPECT_EQ(db.match_similar("café", c.range, c.utf, &keys, c.max),
              static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(keys, c.expected);
  }
  // With utf the origin ends at its first zero byte.
  Strings keys;
  // The length of 7 keeps the zero byte and the tail in the origin. Range 0 finding caf shows that
  // zzz took no part in the comparison.
  EXPECT_EQ(db.match_similar(std::string("caf\0zzz", 7), 0, true, &keys), 1);
  EXPECT_EQ(keys, (Strings{"caf"}));
}

TEST(PolySearch, SimilarSearchCopesWithLongTextsAndStrayContinuationBytes) {
  PolyDB db;
  // Continuation bytes without a lead byte: each pair decodes to one code point, so the text
  // has more code points than lead bytes (it has none).
  std::string stray;
  // 200 rounds make 400 bytes, which decode to 200 code points with no lead byte among them.
  for (int i = 0; i < 200; i++) stray += "\xa2\x80";
  std::string longkey(300, 'x');
  open_with(&db, "-", {{stray, ""}, {longkey, ""}, {longkey + "yy", ""}, {"short", ""}});
  Strings keys;
  EXPECT_EQ(db.match_similar(stray, 0, true, &keys), 1);
  EXPECT_EQ(keys, (Strings{stray}));
  for (bool utf : {true, false}) {
    SCOPED_TRACE(utf);
    // The origin has 300 x and one y. Dropping the y gives one key and adding a second y gives the
    // other, both at distance 1. The tie is settled by key order, shorter key first, although the
    // engine itself is unordered.
    EXPECT_EQ(db.match_similar(longkey + "y", 1, utf, &keys), 2);
    EXPECT_EQ(keys, (Strings{longkey, longkey + "yy"}));
  }
}

TEST(PolySearch, SearchesOnAClosedDatabaseFail) {
  // Never opened, so each search has to return -1 and set the error before it reads any records.
  PolyDB db;
  Strings keys{"kept"};
  EXPECT_EQ(db.match_prefix("a", &keys), -1);
  EXPECT_STREQ(db.error().message(), "not opened");
  EXPECT_EQ(db.match_regex("a", &keys), -1);
  EXPECT_STREQ(db.error().message(), "not opened");
  EXPECT_EQ(db.match_similar("a", 1, true, &keys), -1);
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "not opened");
}

}  // namespace
}  // namespace zembra
