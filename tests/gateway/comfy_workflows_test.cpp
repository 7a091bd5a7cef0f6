/*
 * Checks how a model name, a prompt, the weights a server offers and a seed become a ComfyUI node
 * graph, or a message for the user when something is missing. The graph tests call
 * build_comfy_workflow with hand-filled ComfyWeights and need no server, while the last test fills
 * such lists over HTTP from test servers. Node ids such as "1" and "7" are part of what is
 * checked, so renumbering a graph breaks these tests even if its links still agree. The other
 * tests cover the seed, the choice among weight names, and the reading of results and error texts.
 */
#include "gateway/comfy_workflows.hpp"

#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "util/text.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;

// at() throws on a missing node or input, so a graph that lost one fails the test with an error
// instead of being compared with null.
const Json& input(const ComfyWorkflow& w, const char* node, const char* name) {
    return w.graph.at(node).at("inputs").at(name);
}

TEST(ComfyWorkflows, EngineAndLoaderFollowTheModelName) {
    ComfyWeights w;
    // No qwen3vl encoder is listed, yet the MiniMax row must still build: some listed encoder is
    // enough for it, and an empty list is what gets refused further down.
    w.clips = {"clip_l.safetensors", "t5xxl_fp8_e4m3fn.safetensors", "umt5_xxl_fp8.safetensors"};
    w.vaes = {"ae.safetensors", "wan_2.1_vae.safetensors"};
    w.gguf_unets = {"MyFlux-Q8.GGUF"};
    struct Case {
        std::string model;
        std::string label;
        std::string loader;  // class of node "1"
        int steps;           // of the sampler; 0 when not checked
    };
    // "minimax-flux-mix" holds two family names and must go to MiniMax, so the order in which
    // families are tested matters. The schnell row expects 4 steps where the two checked FLUX rows
    // beside it expect 18.
    const std::vector<Case> cases = {
        {"Wan2.1_T2V_1.3B.gguf", "Wan 2.1 视频引擎", "UnetLoaderGGUF", 16},
        {"flux1-schnell-Q4_K_S.gguf", "FLUX.1 生图引擎", "UnetLoaderGGUF", 4},
        {"flux1-dev.safetensors", "FLUX.1 生图引擎", "UNETLoader", 18},
        {"myflux-q8.gguf", "FLUX.1 生图引擎", "UnetLoaderGGUF", 18},
        {"minimax-flux-mix", "MiniMax H3 视频引擎", "UNETLoader", 0},
        {"juggernautXL_v9.safetensors", "SDXL 图像引擎", "CheckpointLoaderSimple", 20},
        {"dreamshaper_8.safetensors", "SD 图像引擎", "CheckpointLoaderSimple", 20},
    };
    for (const auto& c : cases) {
        auto wf = build_comfy_workflow(c.model, "  a cat  ", w, 7);
        ASSERT_TRUE(wf) << c.model << ": " << wf.error();
        EXPECT_EQ(wf->engine_label, c.label) << c.model;
        EXPECT_EQ(wf->graph["1"]["class_type"], c.loader) << c.model;
        if (c.loader == "UNETLoader") {
            EXPECT_EQ(input(*wf, "1", "weight_dtype"), "default");
        }
        // The caller's spelling goes into the graph: "myflux-q8.gguf" stays as typed although the
        // list holds "MyFlux-Q8.GGUF".
        if (c.loader != "CheckpointLoaderSimple") {
            EXPECT_EQ(input(*wf, "1", "unet_name"), c.model);
        }
        if (c.steps) {
            // The sampler's node id depends on the graph's shape: "5" when one checkpoint loader
            // starts it, "7" for the Wan and FLUX graphs.
            const char* sampler = c.loader == "CheckpointLoaderSimple" ? "5" : "7";
            EXPECT_EQ(input(*wf, sampler, "steps"), c.steps) << c.model;
            EXPECT_EQ(input(*wf, sampler, "seed"), 7u);
        }
        // The quotes are part of the search: an untrimmed prompt would be dumped as "  a cat  ",
        // in which a quote never touches the words.
        EXPECT_NE(wf->graph.dump().find("\"a cat\""), std::string::npos) << "prompt trimmed";
    }
}

