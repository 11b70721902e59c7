// zbbench.h: what the benchmark drivers share: the clock and the 8-byte keys and values.
#ifndef ZEMBRA_ZBBENCH_H
#define ZEMBRA_ZBBENCH_H

#include <chrono>
#include <cstdint>
#include <string>

namespace zbbench {

// Seconds of a steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An 8-byte key or value: a number, big-endian, so that byte order is number order.
inline std::string fixed8(uint64_t num) {
  std::string buf(8, '\0');
  for (int i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(num & 0xff);
    num >>= 8;
  }
  return buf;
}

}  // namespace zbbench

#endif  // ZEMBRA_ZBBENCH_H
