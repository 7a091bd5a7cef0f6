#pragma once
// Small shell programs written by tests: fakes on PATH, planted programs.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace tq::test {

// An executable /bin/sh script at `p` (folders made) running `body`.
inline void write_script(const std::filesystem::path& p, std::string_view body) {
    write_file(p, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ::chmod(p.c_str(), 0755);
}

}  // namespace tq::test
