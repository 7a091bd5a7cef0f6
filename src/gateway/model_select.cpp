/*
 * Decides which models a turn may try and in what order, and how much history goes with it. The
 * last user message is scored against word tables to get a task tier; routing then sorts the
 * usable profiles into groups and joins them into a plan, dropping those without a needed key and
 * setting aside those in cooldown. The plan also remembers a chosen model that was skipped, which
 * the notice functions use once an answer or a total failure is known. Separate helpers estimate
 * tokens and cut the history to a budget, always keeping system messages and the newest other
 * message.
 */
#include "gateway/model_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "core/key_identity.hpp"
#include "core/secret_store.hpp"
#include "gateway/usage.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::gateway {

namespace {

struct WeightedWord {
    std::string_view word;
    float weight;
};

// Matching is by substring and overlapping entries add up: "系统设计" also contains "设计", so it scores
// 2.0 + 1.5 = 3.5. Entries must be in lower case, because the text is lowered before the search.
constexpr WeightedWord kStrongTaskWords[] = {
    {"大纲", 2.0f},    {"规划", 2.0f},   {"方案", 2.0f},     {"架构", 2.0f},     {"深度", 2.0f},
    {"证明", 2.0f},    {"推导", 2.0f},   {"详细分析", 2.0f}, {"系统设计", 2.0f}, {"重构", 2.0f},
    {"审计", 2.0f},    {"调研", 1.5f},   {"设计", 1.5f},     {"一步步", 1.5f},   {"权衡", 1.5f},
    {"roadmap", 1.5f}, {"可行性", 1.5f}, {"选型", 1.5f},
};

constexpr WeightedWord kLightTaskWords[] = {
    {"润色", 2.0f},   {"改写", 2.0f}, {"润色一下", 2.0f}, {"改写一下", 2.0f},
    {"校对", 1.5f},   {"纠错", 1.5f}, {"缩写", 1.5f},     {"摘要", 1.5f},
    {"翻译", 1.5f},   {"压缩", 1.5f}, {"总结一下", 1.5f}, {"降重", 1.5f},
    {"改通顺", 1.5f}, {"起名", 1.0f}, {"续写", 1.0f},     {"扩写", 1.0f},
};

// The space in "select " keeps words such as "selected" from matching.
constexpr std::string_view kPreciseTaskWords[] = {
    "sql",  "select ", "group by", "对账", "发票",      "财务",    "核算",
    "报表", "汇总",    "合同",     "法条", "合规",      "违约",    "审计",
    "报错", "堆栈",    "diff",     "单测", "reconcile", "invoice", "audit",
};

constexpr float kTierThreshold = 2.0f;
constexpr uint64_t kLongMessageTokens = 8000;
constexpr size_t kLongMessageKeepChars = 4000;
constexpr uint64_t kHistoryTokenBudget = 24000;

struct TableScore {
    float sum = 0;
    std::vector<std::string_view> matched;
};

// A word counts once however often it occurs. The matched views point into the constant tables, so
// they stay valid after the text is gone.
template <size_t N>
TableScore score(std::string_view lowered, const WeightedWord (&table)[N]) {
    TableScore s;
    for (const auto& row : table) {
        if (lowered.find(row.word) == std::string_view::npos) continue;
        s.sum += row.weight;
        s.matched.push_back(row.word);
    }
    return s;
}

std::string first_three(const std::vector<std::string_view>& words) {
    std::string out;
    for (size_t i = 0; i < words.size() && i < 3; ++i) {
        if (i) out += "、";
        out += words[i];
    }
    return out;
}

bool is_role(const Json& m, std::string_view role) {
    if (!m.is_object()) return false;
    auto it = m.find("role");
    return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (lowered.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// Walks back from the newest message. A user message whose parts hold no text, such as an image
// alone, is passed over and an older one is used; an empty string as content is returned as it is.
// The result is empty when nothing fits.
std::string last_user_text(const std::vector<Json>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!is_role(*it, "user")) continue;
        auto c = it->find("content");
        if (c == it->end()) continue;
        if (c->is_string()) return c->get<std::string>();
        if (!c->is_array()) continue;
        for (const Json& part : *c) {
            if (!part.is_object()) continue;
            auto t = part.find("text");
            if (t != part.end() && t->is_string()) return t->get<std::string>();
        }
    }
    return {};
}

// The strong table is tried first, so a text that reaches the threshold in both is strong. "设计"
// alone gives 1.5 and stays standard; with "权衡" it gives 3.0 and becomes strong.
TaskTier classify_task_tier(std::string_view text) {
    std::string lowered = util::to_lower_ascii(text);
    TableScore strong = score(lowered, kStrongTaskWords);
    if (strong.sum >= kTierThreshold)
        return {std::string(kTierStrong),
                fmt::format("命中强任务信号（{}）", first_three(strong.matched))};
    TableScore light = score(lowered, kLightTaskWords);
    if (light.sum >= kTierThreshold)
        return {std::string(kTierCheap),
                fmt::format("命中轻任务信号（{}）", first_three(light.matched))};
    return {std::string(kTierStandard), "常规任务走标准模型"};
}

std::string model_tier_of(const ModelProfile& profile) {
    // A tier set by hand wins and is returned untrimmed, so stray spaces would stop it from
    // equalling a task tier.
    if (!util::trim(profile.tier).empty()) return profile.tier;
    if (profile.kind == "ollama") return std::string(kTierCheap);
    std::string model = util::to_lower_ascii(profile.model);
    // Strong names are tested before cheap ones, and by substring: "gpt-5-mini" is strong because
    // "gpt-5" matches before "mini" is looked at.
    if (contains_any(model,
                     {"reasoner", "r1", "claude", "opus", "sonnet", "gpt-5", "gpt-6", "pro"}))
        return std::string(kTierStrong);
    if (contains_any(model, {"flash", "mini", "lite", "haiku"})) return std::string(kTierCheap);
    return std::string(kTierStandard);
}

RoutePlan route_model_by_tier(const std::vector<ModelProfile>& profiles,
                              const ModelKeyReader& read_key,
                              const std::optional<std::string>& preferred_id,
                              std::string_view last_user_text, bool smart_routing,
                              Guarded<RouterLedger>* ledger) {
    // Needed even with smart routing off, since the plan carries the tier on to the ledger.
    const TaskTier task = classify_task_tier(last_user_text);
    const bool has_preferred = preferred_id && !util::trim(*preferred_id).empty();
    std::vector<RouteCandidate> preferred, tier, active, rest, cooling;
    // One reading serves the whole loop, so the cooldowns are all judged against the same instant.
    const auto now = std::chrono::steady_clock::now();
    // A preferred id that matches no profile does not count as a choice; the active profiles then
    // do.
    const bool bound_exists =
        has_preferred &&
        std::ranges::any_of(profiles, [&](const ModelProfile& p) { return p.id == *preferred_id; });
    // What the user chose: the bound model when it exists, else the active ones.
    const auto chosen = [&](const ModelProfile& p) {
        return bound_exists ? p.id == *preferred_id : p.active;
    };
    std::optional<std::string> unkeyed_choice;

    for (const ModelProfile& p : profiles) {
        const bool is_preferred = has_preferred && *preferred_id == p.id;
        // A render profile is never a silent fallback: it takes part only when preferred or
        // active.
        if (p.kind == "comfyui" && !is_preferred && !p.active) continue;
        std::optional<std::string> key = read_key ? read_key(p) : std::nullopt;
        // A blank key counts as no key. Only the first chosen profile lost this way is remembered
        // for the notice.
        if (key && util::trim(*key).empty()) key.reset();
        if (p.kind != "ollama" && p.kind != "comfyui" && !key) {
            if (!unkeyed_choice && chosen(p)) unkeyed_choice = p.name;
            continue;
        }

        RouteCandidate c;
        // Assigns just the profile part of the candidate; the key is a separate member and is
        // moved in next.
        static_cast<ModelProfile&>(c) = p;
        c.api_key = std::move(key);

        if (ledger) {
            // The lookup and the removal of an expired entry happen under one lock. A cooldown
            // ending exactly now counts as over.
            bool in_force = ledger->with([&](RouterLedger& l) {
                auto it = l.cooldowns.find(p.id);
                if (it == l.cooldowns.end()) return false;
                if (it->second.until > now) return true;
                l.cooldowns.erase(it);  // ends the first time it is met after its deadline
                return false;
            });
            if (in_force) {
                cooling.push_back(std::move(c));
                continue;
            }
        }
        if (is_preferred) {
            preferred.push_back(std::move(c));
        } else if (smart_routing && model_tier_of(p) == task.tier) {
            // Active profiles go to the front, so several of them end up reversed: with A active,
            // B inactive and C active, all in the task's tier, the order is C, A, B.
            if (p.active)
                tier.insert(tier.begin(), std::move(c));
            else
                tier.push_back(std::move(c));
        } else if (p.active) {
            active.push_back(std::move(c));
        } else {
            rest.push_back(std::move(c));
        }
    }

    RoutePlan plan;
    plan.tier = task.tier;
    plan.skipped_choice = unkeyed_choice;
    auto append = [&](std::vector<RouteCandidate>& group) {
        for (auto& c : group) plan.candidates.push_back(std::move(c));
    };
    // The page shows the chosen model; a turn another one answers says so
    // once it has answered (see skipped_choice_notice).
    auto note_unkeyed = [&](RoutePlan& done) {
        // Must run after the groups are appended, because it reads the finished candidate list. It
        // records which candidates were themselves chosen, so that an answer from another active
        // model is not reported as a replacement.
        if (!unkeyed_choice) return;
        for (const auto& c : done.candidates)
            if (chosen(c)) done.chosen_ids.push_back(c.id);
    };
    std::optional<std::string> specialist;
    // The names are read here, before append moves the candidates out of their groups. A preferred
    // model in cooldown is not in this group, so it gets no binding notice.
    if (!preferred.empty())
        specialist = fmt::format("⚡ 专岗模型绑定：优先路由至「{} · {}」", preferred.front().name,
                                 preferred.front().model);
    if (smart_routing) {
        if (specialist) {
            plan.notice = specialist;
        } else if (!tier.empty()) {
            plan.notice = fmt::format("⚡ 智能分级路由（{} 档）：{} → 选中「{}」", task.tier,
                                      task.reason, tier.front().name);
        }
        // Cooling models come last instead of being dropped, so a turn can still be tried when
        // everything else fails.
        append(preferred);
        append(tier);
        append(active);
        append(rest);
        append(cooling);
        note_unkeyed(plan);
        return plan;
    }
    // Without smart routing the plan stays narrow: the preferred model alone, or all active ones.
    // With no choice at all a single profile is taken, a cooling one only if there is no other.
    if (specialist) {
        plan.notice = specialist;
        append(preferred);
    } else if (!active.empty()) {
        append(active);
    } else if (unkeyed_choice) {
        // The choice itself was skipped: no one profile stands in for it, so
        // every usable one is tried in turn rather than the first alone
        // (a local engine that is offline must not end the turn).
        append(rest);
        append(cooling);
    } else if (!rest.empty()) {
        plan.candidates.push_back(std::move(rest.front()));
    } else if (!cooling.empty()) {
        plan.candidates.push_back(std::move(cooling.front()));
    }
    note_unkeyed(plan);
    return plan;
}

std::optional<std::string> skipped_choice_notice(const RoutePlan& plan,
                                                 const RouteCandidate& serving,
                                                 bool failover_follows) {
    // Nothing to report when no choice was skipped or when the answering model was itself chosen.
    if (!plan.skipped_choice ||
        std::ranges::find(plan.chosen_ids, serving.id) != plan.chosen_ids.end())
        return std::nullopt;
    if (failover_follows)
        return fmt::format("⚠️ 所选模型「{}」尚未配置 API 密钥，已跳过",
                           *plan.skipped_choice);
    return fmt::format(
        "⚠️ 所选模型「{}」尚未配置 API 密钥，已跳过；本轮由「{} · "
        "{}」回答",
        *plan.skipped_choice, serving.name, serving.model);
}

std::string all_candidates_failed(const RoutePlan& plan, const std::vector<std::string>& failures) {
    // The single-candidate wording needs exactly one candidate; an empty plan gets the general
    // wording.
    std::string text = fmt::format(
        "{}{}", plan.candidates.size() == 1 ? kOnlyCandidateFailed : kAllCandidatesFailed,
        util::join(failures, " | "));
    if (!plan.skipped_choice) return text;
    return fmt::format("⚠️ 所选模型「{}」尚未配置 API 密钥，已跳过\n{}",
                       *plan.skipped_choice, text);
}

RoutePlan route_model_by_tier(const std::vector<ModelProfile>& profiles, core::SecretStore& secrets,
                              const std::optional<std::string>& preferred_id,
                              std::string_view last_user_text, bool smart_routing,
                              Guarded<RouterLedger>* ledger) {
    // The reader holds the store by reference and is used only during this call, so the store need
    // not outlive it.
    ModelKeyReader read = [&secrets](const ModelProfile& p) {
        return core::read_key(secrets, core::model_key_slot(p));
    };
    return route_model_by_tier(profiles, read, preferred_id, last_user_text, smart_routing, ledger);
}

float precise_task_temperature(std::string_view last_user_text, float temperature) {
    // Only temperatures near the default are lowered: 0.3 with "SQL" in the text becomes 0.1,
    // while 0.8 is left alone. The negated test also returns NaN unchanged.
    if (!(temperature >= 0.24f && temperature <= 0.45f)) return temperature;
    std::string lowered = util::to_lower_ascii(last_user_text);
    for (auto w : kPreciseTaskWords)
        if (lowered.find(w) != std::string::npos) return 0.1f;
    return temperature;
}

uint64_t estimate_tokens(std::string_view text) {
    if (text.empty()) return 8;
    uint64_t cjk = 0, other = 0;
    for (size_t i = 0; i < text.size();) {
        // ASCII, most of most texts, steps without decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++other;
            ++i;
            continue;
        }
        util::Utf8Step step = util::decode_utf8(text, i);
        // Only U+4E00 to U+9FFF takes the higher rate; full-width punctuation and invalid bytes
        // count as other. For "你好ab" the sum is 0.56 + 1.5 = 2.06, rounded up to 3, plus 8 gives
        // 11.
        if (step.valid && step.code_point >= 0x4E00 && step.code_point <= 0x9FFF)
            ++cjk;
        else
            ++other;
        // A zero length still advances one byte, otherwise the loop could stand still on bad
        // input.
        i += step.length ? step.length : 1;
    }
    double est = std::ceil(0.28 * static_cast<double>(other) + 0.75 * static_cast<double>(cjk));
    return 8 + static_cast<uint64_t>(est);
}

