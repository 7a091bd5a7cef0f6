#include "util/env_names.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"

namespace tq::util {
namespace {

std::string upper_trimmed(std::string_view name) {
    std::string upper = trim(name);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

bool any_prefix(std::string_view n, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return n.starts_with(p); });
}

bool any_name(std::string_view n, std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, n) != names.end();
}

// The go command's settings are GO and capitals without an underscore
// (GOFLAGS, GOPROXY, GOTOOLCHAIN); GOOGLE_API_KEY and the like are not.
bool go_setting(std::string_view n) {
    return n.size() > 2 && n.starts_with("GO") && std::ranges::all_of(n.substr(2), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, RUSTFLAGS, MAKEFLAGS: one word ending
// in FLAGS. A server's own FEATURE_FLAGS has an underscore.
bool toolchain_flags(std::string_view n) {
    return n.ends_with("FLAGS") && n.find('_') == std::string_view::npos;
}

}  // namespace

EnvNameKind classify_env_name(std::string_view name) {
    const std::string upper = upper_trimmed(name);
    const std::string_view n = upper;

    if (n.ends_with("_PROXY") || n.starts_with("SSL_CERT_") || n.ends_with("_CA_BUNDLE") ||
        any_name(n, {"NODE_EXTRA_CA_CERTS", "NODE_TLS_REJECT_UNAUTHORIZED"}))
        return EnvNameKind::routes_traffic;

    // Settings of these runtimes that only change output, encoding or their
    // own tuning.
    if (any_name(n, {"NODE_ENV", "NODE_NO_WARNINGS", "PYTHONUNBUFFERED", "PYTHONIOENCODING",
                     "PYTHONUTF8", "PYTHONDONTWRITEBYTECODE", "PYTHONHASHSEED",
                     "PYTHONFAULTHANDLER", "GOMAXPROCS", "GOGC", "GOMEMLIMIT", "GOTRACEBACK",
                     // libuv's pool in Node, not the uv package manager
                     "UV_THREADPOOL_SIZE"}))
        return EnvNameKind::plain;

    const bool family =
        any_prefix(
            n,
            {// the loader, shell functions, runtimes and their hooks
             "LD_", "DYLD_", "BASH_FUNC_", "CORECLR_", "COR_", "LUA_INIT", "LUA_PATH", "LUA_CPATH",
             "PYTHON", "NODE_", "JAVA_", "JDK_", "MAVEN_", "GRADLE_",
             // version managers' shims pick the interpreter and run hooks
             "PYENV_", "RBENV_", "NODENV_", "ASDF_", "MISE_", "NVM_", "VOLTA_",
             // version control, package managers and build tools: their
             // configuration, indexes, registries and wrappers
             "GIT_", "NPM_CONFIG_", "YARN_", "BUN_", "COREPACK_", "UV_", "PIP_", "PIPX_", "CONDA_",
             "MAMBA_", "CARGO_", "RUSTC_", "RUSTUP_", "CGO_", "CMAKE_", "CCACHE_", "PKG_CONFIG",
             // the container engine and its configuration
             "DOCKER_", "CONTAINERS_",
             // where desktop programs find their configuration and data
             "XDG_"}) ||
        // PERL5OPT and the like; JAVA_OPTS, MAVEN_OPTS, GRADLE_OPTS and the like
        n.ends_with("OPT") || n.ends_with("OPTS") ||
        // a program asked to prompt for a password: SSH_ASKPASS, SUDO_ASKPASS
        n.find("ASKPASS") != std::string_view::npos ||
        // programs run on the user's behalf: EDITOR, GIT_EDITOR, PAGER, MANPAGER, BROWSER
        n.ends_with("EDITOR") || n.ends_with("VISUAL") || n.ends_with("PAGER") ||
        n.ends_with("BROWSER") || go_setting(n) || toolchain_flags(n);
    const bool named = any_name(
        n, {// shells and the programs they start
            "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "ZDOTDIR", "HOME",
            "SHELL", "TERMINAL", "LESSOPEN", "LESSCLOSE",
            // the loader, the resolver, the TLS library, GLib and GTK
            "GCONV_PATH", "HOSTALIASES", "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES",
            "GIO_EXTRA_MODULES", "GTK_MODULES", "GTK3_MODULES", "GTK_PATH",
            // runtimes
            "PERL5LIB", "PERLLIB", "PERL5DB", "RUBYLIB", "GEM_PATH", "GEM_HOME", "PHPRC",
            "PHP_INI_SCAN_DIR", "_JAVA_OPTIONS", "CLASSPATH", "DOTNET_STARTUP_HOOKS",
            "DOTNET_ADDITIONAL_DEPS", "DOTNET_SHARED_STORE", "VIRTUAL_ENV",
            // npm's global folder, whose bin folder and npmrc npx reads
            "PREFIX",
            // the container engine's address
            "CONTAINER_HOST",
            // the search path, the native toolchain and the Windows system folders
            "PATH", "CC", "CXX", "CPP", "LD", "AR", "AS", "NM", "RANLIB", "STRIP", "FC", "F77",
            "MAKE", "MAKEFILES", "LDLIBS", "COMSPEC", "PATHEXT", "SYSTEMROOT", "WINDIR"});
    return family || named ? EnvNameKind::loads_code : EnvNameKind::plain;
}

namespace {

bool inert_env_name(std::string_view n) {
    // locale and time zone
    if (any_name(n, {"LANG", "LANGUAGE", "TZ"}) || n.starts_with("LC_")) return true;
    // log level
    if (any_name(n, {"LOG_LEVEL", "LOGLEVEL", "RUST_LOG", "RUST_BACKTRACE", "VERBOSE", "QUIET"}) ||
        n.ends_with("_LOG_LEVEL") || n.ends_with("_LOGLEVEL"))
        return true;
    // plain mode flags
    if (any_name(n, {"NO_COLOR", "FORCE_COLOR", "CLICOLOR", "COLORTERM", "CI", "NODE_ENV",
                     "PYTHONUNBUFFERED", "PYTHONIOENCODING", "PYTHONUTF8",
                     "PYTHONDONTWRITEBYTECODE", "DO_NOT_TRACK"}))
        return true;
    // a secret value and nothing else: not a file or a command that yields one
    const bool secret = any_name(n, {"API_KEY", "TOKEN", "SECRET", "PASSWORD", "ACCESS_TOKEN"}) ||
                        n.ends_with("_API_KEY") || n.ends_with("_TOKEN") ||
                        n.ends_with("_SECRET") || n.ends_with("_PASSWORD") ||
                        n.ends_with("_ACCESS_KEY") || n.ends_with("_SECRET_KEY") ||
                        n.ends_with("_ACCESS_KEY_ID") || n.ends_with("_SECRET_ACCESS_KEY");
    return secret && classify_env_name(n) == EnvNameKind::plain;
}

}  // namespace

std::string_view env_name_effect(std::string_view name) {
    const std::string upper = upper_trimmed(name);
    const std::string_view n = upper;
    if (inert_env_name(n)) return {};
    switch (classify_env_name(n)) {
        case EnvNameKind::loads_code:
            return "可让子进程加载或运行其他程序";
        case EnvNameKind::routes_traffic:
            return "可改变子进程的网络去向或所信任的证书";
        case EnvNameKind::plain:
            break;
    }
    for (std::string_view end : {"FILE", "PATH", "DIR", "HOME", "CONFIG", "RC", "LIBRARY"})
        if (n.ends_with(end))
            return "指向的文件或目录可决定子进程运行什么程序、把数据和凭据发往哪里";
    for (std::string_view end :
         {"URL", "URI", "HOST", "ENDPOINT", "BASE", "ADDR", "ADDRESS", "SERVER"})
        if (n.ends_with(end)) return "可改变子进程把数据和凭据发往哪里";
    return "不在已知无害的名单上，可能改变子进程运行什么或把数据发往哪里";
}

}  // namespace tq::util
