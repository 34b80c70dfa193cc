// Domain utilisation probe: how many machines, servers, queues and services
// the domain has and what percentage of its configured maximum each is. The
// percentages are single-precision, as the agent has always received them.
#include "probe.h"

#include <cstdio>

namespace {

const ValueLine currentLines[] = {
    {mibLongField(6241), "Curr_macs"},
    {mibLongField(6248), "Curr_srvs"},
    {mibLongField(6242), "Curr_qs"},
    {mibLongField(6249), "Curr_svcs"},
};

struct Utilisation {
    FLDID32 current;
    FLDID32 maximum;
    const char* key;
};

const Utilisation utilisations[] = {
    {mibLongField(6241), mibLongField(6310), "Mac_pct_util"},
    {mibLongField(6248), mibLongField(6315), "Srv_pct_util"},
    {mibLongField(6242), mibLongField(6312), "Q_pct_util"},
    {mibLongField(6249), mibLongField(6316), "Svc_pct_util"},
};

// A maximum of 0 has no percentage: its line is left out rather than
// printing the result of a division by zero.
void printUtilisation(FBFR32* reply, FLDOCC32 k, const Utilisation& u) {
    long maximum = mibLong(reply, u.maximum, k);
    if (maximum == 0) return;
    float percent = static_cast<float>(mibLong(reply, u.current, k)) / static_cast<float>(maximum) * 100.0f;
    std::printf("%s;;%f\n", u.key, static_cast<double>(percent));
}

void printDomain(FBFR32* reply, FLDOCC32 k) {
    char domain[PROBE_TEXT_SIZE];
    mibText(reply, DOMAIN_ID, k, domain, sizeof domain);
    std::printf("INFO;;%s\n", domain);
    printValueLines(reply, k, currentLines, countOf(currentLines));
    for (const Utilisation& u : utilisations) printUtilisation(reply, k, u);
}

const ProbeDescription domainProbe = {
    .clientName = "qvtuxdomain",
    .requests = {{.className = "T_DOMAIN", .walkRecord = printDomain}},
};

}  // namespace

int main() { return runProbe(&domainProbe); }
