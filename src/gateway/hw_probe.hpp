#pragma once
// Which size of local model this machine can carry: installed memory, the
// graphics adapter with the most memory, a tier with two model suggestions,
// and the local engines found.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/engine_probe.hpp"

namespace tq::gateway {

struct RamAndVram {
    double total_ram_gb = 16;
    std::string gpu_name = "通用 CPU 推理环境";
    double gpu_vram_gb = 0;
};

struct ModelRecommendation {
    std::string name;
    std::string ollamaTag;
    std::string ggufHint;
    int64_t minRamGb = 0;
    std::string reason;
};
const json::Record<ModelRecommendation>& json_record(const ModelRecommendation*);

struct HardwareProbeReport {
    double totalRamGb = 16;
    std::string gpuName;
    double gpuVramGb = 0;
    std::string tierLabel;
    std::vector<LocalEngineStatus> engines;
    std::vector<ModelRecommendation> recommendations;
};
const json::Record<HardwareProbeReport>& json_record(const HardwareProbeReport*);

// Where the figures are read; tests point them at fixtures.
struct HwSources {
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path drm_root = "/sys/class/drm";
};

// Memory from meminfo; the adapter from nvidia-smi on PATH (5 s, then
// killed), else the DRM VRAM totals; "CPU Only" and 0 when there is none.
RamAndVram query_ram_and_vram(const HwSources& sources = {});

struct HardwareTier {
    std::string label;
    std::vector<ModelRecommendation> recommendations;
};
HardwareTier hardware_tier(double total_ram_gb, double gpu_vram_gb);

HardwareProbeReport runtime_hardware_probe(const RamAndVram& figures,
                                           std::vector<LocalEngineStatus> engines);

}  // namespace tq::gateway
