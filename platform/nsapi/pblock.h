// Parameter blocks: the services the function table hands to plug-ins, and
// the host's own creation and release of blocks.
#pragma once

#include "config.h"
#include "nsapi.h"

namespace nsapihost {

// An empty block; null when memory is short.
pblock* pblockCreate();
// Frees the block with every parameter still in it; null is ignored.
void pblockFree(pblock* pb);
// A block holding the parameters in their order; null when memory is short.
pblock* pblockFromParams(const Params& params);

char* pblockFindval(const char* name, const pblock* pb);
pb_param* pblockNvinsert(const char* name, const char* value, pblock* pb);
pb_param* pblockRemove(const char* name, pblock* pb);
void paramFree(pb_param* pp);

}  // namespace nsapihost
