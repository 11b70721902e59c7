// zbutil.h: the library's constants and small free functions: hashing, variable-length numbers,
// bucket primes, number parsing, the printf-style formatter, text splitting, UTF-8 decoding, edit
// distances, the clock, process information and zero-filled region allocation.
#ifndef ZEMBRA_ZBUTIL_H
#define ZEMBRA_ZBUTIL_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zembra {

// ---- Version and platform -------------------------------------------------------------------

// Frozen: the library version, revision and format version are written into file headers.
inline constexpr const char* VERSION = "1.2.76";  // the library's version string
inline constexpr int32_t LIBVER = 16;              // library version
inline constexpr int32_t LIBREV = 13;              // library revision
inline constexpr int32_t FMTVER = 5;               // format version of the files
extern const char* const OSNAME;                   // the operating system, e.g. "Linux"
extern const char* const FEATURES;                 // optional features, "(atomic)(zlib)"
// 1 on a big-endian processor, else 0: code that must byte-swap tests it.
inline constexpr int32_t BIGEND = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0;
// Read from the system (sysconf) when the library is loaded; static initializers of other
// files must not rely on them, their order being unspecified.
extern const int32_t CLOCKTICK;  // clock ticks per second
extern const int32_t PAGESIZ;    // memory page size in bytes

// ---- Limits ---------------------------------------------------------------------------------

inline constexpr int8_t INT8MAX = 127;
inline constexpr int16_t INT16MAX = 32767;
inline constexpr int32_t INT32MAX = 2147483647;
inline constexpr int64_t INT64MAX = 9223372036854775807LL;
inline constexpr int64_t INT64MIN = -INT64MAX - 1;
inline constexpr uint8_t UINT8MAX = 255;
inline constexpr uint16_t UINT16MAX = 65535;
inline constexpr uint32_t UINT32MAX = 4294967295U;
inline constexpr uint64_t UINT64MAX = 18446744073709551615ULL;
inline constexpr float FLTMAX = 3.40282346638528859812e+38F;  // largest finite float
// The largest size of one in-memory object (a key, a value, a record) that readers accept.
inline constexpr size_t MEMMAXSIZ = 0x3FFFFFFF;

// ---- Hashing ----------------------------------------------------------------------------------
// Frozen: these values decide bucket and tree positions of records, directory-engine file names
// and module checksums; a file written by one build must be read by every other.

// The 64-bit hash of a byte string that chooses buckets, lock slots and cache slots.
uint64_t hashmurmur(const void* buf, size_t size);

// A second 64-bit hash, one byte per step: directory-engine file names and callers that ask.
// Its multiplier is 0x19999999BB; an empty string gives the starting value.
inline uint64_t hashfnv(const void* buf, size_t size) {
  const unsigned char* rp = static_cast<const unsigned char*>(buf);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; i++) {
    hash = (hash ^ rp[i]) * 109951162811ULL;
  }
  return hash;
}

// Writes the file name of a key into obuf (at least 21 bytes): "0" for the empty key, the
// lower-case hexadecimal of keys of 1 to 10 bytes, else 20 characters derived from the size, the
// edge bytes and both hashes. The name is NUL-terminated. Returns the 32-bit fold of
// hashmurmur(buf, size).
uint32_t hashpath(const void* buf, size_t size, char* obuf);

// ---- Variable-length numbers ----------------------------------------------------------------
// Frozen: big-endian groups of 7 bits, most significant first, bit 0x80 set on every byte but
// the last; no leading zero groups (0 is the byte 0x00); 1 to 10 bytes.

// Writes num into buf (room for 10 bytes); returns the number of bytes written.
size_t writevarnum(void* buf, uint64_t num);

// Reads a number from at most size bytes of buf into *np. Returns the number of bytes read, or 0
// (with *np set to 0) when no final byte (bit 0x80 clear) lies within the size.
size_t parsevarnum(const void* buf, size_t size, uint64_t* np);

// ---- Bucket primes ----------------------------------------------------------------------------

// The smallest entry of the prime table not less than num (so 0 and 1 give 2), or num itself
// when it exceeds the last entry. Frozen: bucket counts derived from it reach the files.
uint64_t nearbyprime(uint64_t num);

// ---- Number parsing ---------------------------------------------------------------------------
// The parsers never fail: text that is no number gives 0. Leading bytes 1 to 32 are skipped.

