/*
 * Runs a command under resource limits, as prlimit(1) does and with its
 * options, but built for the CPU under test: the process tests preload that
 * CPU's write shim into the command, and a launcher of another kind (a
 * 64-bit prlimit before a 32-bit program) would have its own loader warn
 * about the shim.
 *
 *   with_limits [--as=BYTES] [--fsize=BYTES] [--nofile=N] [--stack=BYTES] COMMAND [ARG...]
 *
 * A value sets the soft and the hard limit; SOFT:HARD sets them apart.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static const struct {
    const char* option;
    int resource;
} kLimits[] = {
    {"--as=", RLIMIT_AS},
    {"--fsize=", RLIMIT_FSIZE},
    {"--nofile=", RLIMIT_NOFILE},
    {"--stack=", RLIMIT_STACK},
};

int main(int argc, char** argv) {
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        size_t known = 0;
        while (known < sizeof kLimits / sizeof kLimits[0] &&
               strncmp(argv[first], kLimits[known].option, strlen(kLimits[known].option)) != 0) {
            ++known;
        }
        if (known == sizeof kLimits / sizeof kLimits[0]) {
            fprintf(stderr, "with_limits: unknown option %s\n", argv[first]);
            return 125;
        }
        char* end = NULL;
        const rlim_t soft = (rlim_t)strtoull(argv[first] + strlen(kLimits[known].option), &end, 10);
        const rlim_t hard = *end == ':' ? (rlim_t)strtoull(end + 1, NULL, 10) : soft;
        const struct rlimit limit = {soft, hard};
        if (setrlimit(kLimits[known].resource, &limit) != 0) {
            perror("with_limits: setrlimit");
            return 125;
        }
    }
    if (first == argc) {
        fprintf(stderr, "usage: with_limits [--LIMIT=VALUE]... COMMAND [ARG...]\n");
        return 125;
    }
    execvp(argv[first], argv + first);
    perror("with_limits: exec");
    return 127;
}
