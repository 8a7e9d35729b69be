/*
 * The whole job of fiberdemo in plain C, as the baseline for its end-to-end
 * benchmark: the same 462 bytes in one write, then one line of input read.
 * Linked statically, and dynamically as the twin of fiberdemo-dynamic.
 */
#include <unistd.h>

static const char transcript[] =
    "Hlavni program: zde!\r\n"
    "Hlavni program: stale bezi ...\r\n"
    "{V2: 1} {V2: 2} {V2: 3} {V2: 4} {V2: 5} {V2: 1} {V2: 2} {V2: 3} {V2: 4} {V2: 5} "
    "{V2: 6} {V2: 7} {V2: 8} {V2: 9} {V2: 10} {V2: 6} {V2: 7} {V2: 8} {V2: 9} {V2: 10} "
    "{V2: 11} {V2: 12} {V2: 13} {V2: 14} {V2: 15} {V2: 11} {V2: 12} {V2: 13} {V2: 14} {V2: 15} "
    "{V2: 16} {V2: 17} {V2: 18} {V2: 19} {V2: 20} {V2: 16} {V2: 17} {V2: 18} {V2: 19} {V2: 20} "
    "\r\n"
    "Hlavni program: skoncil cyklus, stiskni ENTER pro ukonceni ...\r\n";

int main(void) {
    if (write(STDOUT_FILENO, transcript, sizeof transcript - 1) != sizeof transcript - 1) {
        return 101;
    }
    char buffer[256];
    ssize_t count;
    while ((count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        for (ssize_t index = 0; index < count; ++index) {
            if (buffer[index] == '\n' || buffer[index] == '\r') {
                return 0;
            }
        }
    }
    return 0;
}
