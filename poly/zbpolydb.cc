// zbpolydb.cc: PolyDB: names and tuning parameters, forwarding, cursors, stream reporting,
// merge and key searches.
#include "zbpolydb.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>

#include "zbcachedb.h"
#include "zbdirdb.h"
#include "zbfile.h"
#include "zbhashdb.h"
#include "zbplantdb.h"
#include "zbprotodb.h"
#include "zbregex.h"
#include "zbstashdb.h"
#include "zbtextdb.h"
#include "zbutil.h"

namespace zembra {

namespace {

// Handed to set_error as the file argument by the error calls in this unit, so a report names the
// unit, while the line and function come from the caller.
const char* const UNIT = "zbpolydb";

// The three B+ tree engines.
typedef PlantDB<CacheDB, BasicDB::DBTYPE_CACHE_TREE> CacheTreeDB;
typedef PlantDB<HashDB, BasicDB::DBTYPE_HASH_TREE> HashTreeDB;
typedef PlantDB<DirDB, BasicDB::DBTYPE_DIR_TREE> DirTreeDB;


// Code points decoded into a fixed buffer; longer texts take a heap buffer.
const size_t UCSBUFSIZ = 128;

// One engine of the name table: its code, the one-character base name (or null), its file
// suffixes and its "type" words, each list ending in null.
struct EngineName {
  // The lists are fixed arrays that in_list walks until it meets null. The text engine's six
  // suffixes and the null fill all seven slots, and the longest word lists fill all five, so a
  // longer list needs a larger array. A list that takes every slot without its null would send
  // in_list past the end.
  uint32_t type;
  const char* base;
  const char* suffixes[7];
  const char* words[5];
};

// No suffix, word or base name appears in two rows, so the order of the rows does not affect a
// lookup; a new row has to keep it that way. "tsv" and "csv" are suffixes only: a.csv opens as
// text, but type=csv matches no word and leaves the type the path gave.
const EngineName ENGINENAMES[] = {
    {BasicDB::DBTYPE_PROTO_UNORDERED, "-", {"zbph", "phdb", nullptr},
     {"-", "zbph", "phdb", "phash", nullptr}},
    {BasicDB::DBTYPE_PROTO_ORDERED, "+", {"zbpt", "ptdb", nullptr},
     {"+", "zbpt", "ptdb", "ptree", nullptr}},
    {BasicDB::DBTYPE_STASH, ":", {"zbs", "sdb", nullptr}, {":", "zbs", "sdb", "stash", nullptr}},
    {BasicDB::DBTYPE_CACHE, "*", {"zbc", "cdb", nullptr}, {"*", "zbc", "cdb", "cache", nullptr}},
    {BasicDB::DBTYPE_CACHE_TREE, "%", {"zbg", "gdb", nullptr},
     {"%", "zbg", "gdb", "grass", nullptr}},
    {BasicDB::DBTYPE_HASH, nullptr, {"zbh", "hdb", nullptr}, {"zbh", "hdb", "hash", nullptr}},
    {BasicDB::DBTYPE_HASH_TREE, nullptr, {"zbt", "tdb", nullptr}, {"zbt", "tdb", "tree", nullptr}},
    {BasicDB::DBTYPE_DIR, nullptr, {"zbd", "ddb", nullptr},
     {"zbd", "ddb", "dir", "directory", nullptr}},
    {BasicDB::DBTYPE_DIR_TREE, nullptr, {"zbf", "fdb", nullptr},
     {"zbf", "fdb", "for", "forest", nullptr}},
    {BasicDB::DBTYPE_TEXT, nullptr, {"zbx", "xdb", "txt", "text", "tsv", "csv", nullptr},
     {"zbx", "xdb", "txt", "text", nullptr}},
};

bool in_list(const char* const* list, const std::string& word) {
  for (; *list; list++) {
    if (word == *list) return true;
  }
  return false;
}

// The engine a path names by its base name or its suffix; 0 for none.
uint32_t type_of_path(const std::string& path) {
  // The directory part is cut off first, so a dot in a directory name is not taken for a suffix:
  // "data.zbh/list" has the base "list" and gives 0. "/tmp/-" has the base "-" and names the
  // unordered prototype engine, just as plain "-" does.
  size_t pos = path.rfind(File::PATHCHR);
  std::string base = pos == std::string::npos ? path : path.substr(pos + 1);
  for (const EngineName& en : ENGINENAMES) {
    if (en.base && base == en.base) return en.type;
  }
  // Only the text behind the last dot counts and the comparison is case-sensitive: "a.zbt.zbh" is
  // a file hash, "a.ZBH" is nothing. A result of 0 is not yet an error, because a "type" parameter
  // can still supply the engine.
  pos = base.rfind(File::EXTCHR);
  if (pos == std::string::npos) return 0;
  std::string ext = base.substr(pos + 1);
  for (const EngineName& en : ENGINENAMES) {
    if (in_list(en.suffixes, ext)) return en.type;
  }
  return 0;
}

// The engine a "type" word names; 0 for none.
uint32_t type_of_word(const std::string& word) {
  for (const EngineName& en : ENGINENAMES) {
    if (in_list(en.words, word)) return en.type;
  }
  return 0;
}

// The kind mask of a "logkinds" value: a word, else a number.
uint32_t log_kinds(const std::string& value) {
  // Each word admits its own kind and the graver ones: 15 is 8+4+2+1, 14 drops the debugging bit,
  // 12 leaves warnings and errors, and 8 leaves errors alone. A number given instead is used as
  // the mask itself.
  if (value == "debug" || value == "debugging") return 15;
  if (value == "info" || value == "information") return 14;
  if (value == "warn" || value == "warning") return 12;
  if (value == "error" || value == "fatal") return 8;
  return static_cast<uint32_t>(atoix(value.c_str()));
}

// The comparator of an "rcomp" word; null for none.
Comparator* comparator_of(const std::string& word) {
  // These are shared comparator objects, so nobody deletes the result. An unknown word gives null,
  // which Settings::read takes as a reason to keep the comparator it already has.
  if (word == "lex" || word == "lexical") return LEXICALCOMP;
  if (word == "dec" || word == "decimal") return DECIMALCOMP;
  if (word == "lexdesc" || word == "lexicaldesc") return LEXICALDESCCOMP;
  if (word == "decdesc" || word == "decimaldesc") return DECIMALDESCCOMP;
  return nullptr;
}

// A new compressor of a "zcomp" word; null for none.
Compressor* make_compressor(const std::string& word) {
  // Every branch allocates a new object that the caller has to delete; open keeps it in zcomp_ and
  // free_owned releases it. An unknown or empty word gives null, and tune_engine then makes no
  // compressor call.
  if (word == "zlib" || word == "raw") return new ZLIBCompressor<ZLIB::ZMODE_RAW_DEFLATE>;
  if (word == "def" || word == "deflate") return new ZLIBCompressor<ZLIB::ZMODE_ZLIB_FORMAT>;
  if (word == "gz" || word == "gzip") return new ZLIBCompressor<ZLIB::ZMODE_GZIP_FORMAT>;
  if (word == "lzo" || word == "oz") return new LZOCompressor<LZO::RAW>;
  if (word == "lzocrc" || word == "ozcrc") return new LZOCompressor<LZO::CRC>;
  if (word == "lzma" || word == "xz") return new LZMACompressor<LZMA::RAW>;
  if (word == "lzmacrc" || word == "xzcrc") return new LZMACompressor<LZMA::CRC>;
  if (word == "lzmasha" || word == "xzsha") return new LZMACompressor<LZMA::SHA>;
  if (word == "arc" || word == "rc4") return new ArcfourCompressor;
  // Both the plain and this combined form are an ArcfourCompressor, so the dynamic_cast in open
  // finds either one and gives it its key and its salt start.
  if (word == "arcz" || word == "rc4z") {
    ArcfourCompressor* comp = new ArcfourCompressor;
    comp->set_inner_compressor(ZLIBRAWCOMP);
    return comp;
  }
  return nullptr;
}

// The stream of a "log" or "mtrg" destination. The standard streams are not owned (*owned
// stays null); a file is opened for appending, created when missing, and never emptied: when
// it cannot be opened the owned stream is left in its failed state, its lines are lost, and
// *failed is set.
std::ostream* open_stream(const std::string& dest, std::ostream** owned, bool* failed) {
  *owned = nullptr;
  *failed = false;
  if (dest == "-" || dest == "[stdout]" || dest == "[cout]") return &std::cout;
  if (dest == "+" || dest == "[stderr]" || dest == "[cerr]") return &std::cerr;
  std::ofstream* ofs =
      new std::ofstream(dest, std::ios_base::out | std::ios_base::app | std::ios_base::binary);
  // The stream is returned even when it did not open, so the logger or trigger built on it has a
  // valid pointer to write to. A write to a stream in its failed state does nothing.
  if (!ofs->is_open()) *failed = true;
  *owned = ofs;
  return ofs;
}

// Serialises the lines of every stream logger and trigger: several may share one stream.
// Taken inside every other lock and held only while one line is written.
std::mutex& stream_mutex() {
  // A function-local static is built on first use, and the language makes that construction safe
  // across threads, so a logger can be used before or during the setup of other static objects.
  static std::mutex mutex;
  return mutex;
}

void write_line(std::ostream* strm, const std::string& line) {
  // The callers build the complete line beforehand, so one lock covers one whole line and lines
  // from several databases on the same stream do not interleave. The flush inside the lock hands
  // each line on at once instead of leaving it in the buffer.
  std::lock_guard<std::mutex> lock(stream_mutex());
  strm->write(line.data(), static_cast<std::streamsize>(line.size()));
  strm->flush();
}

// ---- Settings gathered from the parameters ------------------------------------------------------

struct Settings {
  uint32_t type = 0;
  std::string logname;
  uint32_t logkinds = BasicDB::Logger::LOGKIND_WARN | BasicDB::Logger::LOGKIND_ERROR;
  std::string logpx;
  std::string mtrgname;
  std::string mtrgpx;
  // A value of -1 means that the parameter was not given. It has to be distinct from 0, since
  // tune_engine applies a 0 for apow, fpow and msiz: "apow=0" reaches tune_alignment, while
  // "bnum=0" is passed over like a missing one.
  int64_t bnum = -1;
  int64_t capcnt = -1;
  int64_t capsiz = -1;
  int32_t apow = -1;
  int32_t fpow = -1;
  bool tsmall = false;
  bool tlinear = false;
  bool tcompress = false;
  int64_t msiz = -1;
  int64_t dfunit = -1;
  std::string zcompname;
  int64_t psiz = -1;
  int64_t pccap = 0;
  Comparator* rcomp = nullptr;
  std::string zkey;

