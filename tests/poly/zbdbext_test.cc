// zbdbext_test.cc: the index database: the order in which a read joins the embedded database,
// the cache and the temporaries, checked against a model; flushes and merges that fail; read
// errors; temporary files; parameters; reopening; and writers on several threads.
#include "zbdbext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zbfile.h"
#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using zbtest::TempDir;

// Checks an index database whose values may be split over an embedded database, a cache and
// temporaries. One test sends the same random operations to the database and to IndexModel, a
// version made of plain maps, and compares a read after every step. The others use tiny cache
// limits so that single writes flush at known points, then look at order, errors, temporary files
// and reopening. HiddenDir makes writes to a directory database fail while it is in scope.
const uint32_t WRITE = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

bool set(IndexDB* idx, const std::string& key, const std::string& value) {
  return idx->set(key.data(), key.size(), value.data(), value.size());
}

bool append(IndexDB* idx, const std::string& key, const std::string& value) {
  return idx->append(key.data(), key.size(), value.data(), value.size());
}

bool remove(IndexDB* idx, const std::string& key) { return idx->remove(key.data(), key.size()); }

// The value of a key, or "<none>" when get fails.
std::string get(IndexDB* idx, const std::string& key) {
  // Meaningful only when get returned an array, so vbuf is tested before vsiz is used.
  size_t vsiz;
  char* vbuf = idx->get(key.data(), key.size(), &vsiz);
  if (!vbuf) return "<none>";
  EXPECT_EQ(vbuf[vsiz], '\0');
  std::string value(vbuf, vsiz);
  // The array belongs to the caller and comes from new[], so it needs delete[].
  delete[] vbuf;
  return value;
}

// The index keeps its errors in the embedded database, so both helpers read them there. They must
// run before another call changes the error.
Error::Code ecode(IndexDB* idx) { return idx->reveal_inner_db()->error().code(); }
std::string emsg(IndexDB* idx) { return idx->reveal_inner_db()->error().message(); }

