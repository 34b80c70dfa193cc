#include "accumulate.h"

ResultStruct* results = nullptr;
int bucketNumber = 0;
int currentRequestCount = 0;
int requestInterval = 5;
int ormelanShimEnabled = 0;
