/*
 * Adds figures through the counting code's own functions, with gauges passed as AS_IS, so that a
 * test's sum follows the same arithmetic as the code under test.
 */
#include "store_figures.h"

#include "counting.h"

namespace qvtest {

using qv::counting_detail::GaugeSum;

void addBlock(CounterBlock& to, const CounterBlock& from) {
    qv::counting_detail::addCounterBlock(to, from, true, GaugeSum::AS_IS);
}

void addCategoryFigures(CategoryResult& to, const CategoryResult& from) {
    qv::counting_detail::addCategory(to, from, GaugeSum::AS_IS);
}

void addPublished(ResultStruct& sum, const ResultStruct& structure) {
    // Each part has its own flag: a structure with only totalsUpdated set changes sum.totals and
    // nothing else.
    if (structure.totalsUpdated) addBlock(sum.totals, structure.totals);
    if (structure.sitesUpdated)
        for (int s = 0; s < MAX_WEB_SITES; ++s) addBlock(sum.site[s], structure.site[s]);
    if (structure.categoriesUpdated)
        for (int s = 0; s < MAX_WEB_SITES; ++s)
            for (int c = 0; c < MAX_CATEGORIES; ++c) addCategoryFigures(sum.category[s][c], structure.category[s][c]);
}

}  // namespace qvtest