// A link is an array of node id and output index, while a literal keeps its JSON type. Comparing
// dumped text also fixes the member order and shows 6.0 turning into 6, which comparing numbers
// would let pass.
TEST(ComfyWorkflows, GraphsCarryTypedLiteralsAndLinks) {
    ComfyWeights w;
    w.clips = {"clip_vision_h.safetensors"};
    w.vaes = {"some_vae.safetensors"};
    auto wf = build_comfy_workflow("wan2.1_t2v.safetensors", "waves", w, 5);
    ASSERT_TRUE(wf);
    // Falls back to the first listed encoder rather than refusing.
    EXPECT_EQ(input(*wf, "2", "clip_name"), "clip_vision_h.safetensors");
    EXPECT_EQ(wf->graph["7"]["inputs"].dump(),
              R"({"model":["1",0],"positive":["4",0],"negative":["5",0],"latent_image":["6",0],)"
              R"("seed":5,"steps":16,"cfg":6.0,"sampler_name":"uni_pc","scheduler":"simple","denoise":1.0})");
    EXPECT_EQ(wf->graph["9"]["inputs"].dump(),
              R"({"images":["8",0],"filename_prefix":"tavro_wan21","fps":12.0,"lossless":false,"quality":82,"method":"default"})");

    auto mm = build_comfy_workflow("MiniMax-H3", "waves", w, 5);
    ASSERT_TRUE(mm);
    // The latent comes from the second output of node "4" (index 1), unlike the Wan graph above,
    // where node "6" supplies it from output 0.
    EXPECT_EQ(input(*mm, "9", "latent_image"), Json::array({"4", 1}));
    EXPECT_EQ(mm->graph.size(), 11u);

    // A T5 encoder without clip_l is enough for FLUX: the same file fills both encoder slots. The
    // reverse, clip_l without T5, is refused with a message.
    ComfyWeights t5only;
    t5only.clips = {"t5xxl_fp16.safetensors"};
    t5only.vaes = {"x.safetensors"};
    auto fx = build_comfy_workflow("flux1-dev", "p", t5only, 1);
    ASSERT_TRUE(fx);
    EXPECT_EQ(input(*fx, "2", "clip_name1"), "t5xxl_fp16.safetensors");
    EXPECT_EQ(input(*fx, "2", "clip_name2"), "t5xxl_fp16.safetensors");
}

TEST(ComfyWorkflows, CheckpointChoice) {
    ComfyWeights w;
    w.checkpoints = {"dreamshaper_8.safetensors", "juggernautXL_v9.safetensors"};
    // "comfyui-local" names no real weight, so the first listed checkpoint takes its place. Engine
    // label and size then follow that checkpoint: dreamshaper_8 gives SD and a width of 512.
    auto placeholder = build_comfy_workflow("comfyui-local", "p", w, 1);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(input(*placeholder, "1", "ckpt_name"), "dreamshaper_8.safetensors");
    EXPECT_EQ(input(*placeholder, "4", "width"), 512);
    EXPECT_EQ(placeholder->engine_label, "SD 图像引擎");

    // The name differs from the listed one in case alone and still counts as SDXL, with a height
    // of 1024. It reaches the graph as the caller wrote it.
    auto other_case = build_comfy_workflow("JUGGERNAUTXL_V9.safetensors", "p", w, 1);
    ASSERT_TRUE(other_case);
    EXPECT_EQ(input(*other_case, "1", "ckpt_name"), "JUGGERNAUTXL_V9.safetensors");
    EXPECT_EQ(input(*other_case, "4", "height"), 1024);

    // With nothing listed, a name that tells its family is still accepted; the placeholder under
    // the same empty lists is an error.
    auto unlisted = build_comfy_workflow("JuggernautXL_v9.safetensors", "p", ComfyWeights{}, 1);
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->engine_label, "SDXL 图像引擎");
}

TEST(ComfyWorkflows, MissingWeightsAndBlankPromptAreMessages) {
    const ComfyWeights none;
    ComfyWeights no_t5;
    no_t5.clips = {"clip_l.safetensors"};
    // Copied before the T5 name is added, so no_t5 keeps clip_l alone and no_vae has both encoders
    // but no VAE.
    ComfyWeights no_vae = no_t5;
    no_vae.clips.push_back("t5xxl.safetensors");
    struct Case {
        std::string model;
        std::string prompt;
        const ComfyWeights* weights;
        std::string message;
    };
    // The rows also fix the order of the checks: a blank prompt is reported before missing
    // weights, and encoders before the VAE. Wan with clip_l alone gets as far as the VAE message
    // because its encoder falls back to the first one listed.
    const std::vector<Case> cases = {
        {"flux1-dev", "   ", &none, "请输入画面或视频描述提示词后再发送"},
        {"minimax", "p", &none,
         "ComfyUI 缺少 MiniMax 所需文本编码器（qwen3vl_*），请先放至 models/text_encoders"},
        {"wan_t2v", "p", &no_t5, "ComfyUI 缺少 Wan 2.1 VAE（wan_2.1_vae*），请放至 models/vae"},
        {"flux1-dev", "p", &none, "ComfyUI 缺少 FLUX 所需 clip_l.safetensors"},
        {"flux1-dev", "p", &no_t5,
         "FLUX.1 需在 models/text_encoders 放入 t5xxl（如 t5xxl_fp8_e4m3fn.safetensors）配合 "
         "clip_l 使用；你也可以切到 Juggernaut-XL 直接秒出图"},
        {"flux1-dev", "p", &no_vae, "ComfyUI 缺少 FLUX VAE（ae.safetensors）"},
        {"comfyui-local", "p", &none,
         "本机 ComfyUI 未找到 Checkpoint 权重 `comfyui-local`，请在「多 API 中心 → "
         "查可用模型」中选择有效权重"},
        {"x.gguf", "p", &none,
         "本机 ComfyUI 未找到 Checkpoint 权重 `x.gguf`，请在「多 API 中心 → "
         "查可用模型」中选择有效权重"},
    };
    for (const auto& c : cases) {
        auto wf = build_comfy_workflow(c.model, c.prompt, *c.weights, 1);
        ASSERT_FALSE(wf) << c.model;
        EXPECT_EQ(wf.error(), c.message);
    }
}

