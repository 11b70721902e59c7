// zbfuzz_numbers.cc: the number parsers atoi, atoix and atof over arbitrary text, and the
// formatter with fuzzed specifications and arguments. Plain decimal texts are checked against
// independent readings (the C library's strtod, exact integer arithmetic); well-formed
// specifications against the C library's snprintf.
#include <cmath>
#include <cstdarg>

#include "zbfuzz.h"
#include "zbutil.h"

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  const char* texts[] = {"  +42xyz", "-", "1k", " -1.5 M", "1e3", "99999999999999999999",
                         "abc", "-Inf", "nan", "1.5e3", "1.2345678901234567890e2", "0.000123",
                         "\t-0.5E-7", "9223372036854775807", "-9223372036854775808"};
  for (const char* text : texts) put_seed(dir, std::string(1, '\0') + text);
  // Formatter plans: the selector byte, then the plan bytes and the argument.
  const char* plans[] = {"\x01\x05\x02\x03\x00\x01\x80\x00\x00\x00\x00\x00\x00\x00",
                         "\x01\x0a\x11\x05\x04\x03\xff\xff\xff\xff\xff\xff\xff\xff",
                         "\x02%5s|%i%%%lld%.200f%hhx\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"};
  for (const char* plan : plans) put_seed(dir, std::string(plan, 14));
}

}  // namespace zbfuzz

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string str;
  zembra::vstrprintf(&str, fmt, ap);
  va_end(ap);
  return str;
}

// What the C library's formatter renders, cut like the library cuts a long float rendering.
template <typename T>
std::string reference(const char* spec, T arg, bool cut) {
  char buf[512];
  int len = std::snprintf(buf, sizeof(buf), spec, arg);
  if (len < 0) return "<error>";
  std::string str(buf, std::min<size_t>(len, sizeof(buf) - 1));
  if (cut && str.size() >= 128) str = str.substr(0, 127) + "*";
  return str;
}

// The reading of a plain decimal text: blanks, a sign, digits with at most one point.
struct Plain {
  bool ok = false;       // the text is plain and short enough to be read exactly
  bool integer = false;  // no point and no fraction
  std::string text;      // sign and digits, for strtod
};

