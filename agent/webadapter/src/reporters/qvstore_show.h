// What qvstore prints: one store read without consuming anything (a copy
// taken through a read-only attachment, so no updated flag is ever cleared),
// as a table or as JSON, and the list of registered servers and of stores
// left behind.
#pragma once

#include "qvstore_registry.h"
#include "store_layout.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qvstore {

struct Snapshot {
    int shmid = -1;
    std::size_t segmentSize = 0;
    bool markedForDeletion = false;
    int structures = 0;
    ConfigArea config;
    std::unique_ptr<ResultStruct[]> results;
    int sites = 0;
};

// Copies the store. structures is clamped to what the segment holds (a
// warning for that goes to *warning). 1 on success; 0 with *error set.
int takeSnapshot(int shmid, int structures, Snapshot* snap, std::string* error, std::string* warning);

void printTable(FILE* out, const Snapshot& s);
// One JSON object; serverJson, when not empty, is added as the "server" member.
void printJson(FILE* out, const Snapshot& s, const std::string& serverJson = {});

// The "server" member of show --json: what the registration file says.
std::string registrationJson(const Registration& r);
// The line above a registered server's table.
std::string registrationLine(const Registration& r);

// The registered servers and the stores left behind by servers that are gone.
void printList(FILE* out, const std::string& configDir, const std::vector<Registration>& registrations,
               const std::vector<StoreSegment>& segments);
void printListJson(FILE* out, const std::string& configDir, const std::vector<Registration>& registrations,
                   const std::vector<StoreSegment>& segments);

}  // namespace qvstore
