/*
 * Runs run_comfy_job against local servers and checks its path: probe the server, submit the
 * workflow, poll the history, fetch the file, and embed it in the answer as a data URI.
 * ComfyStandin plays a ComfyUI server configured per case; OddComfy gives replies set by hand for
 * odd statuses, names and types. A failure comes back as an error text, while a cancelled render
 * comes back as a result marked stopped. Progress goes to the callback as reasoning and the
 * finished answer as text.
 */
#include "gateway/comfy_job.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include "support/http_test_server.hpp"
#include "support/model_standins.hpp"

namespace {

using namespace tq::gateway;
using namespace std::chrono_literals;
using tq::test::ComfyScript;
using tq::test::ComfyStandin;
using tq::test::HttpExchange;
using tq::test::HttpTestServer;

// Polls 10 ms apart and gives up after 5 s, so a render of a few polls ends quickly.
const ComfyJobTiming kQuick{10ms, 5s};

// Starts from a default script, so a setting made for one case does not carry over to the next
// configure.
template <class Fn>
ComfyScript script(Fn fn) {
    ComfyScript s;
    fn(s);
    return s;
}

ModelProfile comfy_profile(std::string base, std::string model = "sd_xl_base_1.0.safetensors") {
    ModelProfile p;
    p.id = "c1";
    p.name = "本机画室";
    p.kind = "comfyui";
    p.base_url = std::move(base);
    p.model = std::move(model);
    return p;
}

struct Reports {
    std::vector<std::string> reasoning;
    std::vector<std::string> answers;
    StreamDeltaCallback fn() {
        return [this](std::string_view t, std::string_view r) {
            if (!r.empty()) reasoning.emplace_back(r);
            if (!t.empty()) answers.emplace_back(t);
        };
    }
};

TEST(ComfyJob, RendersAndEmbedsTheFile) {
    ComfyStandin comfy;
    comfy.configure(script([](ComfyScript& s) { s.polls_until_done = 2; }));
    tq::util::HttpClient client;
    tq::util::CancelHandle cancel;
    Reports reports;
    // Blanks and trailing slashes around the address must go; otherwise the request targets
    // checked below would contain a double slash.
    auto r = run_comfy_job(client, comfy_profile("  " + comfy.base_url() + "//  "), "a red fox",
                           cancel, reports.fn(), kQuick);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->stopped);
    EXPECT_TRUE(r->answer.starts_with("![ComfyUI 生成结果](data:image/png;base64,iVBORw0KGgo"))
        << r->answer;
    // The elapsed time differs from run to run, so the text is checked around it.
    EXPECT_NE(r->answer.find("**已由本机 SDXL 图像引擎 生成完成**（耗时 `"), std::string::npos);
    EXPECT_TRUE(r->answer.ends_with("s` · 模型 `sd_xl_base_1.0.safetensors` · 输出文件 `tavro_00001_.png`）"));
    EXPECT_TRUE(r->thinking.starts_with("🎨 ComfyUI · SDXL 图像引擎 · 权重 `sd_xl_base_1.0.safetensors` · 耗时 "));
    EXPECT_EQ(r->notice.kind, "bridge");
    EXPECT_EQ(r->notice.level, "info");
    EXPECT_TRUE(r->notice.text.starts_with("🎨 本机 ComfyUI 离线生成完成（"));

    // Just the probe and the dispatch lines: two empty polls are too few for a progress line.
    ASSERT_EQ(reports.reasoning.size(), 2u);
    EXPECT_EQ(reports.reasoning[0], "🎨 正在探测本机 ComfyUI 节点与权重（sd_xl_base_1.0.safetensors）…\n");
    EXPECT_TRUE(reports.reasoning[1].starts_with("⏳ 已派发至本机 SDXL 图像引擎（任务 `5f2b7c1e-"));
    EXPECT_EQ(reports.answers, std::vector<std::string>{r->answer});

    bool submitted = false;
    for (const auto& req : comfy.requests()) {
        EXPECT_EQ(req.target.find("//"), std::string::npos) << req.target;
        if (req.path == "/prompt") {
            submitted = true;
            auto body = nlohmann::json::parse(req.body);
            EXPECT_TRUE(body["client_id"].get<std::string>().starts_with("tavro_"));
            // The prefix takes 6 of the 14 characters, which leaves 8 for the part after it.
            EXPECT_EQ(body["client_id"].get<std::string>().size(), 14u);
            EXPECT_EQ(body["prompt"]["2"]["inputs"]["text"], "a red fox");
        }
    }
    EXPECT_TRUE(submitted);
}

