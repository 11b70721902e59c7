// zbbench.h: what every benchmark driver reports about the machine it runs on.
#ifndef ZEMBRA_ZBBENCH_H
#define ZEMBRA_ZBBENCH_H

#include <sched.h>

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

}  // namespace zembra

#endif  // ZEMBRA_ZBBENCH_H
