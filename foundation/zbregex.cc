// zbregex.cc: Regex over the platform's POSIX regular expressions.
#include "zbregex.h"

#include <regex.h>

namespace zembra {

namespace {

// Sub-matches a replacement can refer to: "$0" to "$9".
const size_t SUBMAX = 10;

// Appends the replacement for one match, its references expanded.
void expand(const std::string& alt, const char* rp, const regmatch_t* subs, std::string* out) {
  for (size_t i = 0; i < alt.size(); i++) {
    char c = alt[i];
    if (c != '$') {
      out->push_back(c);
      continue;
    }
    if (++i >= alt.size()) break;
    c = alt[i];
    if (c >= '0' && c <= '9') {
      const regmatch_t& sub = subs[c - '0'];
      if (sub.rm_so >= 0 && sub.rm_eo >= sub.rm_so) {
        out->append(rp + sub.rm_so, sub.rm_eo - sub.rm_so);
      }
    } else if (c == '&') {
      out->append(rp + subs[0].rm_so, subs[0].rm_eo - subs[0].rm_so);
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

struct Regex::Core {
  ::regex_t rbuf;    // the compiled pattern, valid while alive is set
  bool alive;        // a pattern is compiled
  bool nosub;        // compiled without sub-match positions
};

Regex::Regex() : core_(new Core) {
  core_->alive = false;
  core_->nosub = false;
}

Regex::~Regex() {
  if (core_->alive) ::regfree(&core_->rbuf);
  delete core_;
}

bool Regex::compile(const std::string& regex, uint32_t opts) {
  if (core_->alive) {
    ::regfree(&core_->rbuf);
    core_->alive = false;
  }
  int cflags = REG_EXTENDED;
  if (opts & REGEX_CASELESS) cflags |= REG_ICASE;
  bool nosub = (opts & REGEX_TEST_ONLY) || regex.empty();
  if (nosub) cflags |= REG_NOSUB;
  if (::regcomp(&core_->rbuf, regex.c_str(), cflags) != 0) return false;
  core_->nosub = nosub;
  core_->alive = true;
  return true;
}

bool Regex::match(const std::string& str) const {
  if (!core_->alive) return false;
  if (core_->nosub) return ::regexec(&core_->rbuf, str.c_str(), 0, nullptr, 0) == 0;
  regmatch_t sub;
  return ::regexec(&core_->rbuf, str.c_str(), 1, &sub, 0) == 0;
}

std::string Regex::replace(const std::string& str, const std::string& alt) const {
  if (!core_->alive || core_->nosub) return str;
  const char* rp = str.c_str();
  regmatch_t subs[SUBMAX];
  if (::regexec(&core_->rbuf, rp, SUBMAX, subs, 0) != 0) return str;
  std::string out;
  int eflags = 0;
  while (*rp != '\0' && ::regexec(&core_->rbuf, rp, SUBMAX, subs, eflags) == 0 &&
         subs[0].rm_so >= 0) {
    out.append(rp, subs[0].rm_so);
    expand(alt, rp, subs, &out);
    // An empty match at the current position ends the replacing, so that it cannot loop.
    if (subs[0].rm_eo <= 0) break;
    rp += subs[0].rm_eo;
    eflags = REG_NOTBOL;
  }
  // The platform sees the text up to its first zero byte; the rest is kept as it is.
  out.append(rp, str.data() + str.size() - rp);
  return out;
}

}  // namespace zembra
