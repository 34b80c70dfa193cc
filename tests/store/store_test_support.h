// Helpers of the store tests: looking at real System V objects from outside
// the engine, and running a piece of a test in a forked process.
#pragma once

#include "store_layout.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace storetest {

bool segmentExists(int id);
// Size of the segment, or 0 when it does not exist.
std::size_t segmentSize(int id);
// Permission bits of the segment, or -1.
int segmentMode(int id);
bool semaphoreExists(int id);
// Value of semaphore 0 of the set, or -1.
int semaphoreValue(int id);
int semaphoreCount(int id);

// A segment of the given size made by this process (removed by the caller).
int makeSegment(std::size_t size);
// A segment of the given size made by a process running as another user.
int makeForeignSegment(std::size_t size);
// A segment of the given size made by another process of this user (its
// creator is not this process).
int makeSegmentInChild(std::size_t size);
// A set of n semaphores; with foreign, made as another user.
int makeSemaphoreSet(int n, bool foreign);
void removeSegment(int id);
void removeSemaphoreSet(int id);

// Attaches a segment for reading and writing; null on failure.
void* attach(int id);

// Runs body in a forked child and returns its exit status (body's result),
// or -1 if the child did not exit normally.
int inChild(const std::function<int()>& body);

// The user every "foreign" object belongs to.
constexpr uid_t FOREIGN_UID = 65534;

// Whole content of the adapter log and of any file.
std::string slurp(const std::string& path);

}  // namespace storetest
