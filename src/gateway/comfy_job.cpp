/*
 * Runs one generation job on a ComfyUI server, from prompt to finished answer. run_comfy_job goes
 * through steps that each need the one before: probe the server, build a graph from the weights it
 * offers, submit it for a job id, poll the history under that id until a file appears, then
 * download the file. The bytes end up as base64 inside a Markdown image link, so the answer
 * carries the picture or video itself. Progress goes to the reporter's second argument and the
 * finished answer to its first. Failures come back as errors, while a cancelled job is an ordinary
 * result.
 */
#include "gateway/comfy_job.hpp"

#include <fmt/format.h>

#include "gateway/comfy_workflows.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace tq::gateway {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string trimmed_base(std::string_view base_url) {
    std::string base = util::trim(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Every request goes below the engine's base URL, which the user entered.
util::HttpRequest get(std::string url, std::chrono::milliseconds limit) {
    util::HttpRequest req;
    req.url = std::move(url);
    req.reach = util::Reach::UserConfigured;
    req.total_timeout = limit;
    // 64 MiB is ample for the JSON replies; the file download raises this limit for itself.
    req.max_body_bytes = 64u << 20;
    return req;
}

// Takes the text from {"error": {"message": "..."}} or {"error": "..."}. Anything else, including
// the null that stands for an unparsable reply, gives the general text.
std::string refusal_message(const Json& body) {
    if (body.is_object()) {
        auto err = body.find("error");
        if (err != body.end()) {
            if (err->is_object()) {
                auto msg = err->find("message");
                if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
            } else if (err->is_string()) {
                return err->get<std::string>();
            }
        }
    }
    return "节点校验未通过";
}

std::string refusal_details(const Json& body) {
    if (!body.is_object()) return {};
    auto ne = body.find("node_errors");
    if (ne == body.end()) return {};
    // The replace handler keeps dump from throwing on invalid UTF-8, and the cut to 240 characters
    // keeps a long node report from flooding the message.
    return util::take_chars(ne->dump(-1, ' ', false, Json::error_handler_t::replace), 240);
}

}  // namespace

