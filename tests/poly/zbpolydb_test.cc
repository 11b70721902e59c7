// zbpolydb_test.cc: the polymorphic database's names and tuning parameters, its closed state and
// cursors, and the exact lines of its stream logger and meta trigger.
#include "zbpolydb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zbfile.h"
#include "zbregex.h"
#include "zbtest.h"
#include "zbutil.h"

namespace zembra {
namespace {

using Error = BasicDB::Error;
using Logger = BasicDB::Logger;
using MetaTrigger = BasicDB::MetaTrigger;
using zbtest::read_file;
using zbtest::TempDir;
using zbtest::write_file;

// Create without a truncate flag, so opening a path that already holds a file keeps its content.
// The cipher test relies on this when it opens the same path a second time and reads k1 back.
const uint32_t WRITE = BasicDB::MODE_WRITER | BasicDB::MODE_CREATE;

// The status map of an open database.
std::map<std::string, std::string> status_of(PolyDB* db) {
  std::map<std::string, std::string> sm;
  // ASSERT_TRUE cannot stand here, since it expands to a plain return and this function returns a
  // value. When status fails the test is marked failed and the map comes back as it is, so later
  // lookups of a missing key yield an empty string.
  EXPECT_TRUE(db->status(&sm));
  return sm;
}

// Records every report handed to it.
class RecordingLogger : public Logger {
 public:
  // Drops the source file and line number, which change with every edit of the engine, and joins
  // the rest with bars. A report from function f of kind 1 with message "before" becomes
  // "f|1|before". There is no lock, so it suits only tests that report from one thread.
  void log(const char*, int32_t, const char* func, Kind kind, const char* message) override {
    lines.push_back(std::string(func) + "|" + std::to_string(kind) + "|" + message);
  }
  // Kept in order of arrival, so tests can compare the whole vector. A test that reuses the logger
  // for a second open has to clear it first.
  std::vector<std::string> lines;
};

// Trigger counterpart of the recording logger: each event becomes its kind number and message, as
// in "0|open" and "1|close". It too is unlocked and meant for a single thread.
class RecordingTrigger : public MetaTrigger {
 public:
  void trigger(Kind kind, const char* message) override {
    lines.push_back(std::to_string(kind) + "|" + message);
  }
  std::vector<std::string> lines;
};

// ---- Names --------------------------------------------------------------------------------------

TEST(PolyDBNames, EachEngineIsChosenByBaseNameSuffixOrTypeWord) {
  TempDir dir;
  const struct {
    std::string name;  // inside dir when it does not start with '#' or is no one-character name
    uint32_t type;
  } cases[] = {
      {"-", BasicDB::DBTYPE_PROTO_UNORDERED},   {"+", BasicDB::DBTYPE_PROTO_ORDERED},
      {":", BasicDB::DBTYPE_STASH},             {"*", BasicDB::DBTYPE_CACHE},
      {"%", BasicDB::DBTYPE_CACHE_TREE},
      {"a.zbg", BasicDB::DBTYPE_CACHE_TREE},    {"a.gdb", BasicDB::DBTYPE_CACHE_TREE},
      {"a.zbt", BasicDB::DBTYPE_HASH_TREE},     {"a.tdb", BasicDB::DBTYPE_HASH_TREE},
      {"a.zbf", BasicDB::DBTYPE_DIR_TREE},      {"a.fdb", BasicDB::DBTYPE_DIR_TREE},
      {"n#type=%", BasicDB::DBTYPE_CACHE_TREE}, {"n#type=grass", BasicDB::DBTYPE_CACHE_TREE},
      {"n#type=zbg", BasicDB::DBTYPE_CACHE_TREE}, {"n#type=gdb", BasicDB::DBTYPE_CACHE_TREE},
      {"n#type=tree", BasicDB::DBTYPE_HASH_TREE}, {"n#type=zbt", BasicDB::DBTYPE_HASH_TREE},
      {"n#type=tdb", BasicDB::DBTYPE_HASH_TREE}, {"n#type=forest", BasicDB::DBTYPE_DIR_TREE},
      {"n#type=for", BasicDB::DBTYPE_DIR_TREE}, {"n#type=zbf", BasicDB::DBTYPE_DIR_TREE},
      {"n#type=fdb", BasicDB::DBTYPE_DIR_TREE},
      {"t.zbh#type=tree", BasicDB::DBTYPE_HASH_TREE},
      {"a.zbph", BasicDB::DBTYPE_PROTO_UNORDERED}, {"a.phdb", BasicDB::DBTYPE_PROTO_UNORDERED},
      {"a.zbpt", BasicDB::DBTYPE_PROTO_ORDERED}, {"a.ptdb", BasicDB::DBTYPE_PROTO_ORDERED},
      {"a.zbs", BasicDB::DBTYPE_STASH},         {"a.sdb", BasicDB::DBTYPE_STASH},
      {"a.zbc", BasicDB::DBTYPE_CACHE},         {"a.cdb", BasicDB::DBTYPE_CACHE},
      {"a.zbh", BasicDB::DBTYPE_HASH},          {"a.hdb", BasicDB::DBTYPE_HASH},
      {"a.zbd", BasicDB::DBTYPE_DIR},           {"a.ddb", BasicDB::DBTYPE_DIR},
      {"a.zbx", BasicDB::DBTYPE_TEXT},          {"a.xdb", BasicDB::DBTYPE_TEXT},
      {"a.txt", BasicDB::DBTYPE_TEXT},          {"a.text", BasicDB::DBTYPE_TEXT},
      {"a.tsv", BasicDB::DBTYPE_TEXT},          {"a.csv", BasicDB::DBTYPE_TEXT},
      {"n#type=-", BasicDB::DBTYPE_PROTO_UNORDERED}, {"n#type=phash", BasicDB::DBTYPE_PROTO_UNORDERED},
      {"n#type=zbph", BasicDB::DBTYPE_PROTO_UNORDERED}, {"n#type=phdb", BasicDB::DBTYPE_PROTO_UNORDERED},
      {"n#type=+", BasicDB::DBTYPE_PROTO_ORDERED}, {"n#type=ptree", BasicDB::DBTYPE_PROTO_ORDERED},
      {"n#type=zbpt", BasicDB::DBTYPE_PROTO_ORDERED}, {"n#type=ptdb", BasicDB::DBTYPE_PROTO_ORDERED},
      {"n#type=:", BasicDB::DBTYPE_STASH},      {"n#type=stash", BasicDB::DBTYPE_STASH},
      {"n#type=zbs", BasicDB::DBTYPE_STASH},    {"n#type=sdb", BasicDB::DBTYPE_STASH},
      {"n#type=*", BasicDB::DBTYPE_CACHE},      {"n#type=cache", BasicDB::DBTYPE_CACHE},
      {"n#type=zbc", BasicDB::DBTYPE_CACHE},    {"n#type=cdb", BasicDB::DBTYPE_CACHE},
      {"n#type=hash", BasicDB::DBTYPE_HASH},    {"n#type=zbh", BasicDB::DBTYPE_HASH},
      {"n#type=hdb", BasicDB::DBTYPE_HASH},     {"n#type=dir", BasicDB::DBTYPE_DIR},
      {"n#type=directory", BasicDB::DBTYPE_DIR}, {"n#type=zbd", BasicDB::DBTYPE_DIR},
      {"n#type=ddb", BasicDB::DBTYPE_DIR},      {"n#type=text", BasicDB::DBTYPE_TEXT},
      {"n#type=txt", BasicDB::DBTYPE_TEXT},     {"n#type=zbx", BasicDB::DBTYPE_TEXT},
      {"n#type=xdb", BasicDB::DBTYPE_TEXT},
      // "type" overrides the suffix; the later valid word wins, an invalid one changes nothing.
      {"b.zbh#type=dir", BasicDB::DBTYPE_DIR},
      {"c.zbh#type=stash#type=cache", BasicDB::DBTYPE_CACHE},
      {"d.zbd#type=hash#type=nothing", BasicDB::DBTYPE_HASH},
      {"e.zbh#type=HASH", BasicDB::DBTYPE_HASH},
  };
  // Advances only when a path is built, because the conditional below evaluates just one branch.
  // The bare symbols leave it alone, so the first path is "0a.zbg".
  int idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One-character names stay bare; every other name gets a fresh path in the directory.
    std::string name = c.name.size() == 1 ? c.name : dir.file(std::to_string(idx++) + c.name);
    // A new object for each case keeps the engine and error record of one name from influencing
    // the next.
    PolyDB db;
    ASSERT_TRUE(db.open(name, WRITE)) << db.error().message();
    std::map<std::string, std::string> sm = status_of(&db);
    EXPECT_EQ(sm["type"], std::to_string(c.type));
    // The reported path excludes the parameters. When the name has no '#', find returns npos and
    // substr yields the whole name, so one expression covers both forms. The temporary directory's
    // own path must not contain '#', or this cut would fall too early.
    EXPECT_EQ(db.path(), name.substr(0, name.find('#')));
    ASSERT_TRUE(db.close());
  }
}

// The names sit just outside the accepted forms. "a.ZBH" shows that suffixes are case sensitive,
// although the word in "type=HASH" is not; "tsv" and "csv" are suffixes but no type words; "x/-y"
// and "-." have base names longer than one character; "dir.zbh/a" shows that a directory's suffix
// does not count.
TEST(PolyDBNames, NamesThatChooseNoEngineFailWithUnknownDatabaseType) {
  TempDir dir;
  const char* const names[] = {"", "a", "a.ZBH", "a.zbh.", "a#type=tsv", "a#type=csv",
                               "a#type", "a#type=", ".", "x/-y", "-.", "dir.zbh/a"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    PolyDB db;
    EXPECT_FALSE(db.open(dir.file(name), WRITE));
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "unknown database type");
    // Has to follow the checks of the error, because count on a closed database replaces the
    // record with "not opened".
    EXPECT_EQ(db.count(), -1);
  }
}

