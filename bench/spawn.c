/* Runs a few commands in turn, many times, and reports what each costs.
 *
 *   bench_spawn [-n RUNS] [-w WARMUP] [-m PEAKRUNS] [-s] [-c CPU] -p PROBE -i INPUT -o pipe|FILE
 *               [-e NAME=VALUE]... -t WORKLOAD -- LABEL=PROGRAM [ARG]... [, LABEL=PROGRAM ...]
 *
 * Every run starts PROBE (see probe.c) with posix_spawn: standard input
 * from INPUT, standard output to a fresh pipe that we drain or to FILE
 * truncated beforehand, descriptor 3 to the pipe that brings back the
 * probe's record, and only the -e variables as environment. The commands
 * take turns within a round, each round starting one command further on;
 * the warm-up rounds are not kept. Then PEAKRUNS (default 5) further
 * rounds run with the probe's -m, which reads each command's exact peak
 * resident size as it exits; those are not timed. With -s, one more run
 * of each command with the probe's -s counts the instructions it runs by
 * single-stepping it (exact, and possible where valgrind cannot go: a
 * confined process). For each command one line of tab-separated fields
 * goes to standard output:
 *
 *   workload label runs bytes wall_med wall_p25 wall_p75 cpu_med cpu_p25
 *   cpu_p75 rss_med rss_min rss_max wall_ratio cpu_ratio rss_ratio
 *   ru_maxrss_med minflt_med steps
 *
 * times in microseconds, peak resident size in KiB (ru_maxrss the
 * kernel's rougher figure from the timed runs), the page faults the
 * kernel served without a disk read (ru_minflt, exec included), the
 * instructions single-stepped (-1 without -s), and each ratio the
 * median over rounds of this command's figure divided by the first
 * command's figure in the same round. A command whose output size changes
 * from run to run, or that exits with a status other than 0, fails the
 * whole measurement. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

enum { max_commands = 8, max_args = 16, max_env = 16, max_runs = 10000 };

struct command {
    const char* label;
    char* argv[max_args + 2];   /* probe, program, arguments, null */
    char* traced[max_args + 3]; /* probe, -m or -s, program, arguments, null */
    long bytes;               /* output size of the first run */
    long steps;               /* instructions single-stepped, or -1 */
    double wall[max_runs];    /* microseconds */
    double cpu[max_runs];     /* microseconds */
    double rss[max_runs];     /* KiB, exact, from the -m rounds */
    double maxrss[max_runs];  /* KiB, the kernel's ru_maxrss */
    double minflt[max_runs];  /* page faults, ru_minflt */
};

static struct command commands[max_commands];
static int command_count;
static char* env[max_env + 1];
static int env_count;

static void die(const char* what)
{
    fprintf(stderr, "bench_spawn: %s%s%s\n", what, errno ? ": " : "", errno ? strerror(errno) : "");
    exit(1);
}

static int compare(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* The q-quantile of n values (sorted in place), by nearest rank. */
static double quantile(double* values, int n, double q)
{
    qsort(values, (size_t)n, sizeof *values, compare);
    int i = (int)(q * (n - 1) + 0.5);
    return values[i];
}

static double micros(struct timeval t)
{
    return (double)t.tv_sec * 1e6 + (double)t.tv_usec;
}

/* Drains a pipe; returns the number of bytes that came out of it. */
static long drain(int fd)
{
    static char sink[1 << 16];
    long total = 0;
    for (;;) {
        const ssize_t n = read(fd, sink, sizeof sink);
        if (n > 0)
            total += n;
        else if (n == 0)
            return total;
        else if (errno != EINTR)
            die("reading the output pipe");
    }
}

enum run_kind { warm_up, timed, peak, stepped };

static void run_once(struct command* c, const char* input, const char* output, enum run_kind kind,
                     int slot)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int report[2], out[2] = { -1, -1 };
    if (pipe2(report, O_CLOEXEC) != 0)
        die("pipe");
    const int in = open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        die(input);
    int file = -1;
    if (strcmp(output, "pipe") == 0) {
        if (pipe2(out, O_CLOEXEC) != 0)
            die("pipe");
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
        file = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0)
            die(output);
        posix_spawn_file_actions_adddup2(&actions, file, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);

    pid_t pid;
    c->traced[1] = (char*)(kind == peak ? "-m" : "-s");
    errno = posix_spawn(&pid, c->argv[0], &actions, NULL, kind == peak || kind == stepped ? c->traced : c->argv,
                        env);
    if (errno != 0)
        die(c->argv[0]);
    errno = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    close(report[1]);
    long bytes;
    if (file < 0) {
        close(out[1]);
        bytes = drain(out[0]);
        close(out[0]);
    } else {
        close(file);
        bytes = -1;
    }

    struct probe_record r;
    const ssize_t got = read(report[0], &r, sizeof r);
    close(report[0]);
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0
        || got != (ssize_t)sizeof r)
        die("the probe failed");
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
        fprintf(stderr, "bench_spawn: %s exited with status %ld\n", c->label, r.status);
        exit(1);
    }
    if (file >= 0) {
        struct stat st;
        if (stat(output, &st) != 0)
            die(output);
        bytes = (long)st.st_size;
    }
    if (c->bytes < 0)
        c->bytes = bytes;
    else if (c->bytes != bytes) {
        fprintf(stderr, "bench_spawn: %s wrote %ld bytes, before %ld\n", c->label, bytes, c->bytes);
        exit(1);
    }
    if (kind == peak) {
        if (r.hwm_kib <= 0) {
            fprintf(stderr, "bench_spawn: no peak size for %s\n", c->label);
            exit(1);
        }
        c->rss[slot] = (double)r.hwm_kib;
    } else if (kind == stepped) {
        if (r.steps <= 0) {
            fprintf(stderr, "bench_spawn: no instruction count for %s\n", c->label);
            exit(1);
        }
        c->steps = r.steps;
    } else if (kind == timed) {
        c->wall[slot] = (double)r.wall_ns / 1e3;
        c->cpu[slot] = micros(r.ru.ru_utime) + micros(r.ru.ru_stime);
        c->maxrss[slot] = (double)r.ru.ru_maxrss;
        c->minflt[slot] = (double)r.ru.ru_minflt;
    }
}

