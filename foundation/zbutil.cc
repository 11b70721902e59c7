// zbutil.cc: hashing, variable-length numbers, bucket primes, number parsing, the formatter,
// text utilities and system information.
#include "zbutil.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace zembra {

namespace {

int32_t sysconf_or(int name, int32_t dflt) {
  long num = ::sysconf(name);
  return num > 0 && num <= INT32MAX ? static_cast<int32_t>(num) : dflt;
}

}  // namespace

#if defined(__linux__)
const char* const OSNAME = "Linux";
#elif defined(__APPLE__)
const char* const OSNAME = "Mac OS X";
#elif defined(__FreeBSD__)
const char* const OSNAME = "FreeBSD";
#elif defined(__NetBSD__)
const char* const OSNAME = "NetBSD";
#elif defined(__OpenBSD__)
const char* const OSNAME = "OpenBSD";
#elif defined(__sun)
const char* const OSNAME = "Solaris";
#else
const char* const OSNAME = "POSIX";
#endif
const char* const FEATURES = "(atomic)(zlib)";

const int32_t CLOCKTICK = sysconf_or(_SC_CLK_TCK, 100);
const int32_t PAGESIZ = sysconf_or(_SC_PAGESIZE, 4096);

// ---- Hashing ----------------------------------------------------------------------------------

uint64_t hashmurmur(const void* buf, size_t size) {
  const uint64_t mul = 0xc6a4a7935bd1e995ULL;
  const uint64_t seed = 19780211;
  const int rtt = 47;
  const unsigned char* rp = static_cast<const unsigned char*>(buf);
  uint64_t hash = (static_cast<uint64_t>(size) * mul) ^ seed;
  // Whole blocks, each read little-endian on every host. Unlike the common form of this hash,
  // h is multiplied before the block is XORed in.
  for (size_t rem = size; rem >= 8; rem -= 8, rp += 8) {
    uint64_t num;
    std::memcpy(&num, rp, sizeof(num));
    if (BIGEND) num = __builtin_bswap64(num);
    num *= mul;
    num ^= num >> rtt;
    num *= mul;
    hash = (hash * mul) ^ num;
  }
  size_t tail = size % 8;
  if (tail > 0) {
    for (size_t i = tail; i-- > 0;) hash ^= static_cast<uint64_t>(rp[i]) << (8 * i);
    hash *= mul;
  }
  hash ^= hash >> rtt;
  hash *= mul;
  hash ^= hash >> rtt;
  return hash;
}

namespace {

// The 32-bit fold of a hash: quarters q3 q2 q1 q0 give (q0 ^ q2) << 16 | (q1 ^ q3).
uint32_t foldhash(uint64_t hash) {
  uint32_t q0 = hash & 0xffff, q1 = (hash >> 16) & 0xffff;
  uint32_t q2 = (hash >> 32) & 0xffff, q3 = (hash >> 48) & 0xffff;
  return ((q0 ^ q2) << 16) | (q1 ^ q3);
}

const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

// Names of keys of 11 bytes or more, 20 characters:
//   c0        "g" + size % 16
//   c1..c3    base-36 digit of the XOR of three leading and three trailing bytes
//   c4..c19   pairs of digits 0..31: a murmur nibble (high first) plus 16 times a bit of the
//             folded fnv hash (low bit first)
uint32_t hashpath(const void* buf, size_t size, char* obuf) {
  const unsigned char* rp = static_cast<const unsigned char*>(buf);
  char* wp = obuf;
  if (size < 1) {
    *wp++ = '0';
  } else if (size <= 10) {
    for (size_t i = 0; i < size; i++) {
      *wp++ = DIGITS[rp[i] >> 4];
      *wp++ = DIGITS[rp[i] & 0x0f];
    }
  } else {
    *wp++ = 'g' + size % 16;
    for (size_t i = 0; i < 3; i++) {
      uint32_t num = rp[3 * i] ^ rp[3 * i + 1] ^ rp[3 * i + 2] ^ rp[size - 1 - 3 * i] ^
                     rp[size - 2 - 3 * i] ^ rp[size - 3 - 3 * i];
      *wp++ = DIGITS[num % 36];
    }
    uint64_t hash = hashmurmur(buf, size);
    uint32_t fold = foldhash(hashfnv(buf, size));
    for (int i = 0; i < 8; i++) {
      *wp++ = DIGITS[(hash >> 60) + ((fold & 1) << 4)];
      *wp++ = DIGITS[((hash >> 56) & 0x0f) + ((fold & 2) << 3)];
      hash <<= 8;
      fold >>= 2;
    }
  }
  *wp = '\0';
  return foldhash(hashmurmur(buf, size));
}

// ---- Variable-length numbers ----------------------------------------------------------------

size_t writevarnum(void* buf, uint64_t num) {
  unsigned char* wp = static_cast<unsigned char*>(buf);
  size_t len = 1;
  while (len < 10 && (num >> (7 * len)) > 0) len++;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (num >> (7 * (len - 1 - i))) & 0x7f;
    wp[i] = i + 1 < len ? c | 0x80 : c;
  }
  return len;
}