// The engine choice looks only at the base name, while the path handed on keeps its directory. The
// same object is then opened again with a text suffix, which also shows that a closed database can
// take another engine.
TEST(PolyDBNames, AOneCharacterBaseNameInADirectoryGivesTheEngineTheWholePath) {
  TempDir dir;
  PolyDB db;
  ASSERT_TRUE(db.open(dir.file("-") + "#bnum=10", WRITE));
  EXPECT_EQ(status_of(&db)["type"], std::to_string(BasicDB::DBTYPE_PROTO_UNORDERED));
  EXPECT_EQ(db.path(), dir.file("-"));
  ASSERT_TRUE(db.close());
  // A text suffix opens a text file at the path without the parameters.
  ASSERT_TRUE(db.open(dir.file("t.tsv") + "#logpx=x", WRITE));
  // The key is empty because only the value reaches the file: it is stored as one line with a
  // newline added, giving "line\n".
  ASSERT_TRUE(db.set("", "line"));
  ASSERT_TRUE(db.close());
  EXPECT_EQ(read_file(dir.file("t.tsv")), "line\n");
}

TEST(PolyDBNames, AFailedOpenKeepsTheEnginesErrorAndAllowsAnotherName) {
  TempDir dir;
  PolyDB db;
  // The parent directory does not exist and the engine does not create it, so the failure comes
  // from the engine and not from the choice of a type. Its own error code must survive the failed
  // open.
  EXPECT_FALSE(db.open(dir.file("missing/a.zbh"), WRITE));
  EXPECT_EQ(db.error().code(), Error::EC_NO_REPOSITORY);
  EXPECT_EQ(db.count(), -1);
  ASSERT_TRUE(db.open(dir.file("a.zbh"), WRITE));
  // A second open on an open database is refused before it touches the running engine. The type
  // read from status below is still the file hash, not the one "-" would choose.
  EXPECT_FALSE(db.open("-", WRITE));
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_EQ(status_of(&db)["type"], std::to_string(BasicDB::DBTYPE_HASH));
  ASSERT_TRUE(db.close());
}

