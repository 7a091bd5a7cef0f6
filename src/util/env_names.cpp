#include "util/env_names.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"

namespace tq::util {
namespace {

bool any_prefix(std::string_view n, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return n.starts_with(p); });
}

bool any_name(std::string_view n, std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, n) != names.end();
}

}  // namespace

EnvNameKind classify_env_name(std::string_view name) {
    std::string upper = trim(name);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string_view n = upper;

    if (n.ends_with("_PROXY") || n.starts_with("SSL_CERT_") || n.ends_with("_CA_BUNDLE") ||
        any_name(n, {"NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED"}))
        return EnvNameKind::routes_traffic;

    // Settings of these runtimes that only change output or encoding.
    if (any_name(n,
                 {"NODE_ENV", "NODE_NO_WARNINGS", "PYTHONUNBUFFERED", "PYTHONIOENCODING",
                  "PYTHONUTF8", "PYTHONDONTWRITEBYTECODE", "PYTHONHASHSEED", "PYTHONFAULTHANDLER"}))
        return EnvNameKind::plain;

    const bool family =
        any_prefix(n, {"LD_", "DYLD_", "BASH_FUNC_", "GIT_", "CORECLR_", "COR_", "LUA_INIT",
                       "LUA_PATH", "LUA_CPATH", "NPM_CONFIG_", "PYTHON", "NODE_", "XDG_CONFIG_"}) ||
        n.ends_with("OPT");
    const bool named = any_name(
        n, {// shells
            "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "ZDOTDIR", "HOME",
            // the loader, the TLS library, GLib and GTK
            "GCONV_PATH", "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES", "GIO_EXTRA_MODULES",
            "GTK_MODULES", "GTK3_MODULES", "GTK_PATH",
            // runtimes
            "PERL5LIB", "PERLLIB", "PERL5DB", "RUBYLIB", "GEM_PATH", "GEM_HOME", "PHPRC",
            "PHP_INI_SCAN_DIR", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
            "DOTNET_STARTUP_HOOKS", "DOTNET_ADDITIONAL_DEPS", "DOTNET_SHARED_STORE",
            // package managers' indexes and configuration
            "UV_INDEX", "UV_INDEX_URL", "UV_DEFAULT_INDEX", "UV_EXTRA_INDEX_URL", "UV_FIND_LINKS",
            "UV_CONFIG_FILE", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PIP_FIND_LINKS",
            "PIP_CONFIG_FILE", "PIP_TRUSTED_HOST",
            // the search path, the native toolchain and the Windows system folders
            "PATH", "CFLAGS", "COMSPEC", "PATHEXT", "SYSTEMROOT", "WINDIR"});
    return family || named ? EnvNameKind::loads_code : EnvNameKind::plain;
}

}  // namespace tq::util
