// zbcompare_test.cc: the built-in key orders.
#include "zbcompare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zbtest.h"

namespace {

using zembra::Comparator;

int sign(int32_t num) { return num < 0 ? -1 : num > 0 ? 1 : 0; }

int cmp(Comparator* comp, const std::string& a, const std::string& b) {
  return sign(comp->compare(a.data(), a.size(), b.data(), b.size()));
}

struct Case {
  std::string a, b;
  int order;  // sign of compare(a, b)
};

void expect_orders(Comparator* comp, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
    EXPECT_EQ(cmp(comp, c.a, c.b), c.order);
    EXPECT_EQ(cmp(comp, c.b, c.a), -c.order);
  }
}

TEST(LexicalComparator, OrdersUnsignedBytesWithPrefixFirst) {
  expect_orders(zembra::LEXICALCOMP, {
      {"a", "ab", -1}, {"ab", "b", -1}, {"a", "b", -1}, {"", "", 0}, {"", "a", -1},
      {"abc", "abc", 0}, {"\xff", "z", 1}, {"\x80", "\x7f", 1}, {std::string("a\0", 2), "a", 1},
      {std::string("a\0b", 3), "a\x01", -1},
  });
  // The difference itself: of the bytes, else of the sizes.
  EXPECT_EQ(zembra::LEXICALCOMP->compare("a", 1, "c", 1), -2);
  EXPECT_EQ(zembra::LEXICALCOMP->compare("abcd", 4, "a", 1), 3);
}

TEST(DecimalComparator, OrdersByLeadingNumberThenLexically) {
  const std::string frac16 = "0.1234567890123456";
  expect_orders(zembra::DECIMALCOMP, {
      {"9", "10", -1},
      {"-5", "3", -1},
      {"  42", "42", -1},          // equal values; a blank sorts before the digit
      {"42", "42", 0},
      {"\t\x7f" "7", "6", 1},      // control bytes and DEL are skipped
      {"1.25", "1.5", -1},
      {"1.5", "1.50", -1},         // equal values, then lexical
      {"-0.5", "0.5", -1},
      {"-1.5", "-1.25", -1},       // the fraction takes the sign
      {"-0", "0", -1},             // equal values, lexical tie-break
      {"abc", "xyz", -1},          // both 0
      {"abc", "1", -1},
      {"-abc", "abc", -1},         // both 0, lexical
      {"+5", "3", -1},             // "+" ends the number: value 0
      {"12abc", "12", 1},          // equal values, lexical
      {"5.", "5", 1},              // a "." without a digit after it is no fraction
      {"5.x", "5", 1},             // 0 fraction, then lexical
      {"3.9", "4", -1},
      {"10", "9.99999", 1},
      {frac16 + "7", frac16 + "8", -1},  // the 17th fraction digit only in the tie-break
      {frac16 + "9", "0.1234567890123457", -1},
      {"0.1234567890123457", frac16, 1},
      // The leading zero makes the lexical order disagree: the 16th fraction digit decides by
      // value, the 17th is left to the lexical tie-break.
      {"00.1234567890123455", frac16, -1},
      {"00" + frac16.substr(1) + "8", frac16 + "9", 1},
      {"18446744073709551616", "0", 1},  // 2^64 wraps to 0, then lexical "1" > "0"
      {"9223372036854775808", "0", -1},      // 2^63 wraps to the minimum
  });
}

TEST(DecimalComparator, SortsAMixedListAsNumbers) {
  std::vector<std::string> keys = {"10", "-3", "2.5", "abc", "2", " 7", "-3.5", "0", "100",
                                   "2.50"};
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return cmp(zembra::DECIMALCOMP, a, b) < 0;
  });
  const std::vector<std::string> expect = {"-3.5", "-3", "0", "abc", "2", "2.5", "2.50", " 7",
                                           "10", "100"};
  EXPECT_EQ(keys, expect);
}

// A copy of the key followed by the tail in an allocation of exactly their size; the key's
// size is what the comparator is told.
std::unique_ptr<char[]> padded(const std::string& key, const std::string& tail) {
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(key.size() + tail.size(), 1)]);
  std::memcpy(buf.get(), key.data(), key.size());
  std::memcpy(buf.get() + key.size(), tail.data(), tail.size());
  return buf;
}

TEST(DecimalComparator, ReadsNoByteBeyondEitherKey) {
  // Keys that end inside each step of the scan. With nothing after them (ASan shows a read
  // past the end), or with digits or a fraction after them, the order stays the same.
  const std::vector<std::string> keys = {"", " ", "\x7f", "-", " -", "7", "-7", "7.", "-7.",
                                         "7.5", "7.55", "0." + std::string(20, '9'), "12x",
                                         "1.2.3", std::string(30, '9')};
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      SCOPED_TRACE("'" + a + "' vs '" + b + "'");
      auto abare = padded(a, ""), bbare = padded(b, "");
      const int want = sign(zembra::DECIMALCOMP->compare(abare.get(), a.size(), bbare.get(),
                                                         b.size()));
      for (const char* tail : {"9", ".5", "5.5"}) {
        auto abuf = padded(a, tail), bbuf = padded(b, tail);
        EXPECT_EQ(sign(zembra::DECIMALCOMP->compare(abuf.get(), a.size(), bbuf.get(), b.size())),
                  want) << tail;
      }
    }
  }
}

TEST(LexicalDescendingComparator, NegatesTheAscendingOrders) {
  zbtest::Rnd rnd(zbtest::test_seed());
  std::vector<std::string> keys = {"", "a", "ab", "b", "\xff", "9", "10", "-5", "1.5", "1.50",
                                   "  42", "42", "-0", "0", "abc"};
  for (int i = 0; i < 50; i++) keys.push_back(rnd.bytes(rnd.uniform(6)));
  for (int i = 0; i < 50; i++) {
    keys.push_back(std::to_string(static_cast<int>(rnd.uniform(2000)) - 1000) + "." + rnd.key(100));
  }
  const struct { Comparator* asc; Comparator* desc; } pairs[] = {
      {zembra::LEXICALCOMP, zembra::LEXICALDESCCOMP},
      {zembra::DECIMALCOMP, zembra::DECIMALDESCCOMP},
  };
  for (const auto& p : pairs) {
    for (const std::string& a : keys) {
      for (const std::string& b : keys) {
        ASSERT_EQ(p.desc->compare(a.data(), a.size(), b.data(), b.size()),
                  -p.asc->compare(a.data(), a.size(), b.data(), b.size()));
      }
    }
  }
}

}  // namespace
