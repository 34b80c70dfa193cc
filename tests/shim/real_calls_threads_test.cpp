// The first use of the real-call table happens in whichever server thread
// calls first, often in many at once. Run under ThreadSanitizer, this shows
// that binding is one synchronised write that every thread then sees whole.
#include "real_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(RealCallsThreads, ManyThreadsBindingAtOnceAllSeeTheWholeTable) {
    constexpr int THREADS = 16;
    std::latch start(THREADS);
    std::atomic<int> failures{0};
    std::vector<RealCalls> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            int fds[2];
            if (pipe(fds) != 0) {
                ++failures;
                start.count_down();
                return;
            }
            start.arrive_and_wait();
            // The first call in this process, from every thread at the same moment.
            const RealCalls& real = realCalls();
            const char byte = static_cast<char>('a' + t);
            char back = 0;
            if (real.write(fds[1], &byte, 1) != 1 || real.read(fds[0], &back, 1) != 1 || back != byte) ++failures;
            if (real.close(fds[0]) != 0 || real.close(fds[1]) != 0) ++failures;
            seen[t] = real;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(std::memcmp(&seen[t], &libcRealCalls(), sizeof(RealCalls)), 0);
        EXPECT_NE(seen[t].accept4, nullptr);
        EXPECT_NE(seen[t].sendfile, nullptr);
    }
}

}  // namespace