uint64_t message_tokens(const Json& message) {
    if (!message.is_object()) return 16;
    auto c = message.find("content");
    if (c == message.end()) return 16;
    if (c->is_string()) return estimate_tokens(c->get_ref<const std::string&>());
    if (!c->is_array()) return 16;
    // A message made of parts starts at 12. With the text "hi" (9) and one image (512) it comes to
    // 533; a part with neither adds 8.
    uint64_t sum = 12;
    for (const Json& part : *c) {
        if (part.is_object()) {
            auto type = part.find("type");
            if (type != part.end() && type->is_string() && *type == "image_url") {
                sum += 512;
                continue;
            }
            auto text = part.find("text");
            if (text != part.end() && text->is_string()) {
                sum += estimate_tokens(text->get_ref<const std::string&>());
                continue;
            }
        }
        sum += estimate_tokens("");
    }
    return sum;
}

std::vector<Json> truncate_history(const std::vector<Json>& messages) {
    return truncate_history_counted(messages).messages;
}

namespace {

// `Elem` is `const Json` (the messages are copied) or `Json` (moved).
template <class Elem>
SentHistory truncate_counted(std::span<Elem> messages) {
    if (messages.empty()) return {};
    std::vector<Json> system;
    // Pointers into the caller's list, valid because that list is not resized here. System
    // messages are counted first and leave in front of the others, wherever they stood.
    std::vector<Elem*> others;
    uint64_t sum = 0;
    for (Elem& m : messages) {
        if (is_role(m, "system")) {
            sum += message_tokens(m);
            system.push_back(std::move(m));
        } else {
            others.push_back(&m);
        }
    }
    std::vector<Json> kept_newest_first;
    for (size_t i = others.size(); i-- > 0;) {
        // For a const element this move is a copy, which is how one body serves both overloads.
        Json m = std::move(*others[i]);
        if (i + 1 == others.size()) {  // the newest always goes out whole
            sum += message_tokens(m);
            kept_newest_first.push_back(std::move(m));
            continue;
        }
        uint64_t tokens = message_tokens(m);
        // Only string content is shortened. 12000 Han characters are estimated at 9008 tokens and
        // drop to a little over 3000 after the cut, so they are counted again.
        if (tokens > kLongMessageTokens && m.is_object() && m.contains("content") &&
            m["content"].is_string()) {
            m["content"] = fmt::format(
                "{}\n…（历史消息过长已自动摘要截断）",
                util::take_chars(m["content"].get<std::string>(), kLongMessageKeepChars));
            tokens = message_tokens(m);
        }
        sum += tokens;
        // Stops at the first message that does not fit instead of trying older, smaller ones, so
        // the kept messages are an unbroken run up to the newest. The total can still pass the
        // budget through system messages and the newest one.
        if (sum > kHistoryTokenBudget) {
            sum -= tokens;  // not sent
            break;
        }
        kept_newest_first.push_back(std::move(m));
    }
    SentHistory out{std::move(system), sum};
    out.messages.reserve(out.messages.size() + kept_newest_first.size());
    // Messages were collected from the newest back, so reading them in reverse restores their
    // order.
    for (auto it = kept_newest_first.rbegin(); it != kept_newest_first.rend(); ++it)
        out.messages.push_back(std::move(*it));
    return out;
}

}  // namespace

SentHistory truncate_history_counted(const std::vector<Json>& messages) {
    return truncate_counted(std::span<const Json>(messages));
}

SentHistory truncate_history_counted(std::vector<Json>&& messages) {
    // The caller's messages are left moved from and must not be read afterwards.
    return truncate_counted(std::span<Json>(messages));
}

}  // namespace tq::gateway
