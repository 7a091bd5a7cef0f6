/*
 * Builds a ComfyUI node graph from a model name and prompt, using weight names listed by the
 * server's loader nodes, and reads the output file or error text of a finished job.
 * build_comfy_workflow settles the seed and GGUF flag, then hands over to one engine builder,
 * which picks its companion weights before adding nodes. Nodes are keyed by decimal strings and
 * refer to each other through link(), so renumbering one means changing its links too. Failed
 * listings arrive as empty lists, so a builder cannot tell an unreachable server from one without
 * weights.
 */
#include "gateway/comfy_workflows.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "util/text.hpp"

namespace tq::gateway {

namespace {

constexpr std::string_view kNegative = "low quality, blurry, watermark, text, deformed, ugly, bad anatomy";

// An input fed by another node is the pair [node id, output index]: link("4", 1) is the second
// output of node 4. The id must equal a key of the graph object.
Json link(std::string_view node, int output) { return Json::array({std::string(node), output}); }

Json node(std::string_view class_type, Json inputs) {
    Json n = Json::object();
    n["class_type"] = std::string(class_type);
    n["inputs"] = std::move(inputs);
    return n;
}

// Whole names are compared, so a name given without its file extension does not match the listed
// file.
bool contains_ci(const std::vector<std::string>& names, std::string_view name) {
    const std::string lower = util::to_lower_ascii(name);
    for (const auto& n : names)
        if (util::to_lower_ascii(n) == lower) return true;
    return false;
}

// weight_dtype belongs to the plain UNETLoader alone, so it is added only after the GGUF branch
// has returned.
Json unet_loader(std::string_view model_name, bool gguf) {
    Json in = Json::object();
    in["unet_name"] = std::string(model_name);
    if (gguf) return node("UnetLoaderGGUF", std::move(in));
    in["weight_dtype"] = "default";
    return node("UNETLoader", std::move(in));
}

// Ends both video graphs. At 12 frames a second, the 39 frames requested by minimax() last 3.25 s
// and the 25 of wan() about 2.1 s.
Json save_webp(std::string_view images_from, std::string_view prefix) {
    Json in = Json::object();
    in["images"] = link(images_from, 0);
    in["filename_prefix"] = std::string(prefix);
    in["fps"] = 12.0;
    in["lossless"] = false;
    in["quality"] = 82;
    in["method"] = "default";
    return node("SaveAnimatedWEBP", std::move(in));
}

Json text_encode(std::string_view text, Json clip) {
    Json in = Json::object();
    in["text"] = std::string(text);
    in["clip"] = std::move(clip);
    return node("CLIPTextEncode", std::move(in));
}

Json vae_loader(std::string_view vae) {
    Json in = Json::object();
    in["vae_name"] = std::string(vae);
    return node("VAELoader", std::move(in));
}

// samples is a node id read at output 0, but vae is a finished link, because a VAELoader gives its
// VAE on output 0 and a checkpoint loader on output 2.
Json vae_decode(std::string_view samples, Json vae) {
    Json in = Json::object();
    in["samples"] = link(samples, 0);
    in["vae"] = std::move(vae);
    return node("VAEDecode", std::move(in));
}

Json clip_loader(std::string_view clip, std::string_view type) {
    Json in = Json::object();
    in["clip_name"] = std::string(clip);
    in["type"] = std::string(type);
    in["device"] = "default";
    return node("CLIPLoader", std::move(in));
}

// Callers fill this by position, so reordering fields changes their meaning. The pointers refer to
// string literals and own nothing.
struct Sampler {
    uint64_t seed;
    int steps;
    double cfg;
    const char* sampler;
    const char* scheduler;
};

// Each id is read at output 0. The four ids share one type, so swapped arguments still compile:
// the order is positive, negative, latent, model.
Json ksampler(std::string_view positive, std::string_view negative, std::string_view latent,
              std::string_view model, const Sampler& s) {
    Json in = Json::object();
    in["model"] = link(model, 0);
    in["positive"] = link(positive, 0);
    in["negative"] = link(negative, 0);
    in["latent_image"] = link(latent, 0);
    in["seed"] = s.seed;
    in["steps"] = s.steps;
    in["cfg"] = s.cfg;
    in["sampler_name"] = s.sampler;
    in["scheduler"] = s.scheduler;
    // Full denoising, because the callers pass an empty latent that holds no picture to preserve.
    in["denoise"] = 1.0;
    return node("KSampler", std::move(in));
}

// Samples through separate noise, guider, sampler and sigma nodes instead of one KSampler.
// BasicGuider takes a single conditioning, so kNegative has no place here.
Result<ComfyWorkflow> minimax(std::string_view model, bool gguf, std::string_view prompt,
                              const ComfyWeights& w, uint64_t seed) {
    auto clip = pick_weight(w.clips, {"minimax", "qwen3vl"});
    if (!clip)
        return fail("ComfyUI 缺少 MiniMax 所需文本编码器（qwen3vl_*），请先放至 models/text_encoders");
    auto vae = pick_weight(w.vaes, {"minimax_h3_video", "minimax"});
    if (!vae) return fail("ComfyUI 缺少 MiniMax 视频 VAE（minimax_h3_video_vae*），请先放至 models/vae");
    Json g = Json::object();
    g["1"] = unet_loader(model, gguf);
    g["2"] = clip_loader(*clip, "minimax");
    g["3"] = vae_loader(*vae);
    // Node 4 feeds two others: output 0 conditions the guider and output 1 is the latent to
    // sample. Size and frame count are therefore set only here.
    Json i2v = Json::object();
    i2v["clip"] = link("2", 0);
    i2v["vae"] = link("3", 0);
    i2v["prompt"] = std::string(prompt);
    i2v["width"] = 768;
    i2v["height"] = 448;
    i2v["length"] = 39;
    g["4"] = node("MiniMaxH3ImageToVideo", std::move(i2v));
    g["5"] = node("RandomNoise", Json{{"noise_seed", seed}});
    g["6"] = node("BasicGuider", Json{{"model", link("1", 0)}, {"conditioning", link("4", 0)}});
    g["7"] = node("KSamplerSelect", Json{{"sampler_name", "res_multistep"}});
    g["8"] = node("BasicScheduler", Json{{"model", link("1", 0)},
                                         {"scheduler", "simple"},
                                         {"steps", 8},
                                         {"denoise", 1.0}});
    g["9"] = node("SamplerCustomAdvanced", Json{{"noise", link("5", 0)},
                                                {"guider", link("6", 0)},
                                                {"sampler", link("7", 0)},
                                                {"sigmas", link("8", 0)},
                                                {"latent_image", link("4", 1)}});
    g["10"] = vae_decode("9", link("3", 0));
    g["11"] = save_webp("10", "tavro_minimax");
    return ComfyWorkflow{std::move(g), "MiniMax H3 视频引擎"};
}

Result<ComfyWorkflow> wan(std::string_view model, bool gguf, std::string_view prompt,
                          const ComfyWeights& w, uint64_t seed) {
    // The first keyword is tried on all names before the second: ["wan_clip", "umt5_xxl"] gives
    // umt5_xxl. The error below is reached only when the list is empty.
    auto clip = pick_weight(w.clips, {"umt5", "wan"});
    if (!clip)
        return fail("ComfyUI 缺少 Wan 2.1 文本编码器（umt5_xxl*），请放至 models/text_encoders");
    auto vae = pick_weight(w.vaes, {"wan_2.1", "wan"});
    if (!vae) return fail("ComfyUI 缺少 Wan 2.1 VAE（wan_2.1_vae*），请放至 models/vae");
    Json g = Json::object();
    g["1"] = unet_loader(model, gguf);
    g["2"] = clip_loader(*clip, "wan");
    g["3"] = vae_loader(*vae);
    g["4"] = text_encode(prompt, link("2", 0));
    g["5"] = text_encode(kNegative, link("2", 0));
    // Wan shares this node's video latent layout. The length fits its 4n + 1 pattern: (25 - 1) / 4
    // + 1 = 7 latent frames.
    g["6"] = node("EmptyHunyuanLatentVideo",
                  Json{{"width", 640}, {"height", 384}, {"length", 25}, {"batch_size", 1}});
    g["7"] = ksampler("4", "5", "6", "1", {seed, 16, 6.0, "uni_pc", "simple"});
    g["8"] = vae_decode("7", link("3", 0));
    g["9"] = save_webp("8", "tavro_wan21");
    return ComfyWorkflow{std::move(g), "Wan 2.1 视频引擎"};
}

// model goes to the loader as written; normalised serves only to choose the step count.
Result<ComfyWorkflow> flux(std::string_view model, std::string_view normalised, bool gguf,
                           std::string_view prompt, const ComfyWeights& w, uint64_t seed) {
    auto clip_l = pick_weight(w.clips, {"clip_l"});
    if (!clip_l) return fail("ComfyUI 缺少 FLUX 所需 clip_l.safetensors");
    std::optional<std::string> t5;
    // Matched by hand because pick_weight falls back to the first name: with clip_l as the only
    // file it would return clip_l again, and both encoder slots would hold the same weight.
    for (const auto& c : w.clips) {
        std::string lower = util::to_lower_ascii(c);
        if (lower.find("t5xxl") != std::string::npos || lower.find("t5_xxl") != std::string::npos) {
            t5 = c;
            break;
        }
    }
    if (!t5)
        return fail(
            "FLUX.1 需在 models/text_encoders 放入 t5xxl（如 t5xxl_fp8_e4m3fn.safetensors）配合 "
            "clip_l 使用；你也可以切到 Juggernaut-XL 直接秒出图");
    auto vae = TRY(require_flux_vae(pick_weight(w.vaes, {"ae.safetensors", "ae"})));
    // Schnell is distilled for very few steps: "flux1-schnell.safetensors" gets 4, a dev model 18.
    const int steps = normalised.find("schnell") != std::string_view::npos ? 4 : 18;
    Json g = Json::object();
    g["1"] = unet_loader(model, gguf);
    g["2"] = node("DualCLIPLoader", Json{{"clip_name1", *clip_l},
                                         {"clip_name2", *t5},
                                         {"type", "flux"},
                                         {"device", "default"}});
    g["3"] = vae_loader(vae);
    g["4"] = text_encode(prompt, link("2", 0));
    // KSampler requires a negative input, though at the cfg of 1.0 used below it does not steer
    // the picture.
    g["5"] = text_encode("", link("2", 0));
    // FLUX uses 16-channel latents like SD3, unlike the four-channel ones EmptyLatentImage makes
    // in checkpoint_engine.
    g["6"] = node("EmptySD3LatentImage", Json{{"width", 1024}, {"height", 1024}, {"batch_size", 1}});
    g["7"] = ksampler("4", "5", "6", "1", {seed, steps, 1.0, "euler", "simple"});
    g["8"] = vae_decode("7", link("3", 0));
    g["9"] = node("SaveImage", Json{{"images", link("8", 0)}, {"filename_prefix", "tavro_flux"}});
    return ComfyWorkflow{std::move(g), "FLUX.1 生图引擎"};
}

// Takes the names without a video or FLUX keyword. The single loader node supplies the model on
// output 0, the text encoder on 1 and the VAE on 2, so no companion weights are looked up.
Result<ComfyWorkflow> checkpoint_engine(std::string_view model, bool gguf, std::string_view prompt,
                                        const ComfyWeights& w, uint64_t seed) {
    std::string ckpt;
    if (contains_ci(w.checkpoints, model)) {
        ckpt = std::string(model);
    } else if (util::trim_view(model).empty() || model == "comfyui-local" || gguf) {
        if (w.checkpoints.empty())
            return fail(fmt::format(
                "本机 ComfyUI 未找到 Checkpoint 权重 `{}`，请在「多 API 中心 → 查可用模型」中选择有效权重",
                model));
        // A blank name, "comfyui-local" or a GGUF file names no checkpoint this loader could open,
        // so the server's first one stands in.
        ckpt = w.checkpoints.front();
    } else {
        // An unlisted name is still sent and left for the server to judge, since the list is also
        // empty after a failed request.
        ckpt = std::string(model);
    }
    const std::string lower = util::to_lower_ascii(ckpt);
    // Judged on the checkpoint chosen above, not on the profile's name: "sd_xl_base" renders at
    // 1024, "v1-5-pruned" at 512.
    const bool xl =
        lower.find("xl") != std::string::npos || lower.find("juggernaut") != std::string::npos;
    const int size = xl ? 1024 : 512;
    Json g = Json::object();
    g["1"] = node("CheckpointLoaderSimple", Json{{"ckpt_name", ckpt}});
    g["2"] = text_encode(prompt, link("1", 1));
    g["3"] = text_encode(kNegative, link("1", 1));
    g["4"] = node("EmptyLatentImage", Json{{"width", size}, {"height", size}, {"batch_size", 1}});
    g["5"] = ksampler("2", "3", "4", "1", {seed, 20, 7.0, "dpmpp_2m", "karras"});
    g["6"] = vae_decode("5", link("1", 2));
    g["7"] = node("SaveImage", Json{{"images", link("6", 0)}, {"filename_prefix", "tavro_sdxl"}});
    return ComfyWorkflow{std::move(g), xl ? "SDXL 图像引擎" : "SD 图像引擎"};
}

// The pointer refers into obj and is valid only while obj lives unchanged; null covers both a
// missing key and a non-string value.
const std::string* string_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::vector<std::string> comfy_list_weights(const util::HttpClient& client, std::string_view base_url,
                                            std::string_view node_class,
                                            std::string_view input_name) {
    util::HttpRequest req;
    req.url = fmt::format("{}/object_info/{}", base_url, node_class);
    req.reach = util::Reach::UserConfigured;  // the local engine's address
    req.total_timeout = std::chrono::seconds(4);
    req.max_body_bytes = 32u << 20;
    auto res = client.send(req);
    if (!res || res->status < 200 || res->status > 299) return {};
    Json body = Json::parse(res->body, nullptr, false);
    if (body.is_discarded()) return {};
    std::vector<std::string> out;
    try {
        // For unet_name this reads /UNETLoader/input/required/unet_name/0, where the server puts
        // the list of choices. If that element is not an array, the result is empty.
        Json::json_pointer ptr(fmt::format("/{}/input/required/{}/0", node_class, input_name));
        if (!body.contains(ptr)) return {};
        const Json& choices = body.at(ptr);
        if (!choices.is_array()) return {};
        for (const auto& c : choices)
            if (c.is_string()) out.push_back(c.get<std::string>());
    } catch (const Json::exception&) {
        return {};
    }
    return out;
}

// Each listing runs on its own thread, so the wait is about that of the slowest, 4 s at most
// instead of 20. The client is shared by reference, so its send must allow concurrent calls; the
// futures finish before this function returns.
ComfyWeights comfy_loader_nodes(const util::HttpClient& client, std::string_view base_url) {
    const std::string base(base_url);
    auto list = [&client, base](const char* cls, const char* input) {
        return std::async(std::launch::async, [&client, base, cls, input] {
            return comfy_list_weights(client, base, cls, input);
        });
    };
    auto ckpt = list("CheckpointLoaderSimple", "ckpt_name");
    auto unet = list("UNETLoader", "unet_name");
    auto gguf = list("UnetLoaderGGUF", "unet_name");
    auto clip = list("CLIPLoader", "clip_name");
    auto vae = list("VAELoader", "vae_name");
    // Filled by position, so this order must follow the fields of ComfyWeights.
    return ComfyWeights{ckpt.get(), unet.get(), gguf.get(), clip.get(), vae.get()};
}

std::optional<std::string> pick_weight(const std::vector<std::string>& names,
                                       const std::vector<std::string_view>& keywords) {
    if (names.empty()) return std::nullopt;
    for (std::string_view kw : keywords)
        for (const auto& n : names)
            if (util::to_lower_ascii(n).find(kw) != std::string::npos) return n;
    // Without a match a name is still returned, so none means an empty list, not an unsuitable
    // one.
    return names.front();
}

Result<std::string> require_flux_vae(const std::optional<std::string>& name) {
    if (!name) return fail("ComfyUI 缺少 FLUX VAE（ae.safetensors）");
    return *name;
}

// For 5 s and 3 ns, x is 5 ^ 3 = 6 and the seed 342716644111 mod 2^36 = 67838737167. The product
// may wrap at 2^64 without harm to the low 36 bits, the only ones kept.
uint64_t comfy_seed_from_clock() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // Stays in use only when the clock reads before 1970.
    uint64_t x = 42;
    if (since.count() >= 0) {
        const auto secs = duration_cast<seconds>(since);
        const auto nanos = duration_cast<nanoseconds>(since - secs);
        x = static_cast<uint64_t>(secs.count()) ^ static_cast<uint64_t>(nanos.count());
    }
    return (x * 57119440685ull + 1) & ((uint64_t{1} << 36) - 1);
}

Result<ComfyWorkflow> build_comfy_workflow(std::string_view model_name, std::string_view prompt,
                                           const ComfyWeights& weights,
                                           std::optional<uint64_t> seed) {
    const std::string text = util::trim(prompt);
    if (text.empty()) return fail("请输入画面或视频描述提示词后再发送");
    const std::string normalised = util::to_lower_ascii(util::trim(model_name));
    const uint64_t s = seed.value_or(comfy_seed_from_clock());
    // The extension settles it even when the listing failed; the server's list covers GGUF names
    // without that ending.
    const bool gguf = normalised.ends_with(".gguf") || contains_ci(weights.gguf_unets, model_name);
    auto has = [&](std::string_view kw) { return normalised.find(kw) != std::string::npos; };
    // The first match wins, so a name with both "wan2" and "flux" builds the Wan graph. A bare
    // "wan" is not enough: "swan-v1" goes on to checkpoint_engine.
    if (has("minimax")) return minimax(model_name, gguf, text, weights, s);
    if (has("wan2") || has("wan_")) return wan(model_name, gguf, text, weights, s);
    if (has("flux")) return flux(model_name, normalised, gguf, text, weights, s);
    return checkpoint_engine(model_name, gguf, text, weights, s);
}

// Walks the nodes in the server's order, which ordered_json keeps, and looks only at the first
// item of each list. An item without a filename is passed over for the next key or node.
std::optional<ComfyOutputFile> parse_comfy_outputs(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto outputs = entry.find("outputs");
    if (outputs == entry.end() || !outputs->is_object()) return std::nullopt;
    for (const auto& [node_id, out] : outputs->items()) {
        if (!out.is_object()) continue;
        for (const char* key : {"images", "gifs", "videos"}) {
            auto list = out.find(key);
            if (list == out.end() || !list->is_array() || list->empty()) continue;
            const Json& first = list->front();
            if (!first.is_object()) continue;
            ComfyOutputFile f;
            if (auto* s = string_member(first, "filename")) f.filename = *s;
            if (auto* s = string_member(first, "subfolder")) f.subfolder = *s;
            auto* t = string_member(first, "type");
            // Only a missing or non-string type becomes "output"; an empty string is kept.
            f.type = t ? *t : "output";
            if (!f.filename.empty()) return f;
        }
    }
    return std::nullopt;
}

std::optional<std::string> short_error_text(const Json* value) {
    if (!value) return std::nullopt;
    // The replace handler keeps invalid UTF-8 from throwing here. Non-ASCII text is not escaped,
    // so a Chinese character costs one of the 260 characters, not six.
    return util::take_chars(value->dump(-1, ' ', false, Json::error_handler_t::replace), 260);
}

std::string comfy_error_or_default(const std::optional<std::string>& text) {
    return text ? *text : std::string("渲染报错（可能是显存不足或缺少依赖节点）");
}

}  // namespace tq::gateway
