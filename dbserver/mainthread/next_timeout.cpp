/*
 * Picks the next wait from three countdowns and turns intervals into countdowns.
 */
#include "dbserver/mainthread/next_timeout.h"

#include <algorithm>

void NextTimeout(int32_t& wait, int32_t& eventCountdown, int32_t& notificationCountdown, int32_t& vaultCountdown,
                 bool& eventDue, bool& notificationDue, bool& vaultDue) {
    const int32_t smallest = std::min({eventCountdown, notificationCountdown, vaultCountdown});
    eventDue = eventCountdown == smallest;
    notificationDue = notificationCountdown == smallest;
    vaultDue = vaultCountdown == smallest;
    wait = smallest;
    // With 30000, 60000 and 45000 the wait is 30000 and the later two become 30000 and 15000; the
    // due countdown stays for the caller to reload.
    if (!eventDue) eventCountdown -= smallest;
    if (!notificationDue) notificationCountdown -= smallest;
    if (!vaultDue) vaultCountdown -= smallest;
}

int32_t IntervalMilliseconds(uint32_t seconds) {
    constexpr uint32_t kLongest = 2147483;
    return static_cast<int32_t>(std::clamp<uint32_t>(seconds, 1, kLongest) * 1000u);
}