// ---- Tuning parameters --------------------------------------------------------------------------

TEST(PolyDBTuning, EachParameterReachesTheEngineUnderItsGuard) {
  TempDir dir;
  const struct {
    std::string name;  // a suffix or one-character name, then parameters
    // One status entry is checked per row, so a name with several parameters appears in several
    // rows and is opened anew for each of them.
    std::string key;   // a status key
    // Compared as text. Size suffixes are binary, so "2m" is 2 * 1048576 = 2097152. Option letters
    // add up as s = 1, l = 2 and c = 4, so "lc" gives 6, and "opts=s#opts=l" gives 3 because a
    // repeated option adds instead of replacing. The stash size for "buckets=0" is 8 * 1048583 =
    // 8388664, the default bucket number at 8 bytes each.
    std::string value; // its expected value
  } cases[] = {
      // File hash: every tuning call and its guard; aliases; bad numbers read as 0.
      {"a.zbh", "apow", "3"},
      {"a.zbh#apow=0", "apow", "0"},
      {"a.zbh#alignment=5", "apow", "5"},
      {"a.zbh#apow=-1", "apow", "3"},
      {"a.zbh#apow=junk", "apow", "0"},
      {"a.zbh", "fpow", "10"},
      {"a.zbh#fpow=0", "fpow", "0"},
      {"a.zbh#fbp=7", "fpow", "7"},
      {"a.zbh", "bnum", "1048583"},
      {"a.zbh#bnum=0", "bnum", "1048583"},
      {"a.zbh#bnum=junk", "bnum", "1048583"},
      {"a.zbh#bnum=101", "bnum", "101"},
      {"a.zbh#buckets=1k", "bnum", "1024"},
      {"a.zbh#bnum=5=7", "bnum", "5"},
      {"a.zbh#bnum=9#bnum=11", "bnum", "11"},
      {"a.zbh", "msiz", "67108864"},
      {"a.zbh#msiz=0", "msiz", "0"},
      {"a.zbh#map=2m", "msiz", "2097152"},
      {"a.zbh", "dfunit", "0"},
      {"a.zbh#dfunit=8", "dfunit", "8"},
      {"a.zbh#defrag=4", "dfunit", "4"},
      {"a.zbh#opts=lc", "opts", "6"},
      {"a.zbh#options=s", "opts", "1"},
      {"a.zbh#opts=s#opts=l", "opts", "3"},
      {"a.zbh#opts=xyz", "opts", "0"},
      {"a.zbh#capcnt=5#psiz=100#pccap=9#rcomp=dec", "bnum", "1048583"},
      // Cache: only the letter 'c' counts; capacities and buckets.
      {"*#opts=sl", "opts", "0"},
      {"*#opts=slc", "opts", "4"},
      {"*#capcnt=7", "capcnt", "7"},
      {"*#capcount=8", "capcnt", "8"},
      {"*#cap_count=9", "capcnt", "9"},
      {"*#capcnt=0", "capcnt", "-1"},
      {"*#capsiz=1k", "capsiz", "1024"},
      {"*#capsize=10", "capsiz", "10"},
      {"*#cap_size=11", "capsiz", "11"},
      {"*#bnum=1600", "bnum", "1600"},
      {"a.zbc#apow=1#fpow=1#msiz=1", "opts", "0"},
      // Directory: only the letter 'c' counts.
      {"a.zbd#opts=slc", "opts", "4"},
      {"a.zbd#opts=sl", "opts", "0"},
      // Stash: the bucket number shows in the size (8 bytes a bucket).
      {":#bnum=100", "size", "800"},
      {":#buckets=0", "size", "8388664"},
      // The trees: page size, page cache, comparator, and what they hand to their base.
      {"%", "psiz", "8192"},
      {"%#psiz=1k", "psiz", "1024"},
      {"%#page=0", "psiz", "8192"},
      {"%#pccap=5m", "pccap", "5242880"},
      {"%#cache=0", "pccap", "67108864"},
      {"%", "rcomp", "lexical"},
      {"%#rcomp=dec", "rcomp", "decimal"},
      {"%#comparator=lexicaldesc", "rcomp", "lexicaldesc"},
      {"%#rcomp=decdesc#rcomp=nothing", "rcomp", "decimaldesc"},
      {"%#bnum=777", "bnum", "777"},
      {"%#opts=slc", "opts", "4"},
      {"a.zbt#psiz=2048#pccap=1m#rcomp=decimal", "psiz", "2048"},
      {"a.zbt#psiz=2048#pccap=1m#rcomp=decimal", "pccap", "1048576"},
      {"a.zbt#psiz=2048#pccap=1m#rcomp=decimal", "rcomp", "decimal"},
      {"a.zbt#apow=0#fpow=2#msiz=0#dfunit=3", "apow", "0"},
      {"a.zbt#apow=0#fpow=2#msiz=0#dfunit=3", "fpow", "2"},
      {"a.zbt#apow=0#fpow=2#msiz=0#dfunit=3", "msiz", "0"},
      {"a.zbt#apow=0#fpow=2#msiz=0#dfunit=3", "dfunit", "3"},
      {"a.zbt#opts=lc", "opts", "6"},
      {"a.zbf#opts=slc#psiz=300#rcomp=lexdesc", "opts", "4"},
      {"a.zbf#opts=slc#psiz=300#rcomp=lexdesc", "psiz", "300"},
      {"a.zbf#opts=slc#psiz=300#rcomp=lexdesc", "rcomp", "lexicaldesc"},
      // Unknown names, pieces without '=' and empty names are ignored.
      {"a.zbh#nothing=1#bnum#=7#BNUM=3#bnum=13", "bnum", "13"},
  };
  // Numbers the files so that rows with the same suffix never share one. The row "a.zbh#apow=-1"
  // opens "3a.zbh", and no row can pick up a file left by an earlier one.
  int idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names that begin with '*', ':' or '%' are passed on whole, parameters included, since a
    // directory in front would turn the bare symbol into a path. A new row that starts with
    // another symbol, such as '+', has to be added to this condition.
    std::string name = c.name[0] == '*' || c.name[0] == ':' || c.name[0] == '%' ? c.name
                                                           : dir.file(std::to_string(idx++) + c.name);
    PolyDB db;
    ASSERT_TRUE(db.open(name, WRITE)) << db.error().message();
    // The index operator inserts an empty string for a key the engine does not report, so a
    // missing status entry shows up as a failed comparison.
    EXPECT_EQ(status_of(&db)[c.key], c.value);
    ASSERT_TRUE(db.close());
  }
}