size_t parsevarnum(const void* buf, size_t size, uint64_t* np) {
  const unsigned char* rp = static_cast<const unsigned char*>(buf);
  uint64_t num = 0;
  for (size_t i = 0; i < size; i++) {
    num = (num << 7) | (rp[i] & 0x7f);
    if (rp[i] < 0x80) {
      *np = num;
      return i + 1;
    }
  }
  *np = 0;
  return 0;
}

// ---- Bucket primes ----------------------------------------------------------------------------

uint64_t nearbyprime(uint64_t num) {
  // Frozen: 2 to 71, then for k = 25 .. 211 the smallest prime not less than floor(2^(k/4)).
  static const uint64_t table[] = {
    2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL, 41ULL, 43ULL,
    47ULL, 53ULL, 59ULL, 61ULL, 67ULL, 71ULL, 79ULL, 97ULL, 107ULL, 131ULL, 157ULL, 181ULL, 223ULL,
    257ULL, 307ULL, 367ULL, 431ULL, 521ULL, 613ULL, 727ULL, 863ULL, 1031ULL, 1217ULL, 1451ULL,
    1723ULL, 2053ULL, 2437ULL, 2897ULL, 3449ULL, 4099ULL, 4871ULL, 5801ULL, 6899ULL, 8209ULL,
    9743ULL, 11587ULL, 13781ULL, 16411ULL, 19483ULL, 23173ULL, 27581ULL, 32771ULL, 38971ULL,
    46349ULL, 55109ULL, 65537ULL, 77951ULL, 92681ULL, 110221ULL, 131101ULL, 155887ULL, 185363ULL,
    220447ULL, 262147ULL, 311743ULL, 370759ULL, 440893ULL, 524309ULL, 623521ULL, 741457ULL,
    881743ULL, 1048583ULL, 1246997ULL, 1482919ULL, 1763491ULL, 2097169ULL, 2493949ULL, 2965847ULL,
    3526987ULL, 4194319ULL, 4987901ULL, 5931641ULL, 7053971ULL, 8388617ULL, 9975803ULL, 11863289ULL,
    14107921ULL, 16777259ULL, 19951597ULL, 23726569ULL, 28215809ULL, 33554467ULL, 39903197ULL,
    47453149ULL, 56431657ULL, 67108879ULL, 79806341ULL, 94906297ULL, 112863217ULL, 134217757ULL,
    159612679ULL, 189812533ULL, 225726419ULL, 268435459ULL, 319225391ULL, 379625083ULL,
    451452839ULL, 536870923ULL, 638450719ULL, 759250133ULL, 902905657ULL, 1073741827ULL,
    1276901429ULL, 1518500279ULL, 1805811341ULL, 2147483659ULL, 2553802871ULL, 3037000507ULL,
    3611622607ULL, 4294967311ULL, 5107605691ULL, 6074001001ULL, 7223245229ULL, 8589934609ULL,
    10215211387ULL, 12148002047ULL, 14446490449ULL, 17179869209ULL, 20430422699ULL, 24296004011ULL,
    28892980877ULL, 34359738421ULL, 40860845437ULL, 48592008053ULL, 57785961671ULL, 68719476767ULL,
    81721690807ULL, 97184016049ULL, 115571923303ULL, 137438953481ULL, 163443381347ULL,
    194368032011ULL, 231143846587ULL, 274877906951ULL, 326886762733ULL, 388736063999ULL,
    462287693167ULL, 549755813911ULL, 653773525393ULL, 777472128049ULL, 924575386373ULL,
    1099511627791ULL, 1307547050819ULL, 1554944255989ULL, 1849150772699ULL, 2199023255579ULL,
    2615094101561ULL, 3109888512037ULL, 3698301545321ULL, 4398046511119ULL, 5230188203153ULL,
    6219777023959ULL, 7396603090651ULL, 8796093022237ULL, 10460376406273ULL, 12439554047911ULL,
    14793206181251ULL, 17592186044423ULL, 20920752812471ULL, 24879108095833ULL, 29586412362491ULL,
    35184372088891ULL, 41841505624973ULL, 49758216191633ULL, 59172824724919ULL, 70368744177679ULL,
    83683011249917ULL, 99516432383281ULL, 118345649449813ULL, 140737488355333ULL,
    167366022499847ULL, 199032864766447ULL, 236691298899683ULL, 281474976710677ULL,
    334732044999557ULL, 398065729532981ULL, 473382597799229ULL, 562949953421381ULL,
    669464089999087ULL, 796131459065743ULL, 946765195598473ULL, 1125899906842679ULL,
    1338928179998197ULL, 1592262918131449ULL, 1893530391196921ULL, 2251799813685269ULL,
    2677856359996339ULL, 3184525836262943ULL, 3787060782393821ULL, 4503599627370517ULL,
    5355712719992603ULL, 6369051672525833ULL, 7574121564787633ULL,
  };
  static const size_t tnum = 207;
  static_assert(sizeof(table) / sizeof(*table) == tnum, "the prime table has 207 entries");
  size_t low = 0, high = tnum;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (table[mid] < num) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < tnum ? table[low] : num;
}

