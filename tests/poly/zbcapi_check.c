/* zbcapi_check.c: a plain C99 program over the C interface: databases opened by name, records,
 * bulk operations, cursors, visitors, snapshots, merge, searches, utilities, index databases,
 * string maps and lists, each result checked. Takes a fresh directory for its files; exits 0
 * when every check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zbcapi.h"

/* Drives the C interface of the database library from end to end and exits with status 1 at the
   first condition that does not hold. The checked expressions are often the calls under test
   themselves, so the macro has to evaluate them in every build, which assert would not do under
   NDEBUG. main stores the directory argument, then runs the groups one after another. Each group
   makes and deletes its own handles. Inside a group the order matters: later lines rely on the
   records, cursor positions and error codes that earlier ones left. */
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      exit(1);                                                             \
    }                                                                      \
  } while (0)

/* Open-mode bits. */
enum { WRITER = 0x2, CREATE = 0x4, TRUNCATE = 0x8 };
/* Error codes. */
enum { EC_INVALID_OPERATION = 2, EC_RECORD_DUPLICATION = 6, EC_NO_RECORD = 7 };

/* Set by main before the first group runs; path_of reads it for every file name. */
static const char* dir;

/* dir/name into buf. */
static const char* path_of(char* buf, size_t size, const char* name) {
  /* A path that does not fit is cut to size and still ends in a zero byte, so buf never overflows.
     Callers bring 1024 bytes. */
  snprintf(buf, size, "%s/%s", dir, name);
  /* Handing buf back lets the call stand as an argument. A second call on the same buffer
     overwrites the first name. */
  return buf;
}

/* True when the returned array holds exactly the text and its zero byte. */
static int same(const char* buf, size_t size, const char* text) {
  /* The order of the tests matters: null first, then equal sizes, then the bytes. The last test
     reads one byte past the reported size, which is valid only because returned arrays carry a
     zero byte there. */
  return buf && size == strlen(text) && memcmp(buf, text, size) == 0 && buf[size] == '\0';
}

/* Checks a returned array against the text and frees it. The size is read through a pointer,
 * after the call that fills it has run. */
static void expect_value(char* buf, const size_t* sp, const char* text) {
  /* C does not fix the order in which arguments are evaluated, so a size passed by value beside
     the call that fills it could be read too early. Here both have finished. */
  CHECK(same(buf, *sp, text));
  zbfree(buf);
}

/* For strings that come back without a size. A null text counts as size 0 and then fails in same,
   instead of reaching strlen. The text is freed, so callers must not use it afterwards. */
static void expect_text(char* text, const char* want) {
  size_t size = text ? strlen(text) : 0;
  expect_value(text, &size, want);
}

/* The key is measured with strlen, so keys with a zero byte inside cannot go through here. */
static void expect_get(zb_db* db, const char* key, const char* text) {
  size_t size;
  expect_value(zbdbget(db, key, strlen(key), &size), &size, text);
}

/* Null alone could mean any failure; the error code shows that the record was not there. It is
   read right after the get, before another call can replace it. */
static void expect_absent(zb_db* db, const char* key) {
  size_t size;
  CHECK(zbdbget(db, key, strlen(key), &size) == NULL);
  CHECK(zbdbecode(db) == EC_NO_RECORD);
}

/* Only points at the text, without copying it, so the text must outlive the slice. The callers
   pass literals. */
static zb_slice slice(const char* text) {
  zb_slice sl;
  sl.buf = text;
  sl.size = strlen(text);
  return sl;
}

/* Both halves borrow their text as slice does, so a pair built here is never freed. */
static zb_pair pair(const char* key, const char* value) {
  zb_pair rec;
  rec.key = slice(key);
  rec.value = slice(value);
  return rec;
}

/* Overwrites a present record. Sizes come from strlen, so a value with an inner zero byte is
   stored with zbdbset directly. */
static void put(zb_db* db, const char* key, const char* value) {
  CHECK(zbdbset(db, key, strlen(key), value, strlen(value)));
}

/* ---- Visitors ---------------------------------------------------------------------------- */

/* Doubles the value of "dbl", removes "del", leaves every other record; counts its calls. */
struct visit_state {
  /* Calls of visit_full since the group last set this to 0. */
  int full;
  int empty;
  /* Holds the answer of visit_full after it has returned, which a local array could not do. The
     next doubled record overwrites it. */
  char buf[64];
};

/* The returned pointer is the verdict: ZBVISNOP keeps the record, ZBVISREMOVE drops it, and any
   other pointer is the new value, with its size in *sp. */