// Works byte by byte, so a space becomes "%20" and "é" becomes "%C3%A9". Escaping "&" and "/" too
// keeps a file name from splitting the query or the path. The unsigned char matters: a negative
// value would index kHex out of range.
std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// The file ending is tried first and beats the header: "clip.MP4" is video/mp4 whatever the server
// declares.
std::string comfy_output_mime(std::string_view filename, std::string_view content_type) {
    const std::string name = util::to_lower_ascii(filename);
    static constexpr std::pair<std::string_view, std::string_view> kByEnding[] = {
        {".webp", "image/webp"}, {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},   {".png", "image/png"},       {".mp4", "video/mp4"},
        {".webm", "video/webm"}, {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"},
    };
    for (auto [ending, mime] : kByEnding)
        if (name.ends_with(ending)) return std::string(mime);
    // A video under an unknown ending keeps the type the server gave it.
    std::string declared = util::to_lower_ascii(util::trim(content_type.substr(
        0, std::min(content_type.find(';'), content_type.size()))));
    // "video/" alone is 6 characters, so a type without a subtype is refused. The listed
    // characters are refused because the result is placed in a Markdown link's data URL, where a
    // space or bracket would end it early.
    if (declared.starts_with("video/") && declared.size() > 6 &&
        declared.find_first_of(" ,()\"") == std::string::npos)
        return declared;
    return "image/png";
}

Result<ComfyJobResult> run_comfy_job(const util::HttpClient& client, const ModelProfile& profile,
                                     std::string_view prompt, const util::CancelHandle& cancel,
                                     const StreamDeltaCallback& reporter,
                                     const ComfyJobTiming& timing) {
    const auto start = Clock::now();
    // The reporter may be empty, so every progress message goes through this check.
    auto report = [&](std::string_view text, std::string_view reasoning) {
        if (reporter) reporter(text, reasoning);
    };
    const std::string base = trimmed_base(profile.base_url);
    if (base.empty()) return fail("ComfyUI 地址为空，请在多 API 中心填写 http://127.0.0.1:8188");

    // The short probe makes a stopped server show up within about 3 s, before any weights are
    // looked up.
    auto stats = client.send(get(base + "/system_stats", std::chrono::seconds(3)));
    if (!stats || stats->status < 200 || stats->status > 299)
        return fail(fmt::format(
            "本机 ComfyUI（{}）未启动。请先运行本机 ComfyUI 后再发提示词生图/视频。", base));

    report("", fmt::format("🎨 正在探测本机 ComfyUI 节点与权重（{}）…\n", profile.model));
    const ComfyWeights weights = comfy_loader_nodes(client, base);
    ComfyWorkflow workflow = TRY(build_comfy_workflow(profile.model, prompt, weights));

    const std::string client_id = "tavro_" + util::uuid_v4().substr(0, 8);
    Json submit = Json::object();
    // The graph is moved out here; only the workflow's other fields, such as engine_label, may be
    // used afterwards.
    submit["prompt"] = std::move(workflow.graph);
    submit["client_id"] = client_id;
    util::HttpRequest post = get(base + "/prompt", std::chrono::seconds(15));
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = submit.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto submitted = client.send(post);
    if (!submitted) return fail(fmt::format("提交 ComfyUI 任务失败：{}", submitted.error().message));
    // Parsed without exceptions and before the status check, because a refusal's explanation is in
    // the body. An unparsable body becomes null, which the helpers below accept.
    Json answer = Json::parse(submitted->body, nullptr, false);
    if (answer.is_discarded()) answer = nullptr;
    if (submitted->status < 200 || submitted->status > 299)
        return fail(fmt::format("ComfyUI 拒绝工作流（{}）：{} {}", workflow.engine_label,
                                refusal_message(answer), refusal_details(answer)));
    const Json* id = answer.is_object() && answer.contains("prompt_id") ? &answer["prompt_id"] : nullptr;
    if (!id || !id->is_string()) return fail("ComfyUI 未返回 prompt_id");
    const std::string job_id = id->get<std::string>();

    report("", fmt::format("⏳ 已派发至本机 {}（任务 `{}`），正在 GPU 渲染…\n",
                           workflow.engine_label, job_id));
    // The deadline counts from submission, whereas the reported seconds count from the start of
    // the call.
    const auto deadline = Clock::now() + timing.deadline;
    uint64_t polls = 0;
    std::optional<ComfyOutputFile> file;
    while (Clock::now() < deadline) {
        if (cancel.is_cancelled()) {
            util::HttpRequest stop = get(base + "/interrupt", std::chrono::seconds(3));
            // The reply is ignored: the job is reported as stopped even if the interrupt request
            // fails.
            stop.method = "POST";
            (void)client.send(stop);
            return ComfyJobResult{"（已手动停止本机 ComfyUI 渲染，并已向显卡发送中断信号释放显存）",
                                  "",
                                  {"abort", "info", "⏹ 已中断 ComfyUI 渲染任务"},
                                  true};
        }
        // A true result skips this poll and returns to the loop head, where cancellation is
        // checked; skipped rounds don't count as polls.
        if (cancel.wait_for(timing.poll_interval)) continue;
        ++polls;
        auto history = client.send(
            get(fmt::format("{}/history/{}", base, percent_encode(job_id)), std::chrono::seconds(5)));
        // A failed request, a bad status or a history without this id all mean "not finished yet",
        // so a brief outage doesn't end the job.
        if (history && history->status >= 200 && history->status <= 299) {
            Json body = Json::parse(history->body, nullptr, false);
            if (body.is_object() && body.contains(job_id)) {
                const Json& entry = body[job_id];
                const Json::json_pointer status_ptr("/status/status_str");
                // Checked before the outputs, so a failed render ends at once instead of waiting
                // for the deadline.
                if (entry.is_object() && entry.contains(status_ptr) &&
                    entry.at(status_ptr) == "error") {
                    const Json::json_pointer messages_ptr("/status/messages");
                    const Json* messages =
                        entry.contains(messages_ptr) ? &entry.at(messages_ptr) : nullptr;
                    return fail(fmt::format("ComfyUI 渲染失败：{}",
                                            comfy_error_or_default(short_error_text(messages))));
                }
                // An entry without a usable file leaves this empty and polling goes on.
                file = parse_comfy_outputs(entry);
                if (file) break;
            }
        }
        // With a 1 s interval this reports at least 6 s apart; 12.9 s elapsed is shown as 12.
        if (polls % 6 == 0)
            report("", fmt::format("⌛ 渲染中（已用 {}s）…\n",
                                   static_cast<uint64_t>(seconds_since(start))));
    }
    if (!file) return fail("ComfyUI 渲染超时（超过 8 分钟未产出文件）");

    util::HttpRequest view = get(
        fmt::format("{}/view?filename={}&subfolder={}&type={}", base, percent_encode(file->filename),
                    percent_encode(file->subfolder), percent_encode(file->type)),
        std::chrono::seconds(20));
    // Raised to 512 MiB because videos can exceed the default; base64 then adds a third, turning
    // 30 MB into 40 MB of text.
    view.max_body_bytes = 512u << 20;
    auto fetched = client.send(view);
    if (!fetched) {
        // These two kinds get the message about reading the output bytes; other errors are
        // reported as a failed fetch.
        if (fetched.error().kind == util::HttpErrorKind::TooLarge ||
            fetched.error().kind == util::HttpErrorKind::Transfer)
            return fail(fmt::format("读取 ComfyUI 输出字节失败：{}", fetched.error().message));
        return fail(fmt::format("拉取 ComfyUI 输出文件失败：{}", fetched.error().message));
    }
    if (fetched->status < 200 || fetched->status > 299)
        return fail(fmt::format("拉取 ComfyUI 输出文件失败：HTTP {}", fetched->status));

    const std::string mime =
        comfy_output_mime(file->filename, fetched->header("content-type").value_or(""));
    const double secs = seconds_since(start);
    ComfyJobResult result;
    result.answer = fmt::format(
        "![ComfyUI 生成结果](data:{};base64,{})\n\n**已由本机 {} 生成完成**（耗时 `{:.1f}s` · 模型 "
        "`{}` · 输出文件 `{}`）",
        mime, util::base64_encode(fetched->body), workflow.engine_label, secs, profile.model,
        file->filename);
    result.thinking = fmt::format("🎨 ComfyUI · {} · 权重 `{}` · 耗时 {:.1f}s",
                                  workflow.engine_label, profile.model, secs);
    result.notice = {"bridge", "info",
                     fmt::format("🎨 本机 ComfyUI 离线生成完成（{:.1f}s · {}）", secs, file->filename)};
    // The answer is sent in one piece, and the same text is also returned in the result.
    report(result.answer, "");
    return result;
}

}  // namespace tq::gateway
