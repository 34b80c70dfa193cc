// Sums of a store's figures, added as the store itself adds them (counters
// and gauges as they stand).
#pragma once

#include "store_layout.h"

namespace qvtest {

void addBlock(CounterBlock& to, const CounterBlock& from);
void addCategoryFigures(CategoryResult& to, const CategoryResult& from);

// Adds the parts of a structure whose flags say they hold published figures
// (the totals, every site, every category entry); the flags of the sum are
// left as they are.
void addPublished(ResultStruct& sum, const ResultStruct& structure);

}  // namespace qvtest