// A record is written through each compressor word and read back, then the raw record file is
// searched for that compressor's marker. Reading back alone would not tell the compressors apart,
// since any of them returns the value it stored.
TEST(PolyDBTuning, CompressorWordsChooseTheStoredForm) {
  TempDir dir;
  const struct {
    const char* params;
    std::string head;  // the first bytes of a stored record file
  } cases[] = {
      {"#opts=c#zcomp=def", "\x78"},               // zlib format header
      {"#opts=c#compressor=gzip", "\x1f\x8b"},     // gzip magic
      {"#opts=c#zcomp=lzo", "o"},                  // the LZO marker, mode 0
      {"#opts=c#zcomp=ozcrc", std::string("o\x01", 2)},
      {"#opts=c#zcomp=xzsha", std::string("x\x02", 2)},
      {"#opts=c#zcomp=lzmacrc", std::string("x\x01", 2)},
  };
  int idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string path = dir.file(std::to_string(idx++) + ".zbd");
    PolyDB db;
    ASSERT_TRUE(db.open(path + c.params, WRITE));
    std::string value(200, 'v');
    ASSERT_TRUE(db.set("key", value));
    std::string got;
    ASSERT_TRUE(db.get("key", &got));
    EXPECT_EQ(got, value);
    ASSERT_TRUE(db.close());
    // The directory holds exactly one record file besides its own files.
    bool found = false;
    std::vector<std::string> names;
    // Done after the close, so the files on disk are complete and the engine no longer works in
    // the directory.
    ASSERT_TRUE(File::read_directory(path, &names));
    for (const std::string& fname : names) {
      // Names that begin with two underscores belong to the engine itself and hold no record, so
      // the marker is not expected in them.
      if (fname.compare(0, 2, "__") == 0) continue;
      std::string data = read_file(path + "/" + fname);
      // The marker is searched for at any offset, so the check does not depend on what the engine
      // stores in front of the value.
      EXPECT_NE(data.find(c.head), std::string::npos);
      found = true;
    }
    // Without this flag the test would pass if the directory held no record file, because the loop
    // would then check nothing.
    EXPECT_TRUE(found);
  }
}

