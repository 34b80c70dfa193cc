// Entry point of every unit test program: the agent home is a temporary
// directory of this process before any test runs, so no test ever touches the
// real one.
#include "temp_home.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qvtest::agentHomeDir();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