TEST(ComfyJob, FailuresBeforeAndDuringTheRender) {
    tq::util::HttpClient client;
    tq::util::CancelHandle cancel;
    ComfyStandin comfy;
    const std::string base = comfy.base_url();

    // The address is empty once blanks and slashes are trimmed. The empty callback {} is allowed:
    // the job runs without reporting.
    EXPECT_EQ(run_comfy_job(client, comfy_profile(" / "), "p", cancel, {}, kQuick).error(),
              "ComfyUI 地址为空，请在多 API 中心填写 http://127.0.0.1:8188");

    comfy.configure(script([](ComfyScript& s) { s.online = false; }));
    EXPECT_EQ(run_comfy_job(client, comfy_profile(base + "/"), "p", cancel, {}, kQuick).error(),
              "本机 ComfyUI（" + base + "）未启动。请先运行本机 ComfyUI 后再发提示词生图/视频。");

    comfy.configure(script([](ComfyScript& s) { s.refuse_message = "Prompt outputs failed validation"; }));
    auto refused = run_comfy_job(client, comfy_profile(base), "p", cancel, {}, kQuick);
    ASSERT_FALSE(refused);
    // The node errors follow the message as JSON, so just the start is compared.
    EXPECT_TRUE(refused.error().starts_with(
        "ComfyUI 拒绝工作流（SDXL 图像引擎）：Prompt outputs failed validation {\"4\":{\"class_type\""))
        << refused.error();

    comfy.configure(script([](ComfyScript& s) { s.render_error = true; }));
    auto failed = run_comfy_job(client, comfy_profile(base), "p", cancel, {}, kQuick);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("ComfyUI 渲染失败：[[\"execution_error\""))
        << failed.error();

    comfy.configure(script([](ComfyScript& s) { s.polls_until_done = 1000; }));
    // 1000 polls of 10 ms outlast the 150 ms deadline. The text names 8 minutes whatever deadline
    // was passed.
    auto late = run_comfy_job(client, comfy_profile(base), "p", cancel, {}, {10ms, 150ms});
    EXPECT_EQ(late.error(), "ComfyUI 渲染超时（超过 8 分钟未产出文件）");

    // The builder's own message, and nothing is submitted.
    const size_t before = comfy.requests().size();
    // The server is back to its default behaviour, so the error comes from the blank prompt.
    // Earlier requests include submissions, which is why the loop below starts at before.
    comfy.configure(ComfyScript{});
    EXPECT_EQ(run_comfy_job(client, comfy_profile(base), "   ", cancel, {}, kQuick).error(),
              "请输入画面或视频描述提示词后再发送");
    for (size_t i = before; i < comfy.requests().size(); ++i)
        EXPECT_NE(comfy.requests()[i].path, "/prompt");
}

TEST(ComfyJob, ProgressLineEverySixthEmptyPoll) {
    ComfyStandin comfy;
    comfy.configure(script([](ComfyScript& s) { s.polls_until_done = 13; }));
    tq::util::HttpClient client;
    tq::util::CancelHandle cancel;
    Reports reports;
    ASSERT_TRUE(run_comfy_job(client, comfy_profile(comfy.base_url()), "p", cancel, reports.fn(),
                              kQuick));
    int progress = 0;
    for (const auto& line : reports.reasoning)
        if (line.starts_with("⌛ 渲染中（已用 ")) ++progress;
    EXPECT_EQ(progress, 2);  // after polls 6 and 12; the 14th finds the file
}

