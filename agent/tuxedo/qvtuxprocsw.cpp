// Process-pattern probe: for each server, the options the platform starts
// its process with (domain, group, server id), by which the agent finds the
// server's operating-system process. The domain identifier comes from a
// first request; a server whose executable path holds no "/" is not reported.
#include "probe.h"

#include <cstdio>

namespace {

constexpr FLDID32 DOMAIN_ID = mibStringField(6260);
constexpr FLDID32 EXECUTABLE_PATH = mibStringField(6379);
constexpr FLDID32 SERVER_ID = mibLongField(6703);
constexpr FLDID32 GROUP_NUMBER = mibLongField(6275);
static_assert(DOMAIN_ID == 167778420 && EXECUTABLE_PATH == 167778539 && SERVER_ID == 33561135 &&
              GROUP_NUMBER == 33560707);

// The domain identifier of the last domain record; empty when there is none.
char domainId[PROBE_TEXT_SIZE];

void storeDomain(FBFR32* reply, FLDOCC32 k) { mibText(reply, DOMAIN_ID, k, domainId, sizeof domainId); }

void printPattern(FBFR32* reply, FLDOCC32 k) {
    char path[PROBE_TEXT_SIZE];
    mibText(reply, EXECUTABLE_PATH, k, path, sizeof path);
    const char* executable = removepath(path);
    if (!executable) return;
    long serverId = mibLong(reply, SERVER_ID, k);
    long group = mibLong(reply, GROUP_NUMBER, k);
    std::printf("INFO;;%s\n", executable);
    std::printf("Pattern;;-C dom=%s -g %ld -i %ld\n", domainId, group, serverId);
}

const ProbeDescription processProbe = {
    "qvtuxprocs",
    2,
    {{"T_DOMAIN", 0, storeDomain, nullptr}, {"T_SERVER", 1, printPattern, nullptr}},
};

}  // namespace

int main() { return runProbe(&processProbe); }