static double ratio_median(const double* mine, const double* ref, int n)
{
    static double ratios[max_runs];
    for (int i = 0; i < n; ++i)
        ratios[i] = ref[i] > 0 ? mine[i] / ref[i] : 0;
    return quantile(ratios, n, 0.5);
}

static void usage(void)
{
    fprintf(stderr, "usage: bench_spawn [-n RUNS] [-w WARMUP] [-m PEAKRUNS] [-s] [-c CPU] -p PROBE -i INPUT "
                    "-o pipe|FILE [-e NAME=VALUE]... -t WORKLOAD -- LABEL=PROGRAM [ARG]... "
                    "[, LABEL=PROGRAM [ARG]...]...\n");
    exit(2);
}

int main(int argc, char** argv)
{
    int runs = 100, warmup = 10, peak_runs = 5, steps = 0, cpu = -1, opt;
    const char *probe = NULL, *input = NULL, *output = NULL, *workload = NULL;
    while ((opt = getopt(argc, argv, "n:w:m:sc:p:i:o:e:t:")) != -1) {
        switch (opt) {
        case 'n': runs = atoi(optarg); break;
        case 'w': warmup = atoi(optarg); break;
        case 'm': peak_runs = atoi(optarg); break;
        case 's': steps = 1; break;
        case 'c': cpu = atoi(optarg); break;
        case 'p': probe = optarg; break;
        case 'i': input = optarg; break;
        case 'o': output = optarg; break;
        case 'e':
            if (env_count == max_env)
                usage();
            env[env_count++] = optarg;
            break;
        case 't': workload = optarg; break;
        default: usage();
        }
    }
    if (!probe || !input || !output || !workload || runs < 1 || runs > max_runs || warmup < 0
        || peak_runs < 1 || peak_runs > max_runs)
        usage();

    for (int i = optind; i < argc; ++i) {
        if (strcmp(argv[i], ",") == 0)
            continue;
        if (command_count == max_commands)
            usage();
        struct command* c = &commands[command_count++];
        char* equals = strchr(argv[i], '=');
        if (!equals)
            usage();
        *equals = '\0';
        c->label = argv[i];
        c->bytes = -1;
        c->steps = -1;
        int n = 0;
        c->argv[n++] = (char*)probe;
        c->argv[n++] = equals + 1;
        while (i + 1 < argc && strcmp(argv[i + 1], ",") != 0) {
            if (n == max_args + 1)
                usage();
            c->argv[n++] = argv[++i];
        }
        c->argv[n] = NULL;
        c->traced[0] = (char*)probe;
        for (int a = 1; a <= n; ++a)
            c->traced[a + 1] = c->argv[a];
    }
    if (command_count == 0)
        usage();

    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET((size_t)cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            die("sched_setaffinity");
    }

    errno = 0;
    for (int round = 0; round < warmup + runs; ++round) {
        for (int k = 0; k < command_count; ++k) {
            struct command* c = &commands[(round + k) % command_count];
            run_once(c, input, output, round >= warmup ? timed : warm_up, round - warmup);
        }
    }
    for (int round = 0; round < peak_runs; ++round) {
        for (int k = 0; k < command_count; ++k) {
            struct command* c = &commands[(round + k) % command_count];
            run_once(c, input, output, peak, round);
        }
    }
    for (int k = 0; steps && k < command_count; ++k)
        run_once(&commands[k], input, output, stepped, 0);

    const struct command* ref = &commands[0];
    for (int k = 0; k < command_count; ++k) {
        struct command* c = &commands[k];
        const double wall_ratio = ratio_median(c->wall, ref->wall, runs);
        const double cpu_ratio = ratio_median(c->cpu, ref->cpu, runs);
        const double rss_ratio = ratio_median(c->rss, ref->rss, peak_runs);
        printf("%s\t%s\t%d\t%ld", workload, c->label, runs, c->bytes);
        printf("\t%.1f\t%.1f\t%.1f", quantile(c->wall, runs, 0.5), quantile(c->wall, runs, 0.25),
               quantile(c->wall, runs, 0.75));
        printf("\t%.1f\t%.1f\t%.1f", quantile(c->cpu, runs, 0.5), quantile(c->cpu, runs, 0.25),
               quantile(c->cpu, runs, 0.75));
        printf("\t%.0f\t%.0f\t%.0f", quantile(c->rss, peak_runs, 0.5),
               quantile(c->rss, peak_runs, 0.0), quantile(c->rss, peak_runs, 1.0));
        printf("\t%.3f\t%.3f\t%.3f", wall_ratio, cpu_ratio, rss_ratio);
        printf("\t%.0f\t%.0f\t%ld\n", quantile(c->maxrss, runs, 0.5), quantile(c->minflt, runs, 0.5),
               c->steps);
    }
    return 0;
}
