// Runs the named fuzz target over every file of the folders (or files) given,
// so the saved corpus is replayed as an ordinary test without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_targets.hpp"

namespace {

using RunInput = int (*)(const uint8_t*, size_t);

void run_file(RunInput run, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The inner parentheses make the first iterator an expression; without them the line would
    // declare a function. Binary mode keeps the bytes exactly as saved.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Compares whole names, case included, and gives null for an unknown one, which main treats like a
// missing argument.
RunInput find_target(const char* name) {
    for (size_t i = 0; i < kFuzzTargetCount; ++i)
        if (std::strcmp(kFuzzTargets[i].name, name) == 0) return kFuzzTargets[i].run;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const RunInput run = argc > 1 ? find_target(argv[1]) : nullptr;
    if (!run) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <corpus folder or file>...\ntargets:");
        for (size_t i = 0; i < kFuzzTargetCount; ++i) std::fprintf(stderr, " %s", kFuzzTargets[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (!std::filesystem::is_directory(arg)) {
            run_file(run, arg);
            ++count;
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
            if (e.is_regular_file()) files.push_back(e.path());
        // Directory iteration has no fixed order, so sorting makes each replay of a folder run its
        // inputs in the same sequence.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            run_file(run, f);
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    // An empty corpus folder must not pass as a test: with no inputs run the exit code is 1, apart
    // from the 2 for bad usage. A target that finds a fault aborts the process before this line.
    return count > 0 ? 0 : 1;
}
