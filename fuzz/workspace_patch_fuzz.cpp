// Patches come from the page and from models. The text is parsed, each
// hunk's old block is looked for in a small sample file, and the patch is
// applied to a scratch workspace holding that file. Paths that leave the
// workspace are only parsed here, never applied: the scratch folder lies in
// the system's temp folder, beside other programs' files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_temp.hpp"
#include "workspace/patch.hpp"

namespace {

constexpr std::string_view kSample = "first line\n  indented\tline\nold line\n\nlast line\n";

bool stays_inside(const std::string& path) {
    if (path.empty() || path.starts_with('/') || path.find('\\') != std::string::npos) return false;
    for (const auto& part : std::filesystem::path(path))
        if (part == "..") return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ops = tq::workspace::parse_patch(text);
    if (!ops) return 0;
    const auto sample = tq::workspace::split_lines(kSample);
    bool confined = true;
    for (const auto& op : *ops) {
        confined = confined && stays_inside(op.path);
        for (const auto& hunk : op.hunks) {
            std::vector<std::string> old_block;
            for (const auto& line : hunk.lines)
                if (line.tag != '+') old_block.push_back(line.text);
            if (auto at = tq::workspace::locate_block(sample, old_block);
                at && *at + old_block.size() > sample.size())
                std::abort();
        }
    }
    if (!confined) return 0;

    const auto& scratch = tq::fuzz::scratch();
    scratch.clear();
    scratch.write("ws/demo.txt", kSample);
    scratch.write("ws/sub/notes.md", "# notes\n- one\n");
    std::filesystem::create_directories(scratch.path() / "data");
    (void)tq::workspace::apply_workspace_patch(scratch.path() / "data", scratch.path() / "ws",
                                               text);
    // Nothing lands beside the workspace and the data folder.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
        const auto name = entry.path().filename();
        if (name != "ws" && name != "data") std::abort();
    }
    return 0;
}
