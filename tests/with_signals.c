/*
 * Runs a command with a signal state that a parent hands on through exec,
 * as with_limits does with resource limits:
 *
 *   with_signals [--block=SIG] [--raise=SIG] [--ignore=SIG] [--swallow=CALL]... COMMAND [ARG...]
 *
 *   --block=USR1      blocks the signal; the mask survives exec.
 *   --raise=USR1      sends the signal to this process. Blocked, it stays
 *                     pending through exec, as a signalfd user's would.
 *   --ignore=USR1     ignores the signal; SIG_IGN survives exec. (A handler
 *                     does not: exec resets a caught signal to its default.)
 *   --swallow=tgkill  makes the system call return 0 without doing anything,
 *                     in this process and in the command, through a seccomp
 *                     filter. So a signal is sent that never arrives, or a
 *                     handler is installed that never runs, as under a
 *                     tracer or a debugger that swallows them.
 *
 * The options apply in order. Under an emulator it is built for this
 * machine and runs the emulator: a signal state handed on to the emulator
 * is what the emulated program starts with, and a swallowed call is one of
 * the emulator's own.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define THIS_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define THIS_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define THIS_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__riscv) && __riscv_xlen == 64
#define THIS_AUDIT_ARCH AUDIT_ARCH_RISCV64
#else
#error "no seccomp architecture known for this CPU"
#endif

struct named {
    const char* name;
    int number;
};

/* Each table ends with a null name. */
static const struct named kSignals[] = {
    {"USR1", SIGUSR1},
    {NULL, -1},
};

static const struct named kCalls[] = {
    {"tgkill", SYS_tgkill},
    {"rt_sigaction", SYS_rt_sigaction},
    {NULL, -1},
};

/* -1 where the table has no such name. */
static int number_named(const struct named* table, const char* name) {
    while (table->name != NULL && strcmp(name, table->name) != 0) {
        ++table;
    }
    return table->number;
}

/* A call of another ABI than this program's (a 32-bit call on a 64-bit
   kernel) has other numbers: the filter leaves those alone. */
static int swallow(int call) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_AUDIT_ARCH, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call, 0, 1),
        /* errno 0: the call returns 0, as if it had succeeded. */
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    /* Without privileges, a filter is accepted only from a process that can
       gain none through exec. */
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                   prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0
               ? 0
               : -1;
}

static int apply(const char* option) {
    const char* value = strchr(option, '=');
    if (value == NULL) {
        return -1;
    }
    ++value;
    if (strncmp(option, "--swallow=", 10) == 0) {
        const int call = number_named(kCalls, value);
        return call < 0 ? -1 : swallow(call);
    }
    const int signal = number_named(kSignals, value);
    if (signal < 0) {
        return -1;
    }
    if (strncmp(option, "--block=", 8) == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        return sigprocmask(SIG_BLOCK, &set, NULL);
    }
    if (strncmp(option, "--raise=", 8) == 0) {
        return raise(signal);
    }
    if (strncmp(option, "--ignore=", 9) == 0) {
        return sigaction(signal, &(struct sigaction){.sa_handler = SIG_IGN}, NULL);
    }
    return -1;
}

int main(int argc, char** argv) {
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        errno = 0;
        if (apply(argv[first]) != 0) {
            fprintf(stderr, "with_signals: cannot apply %s: %s\n", argv[first],
                    errno != 0 ? strerror(errno) : "unknown option");
            return 125;
        }
    }
    if (first == argc) {
        fprintf(stderr,
                "usage: with_signals [--block|--raise|--ignore=SIG]... "
                "[--swallow=CALL]... COMMAND [ARG...]\n");
        return 125;
    }
    execvp(argv[first], argv + first);
    perror("with_signals: exec");
    return 127;
}
