// zbfuzz_varnum.cc: parsevarnum over arbitrary bytes and sizes, checked against the definition
// of the format and against writevarnum.
#include "zbfuzz.h"
#include "zbutil.h"

namespace zbfuzz {

void write_seeds(const std::string& dir) {
  const uint64_t nums[] = {0, 127, 128, 300, 16383, 16384, 1ULL << 63, ~0ULL};
  for (uint64_t num : nums) {
    char buf[10];
    size_t len = zembra::writevarnum(buf, num);
    put_seed(dir, std::string(1, static_cast<char>(len)) + std::string(buf, len));
  }
  put_seed(dir, std::string("\x02\x81\x80", 3));
}

}  // namespace zbfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zbfuzz::Input in(data, size);
  size_t lim = in.byte();  // the size passed, which may exceed the bytes that follow
  std::string str = in.rest();
  size_t avail = std::min(lim, str.size());
  uint64_t num = 12345;
  size_t len = zembra::parsevarnum(str.data(), avail, &num);
  // The definition: bytes shift in 7 bits each until one below 0x80 ends the number.
  uint64_t want = 0;
  size_t wlen = 0;
  for (size_t i = 0; i < avail; i++) {
    uint8_t c = str[i];
    want = (want << 7) | (c & 0x7f);
    if (c < 0x80) {
      wlen = i + 1;
      break;
    }
  }
  if (wlen == 0) want = 0;
  ZBFUZZ_CHECK(len == wlen);
  ZBFUZZ_CHECK(num == want);
  // A number written and read back is the same number, in the same count of bytes.
  char buf[10];
  size_t wsiz = zembra::writevarnum(buf, want);
  ZBFUZZ_CHECK(wsiz >= 1 && wsiz <= 10);
  uint64_t back = 0;
  ZBFUZZ_CHECK(zembra::parsevarnum(buf, sizeof(buf), &back) == wsiz);
  ZBFUZZ_CHECK(back == want);
  return 0;
}