  // Reads one parameter; names outside the table are ignored.
  void read(const std::string& name, const std::string& value) {
    const char* vstr = value.c_str();
    if (name == "type") {
      // An unknown word leaves type as it was, so the engine found from the path, or from an
      // earlier "type", stays in force. With "a.zbh#type=tree" the word wins over the suffix and a
      // file tree is opened.
      uint32_t wtype = type_of_word(value);
      if (wtype > 0) type = wtype;
    } else if (name == "log" || name == "logger") {
      logname = value;
    } else if (name == "logkinds" || name == "logkind") {
      logkinds = log_kinds(value);
    } else if (name == "logpx" || name == "lpx") {
      logpx = value;
    } else if (name == "mtrg" || name == "metatrigger" || name == "meta_trigger") {
      mtrgname = value;
    } else if (name == "mtrgpx" || name == "mtpx") {
      mtrgpx = value;
    } else if (name == "bnum" || name == "buckets") {
      bnum = atoix(vstr);
    } else if (name == "capcnt" || name == "capcount" || name == "cap_count") {
      capcnt = atoix(vstr);
    } else if (name == "capsiz" || name == "capsize" || name == "cap_size") {
      capsiz = atoix(vstr);
    } else if (name == "apow" || name == "alignment") {
      apow = static_cast<int32_t>(atoix(vstr));
    } else if (name == "fpow" || name == "fbp") {
      fpow = static_cast<int32_t>(atoix(vstr));
    } else if (name == "opts" || name == "options") {
      // Letters once set stay set: two "opts" parameters add up.
      if (value.find('s') != std::string::npos) tsmall = true;
      if (value.find('l') != std::string::npos) tlinear = true;
      if (value.find('c') != std::string::npos) tcompress = true;
    } else if (name == "msiz" || name == "map") {
      msiz = atoix(vstr);
    } else if (name == "dfunit" || name == "defrag") {
      dfunit = atoix(vstr);
    } else if (name == "zcomp" || name == "compressor") {
      zcompname = value;
    } else if (name == "psiz" || name == "page") {
      psiz = atoix(vstr);
    } else if (name == "pccap" || name == "cache") {
      pccap = atoix(vstr);
    } else if (name == "rcomp" || name == "comparator") {
      // As with "type", an unknown word changes nothing. For most other names the last parameter
      // wins, even when its value is empty or reads as a number outside the accepted range.
      Comparator* comp = comparator_of(value);
      if (comp) rcomp = comp;
    } else if (name == "zkey" || name == "pass" || name == "password") {
      zkey = value;
    }
  }

