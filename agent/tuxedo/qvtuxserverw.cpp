// Server probe: each server's state and its conversation, request and
// transaction counters. A server whose executable path holds no "/" is not
// reported.
#include "probe.h"

#include <cstdio>

namespace {

// The numbers hold for this table only: SUSPENDED is 5 here but 3 for a queue, so the probes
// cannot share one table.
const StateWord serverStates[] = {
    {"ACTIVE", 1},
    {"INACTIVE", 8},
    {"MIGRATING", 2},
    {"CLEANING", 3},
    {"RESTARTING", 4},
    {"SUSPENDED", 5},
    {"PARTITIONED", 6},
    {"DEAD", 7},
};

// A missing attribute reads as 0 and still prints, so every reported server yields all nine lines.
const ValueLine serverLines[] = {
    {mibLongField(6337), "Total_conv"},
    {mibLongField(6236), "Curr_active_conv"},
    {mibLongField(6341), "Total_req"},
    {mibLongField(6243), "Curr_active_req"},
    {mibLongField(6345), "R;;Tran_init_rate"},
    {mibLongField(6346), "R;;Tran_abt_rate"},
    {mibLongField(6347), "R;;Tran_cmt_rate"},
    {mibLongField(6414), "R;;Totreqc_rate"},
    {mibLongField(6419), "R;;Totwrklc_rate"},
};

void printServer(FBFR32* reply, FLDOCC32 k) {
    char machine[PROBE_TEXT_SIZE];
    char path[PROBE_TEXT_SIZE];
    char state[PROBE_TEXT_SIZE];
    mibText(reply, MACHINE_ID, k, machine, sizeof machine);
    mibText(reply, EXECUTABLE_PATH, k, path, sizeof path);
    const char* executable = removepath(path);
    // Leaving before the first printf keeps a skipped server from printing a partial block; a
    // missing path reads as empty text and is skipped too.
    if (!executable) return;
    mibText(reply, MIB_STATE, k, state, sizeof state);
    // The lines after this one name no server, so it must come first; executable points into path,
    // which must stay unchanged until here.
    std::printf("INFO;;%s:%s\n", machine, executable);
    printStateLine("Srv_state", serverStates, countOf(serverStates), state);
    printValueLines(reply, k, serverLines, countOf(serverLines));
}

const ProbeDescription serverProbe = {
    .clientName = "qvtuxserver",
    .requests = {{.className = "T_SERVER", .workstationFlags = true, .walkRecord = printServer}},
};

}  // namespace

int main() { return runProbe(&serverProbe); }
