/*
 * Reads installed memory and graphics memory from the system, then maps the two figures to a tier
 * of model suggestions. query_ram_and_vram does the reading and falls back from one source to the
 * next, so an unreadable source leaves a default instead of raising an error. hardware_tier is
 * plain arithmetic on the figures, and runtime_hardware_probe joins its result with engine rows
 * that the caller has already gathered.
 */
#include "gateway/hw_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "util/process.hpp"
#include "util/program_lookup.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace fs = std::filesystem;

namespace {

constexpr auto kNvidiaSmiLimit = std::chrono::seconds(5);
constexpr std::string_view kNoAdapterName = "CPU Only";
constexpr std::string_view kUnknownAdapterName = "通用 CPU 推理环境";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// The whole trimmed text must be a number, so "24564 MiB" or "[N/A]" gives nullopt rather than a
// partial value. from_chars also accepts "inf" and "nan", which is why the result is checked for
// being finite.
std::optional<double> read_number(std::string_view s) {
    s = util::trim_view(s);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Reads until end of file instead of asking for the size first, because files under /proc and /sys
// do not report a useful one.
std::optional<std::string> read_small_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<double> meminfo_total_gb(const fs::path& meminfo) {
    auto text = read_small_file(meminfo);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("MemTotal:")) continue;
        std::istringstream fields(line.substr(9));
        double kb = 0;
        if (!(fields >> kb) || kb <= 0) return std::nullopt;
        return one_decimal(kb * 1024.0 / kGiB);
    }
    return std::nullopt;
}

struct Adapter {
    std::string name;
    double vram_gb = 0;
};

// nullopt: the program is missing or its answer unreadable.
std::optional<std::vector<Adapter>> nvidia_adapters() {
    // An absent program is an ordinary case, so it is looked up before any process is started.
    auto program = util::find_program("nvidia-smi");
    if (!program) return std::nullopt;
    util::ProcessSpec spec;
    spec.argv = {program->string(), "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
    // Bounds the wait, so a hanging driver tool cannot stall the probe; the output caps bound the
    // memory in the same way.
    spec.time_limit = kNvidiaSmiLimit;
    spec.stdout_cap = 64 * 1024;
    spec.stderr_cap = 4 * 1024;
    auto run = util::run_process(spec);
    if (!run || !run->success()) return std::nullopt;
    std::vector<Adapter> out;
    std::istringstream lines(run->out);
    std::string line;
    while (std::getline(lines, line)) {
        if (util::trim(line).empty()) continue;
        // Splits at the last comma, since the memory figure comes last and an adapter name could
        // itself hold a comma.
        const auto comma = line.rfind(',');
        if (comma == std::string::npos) return std::nullopt;
        auto mib = read_number(std::string_view(line).substr(comma + 1));
        // One unreadable line discards the whole answer, so the caller turns to the DRM figures
        // instead of working with a partial list.
        if (!mib) return std::nullopt;
        // The figure is in MiB: 24564 / 1024 is 23.99, stored as 24.0.
        out.push_back({util::trim(std::string_view(line).substr(0, comma)), one_decimal(*mib / 1024.0)});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Lists the cards whose driver publishes a VRAM total in bytes; cards without that file are
// skipped. The error_code overloads turn a missing or unreadable root into an empty list rather
// than an exception.
std::vector<Adapter> drm_adapters(const fs::path& root) {
    std::vector<Adapter> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string card = it->path().filename().string();
        // Entries such as "card0-HDMI-A-1" are connectors of a card, not cards, and the dash tells
        // them apart.
        if (!card.starts_with("card") || card.find('-') != std::string::npos) continue;
        auto total = read_small_file(it->path() / "device" / "mem_info_vram_total");
        if (!total) continue;
        auto bytes = read_number(*total);
        if (!bytes || *bytes < 0) continue;
        // The directory name, such as "card0", stands in when the driver offers no product name or
        // a blank one.
        std::string name = card;
        if (auto product = read_small_file(it->path() / "device" / "product_name")) {
            std::string t = util::trim(*product);
            if (!t.empty()) name = t;
        }
        out.push_back({name, one_decimal(*bytes / kGiB)});
    }
    return out;
}

// The first three arguments are all strings, so swapping two of them still compiles; keep the
// order of ModelRecommendation's fields.
ModelRecommendation rec(std::string name, std::string tag, std::string hint, int64_t min_ram,
                        std::string reason) {
    return {std::move(name), std::move(tag), std::move(hint), min_ram, std::move(reason)};
}

}  // namespace

const json::Record<ModelRecommendation>& json_record(const ModelRecommendation*) {
    static const json::Record<ModelRecommendation> r(
        "ModelRecommendation", {
                                   json::required("name", &ModelRecommendation::name),
                                   json::required("ollamaTag", &ModelRecommendation::ollamaTag),
                                   json::required("ggufHint", &ModelRecommendation::ggufHint),
                                   json::required("minRamGb", &ModelRecommendation::minRamGb),
                                   json::required("reason", &ModelRecommendation::reason),
                               });
    return r;
}

const json::Record<HardwareProbeReport>& json_record(const HardwareProbeReport*) {
    static const json::Record<HardwareProbeReport> r(
        "HardwareProbeReport", {
                                   json::required("totalRamGb", &HardwareProbeReport::totalRamGb),
                                   json::required("gpuName", &HardwareProbeReport::gpuName),
                                   json::required("gpuVramGb", &HardwareProbeReport::gpuVramGb),
                                   json::required("tierLabel", &HardwareProbeReport::tierLabel),
                                   json::required("engines", &HardwareProbeReport::engines),
                                   json::required("recommendations", &HardwareProbeReport::recommendations),
                               });
    return r;
}

// Memory and adapter are read independently, so a failure of one leaves the other intact. DRM is
// consulted only when nvidia-smi yields no adapters.
RamAndVram query_ram_and_vram(const HwSources& sources) {
    RamAndVram out;
    if (auto total = meminfo_total_gb(sources.meminfo)) out.total_ram_gb = *total;
    std::vector<Adapter> adapters;
    const bool smi_present = util::find_program("nvidia-smi").has_value();
    if (auto nv = nvidia_adapters()) adapters = std::move(*nv);
    if (adapters.empty()) adapters = drm_adapters(sources.drm_root);
    if (adapters.empty()) {
        // A present but unreadable nvidia-smi is a failed query, not a
        // machine without a card.
        out.gpu_name = std::string(smi_present ? kUnknownAdapterName : kNoAdapterName);
        out.gpu_vram_gb = 0;
        return out;
    }
    // Memory is not added up across cards: two cards of 8 GB count as 8. On a tie the first one
    // listed wins.
    const auto best = std::max_element(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
        return a.vram_gb < b.vram_gb;
    });
    out.gpu_name = best->name;
    out.gpu_vram_gb = best->vram_gb;
    return out;
}

