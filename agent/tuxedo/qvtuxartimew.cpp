// Availability and response-time probe: the application is available when
// its MIB service answers; the response time is that call's duration in
// whole seconds. The reply itself is never read.
#include "probe.h"

#include <cstdio>

namespace {

void reportAnswer(long seconds) {
    std::printf("Availability;;100\n");
    std::printf("Response_time;;%d\n", static_cast<int>(seconds));
}

const ProbeDescription availabilityProbe = {
    .clientName = "qvtuxdomain",
    .requests = {{.className = "T_DOMAIN", .answered = reportAnswer}},
};

}  // namespace

int main() { return runProbe(&availabilityProbe); }