// ---- Number parsing ---------------------------------------------------------------------------

namespace {

const unsigned char* skipspace(const unsigned char* rp) {
  while (*rp > 0 && *rp <= ' ') rp++;
  return rp;
}

bool isdigit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char tolower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Whether the text starts with the three lower-case letters, in either case.
bool startsword(const unsigned char* rp, const char* word) {
  for (int i = 0; i < 3; i++) {
    if (tolower(rp[i]) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

}  // namespace

int64_t atoix(const char* str) {
  const unsigned char* rp = skipspace(reinterpret_cast<const unsigned char*>(str));
  long double sign = 1;
  if (*rp == '-') {
    sign = -1;
    rp++;
  } else if (*rp == '+') {
    rp++;
  }
  long double num = 0;
  for (; isdigit(*rp); rp++) num = num * 10 + (*rp - '0');
  if (*rp == '.') {
    long double base = 10;
    for (rp++; isdigit(*rp); rp++) {
      num += (*rp - '0') / base;
      base *= 10;
    }
  }
  rp = skipspace(rp);
  long double factor = 1;
  switch (tolower(*rp)) {
    case 'k': factor = 0x1p10L; break;
    case 'm': factor = 0x1p20L; break;
    case 'g': factor = 0x1p30L; break;
    case 't': factor = 0x1p40L; break;
    case 'p': factor = 0x1p50L; break;
    case 'e': factor = 0x1p60L; break;
    default: break;
  }
  num *= sign * factor;
  if (num >= 0x1p63L) return INT64MAX;
  if (num <= -0x1p63L) return INT64MIN;
  return static_cast<int64_t>(num);
}

double atof(const char* str) {
  const unsigned char* rp = skipspace(reinterpret_cast<const unsigned char*>(str));
  long double sign = 1;
  if (*rp == '-') {
    sign = -1;
    rp++;
  } else if (*rp == '+') {
    rp++;
  }
  if (startsword(rp, "inf")) return static_cast<double>(sign * HUGE_VALL);
  if (startsword(rp, "nan")) return std::numeric_limits<double>::quiet_NaN();
  long double num = 0;
  int32_t col = 0;  // significant digits used so far
  for (; isdigit(*rp); rp++) {
    num = num * 10 + (*rp - '0');
    if (num > 0) col++;
  }
  if (*rp == '.') {
    long double base = 10;
    for (rp++; isdigit(*rp); rp++) {
      if (col > 15) continue;
      num += (*rp - '0') / base;
      base *= 10;
      col++;
    }
  }
  if (*rp == 'e' || *rp == 'E') {
    rp = skipspace(rp + 1);
    bool neg = false;
    if (*rp == '-') {
      neg = true;
      rp++;
    } else if (*rp == '+') {
      rp++;
    }
    // Beyond 99999 every power of ten is infinite or zero in extended precision.
    int32_t exp = 0;
    for (; isdigit(*rp); rp++) {
      if (exp < 99999) exp = exp * 10 + (*rp - '0');
    }
    if (exp > 99999) exp = 99999;
    // Zero stays zero whatever the exponent (0 times an infinite power would give NaN).
    if (num != 0) num *= std::pow(10.0L, static_cast<long double>(neg ? -exp : exp));
  }
  return static_cast<double>(num * sign);
}

// ---- Formatting -------------------------------------------------------------------------------

namespace {

// The size of the buffer of one numeric rendering; longer ones are cut to RENDERSIZ - 1
// characters and "*".
const int RENDERSIZ = 128;

// The characters a conversion may hold between "%" and the conversion character.
const char SPECCHARS[] = "0123456789 .+-hlLz";
const int SPECMAX = 30;

// Widths and precisions up to this are handed to the platform's formatter as they stand. It
// produces every character of a rendering even though only RENDERSIZ are kept, so larger ones
// are rendered at this size and the rest is reckoned (see appendrendering). It exceeds the
// longest exact decimal expansion of any binary floating-point value (16494 fraction digits,
// the smallest subnormal of quadruple precision): beyond it a greater precision only appends
// zeros, or nothing at all for "g" and "c", so the first characters stay the same.
const int64_t PADMAX = 1 << 15;

// One numeric conversion as the platform's formatter reads it: "%", the flags, the width, "."
// and the precision, the length modifier of the argument passed, the conversion character.
struct Conversion {
  char flags[SPECMAX + 1];  // of " +-0", NUL-terminated
  int64_t width;            // -1: none given; digits beyond INT32MAX saturate above it
  int64_t prec;             // -1: no "."; "." alone is 0
  const char* mod;
  char conv;
};

// Renders value with the conversion's flags, length modifier and conversion character and the
// given width and precision (-1: none) into buf; the platform's result: the whole length, or
// negative when it cannot render.
template <typename T>
int render(char* buf, size_t size, const Conversion& cv, int64_t width, int64_t prec, T value) {
  // "%", at most SPECMAX flags, two numbers of at most ten digits, ".", two modifier
  // characters, the conversion character and the terminator.
  char spec[SPECMAX + 32];
  char* wp = spec;
  auto putnum = [&](int64_t num) {
    char digits[24];
    int dnum = 0;
    do {
      digits[dnum++] = static_cast<char>('0' + num % 10);
      num /= 10;
    } while (num > 0);
    while (dnum > 0) *wp++ = digits[--dnum];
  };
  *wp++ = '%';
  for (const char* fp = cv.flags; *fp != '\0'; fp++) *wp++ = *fp;
  if (width >= 0) putnum(width);
  if (prec >= 0) {
    *wp++ = '.';
    putnum(prec);
  }
  for (const char* mp = cv.mod; *mp != '\0'; mp++) *wp++ = *mp;
  *wp++ = cv.conv;
  *wp = '\0';
  return std::snprintf(buf, size, spec, value);
}

// Appends the first RENDERSIZ - 1 characters of buf, the whole rendering of len characters,
// and "*" when it has RENDERSIZ or more.
void appendcut(std::string* dest, const char* buf, int64_t len) {
  if (len < RENDERSIZ) {
    dest->append(buf, len);
  } else {
    dest->append(buf, RENDERSIZ - 1);
    dest->push_back('*');
  }
}

// Appends one numeric rendering of the platform's formatter, cut as described above; nothing
// when the platform cannot render it: a width or precision beyond INT32MAX, or a rendering
// longer than that.
//
// A width or precision beyond PADMAX is not handed over. The content (the rendering without
// width) is rendered at a precision of at most PADMAX; beyond it each further digit of
// precision lengthens the content by what the last one did (one or none), so its whole length
// is reckoned from two renderings. The width then pads that length, with spaces before or
// after it or zeros after the sign as the flags say; the rendering kept is the one whose
// padding is the true padding shortened to RENDERSIZ, which shows the same first characters
// and is as surely cut.
template <typename T>
void appendrendering(std::string* dest, const Conversion& cv, T value) {
  char buf[RENDERSIZ];
  if (cv.width <= PADMAX && cv.prec <= PADMAX) {
    int len = render(buf, sizeof(buf), cv, cv.width, cv.prec, value);
    if (len >= 0) appendcut(dest, buf, len);
    return;
  }
  if (cv.width > INT32MAX || cv.prec > INT32MAX) return;
  const int64_t prec = std::min(cv.prec, PADMAX);
  const int shown = render(nullptr, 0, cv, -1, prec, value);
  if (shown < 0) return;
  int64_t len = shown;
  if (cv.prec > prec) {
    int shorter = render(nullptr, 0, cv, -1, prec - 1, value);
    if (shorter < 0) return;
    len += (shown - shorter) * (cv.prec - prec);
  }
  const int64_t pad = cv.width > len ? cv.width - len : 0;
  if (len + pad > INT32MAX) return;
  const int64_t width = pad > 0 ? shown + std::min<int64_t>(pad, RENDERSIZ) : -1;
  const int kept = render(buf, sizeof(buf), cv, width, prec, value);
  if (kept < 0) return;
  appendcut(dest, buf, len + pad);
}

// Reads a run of decimal digits, saturating above INT32MAX.
int64_t readdigits(const std::string& str, size_t* ip) {
  int64_t num = 0;
  for (; *ip < str.size() && isdigit(str[*ip]); (*ip)++) {
    num = std::min<int64_t>(num * 10 + (str[*ip] - '0'), static_cast<int64_t>(INT32MAX) + 1);
  }
  return num;
}

}  // namespace

void vstrprintf(std::string* dest, const char* format, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  const char* rp = format;
  while (*rp != '\0') {
    if (*rp != '%') {
      const char* pv = std::strchr(rp, '%');
      size_t len = pv ? static_cast<size_t>(pv - rp) : std::strlen(rp);
      dest->append(rp, len);
      rp += len;
      continue;
    }
    rp++;
    // The run of specification characters. The length characters only choose the width of
    // the argument; the rest is kept in printf order (flags, width, "." precision) so that the
    // platform's formatter only ever sees a well-formed conversion.
    std::string run;
    int32_t lnum = 0, hnum = 0, znum = 0;
    for (int i = 0; i < SPECMAX && *rp != '\0' && std::strchr(SPECCHARS, *rp); i++, rp++) {
      switch (*rp) {
        case 'l': case 'L': lnum++; break;
        case 'h': hnum++; break;
        case 'z': znum++; break;
        default: run.push_back(*rp); break;
      }
    }
    char conv = *rp;
    if (conv == '\0') break;
    rp++;
    Conversion cv;
    size_t ri = 0;
    size_t fnum = 0;
    while (ri < run.size() && std::strchr(" +-0", run[ri])) cv.flags[fnum++] = run[ri++];
    cv.flags[fnum] = '\0';
    cv.width = ri < run.size() && isdigit(run[ri]) ? readdigits(run, &ri) : -1;
    cv.prec = -1;
    if (ri < run.size() && run[ri] == '.') {
      ri++;
      cv.prec = readdigits(run, &ri);
    }
    cv.conv = conv;
    const bool wide = lnum > 0 || znum > 0;
    // The conversion with the length modifier of the argument passed.
    auto with = [&](const char* mod) -> const Conversion& {
      cv.mod = mod;
      return cv;
    };
    const char* shorts = hnum > 1 ? "hh" : hnum > 0 ? "h" : "";
    switch (conv) {
      case '%': {
        dest->push_back('%');
        break;
      }
      case 's': {
        const char* str = va_arg(aq, const char*);
        dest->append(str ? str : "(null)");
        break;
      }
      case 'd': {
        if (wide) {
          appendrendering(dest, with("ll"), static_cast<long long>(va_arg(aq, int64_t)));
        } else {
          appendrendering(dest, with(shorts), va_arg(aq, int));
        }
        break;
      }
      case 'u': case 'o': case 'x': case 'X': {
        if (wide) {
          appendrendering(dest, with("ll"),
                          static_cast<unsigned long long>(va_arg(aq, uint64_t)));
        } else {
          appendrendering(dest, with(shorts), va_arg(aq, unsigned int));
        }
        break;
      }
      case 'c': {
        // The byte is printed; "l" only widens the argument that is read.
        uint64_t num = wide ? va_arg(aq, uint64_t) : va_arg(aq, unsigned int);
        appendrendering(dest, with(""), static_cast<int>(static_cast<unsigned char>(num)));
        break;
      }
      case 'p': {
        // Flags, width and precision are ignored.
        cv.flags[0] = '\0';
        cv.width = -1;
        cv.prec = -1;
        appendrendering(dest, with(""), va_arg(aq, void*));
        break;
      }
      case 'e': case 'E': case 'f': case 'g': case 'G': {
        if (lnum > 0) {
          appendrendering(dest, with("L"), va_arg(aq, long double));
        } else {
          appendrendering(dest, with(""), va_arg(aq, double));
        }
        break;
      }
      default: {
        break;
      }
    }
  }
  va_end(aq);
}

std::string strprintf(const char* format, ...) {
  std::string str;
  va_list ap;
  va_start(ap, format);
  vstrprintf(&str, format, ap);
  va_end(ap);
  return str;
}

void strprintf(std::string* dest, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vstrprintf(dest, format, ap);
  va_end(ap);
}

// ---- Text ---------------------------------------------------------------------------------------

size_t strsplit(const std::string& str, char delim, std::vector<std::string>* elems) {
  elems->clear();
  size_t beg = 0;
  while (true) {
    size_t pos = str.find(delim, beg);
    if (pos == std::string::npos) break;
    elems->emplace_back(str, beg, pos - beg);
    beg = pos + 1;
  }
  elems->emplace_back(str, beg, std::string::npos);
  return elems->size();
}

// Lead bytes, with the number of bytes of the form and the smallest code point it may carry:
//   00-7f 1 byte   80-df 2 bytes >127       e0-ef 3 bytes >2047      f0-f7 4 bytes >0xffff
//   f8-fb 5 bytes >0x1fffff      fc-fd 6 bytes >0x3ffffff            fe-ff skipped
// Continuation bytes give their low six bits, unchecked. A form cut by a zero byte (or by the
// end) yields nothing and consumes only its lead; an overlong form consumes all its bytes.
void strutftoucs(const char* src, size_t ssiz, uint32_t* dest, size_t* np) {
  const unsigned char* rp = reinterpret_cast<const unsigned char*>(src);
  auto at = [&](size_t i) -> uint32_t { return i < ssiz ? rp[i] : 0; };
  size_t wi = 0;
  size_t ri = 0;
  while (ri < ssiz) {
    uint32_t lead = rp[ri];
    if (lead < 0x80) {
      dest[wi++] = lead;
      ri++;
      continue;
    }
    size_t len;
    uint32_t min;
    if (lead < 0xe0) {
      len = 2;
      lead &= 0x1f;
      min = 0x7f;
    } else if (lead < 0xf0) {
      len = 3;
      lead &= 0x0f;
      min = 0x7ff;
    } else if (lead < 0xf8) {
      len = 4;
      lead &= 0x07;
      min = 0xffff;
    } else if (lead < 0xfc) {
      len = 5;
      lead &= 0x03;
      min = 0x1fffff;
    } else if (lead < 0xfe) {
      len = 6;
      lead &= 0x01;
      min = 0x3ffffff;
    } else {
      ri++;
      continue;
    }
    uint32_t code = lead;
    bool cut = false;
    for (size_t i = 1; i < len; i++) {
      uint32_t c = at(ri + i);
      if (c == 0) {
        cut = true;
        break;
      }
      code = (code << 6) | (c & 0x3f);
    }
    if (cut) {
      ri++;
      continue;
    }
    if (code > min) dest[wi++] = code;
    ri += len;
  }
  *np = wi;
}

void strutftoucs(const char* src, uint32_t* dest, size_t* np) {
  // Within a NUL-terminated text a zero continuation byte is the end, which the length form
  // treats alike.
  strutftoucs(src, std::strlen(src), dest, np);
}

namespace {

// The edit distance by the table of (anum + 1) x (bnum + 1) cells, keeping only the previous
// and the current row. CELL holds any value of the table: every cell is at most max(anum, bnum).
template <typename CELL, typename ELEM>
uint32_t levdist(const ELEM* aary, size_t anum, const ELEM* bary, size_t bnum) {
  const size_t STACKCELLS = 2048 / sizeof(CELL);
  CELL stack[STACKCELLS];
  size_t rsiz = bnum + 1;
  CELL* rows = 2 * rsiz <= STACKCELLS ? stack : new CELL[2 * rsiz];
  CELL* prev = rows;
  CELL* cur = rows + rsiz;
  for (size_t j = 0; j < rsiz; j++) prev[j] = j;
  for (size_t i = 1; i <= anum; i++) {
    cur[0] = i;
    for (size_t j = 1; j < rsiz; j++) {
      // Candidates are computed wide: a byte cell of 255 plus one would wrap.
      uint32_t best = prev[j] + 1U;
      if (cur[j - 1] + 1U < best) best = cur[j - 1] + 1U;
      uint32_t diag = prev[j - 1] + (aary[i - 1] == bary[j - 1] ? 0U : 1U);
      if (diag < best) best = diag;
      cur[j] = static_cast<CELL>(best);
    }
    std::swap(prev, cur);
  }
  uint32_t dist = prev[bnum];
  if (rows != stack) delete[] rows;
  return dist;
}

template <typename ELEM>
uint32_t editdist(const ELEM* aary, size_t anum, const ELEM* bary, size_t bnum) {
  if (anum <= UINT8MAX && bnum <= UINT8MAX) {
    return levdist<uint8_t>(aary, anum, bary, bnum);
  }
  return levdist<uint32_t>(aary, anum, bary, bnum);
}

}  // namespace

uint32_t memdist(const void* abuf, size_t asiz, const void* bbuf, size_t bsiz) {
  return editdist(static_cast<const unsigned char*>(abuf), asiz,
                  static_cast<const unsigned char*>(bbuf), bsiz);
}

uint32_t strucsdist(const uint32_t* aary, size_t anum, const uint32_t* bary, size_t bnum) {
  return editdist(aary, anum, bary, bnum);
}

uint32_t strutfdist(const char* astr, const char* bstr) {
  const size_t STACKNUM = 128;
  size_t asiz = std::strlen(astr), bsiz = std::strlen(bstr);
  uint32_t astack[STACKNUM], bstack[STACKNUM];
  uint32_t* aary = asiz <= STACKNUM ? astack : new uint32_t[asiz];
  uint32_t* bary = bsiz <= STACKNUM ? bstack : new uint32_t[bsiz];
  size_t anum, bnum;
  strutftoucs(astr, asiz, aary, &anum);
  strutftoucs(bstr, bsiz, bary, &bnum);
  uint32_t dist = strucsdist(aary, anum, bary, bnum);
  if (bary != bstack) delete[] bary;
  if (aary != astack) delete[] aary;
  return dist;
}

// ---- System -------------------------------------------------------------------------------------

double time() {
  struct timeval tv;
  if (::gettimeofday(&tv, nullptr) != 0) return 0.0;
  return tv.tv_sec + tv.tv_usec / 1000000.0;
}

int64_t getpid() { return ::getpid(); }

const char* getenv(const char* name) { return ::getenv(name); }

void setstdiobin() {}

void getsysinfo(std::map<std::string, std::string>* strmap) {
  struct rusage rbuf;
  if (::getrusage(RUSAGE_SELF, &rbuf) != 0) return;
  (*strmap)["ru_utime"] = strprintf("%0.6f", rbuf.ru_utime.tv_sec + rbuf.ru_utime.tv_usec / 1e6);
  (*strmap)["ru_stime"] = strprintf("%0.6f", rbuf.ru_stime.tv_sec + rbuf.ru_stime.tv_usec / 1e6);
  if (rbuf.ru_maxrss > 0) {
#if defined(__APPLE__)
    long long rss = rbuf.ru_maxrss;  // bytes already
#else
    long long rss = static_cast<long long>(rbuf.ru_maxrss) * 1024;  // kilobytes
#endif
    std::string str = strprintf("%lld", rss);
    (*strmap)["mem_peak"] = str;
    (*strmap)["mem_size"] = str;
    (*strmap)["mem_rss"] = str;
  }
}

// A region is one anonymous mapping whose first MAPHEAD bytes hold its total size, so that
// mapfree can unmap it; the caller's part begins after them, aligned to 16 bytes.
namespace {
const size_t MAPHEAD = 16;
}  // namespace

void* mapalloc(size_t size) {
  if (size > std::numeric_limits<size_t>::max() - MAPHEAD) throw std::bad_alloc();
  size_t msiz = size + MAPHEAD;
  void* map = ::mmap(nullptr, msiz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  std::memcpy(map, &msiz, sizeof(msiz));
  return static_cast<char*>(map) + MAPHEAD;
}

void mapfree(void* mem) {
  if (!mem) return;
  char* map = static_cast<char*>(mem) - MAPHEAD;
  size_t msiz;
  std::memcpy(&msiz, map, sizeof(msiz));
  ::munmap(map, msiz);
}

}  // namespace zembra