  // The options byte of the file hash engine: 1 for 's', 2 for 'l', 4 for 'c'.
  uint8_t options() const {
    return static_cast<uint8_t>((tsmall ? HashDB::OPT_SMALL : 0) |
                                (tlinear ? HashDB::OPT_LINEAR : 0) |
                                (tcompress ? HashDB::OPT_COMPRESS : 0));
  }
};

// Creates the closed engine of a type code with its default tuning; null for none.
BasicDB* make_engine(uint32_t type) {
  // The code chosen here also decides the static_cast in tune_engine and in tree_comparator, so a
  // new engine needs its case in each place that applies to it. Code 0, when neither path nor
  // parameter named an engine, falls through to null.
  switch (type) {
    case BasicDB::DBTYPE_PROTO_UNORDERED: return new ProtoUnorderedDB;
    case BasicDB::DBTYPE_PROTO_ORDERED: return new ProtoOrderedDB;
    case BasicDB::DBTYPE_STASH: return new StashDB;
    case BasicDB::DBTYPE_CACHE: return new CacheDB;
    case BasicDB::DBTYPE_CACHE_TREE: return new CacheTreeDB;
    case BasicDB::DBTYPE_HASH: return new HashDB;
    case BasicDB::DBTYPE_HASH_TREE: return new HashTreeDB;
    case BasicDB::DBTYPE_DIR: return new DirDB;
    case BasicDB::DBTYPE_DIR_TREE: return new DirTreeDB;
    case BasicDB::DBTYPE_TEXT: return new TextDB;
  }
  return nullptr;
}

// The tuning calls the cache and directory trees share, in their order; only the letter 'c'
// counts for their options.
template <class TREEDB>
void tune_tree(TREEDB* tdb, const Settings& sets, Compressor* zcomp) {
  // The letters 's' and 'l' are dropped here: "opts=slc" on a cache or directory tree sets the
  // compression option alone. The file tree is tuned separately in tune_engine, because it takes
  // the full options byte and also the alignment, pool, map and defragmentation values.
  if (sets.tcompress) tdb->tune_options(HashDB::OPT_COMPRESS);
  if (sets.bnum > 0) tdb->tune_buckets(sets.bnum);
  if (sets.psiz > 0) tdb->tune_page(static_cast<int32_t>(sets.psiz));
  if (zcomp) tdb->tune_compressor(zcomp);
  if (sets.pccap > 0) tdb->tune_page_cache(sets.pccap);
  if (sets.rcomp) tdb->tune_comparator(sets.rcomp);
}

// Applies the tuning calls the settings ask of the engine of type, in their order. The guards
// differ on purpose: a bucket number, capacity, page size, page cache or defragmentation unit
// of 0 is not applied, an alignment power, pool power or mapped size of 0 is. Only the letter
// 'c' counts for the cache and directory engines and their trees.
void tune_engine(BasicDB* db, uint32_t type, const Settings& sets, Compressor* zcomp) {
  // The db must be the object make_engine built for this same type, since each case casts it
  // without a check. The prototype and text engines have no case, so parameters such as bnum or
  // zcomp are read for them but have no effect. All calls come before the engine's open.
  switch (type) {
    case BasicDB::DBTYPE_STASH: {
      StashDB* sdb = static_cast<StashDB*>(db);
      if (sets.bnum > 0) sdb->tune_buckets(sets.bnum);
      break;
    }
    case BasicDB::DBTYPE_CACHE: {
      CacheDB* cdb = static_cast<CacheDB*>(db);
      if (sets.tcompress) cdb->tune_options(CacheDB::OPT_COMPRESS);
      if (sets.bnum > 0) cdb->tune_buckets(sets.bnum);
      if (zcomp) cdb->tune_compressor(zcomp);
      if (sets.capcnt > 0) cdb->cap_count(sets.capcnt);
      if (sets.capsiz > 0) cdb->cap_size(sets.capsiz);
      break;
    }
    case BasicDB::DBTYPE_HASH: {
      HashDB* hdb = static_cast<HashDB*>(db);
      if (sets.apow >= 0) hdb->tune_alignment(static_cast<int8_t>(sets.apow));
      if (sets.fpow >= 0) hdb->tune_fbp(static_cast<int8_t>(sets.fpow));
      if (sets.options() != 0) hdb->tune_options(sets.options());
      if (sets.bnum > 0) hdb->tune_buckets(sets.bnum);
      if (sets.msiz >= 0) hdb->tune_map(sets.msiz);
      if (sets.dfunit > 0) hdb->tune_defrag(sets.dfunit);
      if (zcomp) hdb->tune_compressor(zcomp);
      break;
    }
    case BasicDB::DBTYPE_HASH_TREE: {
      HashTreeDB* tdb = static_cast<HashTreeDB*>(db);
      if (sets.apow >= 0) tdb->tune_alignment(static_cast<int8_t>(sets.apow));
      if (sets.fpow >= 0) tdb->tune_fbp(static_cast<int8_t>(sets.fpow));
      if (sets.options() != 0) tdb->tune_options(static_cast<int8_t>(sets.options()));
      if (sets.bnum > 0) tdb->tune_buckets(sets.bnum);
      if (sets.psiz > 0) tdb->tune_page(static_cast<int32_t>(sets.psiz));
      if (sets.msiz >= 0) tdb->tune_map(sets.msiz);
      if (sets.dfunit > 0) tdb->tune_defrag(sets.dfunit);
      if (zcomp) tdb->tune_compressor(zcomp);
      if (sets.pccap > 0) tdb->tune_page_cache(sets.pccap);
      if (sets.rcomp) tdb->tune_comparator(sets.rcomp);
      break;
    }
    case BasicDB::DBTYPE_DIR: {
      DirDB* ddb = static_cast<DirDB*>(db);
      if (sets.tcompress) ddb->tune_options(DirDB::OPT_COMPRESS);
      if (zcomp) ddb->tune_compressor(zcomp);
      break;
    }
    case BasicDB::DBTYPE_CACHE_TREE:
      tune_tree(static_cast<CacheTreeDB*>(db), sets, zcomp);
      break;
    case BasicDB::DBTYPE_DIR_TREE:
      tune_tree(static_cast<DirTreeDB*>(db), sets, zcomp);
      break;
  }
}

}  // namespace

// ---- Stream reporting ---------------------------------------------------------------------------

PolyDB::StreamLogger::StreamLogger(std::ostream* strm, const std::string& prefix)
    : strm_(strm), prefix_(prefix) {}

void PolyDB::StreamLogger::log(const char* file, int32_t line, const char* func, Kind kind,
                               const char* message) {
  // The switch has no default, so a kind that is not exactly one of the four is still written,
  // under the name MISC. No filtering by kind happens here; the mask is passed to the engine by
  // tune_logger in open.
  const char* kname = "MISC";
  switch (kind) {
    case LOGKIND_DEBUG: kname = "DEBUG"; break;
    case LOGKIND_INFO: kname = "INFO"; break;
    case LOGKIND_WARN: kname = "WARN"; break;
    case LOGKIND_ERROR: kname = "ERROR"; break;
  }
  // The line is put together without the stream lock and written in one call. With the prefix
  // "db1" an error reads "db1: [ERROR]: file: line: function: message"; without a prefix it begins
  // at the bracket.
  std::string text;
  if (!prefix_.empty()) text.append(prefix_).append(": ");
  strprintf(&text, "[%s]: %s: %d: %s: %s\n", kname, file, static_cast<int>(line), func, message);
  write_line(strm_, text);
}

PolyDB::StreamMetaTrigger::StreamMetaTrigger(std::ostream* strm, const std::string& prefix)
    : strm_(strm), prefix_(prefix) {}

void PolyDB::StreamMetaTrigger::trigger(Kind kind, const char* message) {
  const char* kname = "unknown";
  switch (kind) {
    case TRIGGER_OPEN: kname = "OPEN"; break;
    case TRIGGER_CLOSE: kname = "CLOSE"; break;
    case TRIGGER_CLEAR: kname = "CLEAR"; break;
    case TRIGGER_ITERATE: kname = "ITERATE"; break;
    case TRIGGER_SYNCHRONIZE: kname = "SYNCHRONIZE"; break;
    case TRIGGER_OCCUPY: kname = "OCCUPY"; break;
    case TRIGGER_BEGIN_TRANSACTION: kname = "BEGINTRAN"; break;
    case TRIGGER_COMMIT_TRANSACTION: kname = "COMMITTRAN"; break;
    case TRIGGER_ABORT_TRANSACTION: kname = "ABORTTRAN"; break;
    case TRIGGER_MISC: kname = "MISC"; break;
  }
  std::string text;
  if (!prefix_.empty()) text.append(prefix_).append(": ");
  text.append("[").append(kname).append("]: ").append(message).append("\n");
  write_line(strm_, text);
}

// ---- Construction, open and close ---------------------------------------------------------------

PolyDB::PolyDB()
    : type_(DBTYPE_NONE), db_(nullptr), errlock_(), error_(), logstrm_(nullptr),
      stdlogger_(nullptr), logger_(nullptr), logkinds_(0), mtrgstrm_(nullptr),
      stdmtrigger_(nullptr), mtrigger_(nullptr), zcomp_(nullptr), ocnt_(0) {}

PolyDB::~PolyDB() {
  // A database that is not open skips close, which would only record "not opened". free_owned
  // still runs, because an open that failed can leave its logger, trigger, streams and compressor
  // behind.
  if (type_ != DBTYPE_NONE) close();
  free_owned();
}

void PolyDB::free_owned() {
  // The logger and the trigger hold plain pointers to their streams, so each is deleted before its
  // stream. For a standard stream the owned pointer is null and the delete does nothing. Every
  // pointer is reset to null, which lets open, close and the destructor call this repeatedly.
  delete zcomp_;
  zcomp_ = nullptr;
  delete stdmtrigger_;
  stdmtrigger_ = nullptr;
  delete mtrgstrm_;
  mtrgstrm_ = nullptr;
  delete stdlogger_;
  stdlogger_ = nullptr;
  delete logstrm_;
  logstrm_ = nullptr;
}

bool PolyDB::open(const std::string& path, uint32_t mode) {
  if (type_ != DBTYPE_NONE) {
    set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "already opened");
    return false;
  }
  std::vector<std::string> elems;
  // The first piece is the path and the rest are parameters, so "a.zbt#bnum=100#psiz=4096" opens
  // a.zbt with two settings. A '#' therefore cannot be part of the file name itself.
  strsplit(path, '#', &elems);
  std::string fpath = elems.empty() ? std::string() : elems[0];
  Settings sets;
  sets.type = type_of_path(fpath);
  std::vector<std::string> fields;
  for (size_t i = 1; i < elems.size(); i++) {
    // A piece without '=' is skipped silently, in the same way as an unknown name. Only the first
    // two fields are read, so whatever follows a second '=' has no effect.
    if (strsplit(elems[i], '=', &fields) < 2) continue;
    sets.read(fields[0], fields[1]);
  }

