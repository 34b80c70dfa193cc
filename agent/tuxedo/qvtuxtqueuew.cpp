// Queue probe: each request queue's state, its servers and what waits in it.
#include "probe.h"

#include <cstdio>

namespace {

// The field type sits above the number: 5 * 33554432 + 6366 = 167778526, which the assertion
// checks.
constexpr FLDID32 QUEUE_NAME = mibStringField(6366);
static_assert(QUEUE_NAME == 167778526);

// A state without an entry, such as INACTIVE, prints no Q_state line, though the queue's other
// lines still appear.
const StateWord queueStates[] = {
    {"ACTIVE", 1},
    {"MIGRATING", 2},
    {"SUSPENDED", 3},
    {"PARTITIONED", 4},
};

const ValueLine queueLines[] = {
    {mibLongField(6378), "Srv_cnt"},
    {mibLongField(6336), "Req_curr_qud"},
    {mibLongField(6441), "Wkl_curr_qud"},
};

// No record is skipped: a queue whose name is missing still prints, with nothing after the colon
// of its INFO line.
void printQueue(FBFR32* reply, FLDOCC32 k) {
    char machine[PROBE_TEXT_SIZE];
    char queue[PROBE_TEXT_SIZE];
    char state[PROBE_TEXT_SIZE];
    mibText(reply, MACHINE_ID, k, machine, sizeof machine);
    mibText(reply, QUEUE_NAME, k, queue, sizeof queue);
    mibText(reply, MIB_STATE, k, state, sizeof state);
    std::printf("INFO;;%s:%s\n", machine, queue);
    printStateLine("Q_state", queueStates, countOf(queueStates), state);
    printValueLines(reply, k, queueLines, countOf(queueLines));
}

const ProbeDescription queueProbe = {
    .clientName = "qvtuxtqueue",
    .requests = {{.className = "T_QUEUE", .walkRecord = printQueue}},
};

}  // namespace

int main() { return runProbe(&queueProbe); }
