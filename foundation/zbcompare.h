// zbcompare.h: key comparators: the Comparator interface and the four built-in orders, whose
// singletons are built when the library is loaded.
#ifndef ZEMBRA_ZBCOMPARE_H
#define ZEMBRA_ZBCOMPARE_H

#include <cstddef>
#include <cstdint>

namespace zembra {

// A three-way order of byte strings: negative when a sorts before b, 0 when equal, positive
// after; only the sign is meaningful. Implementations must be safe to call from many threads.
class Comparator {
 public:
  virtual ~Comparator() {}
  virtual int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) = 0;
};

// Frozen order (stored trees depend on it): bytes as unsigned values, a proper prefix first.
class LexicalComparator : public Comparator {
 public:
  int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) override;
};

// Frozen order: the value of a leading decimal number (after blanks and control bytes, with an
// optional "-" and up to 16 fraction digits), ties broken by the lexical order.
class DecimalComparator : public Comparator {
 public:
  int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) override;
};

// The lexical order reversed.
class LexicalDescendingComparator : public Comparator {
 public:
  int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) override;

 private:
  LexicalComparator comp_;
};

// The decimal order reversed.
class DecimalDescendingComparator : public Comparator {
 public:
  int32_t compare(const char* akbuf, size_t aksiz, const char* bkbuf, size_t bksiz) override;

 private:
  DecimalComparator comp_;
};

// The singletons and the exported pointers to them; callers may compare a comparator pointer
// with these to tell which built-in order it is.
extern LexicalComparator lexicalfunc;
extern DecimalComparator decimalfunc;
extern LexicalDescendingComparator lexicaldescfunc;
extern DecimalDescendingComparator decimaldescfunc;
extern LexicalComparator* const LEXICALCOMP;
extern DecimalComparator* const DECIMALCOMP;
extern LexicalDescendingComparator* const LEXICALDESCCOMP;
extern DecimalDescendingComparator* const DECIMALDESCCOMP;

}  // namespace zembra

#endif  // ZEMBRA_ZBCOMPARE_H