  // Releases what an earlier failed open left behind, before the pointers are overwritten. The
  // failure paths below do not release these objects themselves; they wait for the next open or
  // the destructor.
  free_owned();
  bool logfailed = false;
  if (!sets.logname.empty()) {
    std::ostream* strm = open_stream(sets.logname, &logstrm_, &logfailed);
    stdlogger_ = new StreamLogger(strm, sets.logpx);
  }
  bool mtrgfailed = false;
  if (!sets.mtrgname.empty()) {
    std::ostream* strm = open_stream(sets.mtrgname, &mtrgstrm_, &mtrgfailed);
    stdmtrigger_ = new StreamMetaTrigger(strm, sets.mtrgpx);
  }
  zcomp_ = make_compressor(sets.zcompname);

  BasicDB* db = make_engine(sets.type);
  if (!db) {
    set_error(UNIT, __LINE__, "open", Error::EC_INVALID_OPERATION, "unknown database type");
    return false;
  }
  // A "log" parameter takes precedence over the logger set by tune_logger, but only for this
  // opening: stdlogger_ goes away at close while logger_ stays. The meta trigger follows the same
  // rule.
  if (stdlogger_) {
    db->tune_logger(stdlogger_, sets.logkinds);
  } else if (logger_) {
    db->tune_logger(logger_, logkinds_);
  }
  if (stdmtrigger_) {
    db->tune_meta_trigger(stdmtrigger_);
  } else if (mtrigger_) {
    db->tune_meta_trigger(mtrigger_);
  }
  tune_engine(db, sets.type, sets, zcomp_);
  ArcfourCompressor* arccomp = dynamic_cast<ArcfourCompressor*>(zcomp_);
  // The engine was handed a pointer to this same compressor, so a key set here reaches it too, and
  // it is in place before open can read or write any record. The cast gives null for other
  // compressors and when there is none.
  if (arccomp) arccomp->set_key(sets.zkey.data(), sets.zkey.size());
  if (!db->open(fpath, mode)) {
    // The error is copied out before the engine is deleted. type_ is still DBTYPE_NONE at this
    // point, so error() reads the database's own record, and that is where the code and message
    // must go.
    Error err = db->error();
    set_own_error(err.code(), err.message());
    delete db;
    return false;
  }
  if (arccomp) {
    // The salt counter starts at the time in 1/256 seconds plus bits 16 to 39 of the path's
    // hash in bits 40 to 63, so that databases opened at the same moment differ.
    std::string apath = File::absolute_path(fpath);
    uint64_t hash = hashmurmur(apath.data(), apath.size());
    // The product stays below bit 40 as long as time() is under 2^32 seconds, so the addition then
    // carries nothing into the hash bits. Shifting the hash left by 24 moves its bit 16 to bit 40,
    // and the mask clears everything lower to make room for the time.
    uint64_t tnum = static_cast<uint64_t>(time() * 256);
    arccomp->start_salt_cycle(tnum + ((hash << 24) & ~((1ULL << 40) - 1)));
  }
  // Setting type_ is what makes the database count as open: from here on error(), set_error and
  // the forwarding calls go to db_. The new value of ocnt_ invalidates every cursor made during an
  // earlier opening.
  type_ = sets.type;
  db_ = db;
  ocnt_++;
  // A log or trigger file that cannot be opened loses its lines without failing the open, but
  // the caller learns of it from the error record.
  if (logfailed) {
    // Reported only now because set_error goes to the engine's record once type_ is set, and that
    // is the record error() reads while open. Recorded earlier, the message would sit in the own
    // record and stay unseen. open still returns true.
    set_error(UNIT, __LINE__, "open", Error::EC_NO_REPOSITORY, "opening the log file failed");
  }
  if (mtrgfailed) {
    set_error(UNIT, __LINE__, "open", Error::EC_NO_REPOSITORY,
              "opening the meta trigger file failed");
  }
  return true;
}