static const char* visit_full(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                              size_t* sp, void* opq) {
  struct visit_state* st = (struct visit_state*)opq;
  st->full++;
  /* The size test comes first so that memcmp never reads past a shorter key. The doubled value
     must stay under 64 bytes, so a value of up to 31 bytes is doubled and a longer one is left
     alone. */
  if (ksiz == 3 && memcmp(kbuf, "dbl", 3) == 0 && vsiz * 2 < sizeof(st->buf)) {
    memcpy(st->buf, vbuf, vsiz);
    /* With "ab" the copies land at offsets 0 and 2 and give "abab". No zero byte is added, since
       *sp carries the size. */
    memcpy(st->buf + vsiz, vbuf, vsiz);
    *sp = vsiz * 2;
    return st->buf;
  }
  if (ksiz == 3 && memcmp(kbuf, "del", 3) == 0) return ZBVISREMOVE;
  return ZBVISNOP;
}

/* Creates an absent record with the value "new". */
static const char* visit_empty(const char* kbuf, size_t ksiz, size_t* sp, void* opq) {
  struct visit_state* st = (struct visit_state*)opq;
  (void)kbuf;
  (void)ksiz;
  st->empty++;
  *sp = 3;
  /* A literal lives as long as the program, so the pointer stays valid after the return. */
  return "new";
}

/* Leaves every record; called from several threads at once, so it touches nothing. */
static const char* visit_count(const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz,
                               size_t* sp, void* opq) {
  (void)kbuf;
  (void)ksiz;
  (void)vbuf;
  (void)vsiz;
  (void)sp;
  (void)opq;
  return ZBVISNOP;
}

/* Records the record count it is handed. */
static int32_t file_proc(const char* path, int64_t count, int64_t size, void* opq) {
  (void)size;
  /* opq must point to an int64_t. Callers preset theirs to -1, so a procedure that was never
     called shows up as a wrong count. */
  CHECK(path != NULL);
  *(int64_t*)opq = count;
  return 1;
}

/* Answers 0 where file_proc answers 1, to show that a refusal becomes the failure of the calling
   operation. */
static int32_t refusing_proc(const char* path, int64_t count, int64_t size, void* opq) {
  (void)path;
  (void)count;
  (void)size;
  (void)opq;
  return 0;
}

/* ---- Groups ------------------------------------------------------------------------------ */

static void check_utilities(void) {
  char big[300];
  /* Hashing no bytes leaves the hash at its starting value, so this constant is the expected
     result for an empty input. */
  uint64_t zero = 0xcbf29ce484222325ULL;
  CHECK(strcmp(ZBVERSION, "1.2.76") == 0);
  CHECK(ZBVISNOP == NULL);
  /* The marker is a fixed pointer value and not text, so it is compared as a pointer and must
     never be dereferenced. */
  CHECK(ZBVISREMOVE == (const char*)1);
  /* Leading spaces are skipped and parsing ends at the first character that is no digit. */
  CHECK(zbatoi("  -123abc") == -123);
  CHECK(zbatoi("12k") == 12);
  /* zbatoix reads the suffix, 2 * 1024 = 2048, while zbatoi above ignores it. */
  CHECK(zbatoix("2k") == 2048);
  CHECK(zbatof("1.5") == 1.5);
  CHECK(zbhashfnv("", 0) == zero);
  CHECK(zbhashmurmur("a", 1) != zbhashmurmur("b", 1));
  /* Three edits: k to s, e to i, and a g at the end. */
  CHECK(zblevdist("kitten", 6, "sitting", 7, 0) == 3);
  /* Two characters of two bytes each whose bytes both differ. */
  CHECK(zblevdist("\xc3\xa9", 2, "\xd0\xb6", 2, 1) == 1);
  /* The last argument picks the unit: 1 compares UTF-8 characters, so one substitution is enough,
     while 0 compares bytes and needs two. */
  CHECK(zblevdist("\xc3\xa9", 2, "\xd0\xb6", 2, 0) == 2);
  /* Inputs past the stack buffers of the code points. */
  memset(big, 'a', sizeof(big));
  /* 300 letters against 299 equal ones: one deletion. */
  CHECK(zblevdist(big, sizeof(big), big, sizeof(big) - 1, 1) == 1);
  CHECK(zbchknan(zbnan()) == 1);
  CHECK(zbchknan(1.0) == 0);
  CHECK(zbchkinf(zbinf()) == 1);
  CHECK(zbchkinf(-zbinf()) == 1);
  /* NaN is not infinite, while infinity counts with either sign. */
  CHECK(zbchkinf(zbnan()) == 0);
  CHECK(strcmp(zbecodename(0), "success") == 0);
  CHECK(strcmp(zbecodename(7), "no record") == 0);
  CHECK(strcmp(zbecodename(9), "system error") == 0);
  CHECK(strcmp(zbecodename(15), "miscellaneous error") == 0);
  /* 99 and -1 are no known codes and get the same text as 15. */
  CHECK(strcmp(zbecodename(99), "miscellaneous error") == 0);
  CHECK(strcmp(zbecodename(-1), "miscellaneous error") == 0);
  CHECK(zbtime() > 1e9);
  {
    char* mem = (char*)zbmalloc(16);
    CHECK(mem != NULL);
    /* Fills all 16 bytes without a terminator, so mem is no C string here. */
    memcpy(mem, "0123456789abcdef", 16);
    zbfree(mem);
    zbfree(NULL);
  }
}

