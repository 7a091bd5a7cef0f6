#pragma once
// Environment variables that someone other than the user's own shell (a
// server record, a project file, a bundle) must never hand to a child.
#include <string_view>

namespace tq::util {

enum class EnvNameKind {
    plain,
    // Makes a shell, the loader, a runtime, the TLS library, a build tool or
    // a package manager load or run code, or changes where it fetches code
    // from or which engine runs it: LD_*, DYLD_*, BASH_FUNC_*, the families of
    // the runtimes (PYTHON*, NODE_*, JAVA_*, ...), their version managers
    // (PYENV_*, ...), package managers (npm_config_*, YARN_*, BUN_*,
    // COREPACK_*, UV_*, PIP_*, CONDA_*, CARGO_*, ...) and build tools (CC, CXX,
    // *FLAGS, GO* settings, RUSTC_*, CMAKE_*), *OPT and *OPTS, *ASKPASS, the
    // programs run for the user (*EDITOR, *PAGER, *BROWSER, SHELL), DOCKER_*,
    // XDG_*, HOME, PREFIX, HOSTALIASES, the shell's start-up and trace
    // variables and the names of the other runtimes one by one.
    loads_code,
    // Sends the child's traffic elsewhere or changes whom it trusts: *_proxy,
    // SSL_CERT_*, *_CA_BUNDLE, NODE_EXTRA_CA_CERTS, NODE_TLS_REJECT_UNAUTHORIZED.
    // The user may set these for a server of their own; a record from outside
    // may not.
    routes_traffic,
};

// The name is trimmed and compared without regard to case.
EnvNameKind classify_env_name(std::string_view name);

// Entries a user configures for a server of theirs are judged the other way
// round: no list of harmful names is complete, so only names known to be
// inert pass unremarked — locale, time zone, log level, plain mode flags and
// names that only carry a secret value. Every other name is marked, with
// what it can do; empty for an inert name. Trimmed, case aside.
std::string_view env_name_effect(std::string_view name);

}  // namespace tq::util
