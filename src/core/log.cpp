/*
 * Keeps a daily text log and filters secrets out of text. write_log_line_at passes a message
 * through redact_secrets, flattens it to one line, appends it to the file named after the local
 * date and then prunes old files; read_recent_log_lines goes the other way and returns the tail of
 * the newest file. The filter repairs broken UTF-8 first and then runs the rules of
 * kRedactionRules in order, each on the result of the one before. No state is shared except the
 * patterns, each built on first use and kept as a function-local static.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "util/regex.hpp"
#include "util/text.hpp"

namespace tq::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogsFolder = "logs";
constexpr std::string_view kLogPrefix = "tavro-";
constexpr std::string_view kLogSuffix = ".log";
// Seven days: 7 * 86,400 = 604,800 seconds.
constexpr std::chrono::seconds kRetention{604'800};
constexpr int64_t kDefaultRecentLines = 100;
constexpr int64_t kMinRecentLines = 10;
constexpr int64_t kMaxRecentLines = 500;

// Shown in place of a text the filter could not finish; better to lose the
// text than to let a half-filtered one through.
constexpr std::string_view kUnfilterable = "[REDACTED]";
constexpr std::string_view kExactSecretMarker = "[REDACTED_KEY]";

// The three documented rules first, then the header and JSON forms of the
// same secrets.
const util::Regex& provider_key_regex() {
    static const util::Regex re = util::Regex::must(
        R"(\b(?:sk-[A-Za-z0-9_-]{16,}|ghp_[A-Za-z0-9]{20,}|AIza[A-Za-z0-9_-]{20,})\b)",
        "valid sk regex");
    return re;
}

// The keyword may sit anywhere in the name and the value needs at least six characters, so
// "MY_TOKEN = abcdef" becomes "MY_TOKEN=…" while "MY_TOKEN=abc" stays. Spaces around "=" are not
// captured and so are lost in the replacement.
const util::Regex& assignment_regex() {
    // The name is the whole ASCII word before "=", so the lookahead finds the
    // keyword and the name is taken possessively: linear on long words.
    static const util::Regex re = util::Regex::must(
        R"re((?i)\b(?=[A-Za-z0-9_]*?(?:API_KEY|SECRET|TOKEN|PASSWORD))([A-Za-z0-9_]++)\s*=\s*[^\s'"`]{6,})re",
        "valid env regex");
    return re;
}

const util::Regex& bearer_regex() {
    static const util::Regex re =
        util::Regex::must(R"((?i)(Bearer\s+)[A-Za-z0-9._-]{16,})", "valid bearer regex");
    return re;
}

// The negative lookahead skips a value that an earlier rule has already replaced, so
// "[REDACTED_KEY]" keeps its more exact marker instead of turning into "[REDACTED]".
const util::Regex& api_key_header_regex() {
    static const util::Regex re =
        util::Regex::must(R"re((?i)\b(x-api-key[ \t]*:[ \t]*)(?!\[REDACTED)[^\s'"`]{6,})re",
                          "valid api key header regex");
    return re;
}

const util::Regex& basic_auth_regex() {
    static const util::Regex re =
        util::Regex::must(R"((?i)\b(Authorization[ \t]*:[ \t]*Basic[ \t]+)[A-Za-z0-9+/]+=*)",
                          "valid basic auth regex");
    return re;
}

// Group 1 runs from the opening quote of the name to the opening quote of the value, so "$1" puts
// all of that back: "token":"abcdef" becomes "token":"…". Values under six characters are kept.
const util::Regex& json_secret_member_regex() {
    // Only the value between the quotes is replaced, so the JSON stays valid;
    // escape pairs are taken whole so an escaped quote never ends the value.
    // Lookahead and possessive runs keep long strings linear.
    static const util::Regex re = util::Regex::must(
        R"re((?i)("(?=[^"\\]*?(?:api_key|apikey|secret|token|password))[^"\\]*+"\s*:\s*")(?:[^"\\]|\\.){6,}+(?="))re",
        "valid json secret regex");
    return re;
}

// Holds a function rather than a Regex, so the table can be constexpr and each pattern is compiled
// only when first needed. "$1" in the replacement puts back the captured lead-in, such as a header
// name.
struct Rule {
    const util::Regex& (*regex)();
    std::string_view replacement;
};

// Order shows in the result: in "API_KEY=sk-..." the first rule puts [REDACTED_KEY] after the "=",
// and the assignment rule then shortens the whole to "API_KEY=…".
constexpr Rule kRedactionRules[] = {
    {provider_key_regex, "[REDACTED_KEY]"}, {assignment_regex, "$1=\u2026"},
    {bearer_regex, "$1[REDACTED]"},         {api_key_header_regex, "$1[REDACTED]"},
    {basic_auth_regex, "$1[REDACTED]"},     {json_secret_member_regex, "$1\u2026"},
};

// localtime_r fills a caller-owned struct, so threads logging at the same moment do not share the
// static buffer of std::localtime.
std::tm local_tm(LogTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm out{};
    localtime_r(&tt, &out);
    return out;
}

// strftime returns 0 when the result does not fit, which gives an empty string here; the formats
// used in this file need at most ten characters.
std::string format_tm(const std::tm& tm, const char* format) {
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Creates the missing folders of `dir`, each private to the user.
void make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    // mkdir creates a single level, so the parents come first. The recursion ends at an existing
    // folder, at an empty path or at the root, which is its own parent.
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) make_private_dirs(parent);
    ::mkdir(dir.c_str(), 0700);
}

// Each CR or LF becomes one space, so "a\r\nb" ends up with two. A raw line break would make
// split_lines read one message back as several.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

void append_line(const fs::path& file, std::string_view line) {
    // The 0600 mode counts only when the file is created; an existing file keeps its permissions.
    // If the open fails, the line is dropped silently.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line keeps concurrent writers' lines whole.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one;
// `valid_prefix` gets how many of its bytes were acceptable before it broke.
size_t utf8_sequence(std::string_view s, size_t i, size_t& valid_prefix) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    valid_prefix = 0;
    if (c < 0x80) return 1;
    size_t len;
    // These bounds apply to the second byte only, where overlong forms, surrogates and values
    // above U+10FFFF show themselves; later bytes take the full 80..BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Not a lead byte: a stray continuation byte (80..BF), C0 or C1, which could only start
        // overlong forms, or F5 and above. valid_prefix stays 0.
        return 0;
    }
    valid_prefix = 1;
    for (size_t k = 1; k < len; ++k) {
        // Text that ends in the middle of a sequence counts as broken, with valid_prefix telling
        // how many bytes were there.
        if (i + k >= s.size()) return 0;
        unsigned char b = at(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        ++valid_prefix;
    }
    return len;
}

bool valid_utf8(std::string_view s) {
    size_t prefix = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(s, i, prefix);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each broken sequence becomes one U+FFFD, so the filter's patterns can run
// and the log stays readable as UTF-8.
std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    size_t prefix = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(s, i, prefix);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\uFFFD";
            // Skips the acceptable part and no more, so the byte that broke the sequence is looked
            // at afresh: E2 82 41 has a prefix of 2 and gives one U+FFFD followed by "A". The
            // minimum of 1 keeps the loop moving on a bad lead byte.
            i += std::max<size_t>(prefix, 1);
        }
    }
    return out;
}

std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss, not on in, so it comes back as an empty string and
    // not as an error.
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

// A final newline adds no empty line, but empty lines in between are kept: "a\r\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        size_t end = nl;
        if (end > pos && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(pos, end - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

std::string scrub_exact_secret(std::string_view text, std::string_view secret) {
    constexpr size_t kShortestScrubbed = 4;
    std::string out(text);
    // The trimmed form gets a second pass because an echo may lack the white space that surrounded
    // the secret as given.
    for (std::string_view copy : {secret, util::trim_view(secret)}) {
        if (copy.size() < kShortestScrubbed) continue;
        // The search resumes behind the inserted marker, so a secret that is itself part of the
        // marker text cannot make the loop run forever.
        for (size_t at = out.find(copy); at != std::string::npos;
             at = out.find(copy, at + kExactSecretMarker.size()))
            out.replace(at, copy.size(), kExactSecretMarker);
    }
    return out;
}

std::string redact_secrets(std::string_view text) {
    std::string out = valid_utf8(text) ? std::string(text) : repair_utf8(text);
    for (const Rule& rule : kRedactionRules) {
        auto replaced = rule.regex().replace_all(out, rule.replacement);
        if (!replaced) return std::string(kUnfilterable);
        out = std::move(*replaced);
    }
    return out;
}

// Most alternatives match inside longer words, so "token" also hits "tokenizer". The "\b" after
// "-enc" lets "-enc" and "-EncodedCommand" match but not "-encoding".
const util::Regex& risk_keyword_regex() {
    static const util::Regex re = util::Regex::must(
        R"re((?i)(付款|转账|支付|下单|收银台|扣款|账号|密码|登录密码|验证码|银行卡|微信支付|支付宝|cvv|password|passwd|secret|api_key|token|id_rsa|dpapi|rm\s+-rf|del\s+/f|format\s+[a-z]:|reg\s+add|net\s+user|shutdown|-enc(?:odedcommand)?\b|frombase64string))re",
        "valid risk regex");
    return re;
}

const util::Regex& browser_risk_regex() {
    static const util::Regex re = util::Regex::must(
        R"re((?i)(付款|转账|支付|下单|去结算|收银台|扣款|提现|立即购买|确认购买|立即发布|确认发布|发布章节|发表|提交审核|确认提交|立即提交|删除|移除|清空|注销|解散|封禁|delete|remove|publish|submit|checkout|purchase|pay\s*now|confirm\s*order|destroy))re",
        "valid browser risk regex");
    return re;
}

void write_log_line(const fs::path& data_dir, std::string_view level, std::string_view message) {
    write_log_line_at(data_dir, std::chrono::system_clock::now(), level, message);
}

void write_log_line_at(const fs::path& data_dir, LogTime now, std::string_view level,
                       std::string_view message) {
    // Whatever goes wrong here, the caller goes on: the log cannot report
    // its own failures.
    try {
        fs::path logs = data_dir / kLogsFolder;
        make_private_dirs(logs);
        // File name and time stamp come from the same broken-down time, so a line written around
        // midnight cannot land in the file of another day.
        std::tm tm = local_tm(now);
        fs::path file =
            logs / fmt::format("{}{}{}", kLogPrefix, format_tm(tm, "%Y-%m-%d"), kLogSuffix);
        std::string line = fmt::format("[{}] [{}] {}\n", format_tm(tm, "%H:%M:%S"), level,
                                       one_line(redact_secrets(message)));
        append_line(file, line);
    } catch (...) {
    }
    // Has its own try block, so pruning still runs when writing the line threw.
    try {
        prune_daily_logs(data_dir / kLogsFolder, now);
    } catch (...) {
    }
}

void prune_daily_logs(const fs::path& logs_dir, LogTime now) {
    // Zero-padded year-month-day text sorts in date order, so comparing strings is enough. The
    // comparison below is strict: on the 15th the cutoff is the 8th, the file of the 7th goes and
    // that of the 8th stays.
    const std::string cutoff = format_tm(local_tm(now - kRetention), "%Y-%m-%d");
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The minimum of ten characters (six for the prefix, four for the suffix) keeps the
        // unsigned subtraction below from wrapping. The middle part is not checked to be a date;
        // "tavro-old.log" stays because letters sort after digits.
        if (name.size() < kLogPrefix.size() + kLogSuffix.size() || !name.starts_with(kLogPrefix) ||
            !name.ends_with(kLogSuffix))
            continue;
        std::string_view date = std::string_view(name).substr(
            kLogPrefix.size(), name.size() - kLogPrefix.size() - kLogSuffix.size());
        if (date < std::string_view(cutoff))
            ::unlink(it->path().c_str());  // files only; a folder stays
    }
}

std::vector<std::string> read_recent_log_lines(const fs::path& data_dir,
                                               std::optional<int64_t> max_lines) {
    const int64_t wanted =
        max_lines ? std::clamp(*max_lines, kMinRecentLines, kMaxRecentLines) : kDefaultRecentLines;
    try {
        std::error_code ec;
        fs::directory_iterator it(data_dir / kLogsFolder, ec);
        if (ec) return {};
        std::vector<std::string> names;
        for (; it != fs::directory_iterator(); it.increment(ec))
            if (it->path().extension() == kLogSuffix)
                names.push_back(it->path().filename().string());
        if (names.empty()) return {};
        const std::string& newest = *std::max_element(names.begin(), names.end());
        auto text = read_whole(data_dir / kLogsFolder / newest);
        // A file with broken UTF-8 gives no lines at all rather than repaired ones.
        if (!text || !valid_utf8(*text)) return {};
        std::vector<std::string> lines = split_lines(*text);
        // Drops from the front: of 130 lines with 100 wanted, the first 30 go. Without the size
        // check, end() - wanted would point before the beginning.
        if (lines.size() > static_cast<size_t>(wanted))
            lines.erase(lines.begin(), lines.end() - wanted);
        return lines;
    } catch (...) {
        return {};
    }
}

}  // namespace tq::core
