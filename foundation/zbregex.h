// zbregex.h: Regex, POSIX extended regular expressions compiled once, then matched against
// texts or used to replace every match in a text.
#ifndef ZEMBRA_ZBREGEX_H
#define ZEMBRA_ZBREGEX_H

#include <cstdint>
#include <string>

namespace zembra {

// compile must not run concurrently with anything; match and replace only read the compiled
// pattern and may run concurrently.
class Regex {
 public:
  // Option bits of compile.
  enum Option : uint32_t {
    REGEX_CASELESS = 1 << 0,    // ignore case
    REGEX_TEST_ONLY = 1 << 1,   // compile for matching only, without sub-match positions
  };
  Regex();
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  // Frees any earlier pattern, then compiles this one. An empty pattern is always compiled
  // for matching only. False when the platform rejects it; nothing is compiled then.
  bool compile(const std::string& regex, uint32_t opts = 0);
  // True when the pattern matches anywhere in the text; false when nothing is compiled.
  bool match(const std::string& str) const;
  // The text with every match replaced by the replacement, in which "$0" to "$9" stand for
  // the sub-matches ("$&" for the whole match), "$" before any other character for that
  // character, and a trailing "$" for nothing. A copy of the text when nothing is compiled,
  // the pattern is for matching only, or it does not match.
  std::string replace(const std::string& str, const std::string& alt) const;

 private:
  struct Core;
  Core* core_;
};

}  // namespace zembra

#endif  // ZEMBRA_ZBREGEX_H
