// time() for tests: successive calls return the readings listed in
// QV_TEST_CLOCK ("1000,1003"), the last one repeated.
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out) {
    static int calls;
    const char* list = std::getenv("QV_TEST_CLOCK");
    time_t value = 0;
    for (int i = 0; list && *list && i <= calls; i++) {
        char* end;
        value = static_cast<time_t>(std::strtoll(list, &end, 10));
        list = *end == ',' ? end + 1 : nullptr;
    }
    calls++;
    if (out) *out = value;
    return value;
}
