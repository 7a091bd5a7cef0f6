// Runs the model, ComfyUI and Ollama stand-ins as a process for the page
// tests. Prints "model <base url>", "comfy <base url>" and "ollama <base url>"
// on stdout, then serves
// until a SIGTERM/SIGINT arrives (or, with --watch-stdin, stdin closes).
// Scripts arrive by POST <model>/__script, the model list by POST
// <model>/__models {"data":[…]}, the Ollama model names by POST
// <ollama>/__models ["name", …]; `--key KEY` makes the model stand-in check
// keys.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "support/model_standins.hpp"
#include "support/ollama_standin.hpp"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

    tq::test::ModelStandin models;
    tq::test::ComfyStandin comfy;
    tq::test::OllamaStandin ollama;
    ollama.server().on("/__models", [&ollama](tq::test::HttpExchange& ex) {
        auto j = nlohmann::json::parse(ex.request().body, nullptr, false);
        if (!j.is_array()) {
            ex.respond(400, R"({"error":"expected [names]"})", {{"Content-Type", "application/json"}});
            return;
        }
        std::vector<std::string> names;
        for (const auto& n : j)
            if (n.is_string()) names.push_back(n.get<std::string>());
        ollama.set_models(std::move(names));
        ex.respond(200, "{}", {{"Content-Type", "application/json"}});
    });
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) models.set_key(argv[++i]);
        if (std::strcmp(argv[i], "--watch-stdin") == 0) watch_stdin = true;
    }

    std::printf("model %s\ncomfy %s\nollama %s\n", models.base_url().c_str(), comfy.base_url().c_str(),
                ollama.base_url().c_str());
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
    ollama.server().stop();
    return 0;
}
