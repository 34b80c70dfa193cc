// A real System V store for the reporter tests, laid out as the creator lays
// it out: publishPeriod 60, configVersion -1, masterPid -1, one free semaphore
// per structure. Removed with its semaphores when the fixture goes. The test
// looks at the store through an attachment of its own; address() is the
// reporters' attachment (made by reporterCheckShmid, as the agent makes it).
#pragma once

#include "store_layout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TestStore {
public:
    // guarded: the reporters' attachment lies right before an inaccessible
    // page, so any read past the segment's end faults.
    explicit TestStore(int structures, bool semaphores = true, bool guarded = false);
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    int shmid() const { return shmid_; }
    int structures() const { return structures_; }
    int64_t address() const { return reporterAddress_; }
    ConfigArea& config() { return *static_cast<ConfigArea*>(base_); }
    ResultStruct& result(int i) { return storeResults(base_)[i]; }

    // Sets a part's figures and raises its flag, whatever it held before.
    void publishTotals(int i, const CounterBlock& block);
    void publishSite(int i, int site, const CounterBlock& block);
    void publishCategory(int i, int site, int category, const CategoryResult& figures);

    // Publishes as a front end that keeps to the flags publishes: under the
    // structure's semaphore, a part whose flag is 0 is zeroed whole (every
    // site, or every category entry, gauges included) and its flag raised;
    // then the figures are added.
    void addSite(int i, int site, const CounterBlock& block);
    void addCategory(int i, int site, int category, const CategoryResult& figures);

private:
    int shmid_ = -1;
    int structures_ = 0;
    void* base_ = nullptr;
    int64_t reporterAddress_ = -1;
    void* reserve_ = nullptr;
    std::size_t reserveSize_ = 0;
    std::vector<int> createdSemaphores_;  // removed at the end, whatever the store names by then
};

// A segment of any size, for "not a store" cases; removed at the end.
class RawSegment {
public:
    explicit RawSegment(std::size_t size);
    ~RawSegment();
    RawSegment(const RawSegment&) = delete;
    RawSegment& operator=(const RawSegment&) = delete;
    int shmid() const { return shmid_; }
    unsigned char* bytes() const { return static_cast<unsigned char*>(base_); }
    int64_t address() const { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(base_)); }
    std::size_t size() const { return size_; }

private:
    int shmid_ = -1;
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

// The System V segment mapped at an address of this process (from
// /proc/self/maps): its shmid, or -1 when nothing is mapped there, -2 when
// something else is.
int segmentMappedAt(int64_t address);
// How many times the segment is mapped in this process.
int mappingsOf(int shmid);

// A semaphore set still exists.
bool semaphoreExists(int semid);
int semaphoreValue(int semid);