// Decimal integer: an optional sign, then digits up to the first other byte, accumulated in
// wrapping 64-bit arithmetic; no overflow check.
inline int64_t atoi(const char* str) {
  const unsigned char* rp = reinterpret_cast<const unsigned char*>(str);
  while (*rp > 0 && *rp <= ' ') rp++;
  bool neg = false;
  if (*rp == '-') {
    neg = true;
    rp++;
  } else if (*rp == '+') {
    rp++;
  }
  uint64_t num = 0;
  while (*rp >= '0' && *rp <= '9') {
    num = num * 10 + (*rp - '0');
    rp++;
  }
  return static_cast<int64_t>(neg ? 0 - num : num);
}

// Decimal number with an optional fraction and an optional unit letter after optional blanks,
// either case: K 2^10, M 2^20, G 2^30, T 2^40, P 2^50, E 2^60 (so "1e3" is 2^60, not 1000).
// Computed in extended precision, clamped to INT64MAX / INT64MIN, else truncated toward zero.
int64_t atoix(const char* str);

// Decimal floating-point number: "inf" and "nan" in either case, digits with an optional
// fraction (at most 16 significant digits are used) and an optional exponent.
double atof(const char* str);

// ---- Formatting -------------------------------------------------------------------------------
// The library's own printf-style formatter. A conversion is "%", then at most 30 characters of
// "0123456789 .+-hlLz", then the conversion character:
//   %              a literal "%"
//   s              the C string whole (flags, width and precision ignored); null gives "(null)"
//   d              int, or int64_t when the run holds "l", "L" or "z"
//   u o x X c      unsigned int, or uint64_t when the run holds "l", "L" or "z"
//   p              a pointer, rendered as plain "%p"
//   e E f g G      double, or long double when the run holds "l" or "L"
//   anything else  nothing is output and no argument is taken
// "h" and "hh" narrow an int rendering as printf does; "z" reads a 64-bit argument like "l".
// A numeric rendering of 128 characters or more is cut to its first 127 characters and "*", so
// that no width or precision can make one longer, nor make it take longer than a precision of
// a few ten thousand digits. One the platform cannot render (a width or precision, or a whole
// rendering, beyond INT32MAX) gives no text.
// A format that ends inside a conversion ends the output there.

// Appends the formatted text to *dest.
void vstrprintf(std::string* dest, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Returns the formatted text.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the formatted text to *dest.
void strprintf(std::string* dest, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Text ---------------------------------------------------------------------------------------

// Clears *elems and fills it with the pieces of str between the delimiters, empty pieces kept.
// Returns the number of pieces: the number of delimiters plus one.
size_t strsplit(const std::string& str, char delim, std::vector<std::string>* elems);

// Decodes NUL-terminated UTF-8 text into code points. dest must hold one code point per byte of
// src; *np receives the number written. Malformed forms are decoded leniently: continuation
// bytes are not checked, overlong forms are dropped, bytes 0xFE and 0xFF skipped.
void strutftoucs(const char* src, uint32_t* dest, size_t* np);

// Like the above over exactly ssiz bytes, zero bytes being ordinary characters.
void strutftoucs(const char* src, size_t ssiz, uint32_t* dest, size_t* np);

// The edit distance (unit costs) of two byte strings.
uint32_t memdist(const void* abuf, size_t asiz, const void* bbuf, size_t bsiz);

// The edit distance (unit costs) of two code-point arrays.
uint32_t strucsdist(const uint32_t* aary, size_t anum, const uint32_t* bary, size_t bnum);

// The edit distance of two NUL-terminated UTF-8 texts, counted in code points.
uint32_t strutfdist(const char* astr, const char* bstr);

// ---- System -------------------------------------------------------------------------------------

// Wall-clock seconds since the epoch, with microseconds; 0.0 when the clock cannot be read.
double time();

// The process identifier.
int64_t getpid();

// The value of an environment variable, or nullptr when it is not set.
const char* getenv(const char* name);

// Sets standard input and output to binary mode; POSIX makes no such distinction: does nothing.
void setstdiobin();

// Adds the resource usage of the process to *strmap: "ru_utime" and "ru_stime" (seconds), and
// "mem_peak", "mem_size" and "mem_rss" (the peak resident size in bytes) when it is known.
// Adds nothing when the usage cannot be read.
void getsysinfo(std::map<std::string, std::string>* strmap);

// Returns a new zero-filled region of size bytes, released with mapfree. Throws std::bad_alloc
// when memory is exhausted.
void* mapalloc(size_t size);

// Releases a region made by mapalloc; a null pointer is ignored.
void mapfree(void* mem);

}  // namespace zembra

#endif  // ZEMBRA_ZBUTIL_H
