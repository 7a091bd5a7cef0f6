#pragma once
// Environment variables that someone other than the user's own shell (a
// server record, a project file, a bundle) must never hand to a child.
#include <string_view>

namespace tq::util {

// Whether a variable could load code into a child or its interpreter: the
// loader's LD_* and DYLD_*, shell start-up files (BASH_ENV, ENV), interpreter
// options and search paths (*OPT, *OPTIONS, PYTHON*, NODE_*, npm_config_*,
// PERL5LIB, PERLLIB, PERL5DB, RUBYLIB) and GCONV_PATH. The name is trimmed
// and compared without regard to case.
bool is_injection_env_name(std::string_view name);

}  // namespace tq::util
