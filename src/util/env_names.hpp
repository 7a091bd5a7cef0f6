#pragma once
// Environment variables that someone other than the user's own shell (a
// server record, a project file, a bundle) must never hand to a child.
#include <string_view>

namespace tq::util {

enum class EnvNameKind {
    plain,
    // Makes a shell, the loader, a runtime, the TLS library or a package
    // manager load code, or changes where it fetches code from: LD_*, DYLD_*,
    // BASH_FUNC_*, GIT_*, CORECLR_*, COR_*, LUA_INIT*, LUA_PATH*, LUA_CPATH*,
    // npm_config_*, PYTHON* and NODE_* (bar a few plain settings), *OPT, the
    // shell's start-up and trace variables, HOME and XDG_CONFIG_*, and the
    // names of the other runtimes and package managers one by one.
    loads_code,
    // Sends the child's traffic elsewhere or changes whom it trusts: *_proxy,
    // SSL_CERT_*, *_CA_BUNDLE, NODE_EXTRA_CA_CERTS, NODE_TLS_REJECT_UNAUTHORIZED.
    // The user may set these for a server of their own; a record from outside
    // may not.
    routes_traffic,
};

// The name is trimmed and compared without regard to case.
EnvNameKind classify_env_name(std::string_view name);

}  // namespace tq::util