Plain read_plain(const std::string& str) {
  Plain pl;
  size_t i = 0;
  while (i < str.size() && str[i] > 0 && str[i] <= ' ') i++;
  size_t start = i;
  if (i < str.size() && (str[i] == '+' || str[i] == '-')) i++;
  size_t digits = 0, sig = 0;
  bool point = false;
  for (; i < str.size(); i++) {
    char c = str[i];
    if (c >= '0' && c <= '9') {
      digits++;
      if (sig > 0 || c != '0') sig++;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // What follows must not continue the number: no exponent, no unit, no further digits.
  size_t j = i;
  while (j < str.size() && str[j] > 0 && str[j] <= ' ') j++;
  if (j < str.size() && std::strchr("eEkKmMgGtTpP", str[j])) return pl;
  pl.ok = digits > 0 && digits <= 15 && sig <= 15;
  pl.integer = !point;
  pl.text = str.substr(start, i - start);
  return pl;
}

void check_parsers(const std::string& text) {
  const char* str = text.c_str();
  int64_t inum = zembra::atoi(str);
  int64_t xnum = zembra::atoix(str);
  double dnum = zembra::atof(str);
  Plain pl = read_plain(text);
  if (!pl.ok) return;
  int64_t want = std::strtoll(pl.text.c_str(), nullptr, 10);
  if (pl.integer) {
    ZBFUZZ_CHECK(inum == want);
    ZBFUZZ_CHECK(xnum == want);
  } else {
    // atoix truncates the value toward zero.
    ZBFUZZ_CHECK(xnum == static_cast<int64_t>(std::strtold(pl.text.c_str(), nullptr)));
  }
  double ref = std::strtod(pl.text.c_str(), nullptr);
  ZBFUZZ_CHECK(std::fabs(dnum - ref) <= std::fabs(ref) * 1e-14);
}

// A well-formed specification from the plan: flags, width and precision of at most two digits,
// a length modifier and a conversion; checked against snprintf.
void check_spec(zbfuzz::Input* in) {
  static const char convs[] = "duoxXcfeEgG";
  static const char* const mods[] = {"", "h", "hh", "l", "ll", "L", "z"};
  uint8_t flags = in->byte();
  uint8_t width = in->byte();
  uint8_t prec = in->byte();
  const char* mod = mods[in->byte() % 7];
  char conv = convs[in->byte() % (sizeof(convs) - 1)];
  uint64_t bits = in->number(8);
  std::string run;
  for (int i = 0; i < 4; i++) {
    if (flags & (1 << i)) run.push_back(" +-0"[i]);
  }
  if (width % 100 > 0) run += std::to_string(width % 100);
  if (prec < 200) run += "." + std::to_string(prec % 100);
  bool wide = mod[0] == 'l' || mod[0] == 'L' || mod[0] == 'z';
  std::string spec = "%" + run + mod + conv;
  std::string got, want;
  if (std::strchr("fFeEgG", conv)) {
    if (wide && mod[0] != 'z') {
      long double num = static_cast<long double>(static_cast<int64_t>(bits)) / 1024.0L;
      got = format(spec.c_str(), num);
      want = reference(("%" + run + "L" + conv).c_str(), num, true);
    } else {
      double num;
      std::memcpy(&num, &bits, sizeof(num));
      got = format(("%" + run + conv).c_str(), num);
      want = reference(("%" + run + conv).c_str(), num, true);
    }
  } else if (conv == 'c') {
    // The byte is printed whatever the length modifier; a precision means nothing to it.
    unsigned char c = static_cast<unsigned char>(bits);
    std::string crun = run.substr(0, run.find('.'));
    got = wide ? format(spec.c_str(), static_cast<unsigned long long>(bits))
               : format(spec.c_str(), static_cast<unsigned>(bits));
    want = reference(("%" + run + "c").c_str(), static_cast<int>(c), false);
  } else if (wide) {
    std::string lspec = "%" + run + "ll" + conv;
    if (conv == 'd') {
      got = format(spec.c_str(), static_cast<long long>(bits));
      want = reference(lspec.c_str(), static_cast<long long>(bits), false);
    } else {
      got = format(spec.c_str(), static_cast<unsigned long long>(bits));
      want = reference(lspec.c_str(), static_cast<unsigned long long>(bits), false);
    }
  } else if (conv == 'd') {
    got = format(spec.c_str(), static_cast<int>(bits));
    want = reference(spec.c_str(), static_cast<int>(bits), false);
  } else {
    got = format(spec.c_str(), static_cast<unsigned>(bits));
    want = reference(spec.c_str(), static_cast<unsigned>(bits), false);
  }
  if (got != want) {
    std::fprintf(stderr, "spec %s: got [%s] want [%s]\n", spec.c_str(), got.c_str(),
                 want.c_str());
  }
  ZBFUZZ_CHECK(got == want);
}

// An arbitrary format: every conversion that takes an argument gets one of the right type, so
// any run of specification characters must render without fault.
void check_format(const std::string& fmt, uint64_t bits) {
  // Widths and precisions of any size are in the plan: the formatter keeps a bounded prefix
  // and must take bounded time to produce it.
  std::string out;
  const char* rp = fmt.c_str();
  // Walks the format as the formatter does, passing one argument per conversion.
  while (*rp != '\0') {
    if (*rp != '%') {
      rp++;
      continue;
    }
    const char* sp = rp++;
    int lnum = 0, znum = 0;
    for (int i = 0; i < 30 && *rp != '\0' && std::strchr("0123456789 .+-hlLz", *rp); i++, rp++) {
      if (*rp == 'l' || *rp == 'L') lnum++;
      if (*rp == 'z') znum++;
    }
    if (*rp == '\0') break;
    char conv = *rp++;
    std::string one(sp, rp - sp);
    bool wide = lnum > 0 || znum > 0;
    double dnum;
    std::memcpy(&dnum, &bits, sizeof(dnum));
    if (conv == 'd' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X' || conv == 'c') {
      out += wide ? format(one.c_str(), static_cast<unsigned long long>(bits))
                  : format(one.c_str(), static_cast<unsigned>(bits));
    } else if (conv == 's') {
      out += format(one.c_str(), (bits & 1) ? "text" : nullptr);
    } else if (conv == 'p') {
      out += format(one.c_str(), reinterpret_cast<void*>(bits));
    } else if (std::strchr("eEfgG", conv)) {
      out += lnum > 0 ? format(one.c_str(), static_cast<long double>(dnum))
                      : format(one.c_str(), dnum);
    } else {
      out += format(one.c_str(), 0);
    }
  }
  ZBFUZZ_CHECK(out.size() < 1000000);
}

}  // namespace

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: check_parsers(in.rest()); break;
    case 1: check_spec(&in); break;
    default: {
      uint64_t bits = 0;
      std::string fmt = in.rest();
      if (fmt.size() >= 8) {
        std::memcpy(&bits, fmt.data() + fmt.size() - 8, 8);
        fmt.resize(fmt.size() - 8);
      }
      check_format(fmt.c_str(), bits);
      break;
    }
  }
  return 0;
}