/* Takes one handle through its states: never opened, open on a file, closed, and open read-only on
   a copy. Error codes are read straight after the call that failed. */
static void check_records(void) {
  char pbuf[1024];
  char vbuf[8];
  size_t size;
  zb_db* db = zbdbnew();
  char* text;
  /* An unopened handle answers every query without crashing: -1 for the count, null for the status
     and an empty string, not null, for the path. */
  CHECK(zbdbcount(db) == -1);
  CHECK(zbdbecode(db) == EC_INVALID_OPERATION);
  CHECK(strcmp(zbdbemsg(db), "not opened") == 0);
  CHECK(zbdbstatus(db) == NULL);
  text = zbdbpath(db);
  expect_text(text, "");
  CHECK(zbdbopen(db, path_of(pbuf, sizeof(pbuf), "r.zbh#bnum=101"), WRITER | CREATE));
  text = zbdbpath(db);
  /* The path comes back without the "#bnum=101" given to open. */
  expect_text(text, path_of(pbuf, sizeof(pbuf), "r.zbh"));

  put(db, "a", "1");
  /* zbdbadd needs the key to be absent and zbdbreplace needs it to be present; each reports its
     own code when that does not hold. */
  CHECK(zbdbadd(db, "a", 1, "2", 1) == 0);
  CHECK(zbdbecode(db) == EC_RECORD_DUPLICATION);
  CHECK(zbdbreplace(db, "b", 1, "2", 1) == 0);
  CHECK(zbdbecode(db) == EC_NO_RECORD);
  CHECK(zbdbadd(db, "b", 1, "2", 1));
  CHECK(zbdbreplace(db, "b", 1, "22", 2));
  CHECK(zbdbappend(db, "b", 1, "x", 1));
  expect_get(db, "b", "22x");
  /* A value with a zero byte inside. */
  CHECK(zbdbset(db, "z", 1, "a\0b", 3));
  CHECK(zbdbcheck(db, "z", 1) == 3);
  /* Copies no more than the 2 bytes of room but returns the full size 3, so a caller can tell that
     the value was cut. */
  CHECK(zbdbgetbuf(db, "z", 1, vbuf, 2) == 3);
  CHECK(memcmp(vbuf, "a\0", 2) == 0);
  CHECK(zbdbcheck(db, "none", 4) == -1);
  CHECK(zbdbgetbuf(db, "none", 4, vbuf, sizeof(vbuf)) == -1);
  expect_absent(db, "none");

  /* "n" is absent, so counting starts at the origin: 10 + 5 = 15. On the next call the record
     exists and its origin is ignored: 15 - 3 = 12. */
  CHECK(zbdbincrint(db, "n", 1, 5, 10) == 15);
  CHECK(zbdbincrint(db, "n", 1, -3, 0) == 12);
  /* "a" holds the one-byte text "1" and not a stored integer, so the call fails, and INT64_MIN is
     how it says so. */
  CHECK(zbdbincrint(db, "a", 1, 1, 0) == INT64_MIN);
  CHECK(zbdbincrdouble(db, "d", 1, 1.5, 1.0) == 2.5);
  /* The failure value is NaN, which equals nothing, itself included, so it needs zbchknan. */
  CHECK(zbchknan(zbdbincrdouble(db, "a", 1, 1.0, 0.0)));

  /* A null expected value demands that the record be absent, and a null new value removes it. "c"
     goes from absent to "v1", resists the wrong "v0", becomes "v2" and is then gone. */
  CHECK(zbdbcas(db, "c", 1, NULL, 0, "v1", 2));
  CHECK(zbdbcas(db, "c", 1, "v0", 2, "v2", 2) == 0);
  CHECK(zbdbcas(db, "c", 1, "v1", 2, "v2", 2));
  expect_get(db, "c", "v2");
  CHECK(zbdbcas(db, "c", 1, "v2", 2, NULL, 0));
  expect_absent(db, "c");

  /* Returns the value and removes the record in one call; the returned array still has to be
     freed. */
  expect_value(zbdbseize(db, "b", 1, &size), &size, "22x");
  expect_absent(db, "b");
  CHECK(zbdbremove(db, "a", 1));
  CHECK(zbdbremove(db, "a", 1) == 0);
  CHECK(zbdbecode(db) == EC_NO_RECORD);
  /* "a" was removed, "b" seized, and "c" removed by the last compare-and-swap. */
  CHECK(zbdbcount(db) == 3); /* z, n, d */
  CHECK(zbdbsize(db) > 0);

  text = zbdbstatus(db);
  CHECK(text != NULL);
  /* The tab and the newline belong to the search text, so a count of 30 would not match. */
  CHECK(strstr(text, "count\t3\n") != NULL);
  CHECK(strstr(text, "type\t48\n") != NULL);
  zbfree(text);

  {
    int64_t cnt = -1;
    CHECK(zbdbsync(db, 0, NULL, NULL));
    CHECK(zbdbsync(db, 1, file_proc, &cnt));
    CHECK(cnt == 3);
    /* The sync fails only because the procedure refused; the one above it passed. */
    CHECK(zbdbsync(db, 0, refusing_proc, NULL) == 0);
    cnt = -1;
    CHECK(zbdboccupy(db, 1, file_proc, &cnt));
    CHECK(cnt == 3);
  }

  /* Transactions: an aborted one leaves nothing, a committed one stays. */
  CHECK(zbdbbegintran(db, 0));
  put(db, "t", "1");
  /* The second argument decides the outcome: 0 takes the writes back, 1 keeps them. */
  CHECK(zbdbendtran(db, 0));
  expect_absent(db, "t");
  CHECK(zbdbbegintrantry(db, 1));
  put(db, "t", "2");
  CHECK(zbdbendtran(db, 1));
  expect_get(db, "t", "2");
  /* The transaction has already ended, so there is none to end. */
  CHECK(zbdbendtran(db, 1) == 0);

  /* Copy and reopen the copy. */
  CHECK(zbdbcopy(db, path_of(pbuf, sizeof(pbuf), "copy.zbh")));
  /* Emptying the original first means that the "2" read after reopening can come only from the
     copy. */
  CHECK(zbdbclear(db));
  CHECK(zbdbcount(db) == 0);
  CHECK(zbdbclose(db));
  CHECK(zbdbclose(db) == 0);
  CHECK(zbdbopen(db, path_of(pbuf, sizeof(pbuf), "copy.zbh"), 1));
  expect_get(db, "t", "2");
  /* Opened with mode 1, without the WRITER bit, the database refuses the write. */
  CHECK(zbdbset(db, "w", 1, "x", 1) == 0);
  CHECK(zbdbclose(db));
  zbdbdel(db);
  zbdbdel(NULL);
}

