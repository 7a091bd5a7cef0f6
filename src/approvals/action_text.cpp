#include "approvals/action_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/text.hpp"

namespace tq::approvals {

namespace {

class Fields {
  public:
    explicit Fields(const json::Json& payload) : p_(payload) {}

    std::string text(const char* key) const {
        if (!p_.is_object()) return {};
        auto it = p_.find(key);
        if (it == p_.end() || !it->is_string()) return {};
        return util::trim(it->get_ref<const std::string&>());
    }
    std::string short_text(const char* key) {
        std::string whole = text(key);
        if (util::char_count(whole) <= kActionCutChars) return whole;
        cut = true;
        return util::take_chars(whole, kActionCutChars) + std::string(kCutMark);
    }
    int64_t integer(const char* key) const {
        if (!p_.is_object()) return 0;
        auto it = p_.find(key);
        if (it == p_.end()) return 0;
        if (it->is_number_unsigned()) {
            const uint64_t u = it->get<uint64_t>();
            return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
        }
        return it->is_number_integer() ? it->get<int64_t>() : 0;
    }
    const json::Json* raw(const char* key) const {
        if (!p_.is_object()) return nullptr;
        auto it = p_.find(key);
        return it == p_.end() ? nullptr : &*it;
    }

    bool cut = false;

  private:
    const json::Json& p_;
};

}  // namespace

ActionText describe_pending_action_full(const ApprovalTicket& ticket) {
    const std::string& tool = ticket.tool_name;
    Fields f(ticket.payload);
    std::string text;
    if (tool == "gui.click") {
        text = fmt::format("在屏幕 ({}, {}) 点击", f.integer("x"), f.integer("y"));
    } else if (tool == "bot.create") {
        text = fmt::format("新建专岗：{}", f.text("name"));
    } else if (tool == "browser.act") {
        const std::string url = f.short_text("url");
        const bool input = f.text("action") == "input";
        const std::string suffix = input ? "：" + f.short_text("inputValue") : std::string();
        text = fmt::format("在 {} 上{}第 {} 个元素{}", url, input ? "填入" : "点击",
                           f.integer("markId"), suffix);
    } else if (tool == "memory.save" || tool == "bot.memory_save") {
        text = "写入长期记忆";
    } else if (tool == "sandbox.exec") {
        text = fmt::format("执行命令：{}", f.short_text("command"));
    } else if (tool == "gui.keypress") {
        text = fmt::format("发送按键：{}", f.short_text("keys"));
    } else if (tool == "media.ffmpeg") {
        text = fmt::format("音视频处理 {}：{}", f.text("action"), f.text("input"));
    } else if (tool == "gui.type_text") {
        text = fmt::format("向当前焦点输入：{}", f.short_text("text"));
    } else if (tool == "teach.run_task") {
        text = fmt::format("回放网页任务：{}", f.short_text("taskName"));
    } else if (tool == "trigger.create") {
        text = fmt::format("挂定时任务：{}", f.text("name"));
    } else if (tool == "browser.observe") {
        text = fmt::format("打开网页：{}", f.short_text("url"));
    } else if (tool == "office.pack_zip") {
        text = fmt::format("打包压缩：{}", f.text("output"));
    } else if (tool == "workspace.write_file") {
        std::string note;
        if (auto* content = f.raw("content"); content && content->is_string())
            note = fmt::format("（{} 字符）",
                               util::char_count(content->get_ref<const std::string&>()));
        text = fmt::format("写入文件 {}{}", f.text("path"), note);
    } else if (tool == "workspace.apply_patch") {
        text = fmt::format("应用代码补丁：{}", f.short_text("patchText"));
    } else if (tool.starts_with("office.export_")) {
        text = fmt::format("导出文档：{}", f.text("path"));
    } else if (!ticket.target.empty()) {
        text = fmt::format("调用 {}，发往 {}", tool, ticket.target);
    } else {
        text = fmt::format("调用 {}", tool);
    }
    return {std::move(text), f.cut};
}

std::string describe_pending_action(const ApprovalTicket& ticket) {
    return describe_pending_action_full(ticket).text;
}

}  // namespace tq::approvals
