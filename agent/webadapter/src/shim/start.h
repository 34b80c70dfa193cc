// Start-up, the processes of a server, forks, publication threads and exit of
// the socket shim.
#pragma once

#include <sys/types.h>

namespace qvshim {

// Start-up in the process whose listen found the first configured listener:
// tables, the store and its files; measurement on if all went well.
void initializeOrmelanShim();

// Start-up of an iPlanet 6 worker, which accepts without having listened:
// tables of its own, attached to the store the listening process created
// (named in the store info file).
void initIplanetSharedMemInfo(pid_t pid);

// The number of store structures for the server kind and its settings.
int numberOfStructures(int serverType, int maxProcesses, int semaphores);

// The first time a process measures a connection (its first monitored
// accept, or a connection it inherited from the process that forked it):
// who its master is, where it publishes, its monitor thread. Once per
// process; any thread.
void startThisProcess();

// Registers cleanup to run at process exit (once per process image) and
// the fork handlers.
void registerCleanup();

// At process exit: the master removes the store; any other process that
// measured publishes what it counted since its last publication and takes
// back the levels it holds (its open connections and requests in flight).
// Once per process.
void cleanup();

// The same from _exit() and _Exit(), which run no exit handlers, in a
// process that measured.
void beforeImmediateExit();

// The monitor thread of a threaded server process, started with every
// signal blocked, and stopped between two rounds.
void startMonitor();
void stopMonitor();
// In a child after fork: what the parent's monitor had taken and not yet
// published is the parent's.
void monitorAfterForkInChild();

// Tests: the monitor's period in milliseconds instead of publishPeriod
// seconds (0: publishPeriod); stopping the monitor (between two rounds).
extern int monitorPeriodMsForTests;
void stopMonitorForTests();
// One round of the monitor: takes every thread's figures and publishes them
// with the process's levels. 1 if published (or nothing to publish), 0 if
// the figures wait for the next round.
int publishSlots();

}  // namespace qvshim