// Writes under one spelling of the cipher parameters and reads under another: "arcz" with "zkey",
// then "rc4z" with "password". The reopening succeeds only if both pairs select the same
// compressor and the same key.
TEST(PolyDBTuning, TheCipherKeyDecidesWhetherValuesReadBack) {
  TempDir dir;
  std::string path = dir.file("a.zbh");
  std::string value(100, 'q');
  {
    PolyDB db;
    ASSERT_TRUE(db.open(path + "#opts=c#zcomp=arcz#zkey=secret", WRITE));
    ASSERT_TRUE(db.set("k1", value));
    ASSERT_TRUE(db.set("k2", value));
    ASSERT_TRUE(db.close());
  }
  // No plain copy of the value is in the file, and the salts of the two values differ.
  std::string data = read_file(path);
  // A run of 20 is shorter than the 100 bytes stored, so this also catches a value that was only
  // partly left in plain form, while a chance run of that length in ciphertext is practically
  // impossible.
  EXPECT_EQ(data.find(std::string(20, 'q')), std::string::npos);
  {
    PolyDB db;
    ASSERT_TRUE(db.open(path + "#opts=c#zcomp=rc4z#password=secret", WRITE));
    std::string got;
    ASSERT_TRUE(db.get("k1", &got));
    EXPECT_EQ(got, value);
    ASSERT_TRUE(db.close());
  }
  // The file's module checksum is computed through the compressor, so another key or the
  // engine's own compressor (a word outside the table) refuses the file.
  for (const char* params : {"#opts=c#zcomp=arcz#pass=wrong", "#opts=c#zcomp=nothing#zkey=secret",
                             "#opts=c#zcomp=arc#zkey=secret"}) {
    SCOPED_TRACE(params);
    PolyDB db;
    // WRITE includes create, yet the file already exists, so a wrong key has to be refused and
    // must not lead to a new empty database.
    EXPECT_FALSE(db.open(path + params, WRITE));
    EXPECT_STREQ(db.error().message(), "invalid module checksum");
  }
}

// ---- Closed state -------------------------------------------------------------------------------

TEST(PolyDBClosed, EveryForwardedOperationFailsWithNotOpened) {
  PolyDB db;
  EXPECT_EQ(db.error().code(), Error::EC_SUCCESS);
  EXPECT_STREQ(db.error().message(), "no error");
  EXPECT_EQ(db.count(), -1);
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "not opened");
  db.set_error("f", 1, "g", Error::EC_NO_RECORD, "no record");
  // The seeded entry shows that a failed status neither clears nor fills the caller's map; its
  // size is checked again after the loop.
  std::map<std::string, std::string> sm{{"kept", "1"}};
  std::vector<std::function<bool()>> ops = {
      [&] { return db.set("k", "v"); },
      [&] { std::string v; return db.get("k", &v); },
      [&] { return db.accept_bulk({"k"}, nullptr); },
      [&] { return db.iterate(nullptr); },
      [&] { return db.scan_parallel(nullptr, 2); },
      [&] { return db.synchronize(); },
      [&] { return db.occupy(); },
      [&] { return db.begin_transaction(); },
      [&] { return db.begin_transaction_try(); },
      [&] { return db.end_transaction(); },
      [&] { return db.clear(); },
      [&] { return db.size() != -1; },
      [&] { return !db.path().empty(); },
      [&] { return db.status(&sm); },
      [&] { return db.reveal_inner_db() != nullptr; },
      [&] { return db.close(); },
      [&] {
        // Merge takes an array of base pointers, so the address of this one variable serves as an
        // array of length 1. The database is its own source, which does not matter because the
        // closed check comes first.
        BasicDB* src = &db;
        return db.merge(&src, 1);
      },
  };
  for (size_t i = 0; i < ops.size(); i++) {
    SCOPED_TRACE(i);
    // Puts a different error in place before every call. Otherwise the "not opened" left by the
    // previous operation would let one that sets no error pass.
    db.set_error("f", 1, "g", Error::EC_NO_RECORD, "no record");
    EXPECT_FALSE(ops[i]());
    EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
    EXPECT_STREQ(db.error().message(), "not opened");
  }
  EXPECT_EQ(sm.size(), 1u);
}

// Makes the engine's close fail by destroying what its pending transaction needs. The wrapper has
// to copy the engine's error before it gives up the engine, and has to end up closed all the same.
TEST(PolyDBClosed, AFailedInnerCloseClosesAnywayWithTheEnginesError) {
  TempDir dir;
  std::string path = dir.file("a.zbd");
  PolyDB db;
  // The engine reports to a stream logger and trigger the close deletes.
  ASSERT_TRUE(db.open(path + "#log=" + dir.file("log") + "#logkinds=debug#mtrg=" +
                          dir.file("mtrg"),
                      WRITE));
  ASSERT_TRUE(db.set("k", "v"));
  // Left open on purpose: close then has to abort the transaction, which is the step that fails.
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.set("k", "w"));
  // The transaction's sibling directory vanishes: the abort at close cannot read it.
  std::vector<std::string> names;
  ASSERT_TRUE(File::read_directory(dir.path(), &names));
  for (const std::string& name : names) {
    // The name of the transaction's directory is not assumed; whatever is not one of the three
    // known entries is removed.
    if (name != "a.zbd" && name != "log" && name != "mtrg") {
      ASSERT_TRUE(File::remove_recursively(dir.file(name)));
    }
  }
  EXPECT_FALSE(db.close());
  // Read before count is called, since count on the now closed database overwrites the error with
  // "not opened". That second message is what proves the database did close.
  EXPECT_EQ(db.error().code(), Error::EC_SYSTEM_ERROR);
  EXPECT_STREQ(db.error().message(), "opening a directory failed");
  EXPECT_EQ(db.count(), -1);
  EXPECT_STREQ(db.error().message(), "not opened");
}

