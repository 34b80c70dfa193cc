// Site probe: every machine of the application with its client,
// conversation, transaction and work figures and the state of its listener.
// Listeners are read first into the join table by machine identifier.
#include "probe.h"

#include <cstdio>

namespace {

// A listener state word holds at most 14 characters; a longer one reads as
// empty and names no state.
enum { LISTENER_STATE_SIZE = 15 };

const StateWord machineStates[] = {
    {"ACTIVE", 1},
    {"INACTIVE", 3},
    {"PARTITIONED", 2},
};

const StateWord listenerStates[] = {
    {"ACTIVE", 1},
    {"INACTIVE", 2},
};

const ValueLine machineLines[] = {
    {mibLongField(6235), "Curr_clts"},
    {mibLongField(6253), "Cur_ws_clts"},
    {mibLongField(6236), "Curr_conv"},
    {mibLongField(6239), "Curr_gt"},
    {mibLongField(6245), "R;;Curr_load_rate"},
    {mibLongField(6439), "R;;Wk_completed_rate"},
    {mibLongField(6440), "R;;Wk_init_rate"},
    {mibLongField(6345), "R;;Tran_init_rate"},
    {mibLongField(6346), "R;;Tran_abt_rate"},
    {mibLongField(6347), "R;;Tran_cmt_rate"},
};

void storeListener(FBFR32* reply, FLDOCC32 k) {
    char machine[PROBE_TEXT_SIZE];
    char state[LISTENER_STATE_SIZE];
    mibText(reply, MACHINE_ID, k, machine, sizeof machine);
    mibText(reply, MIB_STATE, k, state, sizeof state);
    joinAdd(machine, 0, 0, state);
}

void printMachine(FBFR32* reply, FLDOCC32 k) {
    char machine[PROBE_TEXT_SIZE];
    char state[PROBE_TEXT_SIZE];
    mibText(reply, MACHINE_ID, k, machine, sizeof machine);
    std::printf("INFO;;%s\n", machine);
    const char* listener = joinLookup(machine, 0, 0);
    mibText(reply, MIB_STATE, k, state, sizeof state);
    printStateLine("Site_state", machineStates, countOf(machineStates), state);
    printValueLines(reply, k, machineLines, countOf(machineLines));
    printStateLine("Tlisten_state", listenerStates, countOf(listenerStates), listener ? listener : "");
}

const ProbeDescription siteProbe = {
    .clientName = "qvtuxsite",
    .requests = {{.className = "T_TLISTEN", .walkRecord = storeListener},
                 {.className = "T_MACHINE", .workstationFlags = true, .walkRecord = printMachine}},
};

}  // namespace

int main() { return runProbe(&siteProbe); }