bool PolyDB::close() {
  if (!check_open(__LINE__, "close")) return false;
  bool err = false;
  Error cerr;
  // The engine closes first, since it may still log, fire the trigger or compress pages through
  // the objects that free_owned deletes. Its error is copied before the engine goes away.
  if (!db_->close()) {
    cerr = db_->error();
    err = true;
  }
  free_owned();
  delete db_;
  db_ = nullptr;
  type_ = DBTYPE_NONE;
  // The database is closed whatever the engine answered, so a caller must not retry a failed
  // close. The copied error goes to the own record, where error() finds it after type_ is reset;
  // IndexDB relies on this to offer the last failure once it is closed.
  if (err) set_own_error(cerr.code(), cerr.message());
  return !err;
}

// ---- Errors and reporting -----------------------------------------------------------------------

void PolyDB::set_own_error(Error::Code code, const char* message) {
  std::lock_guard<SpinLock> lock(errlock_);
  error_.set(code, message);
}

BasicDB::Error PolyDB::error() const {
  // There are two records: the engine's while open, and the own one while closed. After a
  // successful open the own record is therefore hidden, and it shows again after close. errlock_
  // guards only the own record.
  if (type_ != DBTYPE_NONE) return db_->error();
  std::lock_guard<SpinLock> lock(errlock_);
  return error_;
}

void PolyDB::set_error(const char* file, int32_t line, const char* func, Error::Code code,
                       const char* message) {
  if (type_ != DBTYPE_NONE) {
    db_->set_error(file, line, func, code, message);
    return;
  }
  set_own_error(code, message);
}

void PolyDB::log(const char* file, int32_t line, const char* func, Logger::Kind kind,
                 const char* message) {
  // A logger set by tune_logger receives the message directly, without a test against logkinds_.
  // With no such logger the engine decides, and while closed the message is dropped.
  if (logger_) {
    logger_->log(file, line, func, kind, message);
  } else if (type_ != DBTYPE_NONE) {
    db_->log(file, line, func, kind, message);
  }
}

bool PolyDB::tune_logger(Logger* logger, uint32_t kinds) {
  if (type_ != DBTYPE_NONE) {
    set_error(UNIT, __LINE__, "tune_logger", Error::EC_INVALID_OPERATION, "already opened");
    return false;
  }
  // Only stored here and handed to the engine at the next open, which is why a call while open is
  // refused. The logger is not owned: it has to outlive the openings that use it, and it remains
  // set for later ones.
  logger_ = logger;
  logkinds_ = kinds;
  return true;
}

bool PolyDB::tune_meta_trigger(MetaTrigger* trigger) {
  if (type_ != DBTYPE_NONE) {
    set_error(UNIT, __LINE__, "tune_meta_trigger", Error::EC_INVALID_OPERATION,
              "already opened");
    return false;
  }
  mtrigger_ = trigger;
  return true;
}

// ---- Forwarding ---------------------------------------------------------------------------------

bool PolyDB::check_open(int32_t line, const char* func) {
  // Reads type_ without a lock, as the forwarding methods do with db_. open and close must
  // therefore not run while another thread is inside a call; IndexDB ensures this for its own
  // calls with its method lock. The line and function are the caller's, so the error points at the
  // method that was refused.
  if (type_ != DBTYPE_NONE) return true;
  set_error(UNIT, line, func, Error::EC_INVALID_OPERATION, "not opened");
  return false;
}

bool PolyDB::accept(const char* kbuf, size_t ksiz, Visitor* visitor, bool writable) {
  if (!check_open(__LINE__, "accept")) return false;
  return db_->accept(kbuf, ksiz, visitor, writable);
}

bool PolyDB::accept_bulk(const std::vector<std::string>& keys, Visitor* visitor,
                         bool writable) {
  if (!check_open(__LINE__, "accept_bulk")) return false;
  return db_->accept_bulk(keys, visitor, writable);
}

bool PolyDB::iterate(Visitor* visitor, bool writable, ProgressChecker* checker) {
  if (!check_open(__LINE__, "iterate")) return false;
  return db_->iterate(visitor, writable, checker);
}

bool PolyDB::scan_parallel(Visitor* visitor, size_t thnum, ProgressChecker* checker) {
  if (!check_open(__LINE__, "scan_parallel")) return false;
  return db_->scan_parallel(visitor, thnum, checker);
}

bool PolyDB::synchronize(bool hard, FileProcessor* proc, ProgressChecker* checker) {
  if (!check_open(__LINE__, "synchronize")) return false;
  return db_->synchronize(hard, proc, checker);
}