TEST(PolyDBClosed, ThreadsSettingAndReadingTheOwnErrorRecordSeeWholeRecords) {
  PolyDB db;
  const int THREADS = 8;
  const int OPS = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    // The thread number is captured by value because the loop variable changes while threads
    // start. The database is captured by reference, which holds because all threads are joined
    // before it goes out of scope.
    threads.emplace_back([&db, t] {
      for (int i = 0; i < OPS; i++) {
        // Neighbouring threads take opposite branches at the same step: at i = 0 thread 0 calls
        // count and thread 1 calls set_error. Both kinds of write therefore compete throughout the
        // run.
        if ((t + i) % 2 == 0) {
          EXPECT_EQ(db.count(), -1);
        } else {
          db.set_error("f", 1, "g", Error::EC_NO_RECORD, "no record");
        }
        // One copy is taken and both fields are read from it. Two separate calls to error could
        // see two different records if another thread wrote in between, and the pair would differ
        // without any torn record. Either record is accepted, since another thread may have
        // written last.
        Error err = db.error();
        // A code always comes with its own message.
        if (err.code() == Error::EC_NO_RECORD) {
          EXPECT_STREQ(err.message(), "no record");
        } else {
          EXPECT_EQ(err.code(), Error::EC_INVALID_OPERATION);
          EXPECT_STREQ(err.message(), "not opened");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// ---- Cursors ------------------------------------------------------------------------------------

TEST(PolyDBCursor, ACursorServesOnlyTheOpenPeriodItWasMadeIn) {
  PolyDB db;
  // Making a cursor on a closed database still returns an object. Its operations fail and report
  // through the database's error record.
  std::unique_ptr<PolyDB::Cursor> early(db.cursor());
  EXPECT_FALSE(early->jump());
  EXPECT_STREQ(db.error().message(), "not opened");
  // An ordered engine is needed, because the steps below rely on "a" coming right before "b".
  ASSERT_TRUE(db.open("+", WRITE));
  ASSERT_TRUE(db.set("a", "1"));
  ASSERT_TRUE(db.set("b", "2"));
  std::string key, value;
  EXPECT_FALSE(early->jump());
  EXPECT_EQ(db.error().code(), Error::EC_INVALID_OPERATION);
  EXPECT_STREQ(db.error().message(), "not opened");
  EXPECT_FALSE(early->get(&key, &value));
  EXPECT_STREQ(db.error().message(), "not opened");

  std::unique_ptr<PolyDB::Cursor> cur(db.cursor());
  EXPECT_EQ(cur->db(), &db);
  ASSERT_TRUE(cur->jump("b"));
  // The false argument keeps the cursor on "b". If it stepped forward it would run past the last
  // record, and step_back would not arrive at "a".
  ASSERT_TRUE(cur->get(&key, &value, false));
  EXPECT_EQ(key + value, "b2");
  ASSERT_TRUE(cur->step_back());
  ASSERT_TRUE(cur->get_key(&key));
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(cur->jump_back(std::string("a")));
  // The true argument moves the cursor on after the write. The jump_back that follows places it on
  // the last record, "b", so remove leaves only "a" with its new value.
  ASSERT_TRUE(cur->set_value_str("x", true));
  ASSERT_TRUE(cur->jump_back());
  ASSERT_TRUE(cur->remove());
  EXPECT_EQ(db.count(), 1);
  EXPECT_EQ(db.get("a", &value) ? value : "", "x");

  ASSERT_TRUE(db.close());
  // This in-memory engine starts empty at every open. The first record a fresh cursor finds below
  // is "c", whereas a leftover "a" would sort before it.
  ASSERT_TRUE(db.open("+", WRITE));
  ASSERT_TRUE(db.set("c", "3"));
  const std::vector<std::function<bool()>> ops = {
      [&] { return cur->jump(); },           [&] { return cur->jump("c"); },
      [&] { return cur->jump_back(); },      [&] { return cur->jump_back("c"); },
      [&] { return cur->step(); },           [&] { return cur->step_back(); },
      [&] { return cur->accept(nullptr); },  [&] { return cur->get_value(&value); },
  };
  // The database holds a record and is open, so each of these calls could succeed with a current
  // cursor; only the cursor's age makes them fail.
  for (size_t i = 0; i < ops.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ops[i]());
    EXPECT_STREQ(db.error().message(), "not opened");
  }
  std::unique_ptr<PolyDB::Cursor> fresh(db.cursor());
  ASSERT_TRUE(fresh->jump());
  ASSERT_TRUE(fresh->get(&key, &value));
  EXPECT_EQ(key + value, "c3");
  ASSERT_TRUE(db.close());
  // Cursors outliving the database's engine may still be deleted.
}

// The cursor is placed on a record and then outlives the database, which is destroyed without an
// explicit close. Deleting the cursor afterwards must not reach back into the database or its
// engine.
TEST(PolyDBCursor, ACursorMayOutliveItsDatabase) {
  std::unique_ptr<PolyDB::Cursor> cur;
  {
    PolyDB db;
    ASSERT_TRUE(db.open(":", WRITE));
    ASSERT_TRUE(db.set("a", "1"));
    cur.reset(db.cursor());
    ASSERT_TRUE(cur->jump());
  }
  cur.reset();
}

// ---- Reporting ----------------------------------------------------------------------------------

TEST(PolyDBReport, StreamLinesHaveTheExactFormat) {
  // All the loggers and triggers write to this one stream, so a single comparison checks the
  // format as well as the order of the lines.
  std::ostringstream out;
  PolyDB::StreamLogger plain(&out, "");
  PolyDB::StreamLogger prefixed(&out, "px");
  // A prefix is followed by a colon and a space, while an empty prefix adds neither. The order of
  // the fields is kind, file, line, function, message.
  prefixed.log("zbfile", 42, "read", Logger::LOGKIND_ERROR, "broken");
  plain.log("u", -3, "f", Logger::LOGKIND_DEBUG, "m");
  plain.log("u", 1, "f", Logger::LOGKIND_INFO, "i");
  plain.log("u", 1, "f", Logger::LOGKIND_WARN, "w");
  // Kinds are separate bits, with debug 1 and info 2. The value 3 combines the two and equals no
  // single kind, so the line is labelled MISC.
  plain.log("u", 1, "f", static_cast<Logger::Kind>(3), "x");
  PolyDB::StreamMetaTrigger tplain(&out, "");
  PolyDB::StreamMetaTrigger tprefixed(&out, "tp");
  const char* const names[] = {"OPEN", "CLOSE", "CLEAR", "ITERATE", "SYNCHRONIZE", "OCCUPY",
                               "BEGINTRAN", "COMMITTRAN", "ABORTTRAN", "unknown"};
  std::string expected =
      "px: [ERROR]: zbfile: 42: read: broken\n"
      "[DEBUG]: u: -3: f: m\n"
      "[INFO]: u: 1: f: i\n"
      "[WARN]: u: 1: f: w\n"
      "[MISC]: u: 1: f: x\n";
  // The kind number is the index into the name table, so the table has to follow the order of the
  // enumeration. Kind 9 lies just past the last named event and prints as unknown, while
  // TRIGGER_MISC has its own label and is tested separately below.
  for (int kind = 0; kind < 10; kind++) {
    tplain.trigger(static_cast<MetaTrigger::Kind>(kind), "msg");
    expected += std::string("[") + names[kind] + "]: msg\n";
  }
  tprefixed.trigger(MetaTrigger::TRIGGER_MISC, "m");
  tprefixed.trigger(static_cast<MetaTrigger::Kind>(14), "n");
  expected += "tp: [MISC]: m\ntp: [unknown]: n\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(PolyDBReport, LogAndTriggerFilesGetExactLinesUnderTheKindMask) {
  TempDir dir;
  std::string log = dir.file("log"), mtrg = dir.file("mtrg");
  std::string path = dir.file("a.zbh");
  // Content from before the open has to remain as the first line, which the pattern below
  // requires.
  ASSERT_TRUE(write_file(log, "old line\n"));
  {
    PolyDB db;
    ASSERT_TRUE(db.open(path + "#log=" + log + "#logkinds=debug#logpx=L#mtrg=" + mtrg +
                            "#mtpx=T",
                        WRITE));
    std::string value;
    // A missing key is reported at info level, which a mask set to debug also lets through: the
    // word names the lowest kind kept, not the only one.
    EXPECT_FALSE(db.get("missing", &value));
    ASSERT_TRUE(db.begin_transaction());
    ASSERT_TRUE(db.end_transaction(false));
    ASSERT_TRUE(db.close());
  }
  std::string text = read_file(log);
  // The whole text, line by line; only the line numbers are left open.
  Regex lines;
  // The path goes into the pattern unescaped, so it must hold no regular expression operators; a
  // dot in it simply matches any character. The opening line shows "-" in place of a path because
  // the engine has none yet, and the lookup shows code 7 for a missing record.
  ASSERT_TRUE(lines.compile(
      "^old line\n"
      "L: \\[DEBUG\\]: zbhashdb: [0-9]+: open: -: opening the database \\(path=" + path + "\\)\n"
      "L: \\[INFO\\]: zbdb: [0-9]+: get: " + path + ": 7: no record: no record\n"
      "L: \\[DEBUG\\]: zbhashdb: [0-9]+: close: " + path +
      ": closing the database \\(path=" + path + "\\)\n$"));
  EXPECT_TRUE(lines.match(text)) << text;
  EXPECT_EQ(read_file(mtrg),
            "T: [OPEN]: open\nT: [BEGINTRAN]: begin_transaction\n"
            "T: [ABORTTRAN]: end_transaction\nT: [CLOSE]: close\n");

  // The default mask keeps only warnings and errors; "logkinds" words and numbers.
  const struct {
    const char* kinds;
    bool info;
  } masks[] = {{"", false},      {"#logkinds=info", true}, {"#logkind=information", true},
               {"#logkinds=warn", false}, {"#logkinds=2", true}, {"#logkinds=debugx", false}};
  int idx = 0;
  for (const auto& m : masks) {
    SCOPED_TRACE(m.kinds);
    std::string mlog = dir.file("m" + std::to_string(idx++));
    PolyDB db;
    ASSERT_TRUE(db.open("-#logger=" + mlog + m.kinds, WRITE));
    std::string value;
    // The failed lookup supplies the one info line each mask either keeps or drops. The number 2
    // is the value of the info kind and acts like the word, while "debugx" is no known word and
    // lets no info line through.
    EXPECT_FALSE(db.get("missing", &value));
    ASSERT_TRUE(db.close());
    EXPECT_EQ(read_file(mlog).find("[INFO]") != std::string::npos, m.info) << read_file(mlog);
    EXPECT_EQ(read_file(mlog).find("[DEBUG]"), std::string::npos);
  }
}

TEST(PolyDBReport, ALogFileIsAppendedToAndNeverEmptied) {
  TempDir dir;
  std::string log = dir.file("log");
  for (int round = 0; round < 2; round++) {
    PolyDB db;
    ASSERT_TRUE(db.open("*#log=" + log + "#logkinds=debug", WRITE));
    ASSERT_TRUE(db.close());
  }
  std::string text = read_file(log);
  // Each round writes two debug lines, one for opening and one for closing, so two rounds give 4.
  // A log emptied at open would hold only 2.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;

  // A destination that cannot be opened for appending loses its lines and leaves the file
  // alone; the open still succeeds and says why in the error record.
  ASSERT_TRUE(File::make_directory(dir.file("sub")));
  ASSERT_TRUE(write_file(dir.file("sub/keep"), "content\n"));
  const struct {
    std::string params;
    const char* message;
  } cases[] = {
      {"#log=" + dir.file("sub"), "opening the log file failed"},
      {"#mtrg=" + dir.file("none/x"), "opening the meta trigger file failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    PolyDB db;
    ASSERT_TRUE(db.open("-" + c.params + "#logkinds=debug", WRITE));
    // Checked right after the open, before another call can replace it. Here a true result comes
    // together with an error record, so a caller who wants to know about a lost log has to look at
    // the record even on success.
    EXPECT_EQ(db.error().code(), Error::EC_NO_REPOSITORY);
    EXPECT_STREQ(db.error().message(), c.message);
    ASSERT_TRUE(db.set("k", "v"));
    ASSERT_TRUE(db.close());
  }
  EXPECT_EQ(read_file(dir.file("sub/keep")), "content\n");
}

TEST(PolyDBReport, ThreadsReportingThroughOneStreamKeepEveryLineWhole) {
  TempDir dir;
  std::string log = dir.file("log");
  const int THREADS = 8;
  const int OPS = 300;
  {
    PolyDB db;
    // The info mask keeps the debug lines for opening and closing out of the file, so the number
    // of lines depends on the failed lookups alone.
    ASSERT_TRUE(db.open(":#log=" + log + "#logkinds=info#logpx=p", WRITE));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([&db, t] {
        std::string value;
        for (int i = 0; i < OPS; i++) {
          EXPECT_FALSE(db.get("missing" + std::to_string(t) + "-" + std::to_string(i), &value));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(db.close());
  }
  std::vector<std::string> lines;
  strsplit(read_file(log), '\n', &lines);
  // 8 threads with 300 lookups each give 2400 lines. The text ends with a newline, so splitting it
  // yields one more, empty piece: 2401 in all.
  ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * OPS + 1));
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  Regex whole;
  // The doubled colon is the database's path ":" followed by the separator. Anchoring at both ends
  // makes a line fail if two threads' output were mixed within it.
  ASSERT_TRUE(whole.compile("^p: \\[INFO\\]: zbdb: [0-9]+: get: :: 7: no record: no record$"));
  for (const std::string& line : lines) ASSERT_TRUE(whole.match(line)) << line;
}

TEST(PolyDBReport, AUserLoggerServesLogWhileTheEngineReportsToTheStream) {
  TempDir dir;
  std::string log = dir.file("log");
  // Declared before the database, as the trigger is, so both are destroyed after it. The database
  // keeps only pointers to them.
  RecordingLogger user;
  RecordingTrigger trig;
  PolyDB db;
  ASSERT_TRUE(db.tune_logger(&user, Logger::LOGKIND_INFO));
  ASSERT_TRUE(db.tune_meta_trigger(&trig));
  // Without an open engine a report reaches the user logger whatever its mask.
  db.log("u", 1, "f", Logger::LOGKIND_DEBUG, "before");
  ASSERT_TRUE(db.open("+#log=" + log + "#logkinds=info", WRITE));
  // Refused while open, and the refusal is itself reported. That report goes to the engine's
  // stream, as the checks on the log file show, and leaves no line in the user logger.
  EXPECT_FALSE(db.tune_logger(&user));
  EXPECT_STREQ(db.error().message(), "already opened");
  EXPECT_FALSE(db.tune_meta_trigger(&trig));
  db.log("u", 2, "g", Logger::LOGKIND_WARN, "direct");
  ASSERT_TRUE(db.close());
  // Only the two direct calls to log arrived here. The first came through although debug lies
  // below the info mask it was tuned with, because no engine was open to apply the mask.
  EXPECT_EQ(user.lines, (std::vector<std::string>{"f|1|before", "g|4|direct"}));
  EXPECT_NE(read_file(log).find("[INFO]: zbpolydb: "), std::string::npos) << read_file(log);
  EXPECT_NE(read_file(log).find(": tune_logger: +: 2: invalid operation: already opened\n"),
            std::string::npos);
  // The name gave no trigger file, so the tuned trigger receives the engine's events even though
  // logging was redirected.
  EXPECT_EQ(trig.lines, (std::vector<std::string>{"0|open", "1|close"}));

  // Without parameters the engine reports to the user logger under its mask.
  user.lines.clear();
  // The logger tuned before the first open still applies after a close, and the stream logger of
  // the previous open does not carry over.
  ASSERT_TRUE(db.open("-", WRITE));
  std::string value;
  EXPECT_FALSE(db.get("missing", &value));
  ASSERT_TRUE(db.close());
  // Exactly one line, because the info mask drops debug reports. The message starts with the path
  // "-" and code 7, and the recorded kind is 2 for info.
  ASSERT_EQ(user.lines.size(), 1u);
  EXPECT_EQ(user.lines[0], "get|2|-: 7: no record: no record");
}

}  // namespace
}  // namespace zembra
