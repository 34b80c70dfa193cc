// A real System V store for the reporter tests, laid out as the creator lays
// it out: publishPeriod 60, configVersion -1, masterPid -1, one free semaphore
// per structure. Removed with its semaphores when the fixture goes.
#pragma once

#include "store_layout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TestStore {
public:
    // guarded: the segment is attached right before an inaccessible page, so
    // any read past its end faults.
    explicit TestStore(int structures, bool semaphores = true, bool guarded = false);
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    int shmid() const { return shmid_; }
    int structures() const { return structures_; }
    int64_t address() const { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(base_)); }
    ConfigArea& config() { return *static_cast<ConfigArea*>(base_); }
    ResultStruct& result(int i) { return storeResults(base_)[i]; }

    // Marks the flags of a structure's parts as a publisher would.
    void publishTotals(int i, const CounterBlock& block);
    void publishSite(int i, int site, const CounterBlock& block);
    void publishCategory(int i, int site, int category, const CategoryResult& figures);

private:
    int shmid_ = -1;
    int structures_ = 0;
    void* base_ = nullptr;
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

// A semaphore set still exists.
bool semaphoreExists(int semid);
int semaphoreValue(int semid);