bool PolyDB::occupy(bool writable, FileProcessor* proc) {
  if (!check_open(__LINE__, "occupy")) return false;
  return db_->occupy(writable, proc);
}

bool PolyDB::begin_transaction(bool hard) {
  if (!check_open(__LINE__, "begin_transaction")) return false;
  return db_->begin_transaction(hard);
}

bool PolyDB::begin_transaction_try(bool hard) {
  if (!check_open(__LINE__, "begin_transaction_try")) return false;
  return db_->begin_transaction_try(hard);
}

bool PolyDB::end_transaction(bool commit) {
  if (!check_open(__LINE__, "end_transaction")) return false;
  return db_->end_transaction(commit);
}

bool PolyDB::clear() {
  if (!check_open(__LINE__, "clear")) return false;
  return db_->clear();
}

int64_t PolyDB::count() {
  // While closed the answer is -1, so callers have to tell it from a real count: merge adds only
  // positive counts to its total, and KeySearch passes the value on to the checker as it is.
  if (!check_open(__LINE__, "count")) return -1;
  return db_->count();
}

int64_t PolyDB::size() {
  if (!check_open(__LINE__, "size")) return -1;
  return db_->size();
}

std::string PolyDB::path() {
  if (!check_open(__LINE__, "path")) return std::string();
  return db_->path();
}

bool PolyDB::status(std::map<std::string, std::string>* strmap) {
  if (!check_open(__LINE__, "status")) return false;
  return db_->status(strmap);
}

BasicDB* PolyDB::reveal_inner_db() {
  if (!check_open(__LINE__, "reveal_inner_db")) return nullptr;
  // The engine still belongs to this object, and the pointer is dead after close. Unlike this
  // method, IndexDB's method of the same name hands out its PolyDB even while closed.
  return db_;
}


// ---- Cursor -------------------------------------------------------------------------------------

PolyDB::Cursor* PolyDB::cursor() { return new Cursor(this); }

// Remembers the number of the opening it was made in. A cursor made while the database is closed
// has a null cur_ and remains unusable even after a later open; a new one has to be made.
PolyDB::Cursor::Cursor(PolyDB* db) : db_(db), cur_(nullptr), ocnt_(db->ocnt_) {
  if (db->type_ != DBTYPE_NONE) cur_ = db->db_->cursor();
}

PolyDB::Cursor::~Cursor() { delete cur_; }

bool PolyDB::Cursor::usable(int32_t line, const char* func) {
  // Comparing the opening numbers catches a close followed by another open: a cursor made in
  // opening 1 still has a non-null cur_ in opening 2, but that belongs to the deleted engine. The
  // test reads db_, so the PolyDB must still exist. Callers rely on && to keep cur_ untouched when
  // this is false.
  if (cur_ && db_->type_ != DBTYPE_NONE && db_->ocnt_ == ocnt_) return true;
  db_->set_error(UNIT, line, func, Error::EC_INVALID_OPERATION, "not opened");
  return false;
}

bool PolyDB::Cursor::accept(Visitor* visitor, bool writable, bool step) {
  return usable(__LINE__, "accept") && cur_->accept(visitor, writable, step);
}

bool PolyDB::Cursor::jump() { return usable(__LINE__, "jump") && cur_->jump(); }

bool PolyDB::Cursor::jump(const char* kbuf, size_t ksiz) {
  return usable(__LINE__, "jump") && cur_->jump(kbuf, ksiz);
}

bool PolyDB::Cursor::jump(const std::string& key) { return jump(key.data(), key.size()); }

bool PolyDB::Cursor::jump_back() { return usable(__LINE__, "jump_back") && cur_->jump_back(); }

bool PolyDB::Cursor::jump_back(const char* kbuf, size_t ksiz) {
  return usable(__LINE__, "jump_back") && cur_->jump_back(kbuf, ksiz);
}

bool PolyDB::Cursor::jump_back(const std::string& key) {
  return jump_back(key.data(), key.size());
}

bool PolyDB::Cursor::step() { return usable(__LINE__, "step") && cur_->step(); }

bool PolyDB::Cursor::step_back() { return usable(__LINE__, "step_back") && cur_->step_back(); }

PolyDB* PolyDB::Cursor::db() { return db_; }

// ---- Merge --------------------------------------------------------------------------------------

// One source of a merge: its cursor and its current record (the buffer of the cursor's get:
// the key, then the value).
struct PolyDB::MergeLine {
  // A plain struct without a destructor: copying it into and out of the heap copies the pointers,
  // and merge has to free kbuf and cur exactly once. vbuf points into the buffer of kbuf, so it is
  // never freed by itself and is invalid once kbuf is deleted.
  BasicDB::Cursor* cur;
  Comparator* comp;
  char* kbuf;
  size_t ksiz;
  const char* vbuf;
  size_t vsiz;
  // Reversed, so that the top of the heap is the line with the smallest key.
  bool operator<(const MergeLine& right) const {
    // std::priority_queue puts the greatest element on top, hence the reversed test. With the keys
    // "b" and "a", the line of "b" counts as less than that of "a", so "a" is taken first.
    return comp->compare(kbuf, ksiz, right.kbuf, right.ksiz) > 0;
  }
};

Comparator* PolyDB::tree_comparator() {
  // type_ tells which tree class db_ really is, which makes the cast valid. Null means no tree
  // engine or a closed database; merge then falls back to the lexical order, and match_prefix does
  // not treat the database as a lexically ordered tree.
  switch (type_) {
    case DBTYPE_CACHE_TREE: return static_cast<CacheTreeDB*>(db_)->rcomp();
    case DBTYPE_HASH_TREE: return static_cast<HashTreeDB*>(db_)->rcomp();
    case DBTYPE_DIR_TREE: return static_cast<DirTreeDB*>(db_)->rcomp();
  }
  return nullptr;
}