static void check_visitors_and_bulk(void) {
  struct visit_state st;
  zb_slice keys[4];
  zb_pair recs[4];
  zb_pair out[4];
  int64_t i, num;
  zb_db* db = zbdbnew();
  CHECK(zbdbopen(db, "+", WRITER | CREATE));
  memset(&st, 0, sizeof(st));
  put(db, "dbl", "ab");
  put(db, "del", "x");
  put(db, "keep", "k");
  /* Both procedures null: nothing changes, and it succeeds. */
  CHECK(zbdbaccept(db, "dbl", 3, NULL, NULL, NULL, 1));
  expect_get(db, "dbl", "ab");
  CHECK(zbdbaccept(db, "dbl", 3, visit_full, visit_empty, &st, 1));
  expect_get(db, "dbl", "abab");
  CHECK(zbdbaccept(db, "new", 3, visit_full, visit_empty, &st, 1));
  expect_get(db, "new", "new");
  /* One call on "dbl" and one on "new"; the call with null procedures added nothing. */
  CHECK(st.full == 1 && st.empty == 1);
  st.full = 0;
  /* A read-only visit changes nothing, whatever the procedure answers. */
  zbdbaccept(db, "del", 3, visit_full, visit_empty, &st, 0);
  expect_get(db, "del", "x");

  keys[0] = slice("keep");
  keys[1] = slice("del");
  keys[2] = slice("more");
  /* One verdict of each kind: "keep" is left alone, "del" is removed, and "more", being absent,
     goes to visit_empty and is created. */
  CHECK(zbdbacceptbulk(db, keys, 3, visit_full, visit_empty, &st, 1));
  expect_absent(db, "del");
  expect_get(db, "keep", "k");
  expect_get(db, "more", "new");

  st.full = 0;
  CHECK(zbdbiterate(db, visit_full, &st, 1));
  /* The four are "dbl", "keep", "new" and "more". */
  CHECK(st.full == 4); /* dbl doubled again */
  expect_get(db, "dbl", "abababab");
  CHECK(zbdbscanpara(db, visit_count, NULL, 4));

  /* set_bulk: the later of two equal keys wins and is stored once. */
  recs[0] = pair("b1", "first");
  recs[1] = pair("b1", "second");
  recs[2] = pair("b0", "zero");
  /* Counts distinct keys, not array elements: three pairs with two keys. */
  CHECK(zbdbsetbulk(db, recs, 3, 1) == 2);
  expect_get(db, "b1", "second");

  keys[0] = slice("b1");
  keys[1] = slice("absent");
  keys[2] = slice("b0");
  num = zbdbgetbulk(db, keys, 3, out, 1);
  /* "absent" is left out of the result, so only the first num elements of out are filled. */
  CHECK(num == 2);
  /* In byte order of the keys. */
  CHECK(same(out[0].key.buf, out[0].key.size, "b0"));
  CHECK(same(out[0].value.buf, out[0].value.size, "zero"));
  CHECK(same(out[1].key.buf, out[1].key.size, "b1"));
  CHECK(same(out[1].value.buf, out[1].value.size, "second"));
  for (i = 0; i < num; i++) {
    /* The caller owns the key array and the value array of each pair. The cast drops the const of
       the slice field. */
    zbfree((void*)out[i].key.buf);
    zbfree((void*)out[i].value.buf);
  }
  CHECK(zbdbremovebulk(db, keys, 3, 0) == 2);
  expect_absent(db, "b0");
  CHECK(zbdbclose(db));
  /* On a closed database the answer is -1, distinct from 0 for nothing found. */
  CHECK(zbdbgetbulk(db, keys, 3, out, 1) == -1);
  CHECK(zbdbsetbulk(db, recs, 3, 1) == -1);
  zbdbdel(db);
}

