// Process-pattern probe: for each server, the options the platform starts
// its process with (domain, group, server id), by which the agent finds the
// server's operating-system process. The domain identifier comes from a
// first request; a server whose executable path holds no "/" is not reported.
#include "probe.h"

#include <cstdio>

namespace {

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
    .clientName = "qvtuxprocs",
    .requests = {{.className = "T_DOMAIN", .walkRecord = storeDomain},
                 {.className = "T_SERVER", .workstationFlags = true, .walkRecord = printPattern}},
};

}  // namespace

int main() { return runProbe(&processProbe); }