// Sixty percent of main memory competes with the VRAM, and the larger figure decides. With no
// card, 16 GB gives 9.6 and the middle tier, while 32 GB gives 19.2 and still misses the top one;
// a 24 GB card reaches the top whatever the main memory.
HardwareTier hardware_tier(double total_ram_gb, double gpu_vram_gb) {
    const double effective = std::max(gpu_vram_gb, 0.6 * total_ram_gb);
    // The thresholds are tested from high to low, so a new tier has to be inserted in that order.
    if (effective >= 20) {
        return {"高性能工作站档（可流畅运行 14B~32B Q4_K_M）",
                {rec("Qwen2.5-14B Instruct", "qwen2.5:14b", "Qwen2.5-14B-Instruct-Q4_K_M.gguf (~9.0 GB)", 16,
                     "中英文代码/推理/工具调用均衡主力"),
                 rec("DeepSeek-R1-Distill-Qwen-32B", "deepseek-r1:32b",
                     "DeepSeek-R1-Distill-Qwen-32B-Q4_K_M.gguf (~19.8 GB)", 24, "复杂规划与长思维链离线旗舰")}};
    }
    if (effective >= 9) {
        return {"主流桌面档（推荐 7B~14B Q4_K_M）",
                {rec("Qwen2.5-7B Instruct", "qwen2.5:7b", "Qwen2.5-7B-Instruct-Q4_K_M.gguf (~4.7 GB)", 8,
                     "极速响应，完整支持工具调用与 JSON 输出"),
                 rec("Qwen2.5-14B Instruct", "qwen2.5:14b", "Qwen2.5-14B-Instruct-Q4_K_M.gguf (~9.0 GB)", 16,
                     "16GB+ 内存下质量最高的主力离线模型")}};
    }
    return {"轻量化入门档（推荐 1.5B~4B Q4_K_M）",
            {rec("Qwen2.5-3B Instruct", "qwen2.5:3b", "Qwen2.5-3B-Instruct-Q4_K_M.gguf (~2.0 GB)", 4,
                 "纯 CPU 亦能流畅运行，低内存零负担"),
             rec("Nomic Embed Text", "nomic-embed-text", "nomic-embed-text-v1.5.Q4_K_M.gguf (~85 MB)", 2,
                 "本地知识库语义向量检索专用")}};
}

HardwareProbeReport runtime_hardware_probe(const RamAndVram& figures, std::vector<LocalEngineStatus> engines) {
    HardwareTier tier = hardware_tier(figures.total_ram_gb, figures.gpu_vram_gb);
    // The braces fill HardwareProbeReport by position, so a change to its field order must be
    // repeated here.
    return {figures.total_ram_gb, figures.gpu_name,         figures.gpu_vram_gb,
            tier.label,           std::move(engines), std::move(tier.recommendations)};
}

}  // namespace tq::gateway