// The names in a directory that look like temporary databases.
std::vector<std::string> tmpfiles(const std::string& dir) {
  std::vector<std::string> names, found;
  File::read_directory(dir, &names);
  for (const auto& name : names) {
    // A name shorter than four characters compares unequal, so it needs no length test.
    if (name.compare(0, 4, "idx-") == 0) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What the index database holds, part by part, following the rules it is built on: writes go
// to the cache; a write that takes the cache's byte count past the limit flushes it, in key
// order, into the next temporary in turn or into the embedded database; a merge appends the
// temporaries to the embedded database by key, then by index; a read joins embedded, cache,
// temporaries by index.
class IndexModel {
 public:
  // With tnum 0 there are no temporaries and every flush goes straight to the embedded map.
  IndexModel(int64_t clim, size_t tnum) : clim_(clim), tmps_(tnum) {}

  // The old value must go from every part first, since get joins whatever it finds. The cache
  // entry needs no erasing because the assignment replaces it.
  void set(const std::string& key, const std::string& value) {
    clean(key);
    cache_[key] = value;
    grow(key, value);
  }
  // Does not look at the older parts: the pieces stay apart until a read joins them or a merge
  // gathers them.
  void append(const std::string& key, const std::string& value) {
    cache_[key] += value;
    grow(key, value);
  }
  // csiz_ is not lowered, since it counts bytes written and not bytes held.
  void remove(const std::string& key) {
    clean(key);
    cache_.erase(key);
  }
  // The flush must come first: it may fill a temporary, which the merge then empties. The other
  // way round would leave records outside the embedded map.
  void synchronize() {
    flush();
    merge();
  }
  std::string get(const std::string& key) const {
    // Kept apart from value so that a key with an empty value differs from an absent one.
    bool found = false;
    std::string value;
    auto take = [&](const std::map<std::string, std::string>& part) {
      auto it = part.find(key);
      if (it == part.end()) return;
      found = true;
      value += it->second;
    };
    // This order is what the test is about. Cached text comes before that of the temporaries,
    // although it was written later.
    take(embedded_);
    take(cache_);
    for (const auto& tmp : tmps_) take(tmp);
    return found ? value : "<none>";
  }
  const std::map<std::string, std::string>& embedded() const { return embedded_; }

 private:
  void clean(const std::string& key) {
    embedded_.erase(key);
    for (auto& tmp : tmps_) tmp.erase(key);
  }
  // Runs after the cache was changed, so the record that crosses the limit is part of the flush.
  // Reaching the limit exactly does not flush.
  void grow(const std::string& key, const std::string& value) {
    csiz_ += key.size() + value.size();
    if (csiz_ > clim_) flush();
  }
  void flush() {
    auto& dest = tmps_.empty() ? embedded_ : tmps_[sel_];
    // Appends to what the destination already holds, so a temporary that gets a second turn keeps
    // its earlier text in front.
    for (const auto& rec : cache_) dest[rec.first] += rec.second;
    // Moves on after every flush, even of an empty cache. The guard avoids a remainder by zero.
    if (!tmps_.empty()) sel_ = (sel_ + 1) % tmps_.size();
    cache_.clear();
    csiz_ = 0;
  }
  void merge() {
    for (auto& tmp : tmps_) {
      for (const auto& rec : tmp) embedded_[rec.first] += rec.second;
      // Without this the next merge would append the same text again.
      tmp.clear();
    }
    // After a merge the next flush goes to temporary 0 again.
    sel_ = 0;
  }

  int64_t clim_;
  // Key and value bytes written since the last flush, overwritten and removed ones included.
  int64_t csiz_ = 0;
  size_t sel_ = 0;
  std::map<std::string, std::string> embedded_;
  std::map<std::string, std::string> cache_;
  std::vector<std::map<std::string, std::string>> tmps_;
};

// ---- The parts and their order ------------------------------------------------------------

struct Layout {
  const char* what;
  size_t tnum;          // temporaries
  bool files;           // temporaries in files
};

// The test framework finds this by its name and argument type and prints the layout's name instead
// of its raw bytes.
void PrintTo(const Layout& lay, std::ostream* os) { *os << lay.what; }

class IndexDBLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(IndexDBLayout, ReadsJoinEveryPartInModelOrder) {
  const Layout& lay = GetParam();
  TempDir dir;
  const int64_t clim = 120;
  std::string name = dir.file("e.zbh") + "#bnum=1000#idxclim=" + std::to_string(clim);
  if (lay.tnum > 0) name += "#idxdbnum=" + std::to_string(lay.tnum);
  if (lay.files) name += "#idxtmppath=" + dir.path();
  uint64_t seed = zbtest::test_seed();
  // Puts the seed into each failure message, so that a failing sequence can be run again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  zbtest::Rnd rnd(seed);
  IndexModel model(clim, lay.tnum);
  IndexDB idx;
  ASSERT_TRUE(idx.open(name, WRITE | BasicDB::MODE_TRUNCATE)) << emsg(&idx);
  for (int32_t i = 0; i < 3000; i++) {
    std::string key = rnd.key(40);
    std::string value = rnd.value(1 + rnd.uniform(12));
    // Three of the drawn numbers have a case of their own and all others append, so values keep
    // growing and spread over the parts.
    switch (rnd.uniform(16)) {
      case 0:
        ASSERT_TRUE(set(&idx, key, value)) << emsg(&idx);
        model.set(key, value);
        break;
      case 1:
        ASSERT_TRUE(remove(&idx, key)) << emsg(&idx);
        model.remove(key);
        break;
      case 2:
        // The extra condition makes a synchronize rare, which leaves time for several flushes to
        // pile up in the temporaries.
        if (i % 7 == 0) {
          ASSERT_TRUE(idx.synchronize()) << emsg(&idx);
          model.synchronize();
        }
        break;
      default:
        ASSERT_TRUE(append(&idx, key, value)) << emsg(&idx);
        model.append(key, value);
    }
    // A second key, drawn independently of the one just written, so damage to other keys is
    // noticed too.
    std::string probe = rnd.key(40);
    ASSERT_EQ(get(&idx, probe), model.get(probe)) << "step " << i << " key " << probe;
  }
  ASSERT_TRUE(idx.close()) << emsg(&idx);
  // Closing flushes and merges, so the model has to do the same before the two are compared.
  model.synchronize();
  // Everything is in the embedded database now, and nothing else.
  PolyDB db;
  ASSERT_TRUE(db.open(dir.file("e.zbh"), BasicDB::MODE_READER));
  // The count catches records too many; the loop below catches lost or wrong ones.
  EXPECT_EQ(db.count(), static_cast<int64_t>(model.embedded().size()));
  for (const auto& rec : model.embedded()) {
    std::string value;
    ASSERT_TRUE(db.get(rec.first, &value)) << rec.first;
    EXPECT_EQ(value, rec.second) << rec.first;
  }
  EXPECT_TRUE(tmpfiles(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, IndexDBLayout,
                         ::testing::Values(Layout{"direct", 0, false},
                                           Layout{"memory", 3, false},
                                           Layout{"files", 2, true}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // The layout's name becomes part of the test's name, so it may hold
                           // only letters, digits and underscores.
                           return std::string(info.param.what);
                         });

TEST(IndexDB, PartsOfCacheTemporaryAndEmbeddedJoinInTheirOrder) {
  TempDir dir;
  // A limit of 4 bytes: a write that takes the count of key and value bytes past it flushes.
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbh") + "#idxclim=4#idxdbnum=2", WRITE));
  // Each append costs key plus value: 2 bytes, then 4 with the next, which reaches the limit
  // without passing it.
  ASSERT_TRUE(append(&idx, "k", "a"));
  ASSERT_TRUE(append(&idx, "k", "b"));
  EXPECT_EQ(get(&idx, "k"), "ab");                 // written order, all in the cache
  ASSERT_TRUE(append(&idx, "k", "cc"));            // 1+1+1+1+1+2 = 7 > 4: into temporary 0
  ASSERT_TRUE(append(&idx, "k", "d"));
  EXPECT_EQ(get(&idx, "k"), "dabcc");              // cache, then temporary 0
  // The count was 2 after "d"; 1 + 3 more make 6, so "deee" is flushed as one piece.
  ASSERT_TRUE(append(&idx, "k", "eee"));           // into temporary 1
  ASSERT_TRUE(idx.synchronize());                  // merged: temporary 0, then 1
  // Nothing was embedded before, so the result is temporary 0, "abcc", followed by temporary 1,
  // "deee".
  EXPECT_EQ(get(&idx, "k"), "abccdeee");
  ASSERT_TRUE(append(&idx, "k", "f"));
  EXPECT_EQ(get(&idx, "k"), "abccdeeef");          // embedded, then cache
  ASSERT_TRUE(idx.close());
}

TEST(IndexDB, SetAndAddSeeEveryPart) {
  TempDir dir;
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbh") + "#idxclim=1#idxdbnum=2", WRITE));
  ASSERT_TRUE(append(&idx, "t", "only-in-a-temporary"));   // flushed at once
  // Neither the cache nor the embedded database has "t" at this point, so add must also look in
  // the temporaries to refuse it.
  EXPECT_FALSE(idx.add("t", 1, "x", 1));
  EXPECT_EQ(ecode(&idx), Error::EC_RECORD_DUPLICATION);
  EXPECT_TRUE(idx.add("n", 1, "x", 1));
  EXPECT_FALSE(idx.replace("none", 4, "x", 1));
  EXPECT_EQ(ecode(&idx), Error::EC_NO_RECORD);
  // A key in the embedded database and in a temporary: set leaves only the new value.
  ASSERT_TRUE(idx.synchronize());
  ASSERT_TRUE(append(&idx, "t", "more"));
  // If either old part survived, the read below would return it joined to "new".
  ASSERT_TRUE(idx.replace("t", 1, "new", 3));
  EXPECT_EQ(get(&idx, "t"), "new");
  ASSERT_TRUE(remove(&idx, "t"));
  EXPECT_EQ(get(&idx, "t"), "<none>");
  EXPECT_EQ(ecode(&idx), Error::EC_NO_RECORD);
  // Removing a key that was never stored succeeds, unlike replacing one.
  EXPECT_TRUE(remove(&idx, "never"));
  ASSERT_TRUE(idx.close());
}

TEST(IndexDB, CountAndSizeAreEstimatesOfEmbeddedAndCache) {
  TempDir dir;
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbh"), WRITE));
  int64_t base = idx.size();
  ASSERT_TRUE(set(&idx, "k", "12345"));
  ASSERT_TRUE(set(&idx, "k", "123"));
  EXPECT_EQ(idx.count(), 1);
  // Both writes count, 1 + 5 = 6 and 1 + 3 = 4, although the cache holds only the second value.
  EXPECT_EQ(idx.size(), base + 6 + 4);
  ASSERT_TRUE(idx.clear());
  ASSERT_TRUE(idx.synchronize());
  EXPECT_EQ(idx.count(), 0);
  EXPECT_EQ(idx.reveal_inner_db()->count(), 0);
  ASSERT_TRUE(idx.close());
}

// ---- Open, close, parameters --------------------------------------------------------------

TEST(IndexDB, ClosedAndReadOnlyStatesRefuseWhatTheyCannotDo) {
  TempDir dir;
  IndexDB idx;
  EXPECT_EQ(get(&idx, "k"), "<none>");
  EXPECT_EQ(emsg(&idx), "not opened");
  EXPECT_FALSE(set(&idx, "k", "v"));
  EXPECT_EQ(emsg(&idx), "not opened");
  EXPECT_EQ(idx.count(), -1);
  EXPECT_FALSE(idx.close());
  ASSERT_TRUE(idx.open(dir.file("e.zbh"), WRITE));
  // The second open is refused but leaves the first one in force, as the write below shows.
  EXPECT_FALSE(idx.open(dir.file("e.zbh"), WRITE));
  EXPECT_EQ(emsg(&idx), "already opened");
  ASSERT_TRUE(set(&idx, "k", "v"));
  ASSERT_TRUE(idx.close());

  ASSERT_TRUE(idx.open(dir.file("e.zbh"), BasicDB::MODE_READER));
  EXPECT_EQ(get(&idx, "k"), "v");
  // Every call that would change something, wrapped alike so that each must fail with the same
  // code and message.
  const std::function<bool()> writes[] = {
      [&] { return set(&idx, "k", "w"); }, [&] { return append(&idx, "k", "w"); },
      [&] { return idx.add("a", 1, "w", 1); }, [&] { return idx.replace("k", 1, "w", 1); },
      [&] { return remove(&idx, "k"); }, [&] { return idx.clear(); },
      [&] { return idx.synchronize(); }};
  for (const auto& write : writes) {
    EXPECT_FALSE(write());
    EXPECT_EQ(ecode(&idx), Error::EC_INVALID_OPERATION);
    EXPECT_EQ(emsg(&idx), "permission denied");
  }
  // The refused add of "a" left no record behind.
  EXPECT_EQ(idx.count(), 1);
  ASSERT_TRUE(idx.close());
}

TEST(IndexDB, ReopenedAfterCloseKeepsAndAddsParts) {
  TempDir dir;
  const std::string name = dir.file("e.zbt") + "#idxdbnum=3#idxclim=8";
  IndexDB idx;
  for (int32_t round = 0; round < 3; round++) {
    ASSERT_TRUE(idx.open(name, WRITE)) << emsg(&idx);
    for (int32_t i = 0; i < 20; i++) {
      // Each append is 3 bytes, so the third makes 9, passes the limit of 8 and flushes; the
      // temporaries are used in turn.
      ASSERT_TRUE(append(&idx, "k" + std::to_string(i % 4), std::to_string(round)));
    }
    ASSERT_TRUE(idx.close()) << emsg(&idx);
  }
  ASSERT_TRUE(idx.open(name, BasicDB::MODE_READER));
  // Twenty appends over four keys give each key five digits a round, and closing after every round
  // puts the rounds in order.
  for (int32_t k = 0; k < 4; k++) EXPECT_EQ(get(&idx, "k" + std::to_string(k)), "000001111122222");
  ASSERT_TRUE(idx.close());
}

TEST(IndexDB, TemporaryPathThatIsNoDirectoryFailsTheOpen) {
  TempDir dir;
  ASSERT_TRUE(zbtest::write_file(dir.file("plain"), "x"));
  // One path is a plain file and the other does not exist; both must give the same error.
  const std::string cases[] = {dir.file("plain"), dir.file("missing")};
  for (const auto& tpath : cases) {
    SCOPED_TRACE(tpath);
    IndexDB idx;
    EXPECT_FALSE(idx.open(dir.file("e.zbh") + "#idxdbnum=2#idxtmppath=" + tpath, WRITE));
    EXPECT_EQ(ecode(&idx), Error::EC_NO_REPOSITORY);
    EXPECT_EQ(emsg(&idx), "no such directory");
    EXPECT_EQ(idx.count(), -1);
    // The failed open leaves the embedded database closed as well, not half open.
    EXPECT_EQ(idx.reveal_inner_db()->count(), -1);
    // Closed for good: it opens again.
    EXPECT_TRUE(idx.open(dir.file("e.zbh"), WRITE));
    EXPECT_TRUE(idx.close());
  }
}

TEST(IndexDB, TemporaryNumberIsClampedTo256) {
  TempDir dir;
  // A negative number ends at the upper bound and not at 0, while 0 creates no files even though a
  // path is given.
  const struct {
    const char* value;
    size_t files;
  } cases[] = {{"2", 2}, {"300", 256}, {"-1", 256}, {"0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    IndexDB idx;
    ASSERT_TRUE(idx.open(dir.file("e.zbh") + "#idxdbnum=" + c.value +
                             "#idxtmppath=" + dir.path(), WRITE)) << emsg(&idx);
    // Counted while the database is open: the files exist from the open on, before any write.
    EXPECT_EQ(tmpfiles(dir.path()).size(), c.files);
    ASSERT_TRUE(idx.close());
    EXPECT_TRUE(tmpfiles(dir.path()).empty());
  }
}

TEST(IndexDB, TemporaryFilesOfLiveDatabasesNeverCollide) {
  TempDir dir;
  const std::string tmps = "#idxdbnum=2#idxclim=1#idxtmppath=" + dir.path();
  // Opened by one thread within a millisecond or so: only the counter tells their names apart.
  IndexDB one, two;
  ASSERT_TRUE(one.open(dir.file("one.zbh") + tmps, WRITE));
  ASSERT_TRUE(two.open(dir.file("two.zbh") + tmps, WRITE));
  std::vector<std::string> names = tmpfiles(dir.path());
  ASSERT_EQ(names.size(), 4u);
  // Process, thread, milliseconds and counter in hexadecimal, then the temporary's number.
  const std::string form = "idx-hhhh-hhhh-hhhhhhhh-hhhhhhhh-00n.zbt";
  for (const auto& name : names) {
    // Equal lengths are settled first, so name[i] stays in range below.
    bool ok = name.size() == form.size();
    for (size_t i = 0; ok && i < form.size(); i++) {
      if (form[i] == 'h') {
        // The cast is needed because isxdigit is undefined for negative character values.
        ok = std::isxdigit(static_cast<unsigned char>(name[i])) && !std::isupper(name[i]);
      } else if (form[i] == 'n') {
        ok = name[i] == '1' || name[i] == '2';
      } else {
        ok = name[i] == form[i];
      }
    }
    EXPECT_TRUE(ok) << name;
  }
  // With a limit of 1 byte both writes go straight into the temporary files, so a shared file
  // would mix the two values.
  ASSERT_TRUE(append(&one, "k", "from-one"));
  ASSERT_TRUE(append(&two, "k", "from-two"));
  EXPECT_EQ(get(&one, "k"), "from-one");
  EXPECT_EQ(get(&two, "k"), "from-two");
  ASSERT_TRUE(one.close());
  // Closing one database removes its own files and must leave those of the other readable.
  EXPECT_EQ(get(&two, "k"), "from-two");
  ASSERT_TRUE(two.close());
  EXPECT_TRUE(tmpfiles(dir.path()).empty());
}

// ---- Failures -----------------------------------------------------------------------------

// Moves a directory database's folder away and back, so that its writes fail meanwhile.
class HiddenDir {
 public:
  explicit HiddenDir(const std::string& path) : path_(path) {
    // A constructor cannot use the ASSERT macros, since they return from the function they stand
    // in.
    EXPECT_TRUE(File::rename(path_, path_ + ".away"));
  }
  // Runs at the end of the enclosing block, so whatever follows the block finds the folder in
  // place again.
  ~HiddenDir() { EXPECT_TRUE(File::rename(path_ + ".away", path_)); }

 private:
  std::string path_;
};

TEST(IndexDB, FailedFlushKeepsTheCacheAndReports) {
  TempDir dir;
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbd") + "#idxclim=10", WRITE));
  ASSERT_TRUE(append(&idx, "a", "1"));
  {
    HiddenDir hidden(dir.file("e.zbd"));
    // 2 bytes were cached; 1 + 10 more make 13, past the limit of 10. The write reports failure,
    // yet its value stays readable.
    EXPECT_FALSE(set(&idx, "b", "0123456789"));   // flushes, and no append can be stored
    EXPECT_NE(ecode(&idx), Error::EC_SUCCESS);
    EXPECT_TRUE(append(&idx, "a", "2"));           // its value is in the cache all the same
    EXPECT_EQ(get(&idx, "a"), "12");
    EXPECT_EQ(get(&idx, "b"), "0123456789");
    EXPECT_FALSE(idx.synchronize());
  }
  ASSERT_TRUE(idx.synchronize()) << emsg(&idx);
  ASSERT_TRUE(idx.close());
  // Read through a separate database, so the values must really be stored and not just cached.
  PolyDB db;
  ASSERT_TRUE(db.open(dir.file("e.zbd"), BasicDB::MODE_READER));
  std::string value;
  EXPECT_TRUE(db.get("a", &value));
  EXPECT_EQ(value, "12");
  EXPECT_TRUE(db.get("b", &value));
  EXPECT_EQ(value, "0123456789");
}

TEST(IndexDB, FailedMergeKeepsWhatItDidNotStore) {
  TempDir dir;
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbd") + "#idxclim=1#idxdbnum=2", WRITE));
  // Each append is 3 bytes against a limit of 1, so every one is flushed into the two temporaries
  // and the cache ends up empty.
  for (int32_t i = 0; i < 10; i++) ASSERT_TRUE(append(&idx, "k" + std::to_string(i), "v"));
  {
    HiddenDir hidden(dir.file("e.zbd"));
    EXPECT_FALSE(idx.synchronize());
    // The embedded folder is still away, so these values come from the temporaries, which the
    // failed merge must not have cleared.
    for (int32_t i = 0; i < 10; i++) EXPECT_EQ(get(&idx, "k" + std::to_string(i)), "v");
  }
  ASSERT_TRUE(idx.synchronize()) << emsg(&idx);
  // Each value once: neither lost by the failure nor repeated by the second merge.
  for (int32_t i = 0; i < 10; i++) EXPECT_EQ(get(&idx, "k" + std::to_string(i)), "v");
  EXPECT_EQ(idx.reveal_inner_db()->count(), 10);
  ASSERT_TRUE(idx.close());
}

TEST(IndexDB, TemporaryFilesAreGoneAfterCloseAlsoWhenTheMergeFails) {
  TempDir dir;
  // Apart from the database's own folder, so hiding that one does not touch the temporaries and
  // the final listing can demand an empty directory.
  const std::string tdir = dir.file("tmp");
  ASSERT_TRUE(File::make_directory(tdir));
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbd") + "#idxclim=1#idxdbnum=3#idxtmppath=" + tdir, WRITE));
  EXPECT_EQ(tmpfiles(tdir).size(), 3u);
  for (int32_t i = 0; i < 10; i++) ASSERT_TRUE(append(&idx, "k" + std::to_string(i), "v"));
  {
    HiddenDir hidden(dir.file("e.zbd"));
    // The close reports the failed merge but still finishes: the handle is closed and the files
    // are removed.
    EXPECT_FALSE(idx.close());
    EXPECT_NE(ecode(&idx), Error::EC_SUCCESS);
  }
  std::vector<std::string> left;
  File::read_directory(tdir, &left);
  // The message is built only when the expectation fails, so left[0] is never read from an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left[0];
  EXPECT_EQ(idx.count(), -1);    // closed
}

TEST(IndexDB, PartThatCannotBeReadFailsTheRead) {
  TempDir dir;
  IndexDB idx;
  ASSERT_TRUE(idx.open(dir.file("e.zbd"), WRITE));
  ASSERT_TRUE(append(&idx, "k", "old"));
  ASSERT_TRUE(idx.synchronize());
  // Stays in the cache, so the value now has one part on disk and one in memory.
  ASSERT_TRUE(append(&idx, "k", "new"));
  EXPECT_EQ(get(&idx, "k"), "oldnew");
  // The record file of "k" (its name is the key's hexadecimal) garbled.
  ASSERT_TRUE(zbtest::write_file(dir.file("e.zbd/6b"), "garbage"));
  // The cached "new" is readable, but returning it alone would pass off half a value as the whole.
  EXPECT_EQ(get(&idx, "k"), "<none>");
  EXPECT_EQ(ecode(&idx), Error::EC_BROKEN_FILE);
  // Whether the key exists cannot be decided, so add reports the broken file and not a duplicate.
  EXPECT_FALSE(idx.add("k", 1, "x", 1));
  EXPECT_EQ(ecode(&idx), Error::EC_BROKEN_FILE);
  idx.close();
}

// ---- Threads ------------------------------------------------------------------------------

TEST(IndexDBThreads, EightWritersAppendAndEveryPartArrives) {
  const int32_t writers = 8, per = 400, keys = 16;
  IndexDB idx;
  // An embedded engine on memory, whose synchronize takes few locks.
  ASSERT_TRUE(idx.open("+#idxclim=256#idxdbnum=2", WRITE));
  std::vector<std::thread> threads;
  for (int32_t w = 0; w < writers; w++) {
    // w is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, w] {
      for (int32_t c = 0; c < per; c++) {
        // The writers start one key apart and go round the same 16, so they keep meeting on the
        // same keys.
        std::string key = "k" + std::to_string((w + c) % keys);
        std::string token = std::to_string(w) + ":" + std::to_string(c) + ";";
        EXPECT_TRUE(append(&idx, key, token));
        if (c % 50 == 0) {
          // A reader sees whole tokens only.
          std::string value = get(&idx, key);
          // This thread has just appended to the key and nobody removes anything, so value is not
          // empty when back is called.
          EXPECT_EQ(value.back(), ';');
        }
        // Only writer 0 synchronizes, after its appends 99, 199, 299 and 399, while the others go
        // on writing.
        if (w == 0 && c % 100 == 99) {
          EXPECT_TRUE(idx.synchronize());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(idx.synchronize());
  std::vector<std::string> seen;
  for (int32_t k = 0; k < keys; k++) {
    std::vector<std::string> tokens;
    strsplit(get(&idx, "k" + std::to_string(k)), ';', &tokens);
    // Every value ends in ';', so the split leaves an empty piece at the end, which is dropped
    // before collecting.
    ASSERT_EQ(tokens.back(), "");
    tokens.pop_back();
    seen.insert(seen.end(), tokens.begin(), tokens.end());
  }
  std::vector<std::string> want;
  for (int32_t w = 0; w < writers; w++) {
    for (int32_t c = 0; c < per; c++) want.push_back(std::to_string(w) + ":" + std::to_string(c));
  }
  // The order between threads is not fixed, so both lists are sorted. With 8 * 400 = 3200 distinct
  // tokens, a lost or repeated one makes them differ.
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  ASSERT_TRUE(idx.close());
}

}  // namespace
}  // namespace zembra
