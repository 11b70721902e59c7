// zbcompare.cc: the built-in key orders.
#include "zbcompare.h"

namespace zembra {

namespace {

// The leading number of a key: the sign, the integer part and where the scan stopped.
struct Decimal {
  int64_t sign;
  int64_t num;     // integer part times the sign, wrapping on overflow
  size_t end;      // position after the integer digits
};

Decimal parse_decimal(const char* kbuf, size_t ksiz) {
  const unsigned char* rp = reinterpret_cast<const unsigned char*>(kbuf);
  size_t i = 0;
  while (i < ksiz && (rp[i] <= 0x20 || rp[i] == 0x7f)) i++;
  int64_t sign = 1;
  if (i < ksiz && rp[i] == '-') {
    sign = -1;
    i++;
  }
  uint64_t num = 0;  // unsigned, so that overflow wraps without undefined behaviour
  while (i < ksiz && rp[i] >= '0' && rp[i] <= '9') {
    num = num * 10 + (rp[i] - '0');
    i++;
  }
  return {sign, static_cast<int64_t>(num * static_cast<uint64_t>(sign)), i};
}

// Whether the key continues at the position with "." and at least one more byte.
bool has_fraction(size_t pos, const char* kbuf, size_t ksiz) {
  return pos + 1 < ksiz && kbuf[pos] == '.';
}

// Up to 16 digits after the "." at the position, as a signed fraction.
long double parse_fraction(const Decimal& dec, const char* kbuf, size_t ksiz) {
  if (!has_fraction(dec.end, kbuf, ksiz)) return 0;
  long double frac = 0;
  long double base = 1;
  size_t i = dec.end + 1;
  for (int k = 0; k < 16 && i < ksiz && kbuf[i] >= '0' && kbuf[i] <= '9'; k++, i++) {
    base *= 10;
    frac += (kbuf[i] - '0') / base;
  }
  return frac * dec.sign;
}

// The lexical order, shared by the ascending comparator and the decimal tie-break.
int32_t compare_lexical(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) {
  const unsigned char* ap = reinterpret_cast<const unsigned char*>(akbuf);
  const unsigned char* bp = reinterpret_cast<const unsigned char*>(bkbuf);
  size_t msiz = aksiz < bksiz ? aksiz : bksiz;
  for (size_t i = 0; i < msiz; i++) {
    if (ap[i] != bp[i]) return static_cast<int32_t>(ap[i]) - static_cast<int32_t>(bp[i]);
  }
  // Difference of the low 32 bits of the sizes; keys are far below 2 GiB, so the sign holds.
  return static_cast<int32_t>(static_cast<uint32_t>(aksiz) - static_cast<uint32_t>(bksiz));
}

}  // namespace

LexicalComparator lexicalfunc;
DecimalComparator decimalfunc;
LexicalDescendingComparator lexicaldescfunc;
DecimalDescendingComparator decimaldescfunc;
LexicalComparator* const LEXICALCOMP = &lexicalfunc;
DecimalComparator* const DECIMALCOMP = &decimalfunc;
LexicalDescendingComparator* const LEXICALDESCCOMP = &lexicaldescfunc;
DecimalDescendingComparator* const DECIMALDESCCOMP = &decimaldescfunc;

int32_t LexicalComparator::compare(const char* akbuf, size_t aksiz, const char* bkbuf,
                                   size_t bksiz) {
  return compare_lexical(akbuf, aksiz, bkbuf, bksiz);
}

int32_t DecimalComparator::compare(const char* akbuf, size_t aksiz, const char* bkbuf,
                                   size_t bksiz) {
  Decimal adec = parse_decimal(akbuf, aksiz);
  Decimal bdec = parse_decimal(bkbuf, bksiz);
  if (adec.num < bdec.num) return -1;
  if (adec.num > bdec.num) return 1;
  if (has_fraction(adec.end, akbuf, aksiz) || has_fraction(bdec.end, bkbuf, bksiz)) {
    long double afrac = parse_fraction(adec, akbuf, aksiz);
    long double bfrac = parse_fraction(bdec, bkbuf, bksiz);
    if (afrac < bfrac) return -1;
    if (afrac > bfrac) return 1;
  }
  return compare_lexical(akbuf, aksiz, bkbuf, bksiz);
}

int32_t LexicalDescendingComparator::compare(const char* akbuf, size_t aksiz, const char* bkbuf,
                                             size_t bksiz) {
  return -comp_.compare(akbuf, aksiz, bkbuf, bksiz);
}

int32_t DecimalDescendingComparator::compare(const char* akbuf, size_t aksiz, const char* bkbuf,
                                             size_t bksiz) {
  return -comp_.compare(akbuf, aksiz, bkbuf, bksiz);
}

}  // namespace zembra
