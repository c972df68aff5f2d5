/* The record bench_probe writes to descriptor 3 for each command it runs,
 * and bench_spawn reads (probe.c, spawn.c). */
#ifndef GREET_BENCH_PROBE_H
#define GREET_BENCH_PROBE_H

#include <sys/resource.h>

struct probe_record {
    long wall_ns;     /* fork to reaped child */
    long status;      /* as wait4 gave it */
    struct rusage ru; /* the child's */
    long hwm_kib;     /* with -m: VmHWM at exit, else -1 */
    long steps;       /* with -s: instructions run, exec to exit, else -1 */
};

#endif