bool PolyDB::merge(BasicDB** srcary, size_t srcnum, MergeMode mode, ProgressChecker* checker) {
  if (!check_open(__LINE__, "merge")) return false;
  if (mode < MERGE_SET || mode > MERGE_APPEND) {
    set_error(UNIT, __LINE__, "merge", Error::EC_INVALID_OPERATION, "invalid mode");
    return false;
  }
  // The destination's order drives the merge, so that its records arrive in ascending order. This
  // holds only when each source yields its own keys in that same order, because the heap compares
  // just the current record of each source.
  Comparator* comp = tree_comparator();
  if (!comp) comp = LEXICALCOMP;
  bool err = false;
  std::priority_queue<MergeLine> lines;
  int64_t allcnt = 0;
  for (size_t i = 0; i < srcnum; i++) {
    BasicDB* src = srcary[i];
    MergeLine line;
    line.cur = src->cursor();
    line.comp = comp;
    line.cur->jump();
    // The final argument steps the cursor on after reading, so the line holds one record while its
    // cursor already stands on the next. An empty source gives null here and its cursor is deleted
    // at once, so the heap holds only lines with a record.
    line.kbuf = line.cur->get(&line.ksiz, &line.vbuf, &line.vsiz, true);
    if (line.kbuf) {
      lines.push(line);
      int64_t cnt = src->count();
      if (cnt > 0) allcnt += cnt;
    } else {
      delete line.cur;
    }
  }
  if (checker && !checker->check("merge", "beginning", 0, allcnt)) {
    set_error(UNIT, __LINE__, "merge", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    err = true;
  }
  int64_t curcnt = 0;
  // Each round takes the smallest current key, stores it and refills that line from its source.
  // With the sources a, c and b, d the heap starts with a and b; a is stored, c replaces it, then
  // follow b, c and d. The heap never holds more than one line per source.
  while (!err && !lines.empty()) {
    MergeLine line = lines.top();
    lines.pop();
    curcnt++;
    switch (mode) {
      case MERGE_SET:
        if (!set(line.kbuf, line.ksiz, line.vbuf, line.vsiz)) err = true;
        break;
      case MERGE_ADD:
        // A key that already exists is the expected outcome of this mode, not a failure, so the
        // error code separates it from real ones. The code has to be read before any other call
        // changes the record. MERGE_REPLACE treats a missing key likewise.
        if (!add(line.kbuf, line.ksiz, line.vbuf, line.vsiz) &&
            error().code() != Error::EC_RECORD_DUPLICATION) {
          err = true;
        }
        break;
      case MERGE_REPLACE:
        if (!replace(line.kbuf, line.ksiz, line.vbuf, line.vsiz) &&
            error().code() != Error::EC_NO_RECORD) {
          err = true;
        }
        break;
      case MERGE_APPEND:
        if (!append(line.kbuf, line.ksiz, line.vbuf, line.vsiz)) err = true;
        break;
    }
    // Only now may the buffer go, since the store above reads both key and value from it. This and
    // the refill also run after a failed store, so the line is either back in the heap or
    // finished, and the cleanup at the end can free everything.
    delete[] line.kbuf;
    line.kbuf = line.cur->get(&line.ksiz, &line.vbuf, &line.vsiz, true);
    if (line.kbuf) {
      lines.push(line);
    } else {
      delete line.cur;
    }
    if (checker && !checker->check("merge", "processing", curcnt, allcnt)) {
      set_error(UNIT, __LINE__, "merge", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
      err = true;
    }
  }
  // Called after a failure too, so a checker always hears the end. A refusal at this point makes
  // merge return false although the records have already been stored.
  if (checker && !checker->check("merge", "ending", -1, allcnt)) {
    set_error(UNIT, __LINE__, "merge", Error::EC_LOGICAL_INCONSISTENCY, "checker failed");
    err = true;
  }
  // After a full run the heap is empty and this does nothing. After a failure it releases the
  // record and cursor of each source that was not yet exhausted.
  while (!lines.empty()) {
    MergeLine line = lines.top();
    lines.pop();
    delete[] line.kbuf;
    delete line.cur;
  }
  return !err;
}

// ---- Key searches -------------------------------------------------------------------------------

namespace {

// The frame shared by the three searches: the checker calls, the cursor, and how a failed
// step of the cursor ends the scan.
class KeySearch {
 public:
  // Works on a closed database too: the cursor is then unusable, the first jump fails with "not
  // opened", and end_of_records turns that into a failed search. This way the three searches
  // return -1 without an open test of their own.
  KeySearch(PolyDB* db, const char* name, BasicDB::ProgressChecker* checker)
      : db_(db), name_(name), checker_(checker), cur_(db->cursor()), allcnt_(db->count()),
        err_(false), stop_(false) {}
  ~KeySearch() { delete cur_; }
  BasicDB::Cursor* cursor() { return cur_; }
  bool failed() const { return err_; }
  bool stopped() const { return err_ || stop_; }
  // Calls the checker, when there is one, for a phase; a refusal fails the search.
  void check(const char* phase, int64_t curcnt) {
    if (checker_ && !checker_->check(name_, phase, curcnt, allcnt_)) {
      db_->set_error(UNIT, __LINE__, name_, BasicDB::Error::EC_LOGICAL_INCONSISTENCY,
                     "checker failed");
      err_ = true;
    }
  }
  // After a failed cursor move: the scan ends, and fails unless the cause was the end of the
  // records.
  void end_of_records() {
    // Running out of records is reported by the cursor as EC_NO_RECORD, so the code read right
    // after the failed move tells a normal end from a real error. An empty database ends here on
    // its first jump and gives 0 keys, not -1.
    stop_ = true;
    if (db_->error().code() != BasicDB::Error::EC_NO_RECORD) err_ = true;
  }
  // The next key (stepping on), false when the scan ends.
  bool next(std::string* key) {
    if (cur_->get_key(key, true)) return true;
    end_of_records();
    return false;
  }
  int64_t finish(const std::vector<std::string>& strvec) {
    // The checker gets its "ending" call even when the search has already failed, and its refusal
    // turns a complete result into -1. The keys found so far stay in strvec in that case.
    check("ending", static_cast<int64_t>(strvec.size()));
    return err_ ? -1 : static_cast<int64_t>(strvec.size());
  }

 private:
  PolyDB* db_;
  const char* name_;
  BasicDB::ProgressChecker* checker_;
  BasicDB::Cursor* cur_;
  int64_t allcnt_;
  bool err_;
  bool stop_;
};

size_t limit_of(int64_t max) {
  // A negative maximum means no limit, and 0 means that no key is returned: the loops then stop
  // before reading the first one.
  if (max < 0) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(max);
}

}  // namespace

int64_t PolyDB::match_prefix(const std::string& prefix, std::vector<std::string>* strvec,
                             int64_t max, ProgressChecker* checker) {
  size_t limit = limit_of(max);
  KeySearch srch(this, "match_prefix", checker);
  srch.check("beginning", 0);
  strvec->clear();
  // The lexical order holds the matching keys together, from the prefix on.
  bool ordered = type_ == DBTYPE_PROTO_ORDERED || tree_comparator() == LEXICALCOMP;
  BasicDB::Cursor* cur = srch.cursor();
  if (!srch.stopped()) {
    // In lexical order the jump lands on the first key not below the prefix; otherwise the scan
    // starts at the first record and tests them all. A tree with another comparator, the
    // descending lexical one included, takes the full scan.
    if (!(ordered ? cur->jump(prefix) : cur->jump())) srch.end_of_records();
  }
  int64_t vcnt = 0;
  std::string key;
  while (!srch.stopped() && strvec->size() < limit && srch.next(&key)) {
    bool hit = key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(),
                                                          prefix.size()) == 0;
    if (ordered) {
      // The first key without the prefix ends an ordered scan, and leaving by break is not a
      // failure. For the prefix "app" and the keys "app", "apple" and "banana", the jump lands on
      // "app", two keys are kept and "banana" stops the loop.
      if (!hit) break;
      strvec->push_back(key);
      srch.check("processing", static_cast<int64_t>(strvec->size()));
    } else {
      if (hit) strvec->push_back(key);
      // A full scan reports the number of keys visited, while the ordered scan above reports the
      // keys found, since there each visited key up to the break is a hit.
      srch.check("processing", ++vcnt);
    }
  }
  return srch.finish(*strvec);
}

int64_t PolyDB::match_regex(const std::string& regex, std::vector<std::string>* strvec,
                            int64_t max, ProgressChecker* checker) {
  Regex re;
  // Compiled before the search starts, so a bad pattern returns -1 with strvec unchanged and
  // without any call to the checker.
  if (!re.compile(regex, Regex::REGEX_TEST_ONLY)) {
    set_error(UNIT, __LINE__, "match_regex", Error::EC_LOGICAL_INCONSISTENCY,
              "compilation failed");
    return -1;
  }
  size_t limit = limit_of(max);
  KeySearch srch(this, "match_regex", checker);
  srch.check("beginning", 0);
  strvec->clear();
  if (!srch.stopped() && !srch.cursor()->jump()) srch.end_of_records();
  int64_t vcnt = 0;
  std::string key;
  while (!srch.stopped() && strvec->size() < limit && srch.next(&key)) {
    if (re.match(key)) strvec->push_back(key);
    srch.check("processing", ++vcnt);
  }
  return srch.finish(*strvec);
}

// One candidate of match_similar, ordered by distance, then key, then visiting order.
struct PolyDB::SimilarKey {
  size_t dist;
  std::string key;
  uint32_t order;
  bool operator<(const SimilarKey& right) const {
    return less(right.dist, right.key, right.order);
  }
  // Takes the fields of the other side separately, so a new key can be compared with the top of
  // the queue without first copying it into a SimilarKey. A smaller distance is better; at equal
  // distance "abc" comes before "abd", and the visiting order decides only between equal keys.
  bool less(size_t rdist, const std::string& rkey, uint32_t rorder) const {
    if (dist != rdist) return dist < rdist;
    int cmp = key.compare(rkey);
    if (cmp != 0) return cmp < 0;
    return order < rorder;
  }
};

namespace {

// Code points of a text: a fixed buffer for short texts, a heap buffer for longer ones. The
// buffer holds one code point per byte, which no decoding can exceed.
class UcsBuffer {
 public:
  uint32_t* reserve(size_t bytes) {
    // The limit counts code points, not bytes of storage: a key of 128 bytes uses the fixed array,
    // one of 129 bytes the vector. The pointer is good only until the next reserve, which may move
    // the vector, so the origin and the current key each have their own buffer.
    if (bytes <= UCSBUFSIZ) return fixed_;
    heap_.resize(bytes);
    return heap_.data();
  }

 private:
  uint32_t fixed_[UCSBUFSIZ];
  std::vector<uint32_t> heap_;
};

}  // namespace

int64_t PolyDB::match_similar(const std::string& origin, size_t range, bool utf,
                              std::vector<std::string>* strvec, int64_t max,
                              ProgressChecker* checker) {
  size_t limit = limit_of(max);
  KeySearch srch(this, "match_similar", checker);
  srch.check("beginning", 0);
  strvec->clear();
  UcsBuffer obuf;
  uint32_t* oary = nullptr;
  size_t onum = 0;
  if (utf) {
    // Sized by the bytes up to the first zero byte: stray continuation bytes decode to code
    // points of their own, so counting lead bytes would undersize the buffer.
    const char* ostr = origin.c_str();
    oary = obuf.reserve(std::strlen(ostr));
    strutftoucs(ostr, oary, &onum);
  }
  if (!srch.stopped() && !srch.cursor()->jump()) srch.end_of_records();
  std::priority_queue<SimilarKey> queue;
  UcsBuffer kbuf;
  uint32_t order = 0;
  int64_t vcnt = 0;
  std::string key;
  // The test for a limit above 0 is needed for more than speed: with a limit of 0 the queue would
  // count as full while empty, and queue.top() below would have no element to read.
  while (!srch.stopped() && limit > 0 && srch.next(&key)) {
    size_t dist = std::numeric_limits<size_t>::max();
    if (utf) {
      uint32_t* kary = kbuf.reserve(key.size());
      size_t knum = 0;
      strutftoucs(key.data(), key.size(), kary, &knum);
      // A difference in length greater than range rules the key out without the costlier distance
      // calculation. With range 1, texts of 3 and 5 code points differ by 2, so dist keeps its
      // maximum value and the test below drops the key.
      size_t diff = knum > onum ? knum - onum : onum - knum;
      if (diff <= range) dist = strucsdist(oary, onum, kary, knum);
    } else {
      size_t diff = key.size() > origin.size() ? key.size() - origin.size()
                                               : origin.size() - key.size();
      if (diff <= range) dist = memdist(origin.data(), origin.size(), key.data(), key.size());
    }
    if (dist <= range) {
      // The top of the queue is the worst kept candidate; a better one takes its place.
      if (queue.size() < limit) {
        queue.push(SimilarKey{dist, key, order});
      } else if (!queue.top().less(dist, key, order)) {
        queue.pop();
        queue.push(SimilarKey{dist, key, order});
      }
    }
    order++;
    srch.check("processing", ++vcnt);
  }
  // The queue yields the worst kept key first, hence the reversal afterwards. With max 2 and
  // distances 3, 1 and 2 in visiting order, the 3 is replaced by the 2; the queue then gives 2 and
  // 1, and strvec ends as 1 and 2. After a failure the candidates kept so far are still delivered,
  // but the result is -1.
  while (!queue.empty()) {
    strvec->push_back(queue.top().key);
    queue.pop();
  }
  std::reverse(strvec->begin(), strvec->end());
  return srch.finish(*strvec);
}

}  // namespace zembra
