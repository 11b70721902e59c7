/* zbcapi.h: the C interface of the library, usable from C99 and from C++: polymorphic databases
 * and their cursors, index databases, string maps and lists, and utilities.
 *
 * Conventions of every function:
 *  - Handles are the library's objects, passed as opaque pointers.
 *  - Flags passed in (writable, step, hard, commit, atomic, utf) are int32_t, non-zero meaning
 *    true; boolean results are 1 for success and 0 for failure.
 *  - Keys and values are a buffer and a size and may hold zero bytes.
 *  - A returned buffer owned by the caller holds the bytes followed by one zero byte, which the
 *    size leaves out; release it with zbfree. Pointers into a map or a list are not owned.
 *  - Failures give 0, -1, INT64_MIN, NaN or a null pointer; the reason is in the database's
 *    error record, read with zbdbecode and zbdbemsg (zbcurecode and zbcuremsg for a cursor,
 *    zbidxecode and zbidxemsg for an index database).
 *  - No function tests its handle for null, except the deleting ones, which ignore it.
 *  - Visitor procedures return ZBVISNOP (leave the record), ZBVISREMOVE (remove it) or a new
 *    value whose size they store through the size pointer; the value stays theirs and is copied.
 *    They run while the database holds its locks and must not call back into it.
 */
#ifndef ZEMBRA_ZBCAPI_H
#define ZEMBRA_ZBCAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ------------------------------------------------------------------------------- */

typedef struct zb_db zb_db;                  /* a polymorphic database */
typedef struct zb_cursor zb_cursor;          /* a cursor of one */
typedef struct zb_index zb_index;            /* an index database */
typedef struct zb_map zb_map;                /* a hash map of byte strings */
typedef struct zb_map_iter zb_map_iter;      /* an iterator of a map, bucket by bucket */
typedef struct zb_map_sorter zb_map_sorter;  /* the records of a map in key order */
typedef struct zb_list zb_list;              /* a list of byte strings */

/* A byte string. */
typedef struct {
  const char* buf;
  size_t size;
} zb_slice;

/* A record. */
typedef struct {
  zb_slice key;
  zb_slice value;
} zb_pair;

/* Visits an existing record. */
typedef const char* (*zb_visit_full_fn)(const char* kbuf, size_t ksiz, const char* vbuf,
                                        size_t vsiz, size_t* sp, void* opq);
/* Visits an absent record. */
typedef const char* (*zb_visit_empty_fn)(const char* kbuf, size_t ksiz, size_t* sp, void* opq);
/* Runs while a database is synchronized or occupied; non-zero for success. */
typedef int32_t (*zb_file_proc_fn)(const char* path, int64_t count, int64_t size, void* opq);

/* ---- Exported data ----------------------------------------------------------------------- */

/* The library's version text. */
extern const char* const ZBVERSION;
/* Visitor results: leave the record unchanged (the null pointer), remove it (the pointer 1).
 * Compare with them by pointer value. */
extern const char* const ZBVISNOP;
extern const char* const ZBVISREMOVE;

/* ---- Utilities and memory ---------------------------------------------------------------- */

/* A decimal integer after leading blanks and an optional sign; no overflow check, no unit. */
int64_t zbatoi(const char* str);
/* A decimal number with an optional unit suffix (K, M, G, T, P, E), clamped. */
int64_t zbatoix(const char* str);
/* A decimal floating-point number. */
double zbatof(const char* str);
/* The hash that chooses buckets and lock slots. */
uint64_t zbhashmurmur(const void* buf, size_t size);
/* A second 64-bit hash, one byte a step. */
uint64_t zbhashfnv(const void* buf, size_t size);
/* The edit distance of two byte strings, counted in code points of UTF-8 when utf is set. */
size_t zblevdist(const void* abuf, size_t asiz, const void* bbuf, size_t bsiz, int32_t utf);
/* A quiet NaN and positive infinity, and their tests (zbchkinf: either sign). */
double zbnan(void);
double zbinf(void);
int32_t zbchknan(double num);
int32_t zbchkinf(double num);
/* The name of an error code (static text); "miscellaneous error" outside 0 to 9. */
const char* zbecodename(int32_t code);
/* The current time in seconds since the epoch. */
double zbtime(void);
/* A new uninitialised array of size bytes, released with zbfree. */
void* zbmalloc(size_t size);
/* Releases an array returned by this interface or made by zbmalloc; null is ignored. */
void zbfree(void* ptr);

