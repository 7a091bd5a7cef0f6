#pragma once
// Finding an outside program the way a careful shell would: only absolute
// PATH entries are searched, so the working folder never supplies a program.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::util {

// The absolute entries of a PATH-style value, in order; empty and relative
// entries are left out.
std::vector<std::filesystem::path> search_dirs_from(std::string_view path_value);

// A name containing "/" is taken as a path and must name an executable
// regular file; any other name is searched in the PATH entries.
std::optional<std::filesystem::path> find_program(std::string_view name);

// As find_program, searching the given folders (relative ones are skipped).
std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     const std::vector<std::filesystem::path>& dirs);

// An existing regular file (after links) that this user may execute.
bool is_executable_file(const std::filesystem::path& p);

// A program of ours installed beside this executable (the OCR helper, the
// document reader). Tests put a stand-in in its place; an empty path puts
// the installed one back.
class ProgramBeside {
  public:
    explicit ProgramBeside(std::string name) : name_(std::move(name)) {}
    std::filesystem::path path() const;
    void replace(std::filesystem::path program);

  private:
    std::string name_;
    mutable std::mutex mu_;
    std::filesystem::path replaced_;
};

}  // namespace tq::util
