#include "front_end.h"

const FrontEnd apache2FrontEnd = {
    "apache2", "APACHE", LOG_PER_SERVER,
    /*logChmodOnlyWhenCreated*/ false, /*fallbackPaths*/ true, /*countsBytesReceived*/ false,
    /*publishesNegativeInFlight*/ false, /*logsNegativeResponseTime*/ true,
    /*deletesRegistrationOnlyWithFileLine*/ true,
    "Shared memory created successfully! %d",
    "%s or %s files do not exist for shared mem check",
    "%s and %s files cannot be created for writing",
    0777,
    " cannot create semaphores -- you may have reached the maximum no of semaphores allowed by the OS ...! ",
    "cannot open %s File ",
    false, false, /*categoryGauges*/ false,
};

const FrontEnd apache1FrontEnd = {
    "apache1", "APACHE", LOG_COMMON,
    false, false, /*countsBytesReceived*/ true,
    false, /*logsNegativeResponseTime*/ false,
    true,
    " shared memory successfully created",
    "%s file not Exist for shared mem check",
    "%s File cannot be created for writing",
    0777,
    " cannot create semaphores -- you may have reached the maximum no of semaphores allowed by the OS ...! ",
    "cannot open %s File ",
    false, false, /*categoryGauges*/ true,
};

const FrontEnd shimFrontEnd = {
    "shim", /*serverType from webServerType*/ nullptr, LOG_COMMON,
    /*logChmodOnlyWhenCreated*/ true, false, true,
    /*publishesNegativeInFlight*/ true, true,
    true,
    " shared memory successfully created",
    "%s file does not exist for shared mem check",
    "%s File cannot be created for writing",
    0744,
    " cannot create semaphores -- you may have reached the maximum number of semaphores allowed by your system ...!",
    "cannot open the file: %s",
    false, false, /*categoryGauges*/ true,
};

const FrontEnd nsapiFrontEnd = {
    "nsapi", "NS_WEB", LOG_COMMON,
    false, false, /*countsBytesReceived*/ true,
    false, true,
    true,
    "Shared memory created successfully! %d",
    "%s file does not exist for shared mem check",
    "%s File cannot be created for writing",
    0777,
    " cannot create semaphores -- you may have reached the maximum no of semaphores allowed by the OS ...! ",
    "cannot open %s File ",
    /*listenSkipsUnsetEntries*/ true, /*accumulatorForAnyServerType*/ true, /*categoryGauges*/ false,
};

const FrontEnd* frontEnd = &apache2FrontEnd;
