// zbbench.h: what the benchmark drivers share: the machine they run on, the clock and the 8-byte
// keys and values.
#ifndef ZEMBRA_ZBBENCH_H
#define ZEMBRA_ZBBENCH_H

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zembra {

// The CPUs this process may run on, from its affinity mask (which taskset, cgroups or a
// container narrow), not the machine's core count: "8 (0-7)", "3 (0,2,5)"; "unknown" when the
// mask cannot be read.
inline std::string bench_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "unknown";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) last++;
    if (!list.empty()) list += ",";
    list += std::to_string(cpu);
    if (last > cpu) list += "-" + std::to_string(last);
    cpu = last;
  }
  return std::to_string(CPU_COUNT(&set)) + " (" + list + ")";
}

// Seconds of a steady clock.
inline double bench_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An 8-byte key or value: a number, big-endian, so that byte order is number order.
inline std::string bench_fixed8(uint64_t num) {
  std::string buf(8, '\0');
  for (int i = 7; i >= 0; i--) {
    buf[i] = static_cast<char>(num & 0xff);
    num >>= 8;
  }
  return buf;
}

}  // namespace zembra

#endif  // ZEMBRA_ZBBENCH_H
