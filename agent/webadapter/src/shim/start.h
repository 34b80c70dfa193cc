// Start-up, the master process, publication threads and exit of the socket
// shim in a server process.
#pragma once

#include <sys/types.h>

namespace qvshim {

// Start-up in the process whose listen found the first configured listener:
// tables, slots, the store and its files; measurement on if all went well.
void initializeOrmelanShim();

// Start-up of an iPlanet 6 worker, which accepts without having listened:
// tables and slots of its own, attached to the store the listening process
// created (named in the store info file).
void initIplanetSharedMemInfo(pid_t pid);

// The number of store structures for the server kind and its settings.
int numberOfStructures(int serverType, int maxProcesses, int semaphores);

// The master process id from the server's pid file, or -1.
pid_t getParentPid();

// Learns the master process at an accept of WS_PREFORK and
// WS_THREADED_APACHE servers (see accept).
void learnMasterPid();

// Checks, in the first accepting process that is not the listening one,
// that the store semaphores are usable.
void unlockSemaphores();

// Registers cleanup to run at process exit (once per process image) and
// the fork handlers.
void registerCleanup();

// At process exit: the master removes the store; a WS_PREFORK child
// publishes what it counted since its last publication.
void cleanup();

// The monitor thread of a threaded server process, started at its first
// monitored accept with every signal blocked.
void startMonitor();

// Stops this process's monitor thread between two rounds and waits for it.
void stopMonitor();

// Tests: the monitor's period in milliseconds instead of publishPeriod
// seconds (0: publishPeriod); stopping the monitor (between two rounds).
extern int monitorPeriodMsForTests;
void stopMonitorForTests();
// One round of the monitor: takes every slot's figures and publishes them.
// 1 if published (or nothing to publish), 0 if the figures wait.
int publishSlots();

}  // namespace qvshim
