/*
 * Builds the application context on a thread of its own with an 8 MiB stack and waits for it, so
 * the caller gets the finished context or, after an exception, an empty optional. The job stays on
 * the caller's stack, which holds because the caller joins the thread before it returns.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/window_shell.hpp"

namespace tq::shell {
namespace {

constexpr size_t kContextStack = 8u << 20;  // 8 MiB

struct Job {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // An exception that left the thread's start function would end the process, so it becomes an
    // error line and an empty result.
    try {
        job->result = (*job->build)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
    }
    return nullptr;
}

}  // namespace

std::optional<AppContext> build_context_on_thread(const std::function<AppContext()>& build) {
    Job job{&build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::abort();
    }
    pthread_setname_np(thread, "tavro-context");
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace tq::shell