/* Follows one cursor over the keys a, b, c and dbl in byte order. The last argument of the get,
   set and accept calls says whether the cursor moves on afterwards, so each line depends on where
   the one before left it. */
static void check_cursors(void) {
  const char* vbp;
  size_t ksiz, vsiz;
  char* rec;
  struct visit_state st;
  zb_cursor* cur;
  zb_db* db = zbdbnew();
  CHECK(zbdbopen(db, "+", WRITER | CREATE));
  put(db, "a", "1");
  put(db, "b", "2");
  put(db, "c", "3");
  put(db, "dbl", "x");
  cur = zbdbcursor(db);
  CHECK(zbcurdb(cur) == db);
  CHECK(zbcurjump(cur));
  /* Reads "a" and steps, which is why the next key is "b". */
  rec = zbcurget(cur, &ksiz, &vbp, &vsiz, 1);
  /* One array: the key, a zero byte, the value inside it after that zero. */
  CHECK(same(rec, ksiz, "a"));
  /* The value pointer leads into rec, so freeing rec releases both and vbp must not be freed. */
  CHECK(vbp == rec + ksiz + 1);
  CHECK(same(vbp, vsiz, "1"));
  zbfree(rec);
  expect_value(zbcurgetkey(cur, &ksiz, 0), &ksiz, "b");
  expect_value(zbcurgetvalue(cur, &vsiz, 1), &vsiz, "2");
  /* The read of "2" stepped to "c", so this changes "c" and stays there. */
  CHECK(zbcursetvalue(cur, "33", 2, 0));
  expect_get(db, "c", "33");
  CHECK(zbcurstep(cur));
  memset(&st, 0, sizeof(st));
  CHECK(zbcuraccept(cur, visit_full, &st, 1, 0));
  expect_get(db, "dbl", "xx");
  /* "dbl" is the last record: stepping past it fails with the same code as an absent key. */
  CHECK(zbcurstep(cur) == 0);
  CHECK(zbcurecode(cur) == EC_NO_RECORD);
  CHECK(strcmp(zbcuremsg(cur), "no record") == 0);

  CHECK(zbcurjumpback(cur));
  expect_value(zbcurgetkey(cur, &ksiz, 0), &ksiz, "dbl");
  CHECK(zbcurstepback(cur));
  expect_value(zbcurgetkey(cur, &ksiz, 0), &ksiz, "c");
  /* "bz" lies between "b" and "c". Jumping back lands on the nearest key before it, jumping
     forward on the nearest after it. */
  CHECK(zbcurjumpbackkey(cur, "bz", 2));
  expect_value(zbcurgetkey(cur, &ksiz, 0), &ksiz, "b");
  CHECK(zbcurjumpkey(cur, "bz", 2));
  rec = zbcurseize(cur, &ksiz, &vbp, &vsiz);
  CHECK(same(rec, ksiz, "c"));
  CHECK(same(vbp, vsiz, "33"));
  zbfree(rec);
  expect_absent(db, "c");
  CHECK(zbcurjumpkey(cur, "a", 1));
  CHECK(zbcurremove(cur));
  expect_absent(db, "a");
  CHECK(zbdbcount(db) == 2);
  /* The cursor refers to its database, so it is deleted first. */
  zbcurdel(cur);
  zbcurdel(NULL);
  zbdbdel(db);
}

