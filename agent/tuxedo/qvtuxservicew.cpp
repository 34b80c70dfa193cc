// Service probe: every advertised service, named by its machine and the
// executable of the server that offers it, with its state, load and request
// figures. Servers are read first into the join table by server id and group
// number; each service-group record then finds its server there.
#include "probe.h"

#include <cstdio>

namespace {

constexpr FLDID32 SERVICE_NAME = mibStringField(6380);
static_assert(SERVICE_NAME == 167778540);

const StateWord serviceStates[] = {
    {"ACTIVE", 1},
    {"INACTIVE", 4},
    {"SUSPENDED", 2},
    {"PARTITIONED", 3},
};

const ValueLine serviceLines[] = {
    {mibLongField(6299), "Ld_imposed"},
    {mibLongField(6333), "R;;Req_compltd_rate"},
    {mibLongField(6336), "Req_curr_qud"},
};

// A server under its executable name; a path without "/" names it whole.
void storeServer(FBFR32* reply, FLDOCC32 k) {
    char path[PROBE_TEXT_SIZE];
    mibText(reply, EXECUTABLE_PATH, k, path, sizeof path);
    const char* name = removepath(path);
    joinAdd(nullptr, mibLong(reply, SERVER_ID, k), mibLong(reply, GROUP_NUMBER, k), name ? name : path);
}

void printService(FBFR32* reply, FLDOCC32 k) {
    char machine[PROBE_TEXT_SIZE];
    char service[PROBE_TEXT_SIZE];
    char state[PROBE_TEXT_SIZE];
    mibText(reply, MACHINE_ID, k, machine, sizeof machine);
    mibText(reply, SERVICE_NAME, k, service, sizeof service);
    mibText(reply, MIB_STATE, k, state, sizeof state);
    std::printf("INFO;;%s", machine);
    if (const char* executable = joinLookup(nullptr, mibLong(reply, SERVER_ID, k), mibLong(reply, GROUP_NUMBER, k)))
        std::printf(":%s:", executable);
    std::printf("%s\n", service);
    printStateLine("Svc_state", serviceStates, countOf(serviceStates), state);
    printValueLines(reply, k, serviceLines, countOf(serviceLines));
}

const ProbeDescription serviceProbe = {
    .clientName = "qvtuxservice",
    .requests = {{.className = "T_SERVER", .walkRecord = storeServer},
                 {.className = "T_SVCGRP", .workstationFlags = true, .walkRecord = printService}},
};

}  // namespace

int main() { return runProbe(&serviceProbe); }
