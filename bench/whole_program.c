/*
 * Runs a program and a baseline end to end, many times and interleaved, each
 * with standard input from /dev/null and standard output to OUTPUT
 * (/dev/null unless given), and compares their wall time and their peak
 * resident memory.
 *
 *   whole_program RUNS PROGRAM BASELINE [OUTPUT]
 *
 * The kind of OUTPUT matters to fiberdemo: on a character device such as
 * /dev/null it writes each statement as it ends, 44 writes in all; on a
 * regular file it writes 256-byte buffers, 2 writes.
 *
 * Peak memory is the VmHWM of the child's own address space, read at its
 * exit through ptrace. ru_maxrss from wait4 is not that: exec records the
 * high-water mark of the address space it replaces, and for a child made by
 * fork, vfork or posix_spawn that is the parent's. It is printed too, to
 * show the difference.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct program {
    const char* path;
    double* seconds;
    long peak_kib;
    long maxrss_kib;
};

static void fail(const char* what) {
    perror(what);
    exit(2);
}

static double now(void) {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec * 1e-9;
}

static const char* output_path = "/dev/null";

static void redirect_streams(void) {
    const int input = open("/dev/null", O_RDONLY);
    const int output = open(output_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input < 0 || output < 0 || dup2(input, STDIN_FILENO) < 0 ||
        dup2(output, STDOUT_FILENO) < 0) {
        _exit(126);
    }
    close(input);
    close(output);
}

/* One run, timed from the spawn to the end of the wait. */
static double time_one_run(const char* path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path,
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {(char*)path, NULL};
    const double start = now();
    pid_t pid;
    if (posix_spawn(&pid, path, &actions, NULL, argv, environ) != 0) {
        fail(path);
    }
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s did not exit with 0\n", path);
        exit(2);
    }
    const double seconds = now() - start;
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

static long vm_hwm_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* status = fopen(path, "r");
    long kib = -1;
    char line[256];
    while (status != NULL && fgets(line, sizeof line, status) != NULL) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != NULL) {
        fclose(status);
    }
    return kib;
}

/* One run stopped at its exit, where its address space still exists. */
static void measure_memory(struct program* program) {
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        redirect_streams();
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execl(program->path, program->path, (char*)NULL);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0); /* stopped at the exec */
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    for (;;) {
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid) {
            fail("wait4");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            program->maxrss_kib = usage.ru_maxrss;
            return;
        }
        int pass_on = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            program->peak_kib = vm_hwm_kib(pid);
        } else {
            pass_on = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, NULL, (void*)(long)pass_on);
    }
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

static double mean(const double* values, int count) {
    double sum = 0;
    for (int index = 0; index < count; ++index) {
        sum += values[index];
    }
    return sum / count;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: %s RUNS PROGRAM BASELINE [OUTPUT]\n", argv[0]);
        return 2;
    }
    if (argc == 5) {
        output_path = argv[4];
    }
    const int runs = atoi(argv[1]);
    struct program programs[2] = {{argv[2], NULL, 0, 0}, {argv[3], NULL, 0, 0}};
    for (int which = 0; which < 2; ++which) {
        programs[which].seconds = calloc((size_t)runs, sizeof(double));
        time_one_run(programs[which].path); /* warm the page cache */
    }
    /* Interleaved, in the order ABBA ABBA ..., so that a slow spell of the
       machine hits both alike and each follows the other as often. */
    for (int run = 0; run < runs; ++run) {
        for (int position = 0; position < 2; ++position) {
            const int which = (run + position) % 2;
            programs[which].seconds[run] = time_one_run(programs[which].path);
        }
    }

    printf("%-10s %12s %12s %12s %14s %14s\n", "", "mean (us)", "median (us)", "min (us)",
           "peak RSS (KiB)", "ru_maxrss (KiB)");
    double means[2];
    double medians[2];
    for (int which = 0; which < 2; ++which) {
        struct program* program = &programs[which];
        measure_memory(program);
        qsort(program->seconds, (size_t)runs, sizeof(double), by_value);
        means[which] = mean(program->seconds, runs);
        medians[which] = program->seconds[runs / 2];
        printf("%-10s %12.1f %12.1f %12.1f %14ld %14ld   %s\n", which == 0 ? "program" : "baseline",
               means[which] * 1e6, medians[which] * 1e6, program->seconds[0] * 1e6,
               program->peak_kib, program->maxrss_kib, program->path);
    }
    printf(
        "time ratio (program / baseline): mean %.3f, median %.3f over %d runs each,"
        " output to %s\n",
        means[0] / means[1], medians[0] / medians[1], runs, output_path);
    printf("peak RSS difference (program - baseline): %+ld KiB\n",
           programs[0].peak_kib - programs[1].peak_kib);
    return 0;
}
