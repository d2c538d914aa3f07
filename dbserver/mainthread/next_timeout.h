#pragma once
// The scheduler of the main mail thread's three timers: broadcast events (E), notifications
// (N) and the archive-server check (V), each a countdown in milliseconds.
#include <cstdint>

// Compares the countdowns as signed 32-bit values: the smallest one (or the equal smallest
// ones) fall due at the next time-out, `wait` becomes that countdown, and the countdowns of
// the timers that are not due are reduced by it. The due flags of the others are cleared.
void NextTimeout(int32_t& wait, int32_t& eventCountdown, int32_t& notificationCountdown, int32_t& vaultCountdown,
                 bool& eventDue, bool& notificationDue, bool& vaultDue);

// An interval in seconds as a countdown: clamped to 1 .. 2,147,483 s so that its
// milliseconds fit a signed 32-bit value and a zero interval cannot spin the loop.
int32_t IntervalMilliseconds(uint32_t seconds);
