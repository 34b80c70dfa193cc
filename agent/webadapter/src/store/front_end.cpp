/*
 * Constant descriptions the engine reads through engineFrontEnd() to vary its behaviour; a field
 * left out keeps its default from front_end.h, and initialisers must follow the declaration order
 * there.
 */
#include "front_end.h"

namespace qv {

// Also serves until a front end is chosen. With fallbackPaths on, the two file messages take two
// paths, hence two %s.
const FrontEnd apache2FrontEnd = {
    .name = "apache2",
    .logForm = LOG_PER_SERVER,
    .fallbackPaths = true,
    .countsBytesReceived = false,
    .msgCreated = "Shared memory created successfully! %d",
    .msgNoInfoFile = "%s or %s files do not exist for shared mem check",
    .msgInfoNotWritten = "%s and %s files cannot be created for writing",
};

// Without fallback paths, msgNoInfoFile takes one %s.
const FrontEnd apache1FrontEnd = {
    .name = "apache1",
    .logsNegativeResponseTime = false,
    .categoryGauges = true,
    .removesStoreAtStop = false,
    .msgNoInfoFile = "%s file not Exist for shared mem check",
};

// A null msgDisabled makes a failed startEngine return 0 without printing that message.
const FrontEnd shimFrontEnd = {
    .name = "shim",
    .serverType = nullptr,
    .logChmodOnlyWhenCreated = true,
    .publishesNegativeInFlight = true,
    .accumulatorForAnyServerType = true,
    .categoryGauges = true,
    .registrationMode = 0744,
    .msgSemaphoresNotCreated =
        " cannot create semaphores -- you may have reached the maximum number of semaphores allowed by your system ...!",
    .msgRegistrationNotOpened = "cannot open the file: %s",
    .msgAlreadyCreated = "Http socket already assigned!\n",
    .msgDisabled = nullptr,
};

// At stop the store is only let go, so stopEngine calls forgetStore.
const FrontEnd nsapiFrontEnd = {
    .name = "nsapi",
    .serverType = "NS_WEB",
    .listenSkipsUnsetEntries = true,
    .accumulatorForAnyServerType = true,
    .removesStoreAtStop = false,
    .msgCreated = "Shared memory created successfully! %d",
    .msgAlreadyCreated = nullptr,
};

}  // namespace qv
