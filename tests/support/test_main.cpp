#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Loading the app state starts the knowledge back-fill in the background;
    // a test binary has no orderly shutdown to join it, so it stays off unless
    // a test asks for it.
    ::setenv("TAVRO_KB_WARM", "0", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