TEST(ComfyWorkflows, SeedStaysBelowTwoToThe36) {
    // The shift needs a 64-bit one, since a plain int is too narrow for 36 places. The seed comes
    // from the clock, so the loop samples several values.
    for (int i = 0; i < 20; ++i) EXPECT_LT(comfy_seed_from_clock(), uint64_t{1} << 36);
}

TEST(ComfyWorkflows, PickWeightPrefersKeywordOrderThenFirst) {
    const std::vector<std::string> names = {"a.safetensors", "Wan_VAE.safetensors", "umt5.bin"};
    // Keyword order beats list order: "umt5" is tried first and wins although the "wan" match
    // stands earlier in the list. Matching ignores case, as "wan" finds "Wan_VAE".
    EXPECT_EQ(pick_weight(names, {"umt5", "wan"}), "umt5.bin");
    EXPECT_EQ(pick_weight(names, {"zzz", "wan"}), "Wan_VAE.safetensors");
    EXPECT_EQ(pick_weight(names, {"zzz"}), "a.safetensors");
    EXPECT_EQ(pick_weight({}, {"a"}), std::nullopt);
}

TEST(ComfyWorkflows, ParseOutputsAndErrorTexts) {
    // Node "3" has no files and the images list of node "9" is empty, so the search must go on to
    // gifs. Absent subfolder and type become "" and "output".
    Json entry = Json::parse(
        R"({"outputs":{"3":{"text":["x"]},"9":{"images":[],"gifs":[{"filename":"a.webp"}]}}})");
    EXPECT_EQ(parse_comfy_outputs(entry), (ComfyOutputFile{"a.webp", "", "output"}));
    // An entry with an empty filename is passed over rather than returned, and the video behind it
    // is found.
    Json blank = Json::parse(R"({"outputs":{"9":{"images":[{"filename":""}],"videos":[{"filename":"v.mp4","subfolder":"s","type":"temp"}]}}})");
    EXPECT_EQ(parse_comfy_outputs(blank), (ComfyOutputFile{"v.mp4", "s", "temp"}));
    EXPECT_EQ(parse_comfy_outputs(Json::parse(R"({"status":{}})")), std::nullopt);
    EXPECT_EQ(parse_comfy_outputs(Json::parse("[1]")), std::nullopt);

    Json long_value = std::string(300, 'x');
    EXPECT_EQ(short_error_text(&long_value)->size(), 260u);
    // The limit counts characters, not bytes. Cutting at byte 260 would leave 200 letters and 20
    // three-byte characters, 220 in all, and fail the check below.
    Json cjk = std::string(200, 'x') + std::string("显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足显存不足");
    EXPECT_EQ(tq::util::char_count(*short_error_text(&cjk)), 260u);  // never splits a character
    EXPECT_EQ(comfy_error_or_default(short_error_text(nullptr)), "渲染报错（可能是显存不足或缺少依赖节点）");
}

TEST(ComfyWorkflows, WeightListingAgainstTheServer) {
    tq::test::ComfyStandin comfy;
    tq::test::ComfyScript script;
    script.checkpoints = {"b.safetensors", "a.safetensors"};
    comfy.configure(script);
    tq::util::HttpClient client;
    auto w = comfy_loader_nodes(client, comfy.base_url());
    // The server's order must survive, because the first entry is the fallback when no keyword
    // matches.
    EXPECT_EQ(w.checkpoints, (std::vector<std::string>{"b.safetensors", "a.safetensors"}));
    EXPECT_TRUE(w.unets.empty());
    EXPECT_TRUE(w.clips.empty());  // a node class the server lacks

    // Malformed replies count as an empty list, not an error. The first has a string where the
    // list of names belongs, the second is not JSON despite its status 200.
    tq::test::HttpTestServer odd;
    odd.on("/object_info/VAELoader", [](tq::test::HttpExchange& ex) {
        ex.respond(200, R"({"VAELoader":{"input":{"required":{"vae_name":["not a list"]}}}})");
    });
    odd.on("/object_info/CLIPLoader",
           [](tq::test::HttpExchange& ex) { ex.respond(200, "<html>not json"); });
    EXPECT_TRUE(comfy_list_weights(client, odd.url(""), "VAELoader", "vae_name").empty());
    EXPECT_TRUE(comfy_list_weights(client, odd.url(""), "CLIPLoader", "clip_name").empty());
    EXPECT_TRUE(comfy_list_weights(client, odd.url(""), "UNETLoader", "unet_name").empty());  // 404
}

}  // namespace
