// Bridge probe: each network bridge's state and its traffic counters. The
// byte counters are reported in whole kilobytes: the quotient is taken in
// integers before it becomes a fraction, so the fraction printed is always
// zero, as the agent's readings have always been.
#include "probe.h"

#include <cstdio>

namespace {

constexpr FLDID32 BYTES_RECEIVED = mibLongField(6357);
constexpr FLDID32 BYTES_SENT = mibLongField(6375);
static_assert(BYTES_RECEIVED == 33560789 && BYTES_SENT == 33560807);

const StateWord bridgeStates[] = {
    {"ACTIVE", 1},
    {"INACTIVE", 4},
    {"SUSPENDED", 2},
    {"PENDING", 3},
};

const ValueLine messageLines[] = {
    {mibLongField(6358), "R;;Msg_rcvd_rate"},
    {mibLongField(6376), "R;;Msg_sent_rate"},
};

void printKilobytes(const char* key, long bytes) {
    float kilobytes = static_cast<float>(bytes / 1024);
    std::printf("%s;;%.2f\n", key, static_cast<double>(kilobytes));
}

void printBridge(FBFR32* reply, FLDOCC32 k) {
    char machine[PROBE_TEXT_SIZE];
    char state[PROBE_TEXT_SIZE];
    mibText(reply, MACHINE_ID, k, machine, sizeof machine);
    mibText(reply, MIB_STATE, k, state, sizeof state);
    std::printf("INFO;;%s\n", machine);
    printStateLine("Bridge_state", bridgeStates, countOf(bridgeStates), state);
    printKilobytes("R;;Byt_rcvd_rate", mibLong(reply, BYTES_RECEIVED, k));
    printKilobytes("R;;Byt_sent_rate", mibLong(reply, BYTES_SENT, k));
    printValueLines(reply, k, messageLines, countOf(messageLines));
}

const ProbeDescription bridgeProbe = {
    .clientName = "qvtuxbridge",
    .requests = {{.className = "T_BRIDGE", .walkRecord = printBridge}},
};

}  // namespace

int main() { return runProbe(&bridgeProbe); }
