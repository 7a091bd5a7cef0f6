/*
 * Exercises what the program learns about the local machine: memory and graphics card, running
 * inference engines, ComfyUI installs, and the import of local models as profiles. Inputs are
 * faked from outside, with temporary folders, environment variables, a scripted nvidia-smi and
 * small HTTP servers, so the probing code runs unchanged. The first groups call the probe
 * functions directly, while the import tests mostly go through the command harness and look at the
 * resulting profile list. Environment changes have to be made before the probe is called, because
 * they decide which tools and folders it finds.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/app_state.hpp"
#include "gateway/comfy_discovery.hpp"
#include "gateway/engine_probe.hpp"
#include "gateway/hw_probe.hpp"
#include "gateway/local_engines.hpp"
#include "support/command_harness.hpp"
#include "support/http_test_server.hpp"
#include "support/ollama_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tq::gateway;
using tq::core::Json;
using tq::test::CommandHarness;
using tq::test::HttpExchange;
using tq::test::HttpTestServer;

// Creates missing parent folders first, since opening a file stream does not. The default text
// serves files where presence alone matters.
void write(const fs::path& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A port nothing listens on: a server that was started and stopped.
std::string dead_url() {
    HttpTestServer s;
    std::string url = s.url("");
    s.stop();
    return url;
}

// ---- hardware probe

struct HwFixture {
    // Members are initialised in the order they are declared, so the folder has to stand before
    // the sources whose paths are built from it.
    tq::test::TempDir dir;
    tq::test::ScopedEnv env;
    HwSources sources{dir.path() / "meminfo", dir.path() / "drm"};

    explicit HwFixture(bool with_smi) {
        const fs::path bin = dir.path() / "bin";
        fs::create_directories(bin);
        if (with_smi) {
            // The script is found relative to this source file, so the source tree must be present
            // when the test runs. It is copied under the name nvidia-smi so that a search of PATH
            // finds it.
            fs::copy_file(fs::path(__FILE__).parent_path().parent_path() / "helpers" / "fake_nvidia_smi.sh",
                          bin / "nvidia-smi");
        }
        // PATH is replaced and not extended; otherwise a real nvidia-smi on the test machine could
        // answer, even in the fixture without one.
        env.set("PATH", bin.string());
        // Clears values inherited from the surrounding environment, so a test sees just the
        // settings it makes itself.
        env.unset("FAKE_SMI_OUTPUT");
        env.unset("FAKE_SMI_EXIT");
        env.unset("FAKE_SMI_SLEEP");
    }
};

TEST(HardwareProbe, TiersByEffectiveMemory) {
    struct Case {
        double ram, vram;
        std::string label_start;
    };
    // The pairs sit around the tier borders. Without a card, 32 GB of RAM stays in the middle tier
    // and 34 GB reaches the top one; 8 GB of video memory with 8 GB of RAM is still the lowest
    // tier, while 9 GB lifts a machine with 4 GB of RAM to the middle.
    const std::vector<Case> cases = {
        {16, 4, "主流桌面档"}, {32, 0, "主流桌面档"}, {34, 0, "高性能工作站档"},
        {8, 8, "轻量化入门档"}, {4, 9, "主流桌面档"}, {4, 20, "高性能工作站档"},
    };
    for (const auto& c : cases) {
        const HardwareTier t = hardware_tier(c.ram, c.vram);
        EXPECT_TRUE(t.label.starts_with(c.label_start)) << c.ram << "/" << c.vram << " " << t.label;
        EXPECT_EQ(t.recommendations.size(), 2u);
    }
    EXPECT_EQ(hardware_tier(34, 0).recommendations[1].ollamaTag, "deepseek-r1:32b");
    // With 1 GB of RAM the list still holds an entry that asks for 2 GB, so the recommendations
    // are not filtered by what the machine has.
    EXPECT_EQ(hardware_tier(1, 0).recommendations[1].minRamGb, 2);
}

TEST(HardwareProbe, ReadsMeminfoAndTheLargestNvidiaCard) {
    HwFixture f(true);
    // 32768000 kB divided by 1024 twice is 31.25 GB, which is rounded to 31.3.
    write(f.sources.meminfo, "MemTotal:       32768000 kB\nMemFree:         1000 kB\n");
    // The smaller card comes first, so taking the first line would fail. 24564 MB / 1024 is 23.99,
    // rounded to 24.0. The doubled backslash puts a backslash and an n into the variable, not a
    // line break.
    f.env.set("FAKE_SMI_OUTPUT", "NVIDIA T400, 2048\\nNVIDIA GeForce RTX 4090, 24564\\n");
    const RamAndVram r = query_ram_and_vram(f.sources);
    EXPECT_DOUBLE_EQ(r.total_ram_gb, 31.3);
    EXPECT_EQ(r.gpu_name, "NVIDIA GeForce RTX 4090");
    EXPECT_DOUBLE_EQ(r.gpu_vram_gb, 24.0);
}

TEST(HardwareProbe, FallsBackToDrmThenCpuOnly) {
    HwFixture f(false);
    write(f.sources.meminfo, "MemTotal: 8388608 kB\n");
    // 17163091968 bytes are 15.98 GB, rounded to 16.0. The second card has just 0.5 GB and must
    // not win.
    write(f.sources.drm_root / "card0" / "device" / "mem_info_vram_total", "17163091968\n");
    write(f.sources.drm_root / "card0" / "device" / "product_name", "Radeon RX 7800\n");
    write(f.sources.drm_root / "card1" / "device" / "mem_info_vram_total", "536870912\n");
    // A connector entry, not a card. Its value is the largest of all, so matching every name that
    // starts with card0 would report about 93 GB.
    write(f.sources.drm_root / "card0-DP-1" / "device" / "mem_info_vram_total", "99999999999\n");
    RamAndVram r = query_ram_and_vram(f.sources);
    EXPECT_DOUBLE_EQ(r.total_ram_gb, 8.0);
    EXPECT_EQ(r.gpu_name, "Radeon RX 7800");
    EXPECT_DOUBLE_EQ(r.gpu_vram_gb, 16.0);

    // With neither card entries nor meminfo left, the probe still answers, with 16 GB of RAM and
    // no video memory.
    fs::remove_all(f.sources.drm_root);
    fs::remove(f.sources.meminfo);
    r = query_ram_and_vram(f.sources);
    EXPECT_DOUBLE_EQ(r.total_ram_gb, 16.0);
    EXPECT_EQ(r.gpu_name, "CPU Only");
    EXPECT_DOUBLE_EQ(r.gpu_vram_gb, 0.0);
}

TEST(HardwareProbe, BrokenOrHangingNvidiaSmiGivesTheDefaults) {
    // In exit mode the output is well formed but the exit code is 9, so the output must be thrown
    // away. In garbage mode the line has no name and size to split.
    for (const char* mode : {"exit", "garbage", "hang"}) {
        HwFixture f(true);
        write(f.sources.meminfo, "MemTotal: 16777216 kB\n");
        if (std::string(mode) == "exit") {
            f.env.set("FAKE_SMI_OUTPUT", "NVIDIA X, 8192\\n");
            f.env.set("FAKE_SMI_EXIT", "9");
        } else if (std::string(mode) == "garbage") {
            f.env.set("FAKE_SMI_OUTPUT", "No devices were found\\n");
        } else {
            // The script is told to sleep for 30 seconds and the limit below is 20, so the probe
            // has to give up on the child process by itself.
            f.env.set("FAKE_SMI_SLEEP", "30");
        }
        const auto start = std::chrono::steady_clock::now();
        const RamAndVram r = query_ram_and_vram(f.sources);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << mode;
        // A tool that is present but fails gives this name, whereas the test above gets CPU Only
        // when no tool is found.
        EXPECT_EQ(r.gpu_name, "通用 CPU 推理环境") << mode;
        EXPECT_DOUBLE_EQ(r.gpu_vram_gb, 0.0);
        EXPECT_DOUBLE_EQ(r.total_ram_gb, 16.0);
    }
}

// ---- engine probes

TEST(EngineProbe, OllamaStatusShapes) {
    tq::test::OllamaStandin ollama;
    ollama.set_models({"qwen2.5:14b", "bge-m3:567m"});
    tq::util::HttpClient http;
    // Surrounding spaces and all trailing slashes are removed, and the cleaned address is what the
    // status reports.
    OllamaStatus st = probe_ollama(http, "  " + ollama.base_url() + "//  ");
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.baseUrl, ollama.base_url());
    EXPECT_EQ(st.models, (std::vector<std::string>{"qwen2.5:14b", "bge-m3:567m"}));
    // Without an error the JSON field is still written, as null.
    EXPECT_EQ(tq::json::write_value(st)["error"], nullptr);

    ollama.fail_with("/api/tags", 404);
    st = probe_ollama(http, ollama.base_url());
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.error, "HTTP 404");

    // A code of 0 lifts the forced 404, so the raw reply set next can get through.
    ollama.fail_with("/api/tags", 0);
    ollama.set_raw("/api/tags", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnot json");
    st = probe_ollama(http, ollama.base_url());
    // Being online depends on the HTTP status, not on the body: a 200 with unreadable content
    // gives an online engine with no models.
    EXPECT_TRUE(st.online);
    EXPECT_TRUE(st.models.empty());

    st = probe_ollama(http, dead_url());
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.error, "本机 Ollama 未启动或未监听");
}

TEST(EngineProbe, RowsInFixedOrderWithCapsAndOfflineNotes) {
    HttpTestServer lm, wants_key, slow;
    lm.on("/v1/models", [](HttpExchange& ex) {
        Json data = Json::array();
        for (int i = 0; i < 30; ++i) data.push_back({{"id", "m" + std::to_string(i)}, {"object", "model"}});
        // An entry without an id is put in second place. It must be skipped, which is why the
        // second model below is m1 and not an empty name.
        data.insert(data.begin() + 1, Json{{"object", "model"}});
        ex.respond(200, Json{{"object", "list"}, {"data", data}}.dump());
    });
    wants_key.on("/v1/models", [](HttpExchange& ex) { ex.respond(401, R"({"error":"no key"})"); });
    slow.on("/v1/models", [](HttpExchange& ex) {
        // Longer than the probe waits for an answer, so this engine is reported as offline
        // although it would reply in the end.
        ex.pause(std::chrono::milliseconds(1600));
        ex.respond(200, R"({"data":[{"id":"late"}]})");
    });
    EngineProbeTargets targets;
    targets.engines = {{"lmstudio", "LM Studio", lm.url("/v1/")},
                       {"llamacpp", "llama.cpp Server", wants_key.url("/v1")},
                       {"vllm", "vLLM / DeepInfer 本地网关", slow.url("/v1")},
                       {"sglang", "SGLang 本地服务", dead_url() + "/v1"}};
    targets.comfy_url = dead_url();
    tq::test::ScopedEnv env;
    // A blank folder setting counts as unset, and the missing home folder keeps a ComfyUI install
    // of the test machine out of the result.
    env.set("TAVRO_COMFY_DIR", "  ");
    env.set("HOME", "/nonexistent-home");
    tq::util::HttpClient http;
    const auto rows = probe_local_engines(http, dead_url() + "//", targets);
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // Ollama and ComfyUI lead, then the targets follow in the order given, whichever of them
    // answer.
    EXPECT_EQ(ids, (std::vector<std::string>{"ollama", "comfyui", "lmstudio", "llamacpp", "vllm", "sglang"}));
    EXPECT_FALSE(rows[0].online);
    EXPECT_TRUE(rows[0].baseUrl.ends_with("/v1"));
    EXPECT_EQ(rows[1].note, "未检测到监听端口或本机安装目录");
    EXPECT_TRUE(rows[2].online);
    EXPECT_EQ(rows[2].note, "本机回环已就绪（免密直连）");
    // Thirty usable ids are offered and the list is cut at 24.
    ASSERT_EQ(rows[2].models.size(), 24u);
    EXPECT_EQ(rows[2].models[1], "m1");
    // The address is passed on as configured, trailing slash included, while the Ollama row above
    // gets /v1 added.
    EXPECT_EQ(rows[2].baseUrl, lm.url("/v1/"));
    // A refused key, a late answer and a closed port all lead to the same offline row and note.
    for (size_t i : {3u, 4u, 5u}) {
        EXPECT_FALSE(rows[i].online) << rows[i].id;
        EXPECT_EQ(rows[i].note, "未检测到监听端口");
        EXPECT_EQ(rows[i].kind, "ollama");
    }
}

// ---- ComfyUI discovery

TEST(ComfyDiscovery, InstallFolderAndWeights) {
    tq::test::TempDir dir;
    tq::test::ScopedEnv env;
    const fs::path install = dir.path() / "MyComfy";
    // The configured folder has main.py at its top and its models one level down in ComfyUI, so
    // the scan has to look there as well.
    write(install / "main.py");
    write(install / "ComfyUI" / "models" / "checkpoints" / "b.SAFETENSORS");
    write(install / "ComfyUI" / "models" / "checkpoints" / "a.ckpt");
    write(install / "ComfyUI" / "models" / "checkpoints" / "notes.txt");
    write(install / "ComfyUI" / "models" / "unet" / "a.ckpt");
    write(install / "ComfyUI" / "models" / "unet" / "flux.gguf");
    write(dir.path() / "home" / "ComfyUI" / "main.py");
    env.set("TAVRO_COMFY_DIR", " " + install.string() + " ");
    env.set("HOME", (dir.path() / "home").string());
    env.unset("USERPROFILE");

    EXPECT_EQ(find_comfy_install(comfy_install_candidates()), install);
    // The extension is matched without regard to case, notes.txt is ignored, and a.ckpt appears
    // once although two folders hold it.
    EXPECT_EQ(scan_comfy_weights(install), (std::vector<std::string>{"a.ckpt", "b.SAFETENSORS", "flux.gguf"}));

    // A blank setting is passed over and the search goes on to the home folder.
    env.set("TAVRO_COMFY_DIR", "   ");
    EXPECT_EQ(find_comfy_install(comfy_install_candidates()), dir.path() / "home" / "ComfyUI");

    for (int i = 0; i < 40; ++i) write(install / "models" / "checkpoints" / fmt::format("w{:02}.safetensors", i));
    // Capital letters sort before small ones, so Z belongs in front. Finding it there shows that
    // the names are sorted before the list is cut to 32.
    write(install / "models" / "checkpoints" / "Z.safetensors");
    const auto many = scan_comfy_weights(install);
    ASSERT_EQ(many.size(), 32u);
    EXPECT_EQ(many[0], "Z.safetensors");
}

TEST(ComfyDiscovery, CardLabels) {
    // The device prefix and the allocator after the spaced colon are removed; a name without these
    // parts passes unchanged.
    EXPECT_EQ(comfy_gpu_label("cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync"), "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(comfy_gpu_label("Apple M2 : native"), "Apple M2");
    EXPECT_EQ(comfy_gpu_label("GPU"), "GPU");
}

TEST(ComfyDiscovery, OnlineServerAddsItsCheckpointsOnce) {
    tq::test::TempDir dir;
    tq::test::ScopedEnv env;
    // There is no main.py here; the ComfyUI folder with its models is enough for the parent to
    // count as an install.
    write(dir.path() / "ComfyUI" / "models" / "checkpoints" / "local.safetensors");
    env.set("TAVRO_COMFY_DIR", dir.path().string());
    HttpTestServer comfy;
    comfy.on("/system_stats", [](HttpExchange& ex) {
        ex.respond(200, R"({"devices":[{"name":"cuda:0 NVIDIA RTX A5000 : cudaMallocAsync","vram_total":25769803776}]})");
    });
    comfy.on("/object_info/CheckpointLoaderSimple", [](HttpExchange& ex) {
        // The padded name matches the local file once trimmed, so it is not listed twice; the
        // empty string and the number are skipped.
        ex.respond(200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[[" local.safetensors ","","server.safetensors",7]]}}}})");
    });
    tq::util::HttpClient http;
    LocalEngineStatus row = detect_comfyui(http, comfy.url("/"));
    EXPECT_TRUE(row.online);
    EXPECT_EQ(row.baseUrl, comfy.url(""));
    EXPECT_EQ(row.models, (std::vector<std::string>{"local.safetensors", "server.safetensors"}));
    // 25769803776 bytes are exactly 24 GB.
    EXPECT_EQ(row.note, "本机生图在线 · NVIDIA RTX A5000 24.0GB · " + dir.path().string());

    // After the stop the same address finds no server, so the row falls back to the folder on disk
    // and loses the checkpoint that just the server knew.
    comfy.stop();
    row = detect_comfyui(http, comfy.url(""));
    EXPECT_FALSE(row.online);
    EXPECT_EQ(row.note, "本机已安装 " + dir.path().string() + "（待启动 :8188）");
    EXPECT_EQ(row.models, (std::vector<std::string>{"local.safetensors"}));
}

// ---- local engine import and Ollama

TEST(LocalEngines, Slugs) {
    EXPECT_EQ(local_engine_slug("LM Studio", "qwen2.5-7b-instruct"), "lm-studio-qwen2-5-7b-instruct");
    // Each of the two Chinese characters becomes one dash, not one per byte, and the joining dash
    // makes three. Underscores stay and capitals are lowered.
    EXPECT_EQ(local_engine_slug("本地", "A_b"), "---a_b");
    // The engine name, the dash and 60 letters would be 67 characters; the slug is cut to 40.
    EXPECT_EQ(local_engine_slug("Engine", std::string(60, 'x')).size(), 40u);
    EXPECT_EQ(ollama_slug("qwen2.5:14b"), "qwen2-5-14b");
    // This variant keeps capitals, turns underscores into dashes and trims dashes at both ends.
    EXPECT_EQ(ollama_slug("_My_Model:Q4_"), "My-Model-Q4");
}

TEST(LocalEngines, ImportAddsOncePerAddressAndModel) {
    CommandHarness h;
    auto import = [&](std::string engine, std::string base, std::string model) {
        return h.call("import_local_engine_model",
                      Json{{"engineName", engine}, {"baseUrl", base}, {"modelName", model}});
    };
    auto a = import("LM Studio", " http://127.0.0.1:1234/v1/ ", " qwen2.5-7b-instruct ");
    ASSERT_TRUE(a.ok);
    // Refers into the result held by a, which therefore has to stay alive for the checks below.
    const Json& p = a.value.back();
    EXPECT_EQ(p["id"], "local-lm-studio-qwen2-5-7b-instruct");
    EXPECT_EQ(p["name"], "LM Studio · qwen2.5-7b-instruct");
    EXPECT_EQ(p["kind"], "ollama");
    EXPECT_EQ(p["tier"], "cheap");
    EXPECT_EQ(p["baseUrl"], "http://127.0.0.1:1234/v1");

    // Three default profiles plus the first import make four. The address is compared without
    // regard to case, so this import adds nothing.
    EXPECT_EQ(import("LM Studio", "HTTP://127.0.0.1:1234/V1", "qwen2.5-7b-instruct").value.size(), 4u);
    // Same engine and model elsewhere: a second profile with its own id.
    auto b = import("LM Studio", "http://127.0.0.1:1235/v1", "qwen2.5-7b-instruct");
    EXPECT_EQ(b.value.back()["id"], "local-lm-studio-qwen2-5-7b-instruct-2");
    // Model names, in contrast, are compared with case, so this becomes the sixth profile.
    EXPECT_EQ(import("LM Studio", "http://127.0.0.1:1234/v1", "QWEN2.5-7b-instruct").value.size(), 6u);

    auto c = import("ComfyUI", "http://127.0.0.1:9000", "sdxl");
    EXPECT_EQ(c.value.back()["kind"], "comfyui");
    EXPECT_EQ(c.value.back()["tier"], "standard");
    // The engine name does not say ComfyUI here; port 8188 alone leads to that kind.
    EXPECT_EQ(import("Other", "http://box:8188", "sdxl").value.back()["kind"], "comfyui");

    // Trimming spaces and slashes leaves an empty address, which is refused before anything is
    // added.
    auto bad = import("X", "  /// ", "m");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "本地引擎地址与模型名称不能为空");
    // All eight profiles must come back after a restart, so the imports were saved and not just
    // kept in memory.
    h.restart();
    EXPECT_EQ(h.state().models.lock()->size(), 8u);
}

TEST(LocalEngines, CheckOllamaReportsAndImportMergesModels) {
    tq::test::OllamaStandin ollama;
    ollama.set_models({"qwen2.5:14b", "Llama3:8B", "llama3:8b", "deepseek-r1:7b"});
    CommandHarness h;
    // The lock is a temporary that ends with this statement, so it is free again when the command
    // starts.
    h.state().settings.lock()->ollama_url = ollama.base_url() + "/";
    const Json st = h.ok("check_ollama");
    // The status lists the models as Ollama reports them, both spellings of Llama3 included;
    // duplicates are dropped later, on import.
    EXPECT_EQ(st.dump(), Json({{"online", true},
                               {"baseUrl", ollama.base_url()},
                               {"models", {"qwen2.5:14b", "Llama3:8B", "llama3:8b", "deepseek-r1:7b"}},
                               {"error", nullptr}})
                             .dump());

    // The default Ollama profile already carries qwen2.5:14b; the case twin of Llama3 is skipped.
    const Json r = h.ok("import_ollama_models");
    EXPECT_EQ(r["importedCount"], 2);
    std::vector<std::string> ids;
    for (const auto& p : r["models"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"ollama-local", "deepseek-cloud", "zhipu-cloud", "ollama-Llama3-8B",
                                             "ollama-deepseek-r1-7b"}));
    EXPECT_EQ(r["models"][3]["baseUrl"], ollama.base_url() + "/v1");
    EXPECT_EQ(r["models"][3]["name"], "Ollama · Llama3:8B");
    EXPECT_EQ(r["models"][0]["active"], true);
}

TEST(LocalEngines, DefaultFollowsPulledModelsAndIdsStayUnique) {
    std::vector<ModelProfile> list = default_model_profiles();
    // Already uses the id that mistral would get, but with another address and model. It must not
    // count as the same profile, so the import takes the suffix -2.
    list.push_back({"ollama-mistral", "x", "openai", "http://x", "other", 0.3f, false, false, "", 0});
    // qwen2.5:14b is gone from Ollama: the first reported model becomes the default.
    EXPECT_EQ(merge_ollama_models(list, {"mistral", "phi3"}, "http://127.0.0.1:11434/"), 2u);
    EXPECT_EQ(list[4].id, "ollama-mistral-2");
    // Exactly one profile may be active, so the old default has to be switched off when the new
    // one takes over.
    for (const auto& p : list) EXPECT_EQ(p.active, p.id == "ollama-mistral-2") << p.id;

    std::vector<ModelProfile> cloud = default_model_profiles();
    // The user's choice is a cloud profile here, and importing local models must not take the
    // default away from it.
    for (auto& p : cloud) p.active = p.id == "deepseek-cloud";
    merge_ollama_models(cloud, {"phi3"}, "http://h");
    for (const auto& p : cloud) EXPECT_EQ(p.active, p.id == "deepseek-cloud");

    std::vector<ModelProfile> none = default_model_profiles();
    // An empty model list imports nothing and also leaves the default alone.
    EXPECT_EQ(merge_ollama_models(none, {}, "http://h"), 0u);
    EXPECT_TRUE(none[0].active);
}

TEST(LocalEngines, OfflineOllamaFailsTheImportAndWritesNothing) {
    CommandHarness h;
    h.state().settings.lock()->ollama_url = dead_url();
    const Json st = h.ok("check_ollama");
    EXPECT_FALSE(st["online"].get<bool>());
    EXPECT_TRUE(st["models"].empty());
    const fs::path file = h.data_dir() / "models.json";
    // Remembers whether the file was there beforehand, so the check holds whether or not the
    // harness has already written one.
    const bool existed = fs::exists(file);
    const std::string err = h.err("import_ollama_models");
    EXPECT_EQ(err, "本机 Ollama 未启动或未监听");
    EXPECT_EQ(fs::exists(file), existed);
    EXPECT_EQ(h.state().models.lock()->size(), 3u);
}

TEST(LocalEngines, ProbeAndHardwareCommandsAnswerSixEngineRows) {
    CommandHarness h;
    // Redirects the Ollama address alone. Other engines may be running on the test machine, so the
    // test checks the number of rows and just the start of Ollama's note.
    h.state().settings.lock()->ollama_url = dead_url();
    const Json rows = h.ok("probe_local_engines");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0]["note"].get<std::string>().rfind("本机 Ollama", 0), 0u);
    const Json hw = h.ok("runtime_hardware_probe");
    EXPECT_EQ(hw["engines"].size(), 6u);
    EXPECT_EQ(hw["recommendations"].size(), 2u);
    EXPECT_GT(hw["totalRamGb"].get<double>(), 0.0);
}

}  // namespace