TEST(ComfyJob, CancelInterruptsTheRender) {
    ComfyStandin comfy;
    comfy.configure(script([](ComfyScript& s) { s.polls_until_done = 100000; }));
    tq::util::HttpClient client;
    tq::util::CancelHandle cancel;
    // The lambda holds a copy of the handle; copies share their state, so cancelling this one
    // stops the job.
    std::thread stopper([cancel]() mutable {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    // With 60 s between polls the stop falls into a wait, and the wait itself must be cut short;
    // noticing the stop at the next poll would take a minute.
    auto r = run_comfy_job(client, comfy_profile(comfy.base_url()), "p", cancel, {},
                           {std::chrono::milliseconds(60000), 600s});
    // Joined before the asserts, because ASSERT_TRUE returns on failure and destroying a joinable
    // thread ends the program.
    stopper.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->answer, "（已手动停止本机 ComfyUI 渲染，并已向显卡发送中断信号释放显存）");
    EXPECT_EQ(r->thinking, "");
    EXPECT_EQ(r->notice.kind, "abort");
    EXPECT_EQ(r->notice.text, "⏹ 已中断 ComfyUI 渲染任务");
    EXPECT_EQ(comfy.interrupts(), 1);
}

// A hand-made server for answers the stand-in never gives.
struct OddComfy {
    HttpTestServer server;
    std::string prompt_status_body = R"({"prompt_id":"job-1"})";
    int prompt_status = 200;
    std::string filename = "clip.mp4";
    std::string subfolder = "my dir/子";
    int view_status = 200;
    std::string view_type = "video/mp4";

    // The handlers capture this and read the fields per request, so a test can change a field
    // between runs; the object must stay where it was built.
    OddComfy() {
        server.on("/system_stats", [](HttpExchange& ex) { ex.respond(200, "{}"); });
        server.on("/prompt", [this](HttpExchange& ex) {
            ex.respond(prompt_status, prompt_status_body);
        });
        // The path has to match the prompt_id in the default submission reply.
        server.on("/history/job-1", [this](HttpExchange& ex) {
            Json file = {{"filename", filename}, {"subfolder", subfolder}, {"type", "output"}};
            ex.respond(200, Json{{"job-1", {{"outputs", {{"5", {{"videos", {file}}}}}}}}}.dump());
        });
        server.on("/view", [this](HttpExchange& ex) {
            ex.respond(view_status, "VIDEO", {{"Content-Type", view_type}});
        });
    }
    // The handlers read the fields below, and a client that gave up may
    // leave one still answering: stop the server before they go.
    ~OddComfy() { server.stop(); }
};

TEST(ComfyJob, ViewRequestEscapesItsValuesAndKeepsTheVideoType) {
    tq::util::HttpClient client;
    tq::util::CancelHandle cancel;
    struct Case {
        std::string filename;
        std::string content_type;
        std::string mime;
    };
    // A known extension decides, in upper or lower case, even against the header: still.JPEG sent
    // as image/png becomes image/jpeg. For clip.vid the header decides, without its parameter, and
    // text/html with an unknown extension falls back to image/png.
    for (const Case& c : std::vector<Case>{{"clip.mp4", "application/octet-stream", "video/mp4"},
                                           {"clip.MKV", "", "video/x-matroska"},
                                           {"clip.vid", "video/webm; x=1", "video/webm"},
                                           {"still.JPEG", "image/png", "image/jpeg"},
                                           {"still.bin", "text/html", "image/png"}}) {
        OddComfy odd;
        odd.filename = c.filename;
        odd.view_type = c.content_type;
        auto r = run_comfy_job(client, comfy_profile(odd.server.url("")), "p", cancel, {}, kQuick);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->answer.starts_with("![ComfyUI 生成结果](data:" + c.mime + ";base64,VklERU8=)"))
            << c.filename << ": " << r->answer.substr(0, 80);
        // The subfolder covers a blank, a slash and a multi-byte character: %20, %2F and one
        // escape per UTF-8 byte.
        if (c.filename == "clip.mp4") {
            EXPECT_EQ(odd.server.requests().back().target,
                      "/view?filename=clip.mp4&subfolder=my%20dir%2F%E5%AD%90&type=output");
        }
    }
}

TEST(ComfyJob, RefusedViewAndUnreadableSubmission) {
    tq::util::HttpClient client;
    tq::util::CancelHandle cancel;
    OddComfy odd;
    // The render succeeds here and the job fails at its last step, fetching the file.
    odd.view_status = 404;
    EXPECT_EQ(run_comfy_job(client, comfy_profile(odd.server.url("")), "p", cancel, {}, kQuick).error(),
              "拉取 ComfyUI 输出文件失败：HTTP 404");

    // view_status is still 404 from above, which does not matter: the remaining runs end at the
    // submission. A body that is not JSON yields a default message with nothing after it, hence
    // the trailing blank.
    odd.prompt_status = 400;
    odd.prompt_status_body = "<html>bad gateway</html>";
    EXPECT_EQ(run_comfy_job(client, comfy_profile(odd.server.url("")), "p", cancel, {}, kQuick).error(),
              "ComfyUI 拒绝工作流（SDXL 图像引擎）：节点校验未通过 ");

    odd.prompt_status = 400;
    odd.prompt_status_body = R"({"error":{"message":"x"},"node_errors":{}})";
    EXPECT_EQ(run_comfy_job(client, comfy_profile(odd.server.url("")), "p", cancel, {}, kQuick).error(),
              "ComfyUI 拒绝工作流（SDXL 图像引擎）：x {}");

    odd.prompt_status = 200;
    // A 200 alone is not enough: without a prompt_id there is no history to poll.
    odd.prompt_status_body = R"({"number":3})";
    EXPECT_EQ(run_comfy_job(client, comfy_profile(odd.server.url("")), "p", cancel, {}, kQuick).error(),
              "ComfyUI 未返回 prompt_id");
}

}  // namespace
