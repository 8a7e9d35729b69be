// fiberdemo: one thread, two fibers, one routine.
//
// The main program turns its thread into a fiber, creates a second fiber and
// runs PROCEDURADRUHEHOVLAKNA in both: it calls the routine itself, and the
// second fiber starts in it. Each activation counts from 1 to 20 with a
// counter on its own fiber's stack and hands control to the other fiber after
// every fifth item, so the two counts advance in alternating blocks of five.

#include <cstdint>

#include "console/console.h"
#include "fiber/fiber.h"

using console::Input;
using console::Output;
using console::readln;
using console::write;
using console::writeln;

void* HLAVNIVLAKNO = nullptr;  // the main fiber: this thread, converted
void* DRUHEVLAKNO = nullptr;   // the second fiber

// The start routine of the second fiber, and an ordinary call in the main one.
// OPACNEVLAKNO is the other fiber, the one this activation hands control to.
void WINAPI PROCEDURADRUHEHOVLAKNA(void* OPACNEVLAKNO) {
    for (std::int32_t I = 1; I <= 20; ++I) {
        write(Output, "{V2: ", I, "} ");
        if (I % 5 == 0) {
            SwitchToFiber(OPACNEVLAKNO);
        }
    }
    // The second fiber's activation must never return from its start routine.
    // It is not resumed after its last hand-off, but were it resumed, it
    // would hand control straight back, for ever.
    if (OPACNEVLAKNO == HLAVNIVLAKNO) {
        for (;;) {
            SwitchToFiber(OPACNEVLAKNO);
        }
    }
}

int main() {
    writeln(Output, "Hlavni program: zde!");
    HLAVNIVLAKNO = ConvertThreadToFiber(nullptr);
    writeln(Output, "Hlavni program: stale bezi ...");
    DRUHEVLAKNO = CreateFiber(0, PROCEDURADRUHEHOVLAKNA, HLAVNIVLAKNO);
    PROCEDURADRUHEHOVLAKNA(DRUHEVLAKNO);
    writeln(Output);
    writeln(Output, "Hlavni program: skoncil cyklus, stiskni ENTER pro ukonceni ...");
    readln(Input);
}
