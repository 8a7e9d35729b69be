// The C consumer's check, which a program calls directly or through a
// shared library of its own.
#pragma once

// Returns 0 when every value came back right, else 1 after a message on
// standard error.
int fiber_ping_pong(void);
