// zbregex_test.cc: matching and replacing with POSIX extended regular expressions.
#include "zbregex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using zembra::Regex;

TEST(Regex, ReplacesEveryMatchWithExpandedReferences) {
  const struct { const char* pattern; const char* text; const char* alt; const char* expect; }
  cases[] = {
      {"[0-9]+", "a1b22", "<$&>", "a<1>b<22>"},
      {"(a)(b)", "xaby", "$2$1$9$$", "xba$y"},
      {"x*", "abc", "-", "-abc"},               // an empty match at the start ends replacing
      {"b", "abcb", "[$0]", "a[b]c[b]"},
      {"(b)|(c)", "abc", "<$1|$2>", "a<b|><|c>"},  // a group not taking part gives nothing
      {"b", "abc", "$", "ac"},                  // a dollar at the very end gives nothing
      {"b", "abc", "$x$\\", "ax\\c"},           // a dollar before another character gives it
      {"^a", "aaa", "X", "Xaa"},                // later searches are not at a line start
      {"a$", "aaa", "X", "aaX"},
      {"z", "abc", "-", "abc"},                 // no match: the text unchanged
      {"[a-c]", "abcd", "", "d"},
      {"c+", "accc", "$&$&", "acccccc"},        // the match ends the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    Regex regex;
    ASSERT_TRUE(regex.compile(c.pattern));
    EXPECT_EQ(regex.replace(c.text, c.alt), c.expect);
  }
}

TEST(Regex, MatchesAnywhereWithOptions) {
  const struct { const char* pattern; uint32_t opts; const char* text; bool match; } cases[] = {
      {"b+c", 0, "abbcd", true},
      {"^b", 0, "abc", false},
      {"ABC", 0, "xabcx", false},
      {"ABC", Regex::REGEX_CASELESS, "xabcx", true},
      {"ABC", Regex::REGEX_CASELESS | Regex::REGEX_TEST_ONLY, "xabcx", true},
      {"a|b", Regex::REGEX_TEST_ONLY, "zzb", true},
      {"(x)(y)", Regex::REGEX_TEST_ONLY, "xz", false},
      {"", 0, "anything", true},
      {"", 0, "", true},
      {"a{2,}", 0, "ab a", false},                // extended syntax: intervals
      {"a{2,}", 0, "baab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    Regex regex;
    ASSERT_TRUE(regex.compile(c.pattern, c.opts));
    EXPECT_EQ(regex.match(c.text), c.match);
  }
}

TEST(Regex, MatchOnlyPatternsReplaceNothing) {
  Regex regex;
  ASSERT_TRUE(regex.compile("b", Regex::REGEX_TEST_ONLY));
  EXPECT_TRUE(regex.match("abc"));
  EXPECT_EQ(regex.replace("abc", "-"), "abc");
  // A later pattern compiled without the option replaces again.
  ASSERT_TRUE(regex.compile("c"));
  EXPECT_EQ(regex.replace("abc", "-"), "ab-");
  EXPECT_FALSE(regex.match("xyz"));
  // An empty pattern is always compiled for matching only.
  ASSERT_TRUE(regex.compile(""));
  EXPECT_TRUE(regex.match("abc"));
  EXPECT_EQ(regex.replace("abc", "-"), "abc");
}

TEST(Regex, InvalidPatternLeavesNothingCompiled) {
  Regex regex;
  EXPECT_FALSE(regex.match("abc"));
  EXPECT_EQ(regex.replace("abc", "-"), "abc");
  ASSERT_TRUE(regex.compile("b"));
  EXPECT_TRUE(regex.match("abc"));
  for (const char* bad : {"(", "a[", "*a", "a{2", "[z-a]", "a\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(regex.compile(bad));
    EXPECT_FALSE(regex.match("abc"));
    EXPECT_FALSE(regex.match(""));
    EXPECT_EQ(regex.replace("abc", "-"), "abc");
  }
  ASSERT_TRUE(regex.compile("c"));
  EXPECT_TRUE(regex.match("abc"));
}

TEST(Regex, TextAfterAZeroByteIsKept) {
  Regex regex;
  ASSERT_TRUE(regex.compile("a"));
  const std::string text("ba\0ca", 5);
  EXPECT_EQ(regex.replace(text, "-"), std::string("b-\0ca", 5));
  ASSERT_TRUE(regex.compile("z"));
  EXPECT_EQ(regex.replace(text, "-"), text);
}

TEST(Regex, ThreadsShareOneCompiledPattern) {
  Regex regex;
  ASSERT_TRUE(regex.compile("([0-9]+)-([a-z]+)"));
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        std::string text = "k" + std::to_string(t * 1000 + i) + "-abc!";
        std::string expect = "kabc=" + std::to_string(t * 1000 + i) + "!";
        if (!regex.match(text) || regex.replace(text, "$2=$1") != expect) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(failures[t], 0);
}

}  // namespace
