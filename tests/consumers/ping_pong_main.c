#include "ping_pong.h"

int main(void) { return fiber_ping_pong(); }
