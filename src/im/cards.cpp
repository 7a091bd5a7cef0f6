/*
 * Renders choice cards for each kind of IM channel, sends them, and turns a later button click or
 * typed number back into a prompt or a callback string. Sending first stores the card in state
 * shared by the whole process: clicks are looked up in the tracked queue, typed numbers in the
 * numeric one. Both queues are saved to a file whose path is set by load_im_card_state, which also
 * restores them. Code that needs several locks takes them in the order tracked, numeric, path;
 * another order could deadlock.
 */
#include "im/cards.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "approvals/im_cards.hpp"
#include "core/app_state.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "im/outbound.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tq::im {

using chat::ChoiceCardData;
using json::Json;

namespace {

constexpr size_t kTracked = 32;
constexpr size_t kNumeric = 16;
// In seconds, so a numbered card can be answered for 30 minutes.
constexpr int64_t kNumericLifetime = 1800;
// Limits both the options rendered and the numbers accepted as a reply, and the reply hint in
// render_im_card spells out the same 8. Change them together.
constexpr size_t kShownOptions = 8;

// Keeps its own copy of the card, so a number can still be resolved after the card has left the
// tracked queue. The registration time is in Unix seconds.
struct NumericCard {
    std::string channel_id;
    ChoiceCardData card;
    int64_t registered = 0;
};

// Each mutex guards the member declared right after it. Both queues run from oldest to newest: new
// cards go in at the back and surplus ones leave at the front.
struct CardState {
    std::mutex tracked_mutex;
    std::deque<ChoiceCardData> tracked;
    std::mutex numeric_mutex;
    std::deque<NumericCard> numeric;
    std::mutex path_mutex;
    std::optional<std::filesystem::path> path;
};

// Built on first use, which the language makes thread-safe for a local static.
CardState& cards() {
    static CardState s;
    return s;
}

// Keeps the first ten ASCII letters and digits: "opt-1_a" becomes "opt1a". Two parts with the
// prefix and colons come to at most 24 bytes, well within Telegram's 64-byte limit for callback
// data. The mapping loses characters, so an id cannot be rebuilt from its part.
std::string id_part(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (out.size() == 10) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

std::string details_text(const chat::ChoiceOption& o) { return util::join(o.details, " · "); }

// Called with both queue locks held, so saves never interleave.
void save_locked(CardState& s) {
    std::optional<std::filesystem::path> path;
    {
        // The path is copied so that its lock is not held during the file write.
        std::lock_guard lock(s.path_mutex);
        path = s.path;
    }
    // Until a path has been loaded, and again after a reset, the queues live in memory only.
    if (!path) return;
    Json numeric = Json::array();
    // Each entry is the triple [channel id, card, registration time]; load_im_card_state checks
    // for exactly this shape.
    for (const auto& n : s.numeric)
        numeric.push_back(Json::array({n.channel_id, json::write_value(n.card), n.registered}));
    Json tracked = Json::array();
    for (const auto& c : s.tracked) tracked.push_back(json::write_value(c));
    Json value = Json::object();
    value["tracked"] = std::move(tracked);
    value["numeric"] = std::move(numeric);
    (void)core::write_json_atomic(*path, value);
}

// A card aged exactly 1800 seconds is already expired, matching the test used on loading.
void expire(std::deque<NumericCard>& q, int64_t now) {
    std::erase_if(q, [&](const NumericCard& n) { return now - n.registered >= kNumericLifetime; });
}

// The pointer refers into the queue, so it may be used only while the numeric lock is held and the
// queue is unchanged.
const NumericCard* newest_for(const std::deque<NumericCard>& q, std::string_view channel_id) {
    for (auto it = q.rbegin(); it != q.rend(); ++it)
        if (it->channel_id == channel_id) return &*it;
    return nullptr;
}

// Accepts 1 to 8, also written as "08"; "0", "9" and "2 please" are no choice. The length and
// digit checks come before stoi, so it can neither throw nor overflow.
std::optional<size_t> numeric_value(std::string_view text) {
    const std::string t = util::trim(text);
    if (t.empty() || t.size() > 2) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    const size_t n = static_cast<size_t>(std::stoi(t));
    if (n == 0 || n > kShownOptions) return std::nullopt;
    return n;
}

// The channel's newest pending numbered card and the option number the
// text picks on it (expired cards dropped first).
std::optional<std::pair<ChoiceCardData, size_t>> picked_option(std::string_view channel_id, std::string_view text) {
    auto n = numeric_value(text);
    if (!n) return std::nullopt;
    auto& s = cards();
    std::lock_guard lock(s.numeric_mutex);
    expire(s.numeric, util::now_unix_seconds());
    const NumericCard* e = newest_for(s.numeric, channel_id);
    // Only the newest card counts: a 5 sent for a card with three options yields nothing, even if
    // an older card has five.
    if (!e || e->card.options.size() < *n) return std::nullopt;
    // Returns a copy, because the entry may disappear once the lock is released.
    return std::make_pair(e->card, *n);
}

// The closing sentence tells the model to go on with the chosen option and not to ask again.
std::string choice_prompt(std::string_view head, const chat::ChoiceOption& o) {
    std::string text(head);
    if (!o.details.empty()) text += fmt::format("（{}）", details_text(o));
    return text + "请直接按该选项继续，不要重复询问。";
}

}  // namespace

// Card "card-42" with option "opt_b" gives "qx:card42:optb". card_click_prompt rebuilds this
// string to find the option, so a change of format also cuts off the buttons already sent.
std::string card_callback_data(std::string_view card_id, std::string_view option_id) {
    return fmt::format("qx:{}:{}", id_part(card_id), id_part(option_id));
}

// An approval callback takes precedence over the general form. card_click_prompt compares with the
// general form only.
std::string option_callback(const ChoiceCardData& card, const chat::ChoiceOption& option) {
    if (auto cb = approvals::approval_callback_for(card.id, option.id)) return *cb;
    return card_callback_data(card.id, option.id);
}

// Builds the request body without sending or storing anything. Options past the eighth are left
// out, and a blank title gets a default one. Titles, context, labels and details are redacted
// here; the stored card keeps its original text.
Json render_im_card(const ImChannelConfig& ch, const ChoiceCardData& card) {
    auto redact = [](std::string_view s) { return core::redact_secrets(s); };
    const size_t shown = std::min(card.options.size(), kShownOptions);
    std::string title = util::trim(card.title);
    if (title.empty()) title = "请选择";
    const std::string context = util::trim(card.prompt_context);
    Json body;
    if (ch.kind == "feishu") {
        Json elements = Json::array();
        if (!context.empty())
            elements.push_back({{"tag", "div"}, {"text", {{"content", redact(context)}, {"tag", "lark_md"}}}});
        for (size_t i = 0; i < shown; ++i) {
            const auto& o = card.options[i];
            // Redaction comes before the cut to 120 characters, since a secret cut in half might
            // no longer be recognised.
            std::string c = redact(o.label);
            if (!o.details.empty()) c += fmt::format("\n<font color='grey'>{}</font>", redact(details_text(o)));
            Json button = {{"tag", "button"},
                           {"text", {{"content", util::take_chars(c, 120)}, {"tag", "lark_md"}}},
                           {"type", card.grounded ? "primary" : "default"},
                           {"value", {{"tavro_choice", option_callback(card, o)}}}};
            // Each option gets an action row of its own, and its button carries the callback
            // string in its value.
            elements.push_back({{"actions", Json::array({button})}, {"tag", "action"}});
        }
        body = {{"card",
                 {{"config", {{"wide_screen_mode", true}}},
                  {"elements", elements},
                  {"header",
                   {{"template", card.grounded ? "green" : "blue"},
                    {"title", {{"content", redact(title)}, {"tag", "plain_text"}}}}}}},
                {"msg_type", "interactive"}};
    } else if (ch.kind == "dingtalk" || ch.kind == "wecom") {
        // These two kinds get no buttons, so the user answers with a number. Numbering starts at
        // 1, and the lookup functions subtract 1 again.
        std::string md = fmt::format("### {}\n\n", redact(title));
        if (!context.empty()) md += fmt::format("{}\n\n", redact(context));
        for (size_t i = 0; i < shown; ++i) {
            const auto& o = card.options[i];
            md += fmt::format("**{}. {}**\n", i + 1, redact(o.label));
            if (!o.details.empty()) md += fmt::format("> {}\n", redact(details_text(o)));
        }
        // The hint names 1-8 even for shorter cards; picked_option turns down a number beyond the
        // card's options.
        md += "\n回复序号（1-8）即可选择。";
        if (ch.kind == "dingtalk")
            body = {{"markdown", {{"text", md}, {"title", "Tavro · 待选择"}}}, {"msgtype", "markdown"}};
        else
            body = {{"markdown", {{"content", md}}}, {"msgtype", "markdown"}};
    } else if (ch.kind == "telegram") {
        std::string text = redact(title);
        if (!context.empty()) text += "\n" + redact(context);
        Json rows = Json::array();
        for (size_t i = 0; i < shown; ++i) {
            const auto& o = card.options[i];
            const std::string label = redact(o.label);
            // The message text lists labels with up to 60 characters, while the button below cuts
            // them at 48. No parse mode is set, so Telegram shows the text as plain characters.
            text += fmt::format("\n{}. {}", i + 1, util::take_chars(label, 60));
            rows.push_back(Json::array(
                {Json{{"callback_data", option_callback(card, o)}, {"text", util::take_chars(label, 48)}}}));
        }
        body = {{"chat_id", ch.target_chat_id}, {"reply_markup", {{"inline_keyboard", rows}}}, {"text", std::string(text)}};
    } else {
        // Any other kind receives the card as structured data, with ids and callback strings, so
        // that the receiver can draw it and answer by itself.
        Json options = Json::array();
        for (size_t i = 0; i < shown; ++i) {
            const auto& o = card.options[i];
            Json details = Json::array();
            for (const auto& d : o.details) details.push_back(redact(d));
            options.push_back({{"callback", option_callback(card, o)},
                               {"details", details},
                               {"id", o.id},
                               {"label", redact(o.label)}});
        }
        body = {{"at", util::now_rfc3339()},
                {"card",
                 {{"control", card.control},
                  {"grounded", card.grounded},
                  {"id", card.id},
                  {"options", options},
                  {"promptContext", redact(context)},
                  {"title", redact(title)}}},
                {"channel", ch.name},
                {"kind", "choiceCard"},
                {"source", "tavro-qenta"}};
    }
    // Gives the body one key order, whatever order the branches above used.
    json::sort_keys(body);
    return body;
}

Result<std::string> send_im_choice_card(core::AppState& state, const ImChannelConfig& ch,
                                        const ChoiceCardData& card) {
    // The refusal check comes before any change of state, so a refused channel leaves no card
    // behind.
    if (auto why = channel_send_refusal(state, ch)) return fail(std::move(*why));
    const std::string signing = outbound_credential(state.secrets, ch);
    Json body = render_im_card(ch, card);
    auto& s = cards();
    {
        // The card is stored before it is posted, so even a very fast reply finds it. It also
        // stays stored when the post fails.
        std::lock_guard t(s.tracked_mutex);
        // Sending a card with the same id again replaces the old copy and makes it the newest.
        std::erase_if(s.tracked, [&](const ChoiceCardData& c) { return c.id == card.id; });
        s.tracked.push_back(card);
        while (s.tracked.size() > kTracked) s.tracked.pop_front();
        std::lock_guard n(s.numeric_mutex);
        // These kinds are answered by number. The same card in another channel keeps its own
        // entry, because channel and card id must both match.
        if (ch.kind == "wecom" || ch.kind == "generic_webhook" || ch.kind == "dingtalk") {
            std::erase_if(s.numeric,
                          [&](const NumericCard& e) { return e.channel_id == ch.id && e.card.id == card.id; });
            s.numeric.push_back({ch.id, card, util::now_unix_seconds()});
            while (s.numeric.size() > kNumeric) s.numeric.pop_front();
        } else {
            // The other kinds carry buttons, so the channel's older numbered cards are dropped and
            // a stray digit cannot pick from them.
            std::erase_if(s.numeric, [&](const NumericCard& e) { return e.channel_id == ch.id; });
        }
        save_locked(s);
    }
    // DingTalk signs the address with the time in milliseconds, Feishu signs the finished body
    // with the time in seconds. Telegram uses a configured address as it stands and needs the
    // token only when there is none.
    std::string url = util::trim(ch.outbound_webhook_url);
    if (ch.kind == "dingtalk" && !signing.empty()) {
        url = sign_dingtalk_url(url, signing, util::now_unix_millis());
    } else if (ch.kind == "telegram" && url.empty()) {
        if (signing.empty()) return fail(std::string(kTelegramNeedsTokenText));
        url = telegram_api_url(signing, "sendMessage");
    } else if (ch.kind == "feishu" && !signing.empty()) {
        sign_feishu_body(body, signing, util::now_unix_seconds());
    }
    return post_im_webhook(url, body);
}

// Compares against rebuilt callback strings, as the shortened ids in the data cannot be turned
// back into full ones. The search runs from the newest card, which wins if two give the same
// string. The card stays tracked, so a second click yields the prompt again.
std::optional<std::string> card_click_prompt(std::string_view data) {
    auto& s = cards();
    std::lock_guard lock(s.tracked_mutex);
    for (auto it = s.tracked.rbegin(); it != s.tracked.rend(); ++it)
        for (const auto& o : it->options)
            if (card_callback_data(it->id, o.id) == data)
                return choice_prompt(fmt::format("【IM 卡片回传】用户在卡片「{}」中点击了「{}」。", it->title, o.label), o);
    return std::nullopt;
}

std::optional<std::string> numeric_choice_prompt(std::string_view channel_id, std::string_view text) {
    auto picked = picked_option(channel_id, text);
    if (!picked) return std::nullopt;
    const auto& [card, n] = *picked;
    // picked_option has made sure that n lies between 1 and the number of options, so the index is
    // in range.
    const auto& o = card.options[n - 1];
    return choice_prompt(
        fmt::format("【IM 卡片回传】用户在卡片「{}」中选择了第 {} 项「{}」。", card.title, n, o.label), o);
}

// Makes the same pick as numeric_choice_prompt but returns the callback string of the option's
// button, so a typed number can also answer an approval card.
std::optional<std::string> parse_numeric_choice(std::string_view channel_id, std::string_view text) {
    auto picked = picked_option(channel_id, text);
    if (!picked) return std::nullopt;
    return option_callback(picked->first, picked->first.options[picked->second - 1]);
}

void clear_numeric_cards(std::string_view channel_id) {
    auto& s = cards();
    // Only the numeric queue changes, but save_locked writes both queues and needs both locks.
    std::lock_guard t(s.tracked_mutex);
    std::lock_guard n(s.numeric_mutex);
    std::erase_if(s.numeric, [&](const NumericCard& e) { return e.channel_id == channel_id; });
    save_locked(s);
}

// Only prepares the address and body of the acknowledgement; posting them is left to the caller.
// The result is empty without a callback query that has a non-blank string id, or without an
// outbound token in the secret.
std::optional<std::pair<std::string, Json>> ack_telegram_callback(const Json& body, std::string_view secret,
                                                                  std::string_view text) {
    // The contains checks must come first: reading a missing key of a const JSON object with [] is
    // undefined behaviour.
    if (!body.is_object() || !body.contains("callback_query") || !body["callback_query"].is_object())
        return std::nullopt;
    const Json& q = body["callback_query"];
    if (!q.contains("id") || !q["id"].is_string()) return std::nullopt;
    const std::string id = util::trim(q["id"].get<std::string>());
    const std::string token = split_channel_secret(secret).outbound;
    if (id.empty() || token.empty()) return std::nullopt;
    Json ack = {{"callback_query_id", id}, {"text", std::string(text)}};
    return std::make_pair(telegram_api_url(token, "answerCallbackQuery"), std::move(ack));
}

// Reads everything into local queues and swaps them in at the end. If no text was loaded, the
// queues start empty, but the path is still set, so the next save writes there.
void load_im_card_state(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kCardsStateFile;
    std::deque<ChoiceCardData> tracked;
    std::deque<NumericCard> numeric;
    core::StoreText file = core::read_store_text(path);
    if (file.state == core::StoreLoad::loaded) {
        auto value = json::parse(file.text);
        Json t = Json::array(), n = Json::array();
        bool good = value.has_value();
        // Two layouts are accepted: an object, where a missing member counts as an empty list, and
        // an array of exactly the tracked and the numeric list.
        if (good && value->is_object()) {
            if (value->contains("tracked")) t = (*value)["tracked"];
            if (value->contains("numeric")) n = (*value)["numeric"];
        } else if (good && value->is_array() && value->size() == 2) {
            t = (*value)[0];
            n = (*value)[1];
        } else {
            good = false;
        }
        auto cards_read = good ? json::read_value<std::vector<ChoiceCardData>>(t) : fail("");
        good = good && cards_read.has_value() && n.is_array();
        const int64_t now = util::now_unix_seconds();
        if (good) {
            for (auto& c : *cards_read) {
                if (tracked.size() >= kTracked) break;
                tracked.push_back(std::move(c));
            }
            for (const auto& e : n) {
                // One malformed entry marks the whole file as damaged; it is not skipped.
                if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[2].is_number_integer()) {
                    good = false;
                    break;
                }
                auto card = json::read_value<ChoiceCardData>(e[1]);
                if (!card) {
                    good = false;
                    break;
                }
                const int64_t at = e[2].get<int64_t>();
                // An expired entry is no damage and is just left out: an age of 1799 seconds is
                // kept, 1800 is not.
                if (now - at < kNumericLifetime && numeric.size() < kNumeric)
                    numeric.push_back({e[0].get<std::string>(), std::move(*card), at});
            }
        }
        // The text already read is backed up before a later save can replace the file. The
        // clearing drops entries read before the fault was found, so no half-loaded state remains.
        if (!good) {
            core::back_up_damaged_store(path, file.text);
            tracked.clear();
            numeric.clear();
        }
    }
    auto& s = cards();
    // All three locks are held together, so no save can pair the new queues with the old path.
    std::lock_guard t(s.tracked_mutex);
    std::lock_guard nl(s.numeric_mutex);
    std::lock_guard p(s.path_mutex);
    s.tracked = std::move(tracked);
    s.numeric = std::move(numeric);
    s.path = path;
}

// Clearing the path stops further saves until the next load; the file on disk is left as it is.
void reset_im_card_state() {
    auto& s = cards();
    std::lock_guard t(s.tracked_mutex);
    std::lock_guard nl(s.numeric_mutex);
    std::lock_guard p(s.path_mutex);
    s.tracked.clear();
    s.numeric.clear();
    s.path.reset();
}

}  // namespace tq::im