static void check_snapshots_and_merge(void) {
  char pbuf[1024];
  zb_db* srcs[2];
  zb_db* db = zbdbnew();
  zb_db* other = zbdbnew();
  CHECK(zbdbopen(db, "*", WRITER | CREATE));
  put(db, "s1", "one");
  put(db, "s2", "two");
  CHECK(zbdbdumpsnap(db, path_of(pbuf, sizeof(pbuf), "snap")));
  CHECK(zbdbopen(other, ":", WRITER | CREATE));
  CHECK(zbdbloadsnap(other, path_of(pbuf, sizeof(pbuf), "snap")));
  expect_get(other, "s2", "two");
  CHECK(zbdbcount(other) == 2);
  CHECK(zbdbloadsnap(other, path_of(pbuf, sizeof(pbuf), "missing")) == 0);

  {
    zb_db* dest = zbdbnew();
    CHECK(zbdbopen(dest, "+", WRITER | CREATE));
    put(dest, "s1", "x");
    srcs[0] = db;
    srcs[1] = other;
    /* Append: both sources add their part to each key. */
    CHECK(zbdbmerge(dest, srcs, 2, 3));
    /* "x", then "one" from each source. "s2" is absent in dest and so starts empty: "two" twice. */
    expect_get(dest, "s1", "xoneone");
    expect_get(dest, "s2", "twotwo");
    /* Add: present keys are skipped. */
    put(db, "s3", "three");
    /* A count of 1 takes only db: its "s1" is skipped as present and its "s3" is new. */
    CHECK(zbdbmerge(dest, srcs, 1, 1));
    expect_get(dest, "s1", "xoneone");
    expect_get(dest, "s3", "three");
    /* 9 is no merge mode, so the call is refused as an invalid operation. */
    CHECK(zbdbmerge(dest, srcs, 2, 9) == 0);
    CHECK(zbdbecode(dest) == EC_INVALID_OPERATION);
    zbdbdel(dest);
  }
  zbdbdel(other);
  zbdbdel(db);
}

static void check_searches(void) {
  char* keys[8];
  int64_t i, num;
  zb_db* db = zbdbnew();
  CHECK(zbdbopen(db, "+", WRITER | CREATE));
  put(db, "apple", "1");
  put(db, "apply", "2");
  put(db, "apricot", "3");
  put(db, "banana", "4");

  num = zbdbmatchprefix(db, "ap", keys, 8);
  CHECK(num == 3);
  CHECK(strcmp(keys[0], "apple") == 0 && strcmp(keys[2], "apricot") == 0);
  /* Each returned key is an array of its own that the caller frees. */
  for (i = 0; i < num; i++) zbfree(keys[i]);
  /* max 2 of three matching keys. */
  num = zbdbmatchprefix(db, "ap", keys, 2);
  CHECK(num == 2);
  for (i = 0; i < num; i++) zbfree(keys[i]);
  /* A negative max stores nothing: the array has no room to say how much. */
  keys[0] = NULL;
  CHECK(zbdbmatchprefix(db, "ap", keys, -1) == 0);
  CHECK(zbdbmatchregex(db, "^a", keys, -5) == 0);
  CHECK(zbdbmatchsimilar(db, "apple", 1, 0, keys, -1) == 0);
  /* Still the null stored above, so none of the three calls wrote an element. */
  CHECK(keys[0] == NULL);

  /* The pattern may match anywhere in the key: here it is the "ana" that ends "banana". */
  num = zbdbmatchregex(db, "an+a$", keys, 8);
  CHECK(num == 1);
  CHECK(strcmp(keys[0], "banana") == 0);
  zbfree(keys[0]);
  /* A pattern that does not compile gives -1, not 0 for no match. */
  CHECK(zbdbmatchregex(db, "(", keys, 8) == -1);

  num = zbdbmatchsimilar(db, "apple", 1, 0, keys, 8);
  /* "apply" is one substitution away from "apple"; "apricot" is two letters longer and so out of
     reach. */
  CHECK(num == 2);
  CHECK(strcmp(keys[0], "apple") == 0 && strcmp(keys[1], "apply") == 0);
  for (i = 0; i < num; i++) zbfree(keys[i]);
  num = zbdbmatchsimilar(db, "apple", 1, 1, keys, 1);
  CHECK(num == 1);
  zbfree(keys[0]);
  CHECK(zbdbclose(db));
  CHECK(zbdbmatchprefix(db, "ap", keys, 8) == -1);
  zbdbdel(db);
}

