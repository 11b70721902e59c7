// zbutil_test.cc: hashes, variable-length numbers, bucket primes, parsers, the formatter and
// the text and system utilities.
#include "zbutil.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zbtest.h"

namespace zembra {
namespace {

using zbtest::hex;

// Formats through vstrprintf without the compiler's format check, for formats that the
// platform's printf would refuse or read differently.
std::string fmt(const char* format, ...) {
  std::string str;
  va_list ap;
  va_start(ap, format);
  vstrprintf(&str, format, ap);
  va_end(ap);
  return str;
}

// The whole rendering of the platform's formatter, however long.
std::string whole(const char* format, double value) {
  std::vector<char> buf(4096);
  int len = std::snprintf(buf.data(), buf.size(), format, value);
  return std::string(buf.data(), len);
}

// The 32-bit fold that hashpath returns: quarters q3 q2 q1 q0 give (q0 ^ q2) << 16 | (q1 ^ q3).
uint32_t fold(uint64_t h) {
  return static_cast<uint32_t>((((h ^ (h >> 32)) & 0xffff) << 16) | (((h >> 16) ^ (h >> 48)) & 0xffff));
}

// A copy of the bytes in an allocation of exactly their size, so that ASan catches any read
// past the end.
std::unique_ptr<char[]> exact(const std::string& str) {
  std::unique_ptr<char[]> buf(new char[str.size() > 0 ? str.size() : 1]);
  std::memcpy(buf.get(), str.data(), str.size());
  return buf;
}

// Deterministic primality for 64-bit numbers (Miller-Rabin over the first twelve primes).
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

uint64_t powmod(uint64_t b, uint64_t e, uint64_t m) {
  uint64_t r = 1;
  for (b %= m; e > 0; e >>= 1, b = mulmod(b, b, m)) {
    if (e & 1) r = mulmod(r, b, m);
  }
  return r;
}

bool isprime(uint64_t n) {
  if (n < 2) return false;
  const uint64_t bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : bases) {
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) s++;
  for (uint64_t a : bases) {
    uint64_t x = powmod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; i++) {
      x = mulmod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// The edit distance by the whole table, as a reference.
template <typename T>
uint32_t naivedist(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<std::vector<uint32_t>> t(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) t[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) t[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      t[i][j] = std::min({t[i - 1][j] + 1, t[i][j - 1] + 1,
                          t[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
  }
  return t[a.size()][b.size()];
}

std::vector<uint32_t> decode(const std::string& str) {
  std::vector<uint32_t> ucs(str.size() + 1);
  size_t num = 12345;
  strutftoucs(str.c_str(), ucs.data(), &num);
  ucs.resize(num);
  return ucs;
}

std::vector<uint32_t> decode_sized(const std::string& str) {
  auto buf = exact(str);
  std::vector<uint32_t> ucs(str.size() + 1);
  size_t num = 12345;
  strutftoucs(buf.get(), str.size(), ucs.data(), &num);
  ucs.resize(num);
  return ucs;
}

// ---- Hashing ----------------------------------------------------------------------------------

TEST(UtilHash, ReferenceValuesMatch) {
  const struct { std::string in; uint64_t murmur; uint64_t fnv; } cases[] = {
    {"", 0x55b11e5415198c8dULL, 0xcbf29ce484222325ULL},
    {"a", 0x9244a1e6e9faa9bfULL, 0x38ddff03a3a766acULL},
    {"abc", 0xeb8f6874776fdd26ULL, 0x18815c99447a7543ULL},
    {"abcdefgh", 0x38d5b4db2c158710ULL, 0},
    {"hello world!", 0x0b1c627a22bf3190ULL, 0},
    // Two blocks with and without a tail, a 7-byte tail, five blocks and a 3-byte tail.
    {"abcdefghijklmnop", 0xc901a1fd9c4d1405ULL, 0x8705337b3e673875ULL},
    {"abcdefghijklmnopqrstuvw", 0x3d4da151b6091a42ULL, 0xf6b351f3f69b638fULL},
    {"the quick brown fox jumps over the lazy dog", 0x9754d9299b0d5616ULL,
     0x4efb0b3f5f8f97c8ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hashmurmur(c.in.data(), c.in.size()), c.murmur);
    if (c.fnv != 0) {
      EXPECT_EQ(hashfnv(c.in.data(), c.in.size()), c.fnv);
    }
  }
}

TEST(UtilHash, MurmurDoesNotDependOnTheAlignmentOfTheBuffer) {
  const std::string key = "the quick brown fox jumps over";
  const uint64_t want = hashmurmur(key.data(), key.size());
  char buf[64];
  for (size_t off = 0; off < 8; off++) {
    std::memcpy(buf + off, key.data(), key.size());
    EXPECT_EQ(hashmurmur(buf + off, key.size()), want) << "offset " << off;
  }
}

TEST(UtilHash, MurmurUsesEveryByteOfTailAndBlocks) {
  // Changing any single byte of keys of 1 to 24 bytes changes the hash.
  for (size_t size = 1; size <= 24; size++) {
    std::string key(size, 'x');
    const uint64_t base = hashmurmur(key.data(), size);
    for (size_t i = 0; i < size; i++) {
      std::string other = key;
      other[i] = 'y';
      EXPECT_NE(hashmurmur(other.data(), size), base) << "size " << size << " byte " << i;
    }
  }
}

TEST(UtilHash, PathReferenceNamesMatch) {
  const struct { std::string in; const char* name; uint32_t ret; } cases[] = {
    {"", "0", 0x92d940a8U},
    {"abc", "616263", 0xb5529ce0U},
    {"hello world!", "s0110rhcm2na22rfjh90", 0x53ea29a3U},
    {std::string("\x00\xff\x10", 3), "00ff10", 0},
    {"0123456789", "30313233343536373839", 0},
    // Long keys of several sizes: c0 runs through the letters, the hash digits go up to "v".
    {"0123456789a", "rb6c64j07hb7d6gf3b9j", 0x4a24b23fU},
    {"abcdefghijklmnop", "ghddcp01ahvdpc4thk0l", 0xb5f8554cU},
    {"abcdefghijklmnopqrstuvw", "nki83d4tah51b6091a42", 0xbb138b44U},
    {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                 "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e", 31),
     "vsqg836m3ckktdm55pfq", 0x65be5e03U},
    {"the quick brown fox jumps over the lazy dog", "rl7497l4tpi9pb0dl616", 0x8f3f0c59U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    char name[32];
    std::memset(name, 'Z', sizeof(name));
    uint32_t ret = hashpath(c.in.data(), c.in.size(), name);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(ret, fold(hashmurmur(c.in.data(), c.in.size())));
    if (c.ret != 0) {
      EXPECT_EQ(ret, c.ret);
    }
  }
}

TEST(UtilHash, PathNamesOfLongKeysHaveTwentyDigitsBelowW) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (size_t size = 11; size < 300; size += 7) {
    std::string key = rnd.bytes(size);
    auto buf = exact(key);
    char name[32];
    std::memset(name, 'Z', sizeof(name));
    uint32_t ret = hashpath(buf.get(), size, name);
    SCOPED_TRACE(hex(key));
    ASSERT_EQ(std::strlen(name), 20u);
    EXPECT_EQ(name[0], static_cast<char>('g' + size % 16));
    for (int i = 1; i < 4; i++) EXPECT_TRUE(std::isdigit(name[i]) || std::islower(name[i]));
    for (int i = 4; i < 20; i++) {
      EXPECT_TRUE(std::isdigit(name[i]) || (name[i] >= 'a' && name[i] <= 'v')) << name;
    }
    EXPECT_EQ(ret, fold(hashmurmur(key.data(), size)));
  }
}

// ---- Variable-length numbers ----------------------------------------------------------------

TEST(UtilHash, PathNamesOfLongKeysTakeTheirEdgeBytesInGroupsOfThree) {
  // Flipping the low bit of one byte of a 40-byte key changes exactly the name character of the
  // group that byte belongs to (x mod 36 moves by one); middle bytes change none of c1..c3.
  const std::string key = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  ASSERT_EQ(key.size(), 40u);
  char base[32];
  hashpath(key.data(), key.size(), base);
  const struct { size_t byte; int group; } cases[] = {
    {0, 1}, {1, 1}, {2, 1}, {37, 1}, {38, 1}, {39, 1}, {3, 2}, {5, 2}, {34, 2}, {36, 2},
    {6, 3}, {8, 3}, {31, 3}, {33, 3}, {9, 0}, {20, 0}, {30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("byte " + std::to_string(c.byte));
    std::string other = key;
    other[c.byte] ^= 1;
    char name[32];
    hashpath(other.data(), other.size(), name);
    EXPECT_EQ(name[0], base[0]);
    for (int g = 1; g <= 3; g++) EXPECT_EQ(name[g] != base[g], g == c.group) << name;
    EXPECT_NE(std::string(name + 4), std::string(base + 4));  // the hashes see every byte
  }
}

TEST(UtilVarnum, WritesTheReferenceBytesAndReadsThemBack) {
  const struct { uint64_t num; const char* bytes; } cases[] = {
    {0, "00"},
    {127, "7f"},
    {128, "8100"},
    {300, "822c"},
    {16383, "ff7f"},
    {16384, "818000"},
    {1ULL << 63, "81808080808080808000"},
    {UINT64MAX, "81ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num);
    char buf[16];
    size_t len = writevarnum(buf, c.num);
    std::string out(buf, len);
    EXPECT_EQ(hex(out), c.bytes);
    auto in = exact(out);
    uint64_t num = 1;
    EXPECT_EQ(parsevarnum(in.get(), len, &num), len);
    EXPECT_EQ(num, c.num);
  }
}

TEST(UtilVarnum, LengthGrowsByOneByteEverySevenBits) {
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int bits = 0; bits <= 64; bits++) {
    for (int i = 0; i < 20; i++) {
      uint64_t num = bits == 0 ? 0 : 1ULL << (bits - 1);
      if (bits > 1) num |= rnd.uniform(UINT64MAX) >> (65 - bits);
      size_t want = bits <= 7 ? 1 : (bits + 6) / 7;
      char buf[16];
      ASSERT_EQ(writevarnum(buf, num), want) << num;
      uint64_t back = 0;
      ASSERT_EQ(parsevarnum(buf, sizeof(buf), &back), want);
      ASSERT_EQ(back, num);
    }
  }
}

TEST(UtilVarnum, ParseWithoutFinalByteInTheSizeGivesZero) {
  const struct { std::string in; size_t size; size_t ret; uint64_t num; } cases[] = {
    {"\x81\x80", 2, 0, 0},
    {std::string("\x81\x80\x00", 3), 8, 3, 16384},  // a size beyond the final byte is fine
    {std::string("\x81\x80\x00", 3), 2, 0, 0},
    {"\x05", 0, 0, 0},
    {std::string(40, '\xff'), 40, 0, 0},
    {std::string(40, '\x80') + "\x01", 41, 41, 1},  // leading zero groups are read as zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in) + " size " + std::to_string(c.size));
    // The bytes sit in an allocation of exactly min(size, bytes) so that an overread shows.
    auto buf = exact(c.in.substr(0, c.size));
    uint64_t num = 77;
    EXPECT_EQ(parsevarnum(buf.get(), c.size, &num), c.ret);
    EXPECT_EQ(num, c.num);
  }
}

// ---- Bucket primes ----------------------------------------------------------------------------

TEST(UtilPrime, NearbyPrimeGivesTheReferenceValues) {
  const uint64_t last = 7574121564787633ULL;
  const struct { uint64_t num; uint64_t want; } cases[] = {
    {0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 5}, {71, 71}, {72, 79}, {79, 79}, {80, 97},
    {76, 79}, {90, 97}, {1024, 1031}, {65536, 65537}, {1048576, 1048583},
    {33554432, 33554467}, {1073741824, 1073741827}, {1099511627776ULL, 1099511627791ULL},
    {7574121564787629ULL, last}, {last, last}, {last + 1, last + 1}, {UINT64MAX, UINT64MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(nearbyprime(c.num), c.want) << c.num;
}

TEST(UtilPrime, TableHoldsTheSmallestPrimeAtEveryQuarterPowerOfTwo) {
  // Walk the whole table through the function: each entry leads to the next one up.
  std::vector<uint64_t> table;
  for (uint64_t num = 0; table.size() < 300;) {
    uint64_t p = nearbyprime(num);
    if (p == num && !isprime(p)) break;  // beyond the last entry: the number itself
    table.push_back(p);
    num = p + 1;
  }
  ASSERT_EQ(table.size(), 207u);
  const std::vector<uint64_t> small = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29,
                                       31, 37, 41, 43, 47, 53, 59, 61, 67, 71};
  EXPECT_EQ(std::vector<uint64_t>(table.begin(), table.begin() + 20), small);
  for (int k = 25; k <= 211; k++) {
    uint64_t entry = table[20 + k - 25];
    uint64_t root = static_cast<uint64_t>(std::floor(std::pow(2.0L, k / 4.0L)));
    SCOPED_TRACE("k " + std::to_string(k));
    EXPECT_TRUE(isprime(entry)) << entry;
    EXPECT_GE(entry, root);
    for (uint64_t n = root; n < entry; n++) EXPECT_FALSE(isprime(n)) << n;
  }
}

// ---- Number parsing ---------------------------------------------------------------------------

TEST(UtilParse, AtoiTakesSignAndDigitsOnly) {
  const struct { const char* in; int64_t want; } cases[] = {
    {"  +42xyz", 42}, {"-", 0}, {"", 0}, {"-123", -123}, {"\t\n\r 7", 7}, {"007", 7},
    {"1 2", 1}, {"+-5", 0}, {" - 5", 0}, {"\x80" "5", 0}, {"12k", 12}, {"3.9", 3},
    {"9223372036854775807", INT64MAX}, {"-9223372036854775808", INT64MIN},
    {"9223372036854775808", INT64MIN},  // wraps without an overflow check
    {"18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(atoi(c.in), c.want) << hex(c.in);
}

TEST(UtilParse, AtoixAppliesUnitsAndClamps) {
  const struct { const char* in; int64_t want; } cases[] = {
    {"1k", 1024},
    {" -1.5 M", -1572864},
    {"1e3", 1LL << 60},  // "e" is the exa unit, not an exponent
    {"99999999999999999999", INT64MAX},
    {"-99999999999999999999", INT64MIN},
    {"abc", 0},
    {"", 0},
    {"k", 0},
    {"1.5", 1},
    {"-1.5", -1},
    {"0.5k", 512},
    {"2G", 1LL << 31},
    {"3T", 3LL << 40},
    {"1p", 1LL << 50},
    {"7E", 7LL << 60},
    {"8E", INT64MAX},
    {"-8E", INT64MIN},
    {"12 \t kb", 12288},
    {"1x", 1},
    {"+.25K", 256},
    {"1.0000000000000000001G", 1LL << 30},
    {"9223372036854775807", INT64MAX},
    {"-9223372036854775808", INT64MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(atoix(c.in), c.want) << c.in;
}

TEST(UtilParse, AtofReadsSixteenSignificantDigitsAndTheExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct { const char* in; double want; } cases[] = {
    {"-Inf", -inf},
    {"INFINITY", inf},
    {"+inF", inf},
    {"1.5e3", 1500},
    {"1.2345678901234567890e2", 123.4567890123456},
    {"0.000123", 0.000123},
    {"", 0},
    {"abc", 0},
    {"in", 0},
    {"  +2.5", 2.5},
    {"-.5", -0.5},
    {"5.", 5},
    {"1e-3", 0.001},
    {"1E 2", 100},
    {"1e+2", 100},
    {"1 e2", 1},
    {"2e", 2},
    {"12345678901234567890", 12345678901234567890.0},
    {"1.99999999999999999999", 1.999999999999999},
    {"0e99999999999999999999", 0},
    {"1e99999999999999999999", inf},
    {"1e-99999999999999999999", 0},
    {"-0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    double got = atof(c.in);
    if (std::isinf(c.want)) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_DOUBLE_EQ(got, c.want);
    }
  }
  for (const char* in : {"nan", "NaN", "-nan", " +nAn(1)"}) {
    double got = atof(in);
    EXPECT_TRUE(std::isnan(got)) << in;
    EXPECT_FALSE(std::signbit(got)) << in;
  }
}

TEST(UtilParse, AtofCountsSignificantDigitsFromTheFirstNonZeroOne) {
  // Exact comparisons: one digit more or less than sixteen gives another double in each row.
  const struct { const char* in; double want; } cases[] = {
    {"1.2345678901234567890e2", 123.4567890123456},
    {"1234567890123456.7", 1234567890123456.0},        // integer digits count too
    {"0.1234567890123456789", 0.1234567890123456},     // a zero integer part does not
    {"100.12345678901234567", 100.1234567890123},      // zeros after a non-zero digit do
    {"0.0000000000000001234", 1e-16},                  // zeros after the point count
    {"-9.999999999999999999", -9.999999999999999},
    {"12.345678901234567e-1", 1.234567890123456},
  };
  for (const auto& c : cases) EXPECT_EQ(atof(c.in), c.want) << c.in;
}

TEST(UtilParse, HugeAndGarbledTextNeverBreaksTheParsers) {
  const std::string digits(100000, '9');
  EXPECT_EQ(atoix(digits.c_str()), INT64MAX);
  EXPECT_EQ(atoix(("-" + digits + "k").c_str()), INT64MIN);
  EXPECT_EQ(atoix(("0." + std::string(100000, '1')).c_str()), 0);
  EXPECT_EQ(atof(digits.c_str()), std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(atof(("0." + digits).c_str()), 1.0);
  EXPECT_DOUBLE_EQ(atof(("1e" + std::string(100000, '0') + "2").c_str()), 100);
  (void)atoi(digits.c_str());  // wraps; only the absence of a fault matters

  // Random bytes: the parsers stay in bounds (ASan) and give values of their range.
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string alphabet = "0123456789+-.eEkKmMgGtTpPinfaINFA \t\x01\x7f\x80\xff";
  for (int i = 0; i < 3000; i++) {
    std::string str;
    size_t len = rnd.uniform(24);
    for (size_t j = 0; j < len; j++) {
      str.push_back(i % 2 == 0 ? alphabet[rnd.uniform(alphabet.size())]
                               : static_cast<char>(rnd.uniform(255) + 1));
    }
    auto buf = exact(str + '\0');
    (void)atoi(buf.get());
    (void)atoix(buf.get());
    (void)atof(buf.get());
  }
}

// ---- Formatting -------------------------------------------------------------------------------

TEST(UtilFormat, ConversionsRenderLikeTheReferenceTable) {
  int local = 0;
  char pbuf[64];
  std::snprintf(pbuf, sizeof(pbuf), "%p", static_cast<void*>(&local));
  const char* nullstr = nullptr;
  const struct { std::string got; std::string want; } cases[] = {
    {strprintf("%5s|", "ab"), "ab|"},
    {strprintf("%.1s|%-9s|", "abc", "de"), "abc|de|"},
    {fmt("%s", nullstr), "(null)"},
    {strprintf("%lld", -1LL), "-1"},
    {strprintf("%ld", static_cast<long>(INT64MIN)), "-9223372036854775808"},
    {strprintf("%d", -2147483647 - 1), "-2147483648"},
    {strprintf("%u", 4294967295U), "4294967295"},
    {strprintf("%llu", static_cast<unsigned long long>(UINT64MAX)), "18446744073709551615"},
    {strprintf("%zu", static_cast<size_t>(UINT64MAX)), "18446744073709551615"},
    {strprintf("%x %X %o", 255U, 255U, 8U), "ff FF 10"},
    {strprintf("%llx", 0x123456789abcdefULL), "123456789abcdef"},
    {strprintf("%05d|%-5d|%+d|% d|%.3d", 42, 42, 5, 5, 7), "00042|42   |+5| 5|007"},
    {strprintf("%08.3f|%-8.2e|", 3.14159, 31.4159), "0003.142|3.14e+01|"},
    {fmt("%hd %hhu %hhd", 70000, 300U, 200), "4464 44 -56"},
    {strprintf("%c%c", 'o', 'k'), "ok"},
    {strprintf("%e|%E|%g|%G", 1500.0, 1500.0, 0.0001, 1e-10), "1.500000e+03|1.500000E+03|0.0001|1E-10"},
    {strprintf("%f|%.0f", 0.5, 2.5), "0.500000|2"},
    {strprintf("%Lf", 1.25L), "1.250000"},
    {strprintf("%p", static_cast<void*>(&local)), pbuf},
    {fmt("%-30.3p|", static_cast<void*>(&local)), std::string(pbuf) + "|"},  // flags ignored
    // Any "l" or "L" reads a long double for floats and 64 bits for integers.
    {fmt("%lf|%llE", 1.5L, 2.0L), "1.500000|2.000000E+00"},
    {fmt("%Ld|%Lx", -(static_cast<int64_t>(1) << 40), static_cast<uint64_t>(1) << 40),
     "-1099511627776|10000000000"},
    {strprintf("100%%"), "100%"},
    {strprintf("%s=%d;%lld;%.1f;%s", "k", 1, 2LL, 3.0, "v"), "k=1;2;3.0;v"},
    {strprintf("no conversion"), "no conversion"},
    {strprintf("%s", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(UtilFormat, UnknownConversionsOutputNothingAndTakeNoArgument) {
  const struct { std::string got; std::string want; } cases[] = {
    {fmt("a%ib", 5), "ab"},
    {fmt("%i%d", 7, 8), "7"},          // %i takes no argument: %d gets the first
    {fmt("%n%s", "x"), "x"},           // %n writes nothing anywhere
    {fmt("%#x|", 255U), "x|"},         // "#" is no flag here: it ends the conversion
    {fmt("%*d|", 3, 4), "d|"},
    {fmt("%5%|"), "%|"},
    {fmt("%lc", static_cast<uint64_t>('A')), "A"},  // "l" reads 64 bits; the byte is printed
    {fmt("%ls", "wide"), "wide"},
    {fmt("%5.3.2d", 42), "  042"},    // a second "." is dropped
    {fmt("%l5d", static_cast<int64_t>(-3)), "   -3"},  // length characters anywhere in the run
    {fmt("%hlld", static_cast<int64_t>(1) << 40), "1099511627776"},
    {fmt("%Lf", 0.5L), "0.500000"},
    {fmt("%zd", -(static_cast<int64_t>(1) << 40)), "-1099511627776"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(UtilFormat, FormatEndingInsideAConversionEndsTheOutput) {
  const struct { const char* format; std::string want; } cases[] = {
    {"ab%", "ab"},
    {"ab%5", "ab"},
    {"ab%-08.3ll", "ab"},
    {"%", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.format), c.want) << c.format;
  // After thirty run characters the next one is the conversion character, whatever it is.
  EXPECT_EQ(fmt(("%" + std::string(31, '1') + "d|").c_str()), "d|");
  EXPECT_EQ(fmt(("%" + std::string(29, '-') + "3d|").c_str(), 5), "5  |");
}

TEST(UtilFormat, LongRenderingsAreCutAtOneHundredTwentySevenCharacters) {
  const std::string cut = std::string(127, ' ') + "*";
  const struct { std::string got; std::string want; } cases[] = {
    {strprintf("%.200f", 1.0), "1." + std::string(125, '0') + "*"},
    {strprintf("%f", 1e300), whole("%f", 1e300).substr(0, 127) + "*"},
    {strprintf("%.125f", 0.5), whole("%.125f", 0.5)},  // 127 characters: kept whole
    {strprintf("%.126f", 0.5), whole("%.125f", 0.5).substr(0, 127) + "*"},  // 128: cut
    {strprintf("%127.0f|", 1.0), std::string(126, ' ') + "1|"},
    {strprintf("%128.0f|", 1.0), cut + "|"},
    {strprintf("%.300Le", 1.0L), "1." + std::string(125, '0') + "*"},
    // Integer conversions with a width or precision of 128 or more are cut alike.
    {strprintf("%200d|", 5), cut + "|"},
    {strprintf("%-200d|", 5), "5" + std::string(126, ' ') + "*|"},
    {strprintf("%.200u", 5U), std::string(127, '0') + "*"},
    {strprintf("%0150lld", -1LL), "-" + std::string(126, '0') + "*"},
    {strprintf("%300llx", 255ULL), cut},
    {strprintf("%200c", 'x'), cut},
    {strprintf("%127d|", 5), std::string(126, ' ') + "5|"},
    {strprintf("%s", std::string(1000, 'a').c_str()), std::string(1000, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A width the platform cannot render gives no text rather than a fault.
  EXPECT_LE(fmt("%99999999999999999999d|", 5).size(), 129u);
}

// What the platform's formatter renders, cut as the library cuts: "(none)" when it fails.
template <typename T>
std::string platform_cut(const std::string& format, T value) {
  char buf[128];
  int len = std::snprintf(buf, sizeof(buf), format.c_str(), value);
  if (len < 0) return "(none)";
  return len < 128 ? std::string(buf, len) : std::string(buf, 127) + "*";
}

// Any text of the formatter, "(none)" for an empty one, to compare with platform_cut.
template <typename T>
std::string library_cut(const std::string& format, T value) {
  std::string str = fmt(format.c_str(), value);
  return str.empty() ? "(none)" : str;
}

TEST(UtilFormat, HugeWidthsAndPrecisionsKeepTheFirstCharactersOfTheWholeRendering) {
  // Renderings of up to two thousand million characters, of which the first 127 are kept.
  const std::string spaces = std::string(127, ' ') + "*";
  const std::string zeros = std::string(127, '0') + "*";
  const struct { std::string got; std::string want; } cases[] = {
    {fmt("%2000000000d|", 5), spaces + "|"},
    {fmt("%-2000000000d|", -5), "-5" + std::string(125, ' ') + "*|"},
    {fmt("%02000000000d", -5), "-" + zeros.substr(1)},
    {fmt("%.2000000000u", 5U), zeros},
    // Padding of eight: what the width adds to the precision and the sign or blank.
    {fmt("%1999999999.1999999990lld", static_cast<int64_t>(-1)),
     std::string(8, ' ') + "-" + zeros.substr(9)},
    {fmt("% 1999999999.1999999990lld", static_cast<int64_t>(1)),
     std::string(9, ' ') + zeros.substr(9)},
    {fmt("%2000000000c", static_cast<unsigned>('x')), spaces},
    {fmt("%.2000000000c", static_cast<unsigned>('x')), "x"},  // no precision for a byte
    {fmt("%.100000000f", 1.5), "1.5" + zeros.substr(3)},
    {fmt("%.100000000Le", 1.5L), "1.5" + zeros.substr(3)},
    {fmt("%-100000000.3e|", 1.5), "1.500e+00" + spaces.substr(9) + "|"},
    {fmt("%0100000000.1f", -2.0), "-" + zeros.substr(1)},
    {fmt("%-0100000000.1f", -2.0), "-2.0" + spaces.substr(4)},
    {fmt("%100000000g|", 0.5), spaces + "|"},
    // "g" drops the trailing zeros: the exact value of the double nearest 0.1, whole.
    {fmt("%.2000000000g", 0.1), whole("%.100g", 0.1)},
    {fmt("%.2000000000f", std::nan("")), whole("%f", std::nan(""))},
    // At most 2147483647 characters in all; a longer rendering, or a width or precision
    // beyond that, gives no text, as the platform's formatter gives none.
    {fmt("%+.2147483646d", 7), "+" + zeros.substr(1)},
    {fmt("%2147483647.2147483646d", -7), "-" + zeros.substr(1)},
    {fmt("%2147483647f|", 1.0), spaces + "|"},
    {fmt("%+.2147483647d|", 7), "|"},
    {fmt("%2147483648d|", 7), "|"},
    {fmt("%.2147483648d|", 7), "|"},
    {fmt("%-.99999999999999999999d|", 7), "|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(UtilFormat, WidthsAndPrecisionsBeyondAHundredThousandRenderLikeThePlatform) {
  // Short enough for the platform's formatter to render whole; far above what the library
  // hands over to it at once.
  const char* const flagsets[] = {"", "-", "0", "+ ", "-0"};
  const char* const widths[] = {"", "5", "100000", "100127"};
  const char* const precs[] = {"", ".", ".3", ".100000"};
  const double dvals[] = {-1.5, 1e300, 4.9e-324, -HUGE_VAL, std::nan("")};
  const long double lvals[] = {-0.1L};
  const int64_t ivals[] = {0, -1, INT64MIN, INT64MAX, 255};
  int checked = 0;
  for (const char* flags : flagsets) {
    for (const char* width : widths) {
      for (const char* prec : precs) {
        const std::string spec = std::string("%") + flags + width + prec;
        if (spec.find("100") == std::string::npos) {
          continue;  // short specifications are the reference table's
        }
        SCOPED_TRACE(spec);
        for (const char* conv : {"d", "u", "o", "x", "X"}) {
          for (int64_t num : ivals) {
            EXPECT_EQ(library_cut(spec + "ll" + conv, num), platform_cut(spec + "ll" + conv, num));
            int32_t inum = static_cast<int32_t>(num);
            EXPECT_EQ(library_cut(spec + conv, inum), platform_cut(spec + conv, inum));
            checked += 2;
          }
        }
        EXPECT_EQ(library_cut(spec + "c", 'q'), platform_cut(spec + "c", 'q'));
        for (const char* conv : {"f", "e", "G"}) {
          for (double num : dvals) {
            EXPECT_EQ(library_cut(spec + conv, num), platform_cut(spec + conv, num));
          }
          for (long double num : lvals) {
            EXPECT_EQ(library_cut(spec + "L" + conv, num), platform_cut(spec + "L" + conv, num));
          }
          checked += 6;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(UtilFormat, AppendingFormAddsToTheString) {
  std::string str = "head:";
  strprintf(&str, "%d,%s", 1, "two");
  strprintf(&str, "%c", '!');
  EXPECT_EQ(str, "head:1,two!");
  std::string big;
  for (int i = 0; i < 1000; i++) strprintf(&big, "%04d", i);
  EXPECT_EQ(big.size(), 4000u);
  EXPECT_EQ(big.substr(3992), "09980999");
}

TEST(UtilFormat, ArgumentFreeFormatsOfAnyShapeAreSafe) {
  // Random formats whose conversions take no argument: the formatter never reads one.
  zbtest::Rnd rnd(zbtest::test_seed());
  const std::string alphabet = "%0123456789 .+-hlLz#*inyq!";
  for (int i = 0; i < 3000; i++) {
    std::string format;
    size_t len = rnd.uniform(40);
    for (size_t j = 0; j < len; j++) format.push_back(alphabet[rnd.uniform(alphabet.size())]);
    std::string out = fmt(format.c_str());
    EXPECT_LE(out.size(), format.size());
  }
}

// ---- Text ---------------------------------------------------------------------------------------

TEST(UtilText, SplitKeepsEmptyPieces) {
  const struct { std::string in; char delim; std::vector<std::string> want; } cases[] = {
    {"a,,b", ',', {"a", "", "b"}},
    {"", ',', {""}},
    {",", ',', {"", ""}},
    {",a,", ',', {"", "a", ""}},
    {"abc", ',', {"abc"}},
    {std::string("a\0b", 3), '\0', {"a", "b"}},
    {"k=v\tx", '\t', {"k=v", "x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"stale", "pieces"};
    EXPECT_EQ(strsplit(c.in, c.delim, &out), c.want.size()) << hex(c.in);
    EXPECT_EQ(out, c.want) << hex(c.in);
  }
}

TEST(UtilText, Utf8DecodesEveryFormAndDropsMalformedOnes) {
  const struct { std::string in; std::vector<uint32_t> want; } cases[] = {
    {"", {}},
    {"az", {'a', 'z'}},
    {"\xC3\xA9", {0xE9}},
    {"\xE3\x81\x82", {0x3042}},
    {"\xF0\x9F\x98\x80", {0x1F600}},
    {"\xF8\x88\x80\x80\x80", {0x200000}},
    {"\xFC\x84\x80\x80\x80\x80", {0x4000000}},
    {"\xFD\xBF\xBF\xBF\xBF\xBF", {0x7FFFFFFF}},
    {"\xC0\x80z", {'z'}},                      // overlong forms consume all their bytes
    {"\xE0\x80\x80z", {'z'}},
    {"\xF0\x8F\xBF\xBFz", {'z'}},
    {"\xF8\x87\xBF\xBF\xBFz", {'z'}},
    {"\xFC\x83\xBF\xBF\xBF\xBFz", {'z'}},
    {"\xC2\x80", {0x80}},
    {"\xE0\xA0\x80", {0x800}},
    {"\xF0\x90\x80\x80", {0x10000}},
    {"\xFE\xFF" "a", {'a'}},
    {"\x80" "A", {}},                          // a stray continuation byte leads a 2-byte form
    {"\xBF\xBF", {0x7FF}},                     // so two of them can make a character
    {"\xC3" "a", {0xE1}},                      // continuation bytes are not checked
    {"\xC3", {}},                              // cut by the end: nothing
    {"\xE3\x81", {}},
    {"\xF0\x9F\x98", {0x7D8}},              // the lead goes; 9F 98 is a 2-byte form
    {"a\xE3\x81\x82\xC3\xA9z", {'a', 0x3042, 0xE9, 'z'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.in), c.want) << hex(c.in);
    EXPECT_EQ(decode_sized(c.in), c.want) << hex(c.in);
  }
}

TEST(UtilText, Utf8WithLengthTreatsZeroBytesAsCharactersAndStopsAtTheEnd) {
  const struct { std::string in; size_t size; std::vector<uint32_t> want; } cases[] = {
    {std::string("a\0b", 3), 3, {'a', 0, 'b'}},
    {"\xC3\xA9", 1, {}},                       // bytes past the end count as zero bytes
    {"\xE3\x81\x82", 2, {}},
    {std::string("\xC3\0\xA9", 3), 3, {0}},    // a zero continuation: only the lead is used up
    {std::string("\xE3\x81\0z", 4), 4, {0, 'z'}},
    {"abc", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in) + " size " + std::to_string(c.size));
    auto buf = exact(c.in.substr(0, c.size));
    std::vector<uint32_t> ucs(c.size + 1, 0xdead);
    size_t num = 12345;
    strutftoucs(buf.get(), c.size, ucs.data(), &num);
    ucs.resize(num);
    EXPECT_EQ(ucs, c.want);
  }
  // Random bytes: never more code points than bytes, never a read past the given size.
  zbtest::Rnd rnd(zbtest::test_seed());
  for (int i = 0; i < 2000; i++) {
    std::string str = rnd.bytes(rnd.uniform(20));
    auto buf = exact(str);
    std::vector<uint32_t> ucs(str.size() + 1);
    size_t num = 0;
    strutftoucs(buf.get(), str.size(), ucs.data(), &num);
    ASSERT_LE(num, str.size());
  }
}

TEST(UtilText, EditDistancesMatchTheReferenceValues) {
  const struct { std::string a, b; uint32_t want; } bytes[] = {
    {"kitten", "sitting", 3}, {"", "", 0}, {"", "abc", 3}, {"abc", "", 3},
    {"flaw", "lawn", 2}, {"abc", "abc", 0}, {std::string("a\0c", 3), "abc", 1},
    {std::string(255, 'a'), "", 255}, {std::string(256, 'a'), "", 256},
    {std::string(300, 'a'), std::string(300, 'b'), 300}, {std::string(255, 'a'), std::string(255, 'b'), 255},
  };
  for (const auto& c : bytes) {
    EXPECT_EQ(memdist(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.want) << c.a << "/" << c.b;
  }
  const struct { const char* a; const char* b; uint32_t want; } utf[] = {
    {"\xE3\x81\x82\xE3\x81\x84", "\xE3\x81\x82", 1},
    {"\xC3\xA9t\xC3\xA9", "ete", 2},
    {"", "\xF0\x9F\x98\x80", 1},
    {"kitten", "sitting", 3},
  };
  for (const auto& c : utf) EXPECT_EQ(strutfdist(c.a, c.b), c.want) << c.a << "/" << c.b;
  const uint32_t a[] = {0x10000, 0x20000, 7}, b[] = {0x20000, 7, 8};
  EXPECT_EQ(strucsdist(a, 3, b, 3), 2u);
  EXPECT_EQ(strucsdist(a, 0, b, 2), 2u);
}

TEST(UtilText, EditDistancesAgreeWithTheWholeTableAtEverySize) {
  // Sizes on both sides of 255 (byte or 32-bit cells) and of the stack limits.
  zbtest::Rnd rnd(zbtest::test_seed());
  const size_t sizes[] = {0, 1, 2, 30, 44, 45, 200, 255, 256, 511, 600};
  for (size_t asiz : sizes) {
    for (size_t bsiz : {size_t(0), size_t(3), size_t(255), size_t(256), size_t(520)}) {
      std::vector<unsigned char> a(asiz), b(bsiz);
      for (auto& c : a) c = 'a' + rnd.uniform(3);
      for (auto& c : b) c = 'a' + rnd.uniform(3);
      SCOPED_TRACE(std::to_string(asiz) + "x" + std::to_string(bsiz));
      const uint32_t want = naivedist(a, b);
      EXPECT_EQ(memdist(a.data(), a.size(), b.data(), b.size()), want);
      std::vector<uint32_t> ua(a.begin(), a.end()), ub(b.begin(), b.end());
      for (auto& c : ua) c += 0x3000;
      for (auto& c : ub) c += 0x3000;
      EXPECT_EQ(strucsdist(ua.data(), ua.size(), ub.data(), ub.size()), want);
      // The same letters as three-byte characters: strutfdist counts code points.
      std::string sa, sb;
      for (unsigned char c : a) sa += std::string("\xE3\x81") + static_cast<char>(0x80 + c - 'a');
      for (unsigned char c : b) sb += std::string("\xE3\x81") + static_cast<char>(0x80 + c - 'a');
      EXPECT_EQ(strutfdist(sa.c_str(), sb.c_str()), want);
    }
  }
}

// ---- System -------------------------------------------------------------------------------------

TEST(UtilSystem, ClockProcessAndEnvironmentAnswer) {
  double now = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(zembra::time(), now, 5.0);
  EXPECT_EQ(zembra::getpid(), static_cast<int64_t>(::getpid()));
  ASSERT_EQ(::setenv("ZBUTIL_TEST_VAR", "value", 1), 0);
  ASSERT_NE(zembra::getenv("ZBUTIL_TEST_VAR"), nullptr);
  EXPECT_STREQ(zembra::getenv("ZBUTIL_TEST_VAR"), "value");
  ASSERT_EQ(::unsetenv("ZBUTIL_TEST_VAR"), 0);
  EXPECT_EQ(zembra::getenv("ZBUTIL_TEST_VAR"), nullptr);
  EXPECT_EQ(PAGESIZ, ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(CLOCKTICK, ::sysconf(_SC_CLK_TCK));
  setstdiobin();
}

TEST(UtilSystem, SysinfoAddsTimesAndMemoryToTheMap) {
  std::map<std::string, std::string> info = {{"other", "kept"}};
  getsysinfo(&info);
  EXPECT_EQ(info["other"], "kept");
  for (const char* key : {"ru_utime", "ru_stime"}) {
    ASSERT_EQ(info.count(key), 1u) << key;
    const std::string& val = info[key];
    ASSERT_GE(val.size(), 8u) << val;
    EXPECT_EQ(val[val.size() - 7], '.') << val;  // "%0.6f"
    EXPECT_GE(std::strtod(val.c_str(), nullptr), 0.0);
  }
  ASSERT_EQ(info.count("mem_rss"), 1u);
  EXPECT_GT(atoi(info["mem_rss"].c_str()), 4096);
  EXPECT_EQ(info["mem_peak"], info["mem_rss"]);
  EXPECT_EQ(info["mem_size"], info["mem_rss"]);
}

TEST(UtilSystem, MapallocGivesZeroedRegionsAndThrowsWhenExhausted) {
  for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(1) << 22}) {
    auto* mem = static_cast<unsigned char*>(mapalloc(size));
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mem) % 16, 0u);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(mem[i], 0) << i;
    std::memset(mem, 0xab, size);
    mapfree(mem);
  }
  mapfree(nullptr);
  EXPECT_THROW(mapalloc(std::numeric_limits<size_t>::max()), std::bad_alloc);
  EXPECT_THROW(mapalloc(std::numeric_limits<size_t>::max() - 16), std::bad_alloc);
  EXPECT_THROW(mapalloc(std::numeric_limits<size_t>::max() / 2), std::bad_alloc);
}

}  // namespace
}  // namespace zembra