/* ---- Databases --------------------------------------------------------------------------- */

/* A new closed database; delete it with zbdbdel, which closes it first when open. */
zb_db* zbdbnew(void);
void zbdbdel(zb_db* db);
/* Opens the engine a name chooses ("*", "%", "name.zbh", "name.zbt#bnum=1000" ...) with the
 * open-mode bits (writer 0x2, create 0x4, truncate 0x8, ...). */
int32_t zbdbopen(zb_db* db, const char* path, uint32_t mode);
int32_t zbdbclose(zb_db* db);
/* The calling thread's last error on the database: its code and its message (static text). */
int32_t zbdbecode(zb_db* db);
const char* zbdbemsg(zb_db* db);
/* Visits the record of a key with the procedures (either may be null: no change). */
int32_t zbdbaccept(zb_db* db, const char* kbuf, size_t ksiz, zb_visit_full_fn fullproc,
                   zb_visit_empty_fn emptyproc, void* opq, int32_t writable);
/* Visits the records of knum keys, in array order, with no other operation between. */
int32_t zbdbacceptbulk(zb_db* db, const zb_slice* keys, size_t knum, zb_visit_full_fn fullproc,
                       zb_visit_empty_fn emptyproc, void* opq, int32_t writable);
/* Visits every record. */
int32_t zbdbiterate(zb_db* db, zb_visit_full_fn fullproc, void* opq, int32_t writable);
/* Visits every record from thnum threads at once, read-only; fullproc must be thread-safe. */
int32_t zbdbscanpara(zb_db* db, zb_visit_full_fn fullproc, void* opq, size_t thnum);
int32_t zbdbset(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
int32_t zbdbadd(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
int32_t zbdbreplace(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
int32_t zbdbappend(zb_db* db, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
/* Adds num to an 8-byte integer record (a missing one starts at orig); INT64_MIN on failure. */
int64_t zbdbincrint(zb_db* db, const char* kbuf, size_t ksiz, int64_t num, int64_t orig);
/* Adds num to a 16-byte decimal record; NaN on failure. */
double zbdbincrdouble(zb_db* db, const char* kbuf, size_t ksiz, double num, double orig);
/* Swaps the value when it equals the old one; a null old value requires absence, a null new
 * value removes. */
int32_t zbdbcas(zb_db* db, const char* kbuf, size_t ksiz, const char* ovbuf, size_t ovsiz,
                const char* nvbuf, size_t nvsiz);
int32_t zbdbremove(zb_db* db, const char* kbuf, size_t ksiz);
/* The value (zbfree), its size in *sp; null when absent or on failure. */
char* zbdbget(zb_db* db, const char* kbuf, size_t ksiz, size_t* sp);
/* The value's size; -1 when absent or on failure. */
int32_t zbdbcheck(zb_db* db, const char* kbuf, size_t ksiz);
/* Copies at most max bytes of the value into vbuf (no zero byte added) and returns the value's
 * full size; -1 when absent or on failure. */
int32_t zbdbgetbuf(zb_db* db, const char* kbuf, size_t ksiz, char* vbuf, size_t max);
/* Gets and removes the value in one step (zbfree). */
char* zbdbseize(zb_db* db, const char* kbuf, size_t ksiz, size_t* sp);
/* Stores rnum records (of equal keys the later one); the number stored or -1. */
int64_t zbdbsetbulk(zb_db* db, const zb_pair* recs, size_t rnum, int32_t atomic);
/* Removes the records of knum keys; the number removed or -1. */
int64_t zbdbremovebulk(zb_db* db, const zb_slice* keys, size_t knum, int32_t atomic);
/* Writes the found records of knum keys into recs (room for knum), in byte order of the keys,
 * each key and value a new array (zbfree); the number written, or -1 writing nothing. */
int64_t zbdbgetbulk(zb_db* db, const zb_slice* keys, size_t knum, zb_pair* recs,
                    int32_t atomic);
int32_t zbdbclear(zb_db* db);
/* Makes the contents durable, then runs proc (may be null) with opq. */
int32_t zbdbsync(zb_db* db, int32_t hard, zb_file_proc_fn proc, void* opq);
/* Runs proc (may be null) while the database is held. */
int32_t zbdboccupy(zb_db* db, int32_t writable, zb_file_proc_fn proc, void* opq);
/* Copies the database's files to dest. */
int32_t zbdbcopy(zb_db* db, const char* dest);
int32_t zbdbbegintran(zb_db* db, int32_t hard);
/* Fails at once instead of waiting while another transaction runs. */
int32_t zbdbbegintrantry(zb_db* db, int32_t hard);
int32_t zbdbendtran(zb_db* db, int32_t commit);
/* Writes every record to a snapshot file, or stores those of one. */
int32_t zbdbdumpsnap(zb_db* db, const char* dest);
int32_t zbdbloadsnap(zb_db* db, const char* src);
/* The number of records and the size in bytes; -1 on failure. */
int64_t zbdbcount(zb_db* db);
int64_t zbdbsize(zb_db* db);
/* The path (zbfree); an empty text when closed, never null. */
char* zbdbpath(zb_db* db);
/* One line "key\tvalue\n" per status entry in key order (zbfree); null on failure. */
char* zbdbstatus(zb_db* db);
/* Store at most max keys (a negative max stores none) into strary, each a new array (zbfree):
 * those beginning with prefix, those a POSIX extended regular expression matches, those within
 * the edit distance range of origin (bytes, or code points when utf is set). The number
 * stored, or -1 storing nothing. */
int64_t zbdbmatchprefix(zb_db* db, const char* prefix, char** strary, int64_t max);
int64_t zbdbmatchregex(zb_db* db, const char* regex, char** strary, int64_t max);
int64_t zbdbmatchsimilar(zb_db* db, const char* origin, uint32_t range, int32_t utf,
                         char** strary, int64_t max);
/* Stores the records of srcnum databases in key order: mode 0 set, 1 add, 2 replace,
 * 3 append. */
int32_t zbdbmerge(zb_db* db, zb_db** srcary, size_t srcnum, uint32_t mode);
/* A new cursor (zbcurdel) standing on no record. */
zb_cursor* zbdbcursor(zb_db* db);

/* ---- Cursors ----------------------------------------------------------------------------- */

void zbcurdel(zb_cursor* cur);
int32_t zbcuraccept(zb_cursor* cur, zb_visit_full_fn fullproc, void* opq, int32_t writable,
                    int32_t step);
int32_t zbcursetvalue(zb_cursor* cur, const char* vbuf, size_t vsiz, int32_t step);
int32_t zbcurremove(zb_cursor* cur);
/* The key or value of the record (zbfree); null on no record. */
char* zbcurgetkey(zb_cursor* cur, size_t* sp, int32_t step);
char* zbcurgetvalue(zb_cursor* cur, size_t* sp, int32_t step);
/* One array holding the key, a zero byte, the value and a zero byte; *vbp points at the value
 * inside it. Release the returned pointer only. */
char* zbcurget(zb_cursor* cur, size_t* ksp, const char** vbp, size_t* vsp, int32_t step);
/* As zbcurget, then removes the record. */
char* zbcurseize(zb_cursor* cur, size_t* ksp, const char** vbp, size_t* vsp);
int32_t zbcurjump(zb_cursor* cur);
int32_t zbcurjumpkey(zb_cursor* cur, const char* kbuf, size_t ksiz);
int32_t zbcurjumpback(zb_cursor* cur);
int32_t zbcurjumpbackkey(zb_cursor* cur, const char* kbuf, size_t ksiz);
int32_t zbcurstep(zb_cursor* cur);
int32_t zbcurstepback(zb_cursor* cur);
/* The database that made the cursor (not owned), and its error. */
zb_db* zbcurdb(zb_cursor* cur);
int32_t zbcurecode(zb_cursor* cur);
const char* zbcuremsg(zb_cursor* cur);

/* ---- Index databases --------------------------------------------------------------------- */

zb_index* zbidxnew(void);
void zbidxdel(zb_index* idx);
int32_t zbidxopen(zb_index* idx, const char* path, uint32_t mode);
int32_t zbidxclose(zb_index* idx);
int32_t zbidxecode(zb_index* idx);
const char* zbidxemsg(zb_index* idx);
int32_t zbidxset(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
int32_t zbidxadd(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
int32_t zbidxreplace(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf,
                     size_t vsiz);
int32_t zbidxappend(zb_index* idx, const char* kbuf, size_t ksiz, const char* vbuf,
                    size_t vsiz);
int32_t zbidxremove(zb_index* idx, const char* kbuf, size_t ksiz);
/* Every part of the key joined (zbfree); null when there is none or on failure. */
char* zbidxget(zb_index* idx, const char* kbuf, size_t ksiz, size_t* sp);
int32_t zbidxsync(zb_index* idx, int32_t hard, zb_file_proc_fn proc, void* opq);
int32_t zbidxclear(zb_index* idx);
int64_t zbidxcount(zb_index* idx);
int64_t zbidxsize(zb_index* idx);
/* The path and status of the embedded database, as zbdbpath and zbdbstatus. */
char* zbidxpath(zb_index* idx);
char* zbidxstatus(zb_index* idx);
/* The embedded database, owned by the index database; valid as long as it, also while
 * closed. */
zb_db* zbidxrevealinnerdb(zb_index* idx);

/* ---- String maps ------------------------------------------------------------------------- */

/* A new map of bnum buckets (0 gives 31). */
zb_map* zbmapnew(size_t bnum);
void zbmapdel(zb_map* map);
void zbmapset(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
/* Only when absent; 0 otherwise. */
int32_t zbmapadd(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
/* Only when present; 0 otherwise. */
int32_t zbmapreplace(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf,
                     size_t vsiz);
void zbmapappend(zb_map* map, const char* kbuf, size_t ksiz, const char* vbuf, size_t vsiz);
int32_t zbmapremove(zb_map* map, const char* kbuf, size_t ksiz);
/* The value inside the map (valid until the record changes), or null. */
const char* zbmapget(zb_map* map, const char* kbuf, size_t ksiz, size_t* sp);
void zbmapclear(zb_map* map);
size_t zbmapcount(zb_map* map);
/* An iterator at the first record; its pointers are held by the iterator. */
zb_map_iter* zbmapiterator(zb_map* map);
void zbmapiterdel(zb_map_iter* iter);
const char* zbmapitergetkey(zb_map_iter* iter, size_t* sp);
const char* zbmapitergetvalue(zb_map_iter* iter, size_t* sp);
const char* zbmapiterget(zb_map_iter* iter, size_t* ksp, const char** vbp, size_t* vsp);
void zbmapiterstep(zb_map_iter* iter);
/* The records in key order; the map must not change while the sorter is in use. */
zb_map_sorter* zbmapsorter(zb_map* map);
void zbmapsortdel(zb_map_sorter* sorter);
const char* zbmapsortgetkey(zb_map_sorter* sorter, size_t* sp);
const char* zbmapsortgetvalue(zb_map_sorter* sorter, size_t* sp);
const char* zbmapsortget(zb_map_sorter* sorter, size_t* ksp, const char** vbp, size_t* vsp);
void zbmapsortstep(zb_map_sorter* sorter);

/* ---- String lists ------------------------------------------------------------------------ */

/* Indexes are not checked: zblistget and zblistremove take one below zblistcount, zblistinsert
 * one not above it. */
zb_list* zblistnew(void);
void zblistdel(zb_list* list);
void zblistpush(zb_list* list, const char* buf, size_t size);
int32_t zblistpop(zb_list* list);
void zblistunshift(zb_list* list, const char* buf, size_t size);
int32_t zblistshift(zb_list* list);
void zblistinsert(zb_list* list, const char* buf, size_t size, size_t idx);
void zblistremove(zb_list* list, size_t idx);
const char* zblistget(zb_list* list, size_t idx, size_t* sp);
void zblistclear(zb_list* list);
size_t zblistcount(zb_list* list);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_ZBCAPI_H */