static void check_index(void) {
  char pbuf[1024];
  char* text;
  size_t size;
  zb_index* idx = zbidxnew();
  /* Belongs to the index: it follows the index through open and close and is never deleted on its
     own. */
  zb_db* inner = zbidxrevealinnerdb(idx);
  CHECK(zbdbcount(inner) == -1);
  CHECK(zbidxcount(idx) == -1);
  CHECK(zbidxecode(idx) == EC_INVALID_OPERATION);
  CHECK(strcmp(zbidxemsg(idx), "not opened") == 0);
  text = zbidxpath(idx);
  expect_text(text, "");
  CHECK(zbidxstatus(idx) == NULL);

  /* A limit of 10 bytes: every few writes flush into the embedded database. */
  CHECK(zbidxopen(idx, path_of(pbuf, sizeof(pbuf), "i.zbh#idxclim=10"), WRITER | CREATE));
  CHECK(zbidxappend(idx, "k", 1, "one,", 4));
  CHECK(zbidxappend(idx, "k", 1, "two,", 4));
  expect_value(zbidxget(idx, "k", 1, &size), &size, "one,two,");
  /* Key and value bytes add up: 5 + 5 = 10 is still within the limit, and 7 more make 17. */
  CHECK(zbidxappend(idx, "k", 1, "three,", 6)); /* past the limit: flushed */
  CHECK(zbidxappend(idx, "k", 1, "four", 4));
  expect_value(zbidxget(idx, "k", 1, &size), &size, "one,two,three,four");
  CHECK(zbidxadd(idx, "k", 1, "x", 1) == 0);
  CHECK(zbidxecode(idx) == EC_RECORD_DUPLICATION);
  CHECK(zbidxadd(idx, "a", 1, "x", 1));
  CHECK(zbidxreplace(idx, "b", 1, "x", 1) == 0);
  CHECK(zbidxecode(idx) == EC_NO_RECORD);
  CHECK(zbidxreplace(idx, "a", 1, "y", 1));
  CHECK(zbidxset(idx, "k", 1, "only", 4));
  expect_value(zbidxget(idx, "k", 1, &size), &size, "only");
  CHECK(zbidxremove(idx, "a", 1));
  CHECK(zbidxget(idx, "a", 1, &size) == NULL);
  CHECK(zbidxecode(idx) == EC_NO_RECORD);
  /* Only a lower bound, since before a sync a key may sit in both the cache and the embedded
     database. After the sync below the count is exactly 1. */
  CHECK(zbidxcount(idx) >= 1);
  CHECK(zbidxsize(idx) > 0);
  {
    int64_t cnt = -1;
    CHECK(zbidxsync(idx, 0, file_proc, &cnt));
    CHECK(cnt == 1);
  }
  text = zbidxstatus(idx);
  CHECK(text != NULL && strstr(text, "count\t1\n") != NULL);
  zbfree(text);
  text = zbidxpath(idx);
  expect_text(text, path_of(pbuf, sizeof(pbuf), "i.zbh"));
  /* The inner handle sees the value because the sync has written it out of the cache. */
  expect_get(inner, "k", "only");
  CHECK(zbidxclose(idx));
  CHECK(zbidxclose(idx) == 0);

  /* Read-only: reads reach the embedded database, writes are refused. */
  CHECK(zbidxopen(idx, path_of(pbuf, sizeof(pbuf), "i.zbh"), 1));
  expect_value(zbidxget(idx, "k", 1, &size), &size, "only");
  CHECK(zbidxset(idx, "k", 1, "v", 1) == 0);
  CHECK(strcmp(zbidxemsg(idx), "permission denied") == 0);
  CHECK(zbidxclose(idx));

  CHECK(zbidxopen(idx, path_of(pbuf, sizeof(pbuf), "i.zbh"), WRITER));
  CHECK(zbidxclear(idx));
  CHECK(zbidxcount(idx) == 0);
  CHECK(zbidxclose(idx));
  zbidxdel(idx);
  zbidxdel(NULL);
}

