/*
 * Each change first records the variable's current value in a list, and the destructor replays
 * that list to restore the environment.
 */
#pragma once
// Sets or clears environment variables for one test and puts back what was
// there before.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq::test {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Newest first, so the oldest saved value wins: setting an unset A to 1 and then 2 saves
        // (nothing, 1), and the replay writes 1, then unsets A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

  private:
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        // Copied before the caller changes the variable; nullopt keeps "was unset" apart from "was
        // empty".
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tq::test
