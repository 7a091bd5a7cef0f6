// Runs the model and ComfyUI stand-ins as a process for the page tests.
// Prints "model <base url>" and "comfy <base url>" on stdout, then serves
// until a SIGTERM/SIGINT arrives (or, with --watch-stdin, stdin closes).
// Scripts arrive by POST <model>/__script; `--key KEY` makes the model
// stand-in check keys.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/model_standins.hpp"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

    tq::test::ModelStandin models;
    tq::test::ComfyStandin comfy;
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) models.set_key(argv[++i]);
        if (std::strcmp(argv[i], "--watch-stdin") == 0) watch_stdin = true;
    }

    std::printf("model %s\ncomfy %s\n", models.base_url().c_str(), comfy.base_url().c_str());
    std::fflush(stdout);

    for (;;) {
        timespec tick{0, 200 * 1000 * 1000};
        siginfo_t info;
        if (sigtimedwait(&set, &info, &tick) > 0) break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (watch_stdin && poll(&p, 1, 0) > 0) {
            char buf[256];
            if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        }
    }
    models.stop();
    comfy.stop();
    return 0;
}