static void check_maps(void) {
  const char* vbp;
  size_t ksiz, vsiz;
  const char* kbp;
  int seen = 0;
  zb_map_iter* iter;
  zb_map_sorter* sorter;
  zb_map* map = zbmapnew(0);
  zbmapset(map, "b", 1, "2", 1);
  zbmapset(map, "a", 1, "1", 1);
  CHECK(zbmapadd(map, "a", 1, "x", 1) == 0);
  CHECK(zbmapadd(map, "c", 1, "3", 1));
  CHECK(zbmapreplace(map, "d", 1, "x", 1) == 0);
  CHECK(zbmapreplace(map, "c", 1, "33", 2));
  zbmapappend(map, "c", 1, "3", 1);
  zbmapappend(map, "e", 1, "5", 1);
  vbp = zbmapget(map, "c", 1, &vsiz);
  CHECK(vbp && vsiz == 3 && memcmp(vbp, "333", 3) == 0);
  CHECK(zbmapget(map, "z", 1, &vsiz) == NULL);
  CHECK(zbmapremove(map, "e", 1));
  CHECK(zbmapremove(map, "e", 1) == 0);
  /* "a", "b" and "c": "d" was never stored and "e" was removed. */
  CHECK(zbmapcount(map) == 3);

  iter = zbmapiterator(map);
  while ((kbp = zbmapiterget(iter, &ksiz, &vbp, &vsiz)) != NULL) {
    size_t size;
    const char* vp = zbmapitergetvalue(iter, &size);
    CHECK(ksiz == 1 && size == vsiz && memcmp(vp, vbp, vsiz) == 0);
    CHECK(zbmapitergetkey(iter, &size) != NULL && size == 1);
    /* One bit per key, so the order of iteration does not matter: 1 for "a", 2 for "b" and 4 for
       "c" make 7. */
    seen |= 1 << (kbp[0] - 'a');
    /* Reading does not advance the iterator; without this step the loop would never end. */
    zbmapiterstep(iter);
  }
  CHECK(seen == 7);
  CHECK(zbmapitergetkey(iter, &ksiz) == NULL);
  zbmapiterdel(iter);
  zbmapiterdel(NULL);

  sorter = zbmapsorter(map);
  kbp = zbmapsortget(sorter, &ksiz, &vbp, &vsiz);
  /* "b" was stored before "a", but the sorter goes by key. */
  CHECK(kbp && ksiz == 1 && kbp[0] == 'a' && vsiz == 1 && vbp[0] == '1');
  zbmapsortstep(sorter);
  kbp = zbmapsortgetkey(sorter, &ksiz);
  CHECK(kbp && kbp[0] == 'b');
  vbp = zbmapsortgetvalue(sorter, &vsiz);
  CHECK(vbp && vbp[0] == '2');
  zbmapsortstep(sorter);
  /* The second step leads to "c" and this third one past the end, where the key is null. */
  zbmapsortstep(sorter);
  CHECK(zbmapsortgetkey(sorter, &ksiz) == NULL);
  zbmapsortdel(sorter);
  zbmapsortdel(NULL);

  zbmapclear(map);
  CHECK(zbmapcount(map) == 0);
  zbmapdel(map);
  zbmapdel(NULL);
}

static void check_lists(void) {
  size_t size;
  const char* buf;
  zb_list* list = zblistnew();
  CHECK(zblistpop(list) == 0);
  CHECK(zblistshift(list) == 0);
  zblistpush(list, "b", 1);
  zblistpush(list, "d", 1);
  zblistunshift(list, "a", 1);
  buf = zblistget(list, 0, &size);
  CHECK(size == 1 && buf[0] == 'a');
  /* The list was a, b, d; index 2 puts the new element before "d". */
  zblistinsert(list, "c\0c", 3, 2);
  /* Index 4 equals the count, which is allowed and appends. */
  zblistinsert(list, "e", 1, 4);
  CHECK(zblistcount(list) == 5);
  buf = zblistget(list, 2, &size);
  CHECK(size == 3 && memcmp(buf, "c\0c", 3) == 0);
  buf = zblistget(list, 4, &size);
  CHECK(size == 1 && buf[0] == 'e');
  /* Takes out "b", so everything after it moves down one place. */
  zblistremove(list, 1);
  buf = zblistget(list, 1, &size);
  CHECK(size == 3 && buf[0] == 'c');
  CHECK(zblistshift(list));
  CHECK(zblistpop(list));
  /* "a" and "e" are gone from the two ends. */
  CHECK(zblistcount(list) == 2);
  buf = zblistget(list, 1, &size);
  CHECK(size == 1 && buf[0] == 'd');
  zblistclear(list);
  CHECK(zblistcount(list) == 0);
  zblistdel(list);
  zblistdel(NULL);
}

int main(int argc, char** argv) {
  /* A wrong call exits with 2, so it can be told from a failed check, which exits with 1. */
  if (argc != 2) {
    fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  check_utilities();
  check_records();
  check_visitors_and_bulk();
  check_cursors();
  check_snapshots_and_merge();
  check_searches();
  check_index();
  check_maps();
  check_lists();
  /* Reached only when every check held, since CHECK ends the process otherwise. */
  printf("zbcapi_check: ok\n");
  return 0;
}
