// The previous edition's data folder is read at start-up and on request.
// The input is cut at NUL bytes into that folder's files; the import runs
// against a scratch folder and a scratch secret store (its own key file), so
// nothing of the user's is read or written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup/legacy_import.hpp"
#include "core/secret_store.hpp"
#include "fuzz_temp.hpp"
#include "platform/data_protection.hpp"

namespace {

constexpr const char* kFiles[] = {"device.json", "providers.json",  "config.json",
                                  "mcp.json",    "http_tools.json", "mcp_servers.json"};

bool is_slug(std::string_view s) {
    if (s.empty() || s.size() > 48 || s.front() == '_') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto slug = tq::backup::legacy_slug(input); !slug.empty() && !is_slug(slug)) std::abort();

    const auto& scratch = tq::fuzz::scratch();
    scratch.clear();
    size_t start = 0;
    for (const char* name : kFiles) {
        if (start > input.size()) break;
        const size_t end = std::min(input.find('\0', start), input.size());
        scratch.write(std::string("legacy/") + name, input.substr(start, end - start));
        start = end + 1;
    }
    tq::core::SecretStore secrets(scratch.path() / "secrets.dpapi.json",
                                  tq::platform::DataProtection(scratch.path() / "user.key"));
    auto imported = tq::backup::import_legacy_data((scratch.path() / "legacy").string(), {}, {}, {},
                                                   nullptr, secrets);
    if (!imported) std::abort();  // the folder is there
    // Placeholder profiles an imported one covers are dropped after counting.
    if (imported->report.importedModels < imported->models.size() ||
        imported->report.importedMcp != imported->mcp_servers.size() ||
        imported->report.importedHttpTools != imported->http_tools.size())
        std::abort();
    for (const auto& m : imported->models)
        if (!is_slug(m.id)) std::abort();
    for (const auto& s : imported->mcp_servers)
        if (!is_slug(s.id)) std::abort();
    return 0;
}
