#include "core/log.hpp"

#include <sys/stat.h>

#include <ctime>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/regex.hpp"

namespace fs = std::filesystem;
using tq::core::redact_secrets;

namespace {

// A moment given in local time, so file names do not depend on the zone.
tq::core::LogTime local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct RedactCase {
    const char* name;
    std::string input;
    std::string expected;
};

// The keys below are made up; they only have the shapes the filter looks for.
const std::string kKey16 = "sk-abcdefghijklmnop";
const std::string kKey15 = "sk-abcdefghijklmno";
const std::string kGh20 = "ghp_abcdefghij0123456789";
const std::string kGh19 = "ghp_abcdefghij012345678";
const std::string kGoogle20 = "AIzaabcdefghij0123456789";

const RedactCase kRedactCases[] = {
    // provider keys
    {"key 16", "key " + kKey16 + " end", "key [REDACTED_KEY] end"},
    {"key 15 stays", "key " + kKey15 + " end", "key " + kKey15 + " end"},
    {"github 20", "t " + kGh20, "t [REDACTED_KEY]"},
    {"github 19 stays", kGh19, kGh19},
    {"google", "k:" + kGoogle20 + ".", "k:[REDACTED_KEY]."},
    {"glued letter", "x" + kKey16, "x" + kKey16},
    {"glued digit", "1" + kKey16, "1" + kKey16},
    {"glued underscore", "_" + kKey16, "_" + kKey16},
    {"glued han", "密钥" + kKey16, "密钥" + kKey16},
    {"after han punctuation", "密钥：" + kKey16, "密钥：[REDACTED_KEY]"},
    // assignments
    {"value 5 stays", "api_key=abcde", "api_key=abcde"},
    {"value 6", "api_key=abcdef", "api_key=\u2026"},
    {"blanks around =", "MY_SECRET = abcdef rest", "MY_SECRET=\u2026 rest"},
    {"case and affixes", "db_Password=hunter22;", "db_Password=\u2026"},
    {"quoted value stays", "password=\"abcdefgh\"", "password=\"abcdefgh\""},
    {"single quoted stays", "token='abcdefgh'", "token='abcdefgh'"},
    {"name glued to han", "中token=abcdefgh", "中token=abcdefgh"},
    {"key inside assignment", "OPENAI_API_KEY=" + kKey16, "OPENAI_API_KEY=\u2026"},
    // bearer tokens
    {"bearer 15 stays", "Authorization: Bearer abcdefghijklmno",
     "Authorization: Bearer abcdefghijklmno"},
    {"bearer 16", "Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer [REDACTED]"},
    {"bearer stops at slash", "bearer  abcdefghijklmnop/xyz", "bearer  [REDACTED]/xyz"},
    {"bearer of a key", "Bearer " + kKey16, "Bearer [REDACTED_KEY]"},
    // markers and plain text pass untouched
    {"markers", "[REDACTED_KEY] [REDACTED] \u2026 api_key=\u2026",
     "[REDACTED_KEY] [REDACTED] \u2026 api_key=\u2026"},
    {"broken utf-8 repaired", "bad \xff byte token=abcdefgh", "bad \uFFFD byte token=\u2026"},
    {"cut sequence and surrogate", "\xe4\xb8x \xed\xa0\x80", "\uFFFDx \uFFFD\uFFFD\uFFFD"},
    {"plain text", "line one\r\n\tline two  \n", "line one\r\n\tline two  \n"},
    // JSON members, headers and basic credentials
    {"json member", R"({"api_key":"abcdef"})", "{\"api_key\":\"\u2026\"}"},
    {"json camel case", R"({"apiKey": "abcdefgh", "name":"x"})",
     "{\"apiKey\": \"\u2026\", \"name\":\"x\"}"},
    {"json escaped quote", R"({"Password":"a\"bcdefg","n":1})",
     "{\"Password\":\"\u2026\",\"n\":1}"},
    {"json short stays", R"({"refresh_token":"abc"})", R"({"refresh_token":"abc"})"},
    {"json word in a value stays", R"({"note":"my token","x":"abcdefgh"})",
     R"({"note":"my token","x":"abcdefgh"})"},
    {"json key value", "{\"token\": \"" + kKey16 + "\"}", "{\"token\": \"\u2026\"}"},
    {"x-api-key header", "x-api-key: abcdef123\r\nHost: a", "x-api-key: [REDACTED]\r\nHost: a"},
    {"x-api-key any case", "X-Api-Key:abcdefgh", "X-Api-Key:[REDACTED]"},
    {"basic auth", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
    {"basic auth padded", "authorization: basic dXNlcjpwYXNzd29yZA== next",
     "authorization: basic [REDACTED] next"},
};

}  // namespace

TEST(Redaction, Cases) {
    for (const auto& c : kRedactCases) {
        // Compared without printing: a failure names the case, not the text.
        EXPECT_TRUE(redact_secrets(c.input) == c.expected) << c.name;
    }
}

TEST(Redaction, JsonStaysValid) {
    std::string in =
        R"({"client_secret":"abc\\def\"ghi","nested":{"AccessToken":"0123456789"},"n":[1,2]})";
    auto out = redact_secrets(in);
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["client_secret"], "\u2026");
    EXPECT_EQ(parsed["nested"]["AccessToken"], "\u2026");
    EXPECT_EQ(parsed["n"], nlohmann::json::array({1, 2}));
}

TEST(RiskPatterns, FindTheMatchedWord) {
    struct Case {
        const tq::util::Regex& re;
        const char* text;
        const char* match;  // nullptr: no match
    };
    const Case cases[] = {
        {tq::core::risk_keyword_regex(), R"({"cmd":"rm  -rf /tmp/x"})", "rm  -rf"},
        {tq::core::risk_keyword_regex(), "powershell -EncodedCommand AAA", "-EncodedCommand"},
        {tq::core::risk_keyword_regex(), "请输入验证码", "验证码"},
        {tq::core::risk_keyword_regex(), "FORMAT C: now", "FORMAT C:"},
        {tq::core::risk_keyword_regex(), "list the folder", nullptr},
        {tq::core::browser_risk_regex(), "按钮 立即购买", "立即购买"},
        {tq::core::browser_risk_regex(), "Pay Now button", "Pay Now"},
        {tq::core::browser_risk_regex(), "open the menu", nullptr},
    };
    for (const auto& c : cases) {
        auto m = c.re.find(c.text);
        if (!c.match) {
            EXPECT_FALSE(m) << c.text;
        } else {
            ASSERT_TRUE(m) << c.text;
            EXPECT_EQ(m->group(0), c.match);
        }
    }
}

class DailyLog : public ::testing::Test {
  protected:
    tq::test::TempDir tmp;
    fs::path logs() const { return tmp.path() / "logs"; }
};

TEST_F(DailyLog, WritesOneRedactedLinePerCall) {
    auto now = local_time(2024, 5, 9, 7, 8, 9);
    tq::core::write_log_line_at(tmp.path(), now, "INFO", "first\r\nsecond");
    tq::core::write_log_line_at(tmp.path(), now, "WARN", "");
    tq::core::write_log_line_at(tmp.path(), now, "ERROR", "db_password=hunter22 failed");
    tq::core::write_log_line_at(tmp.path(), now, "INFO", "child said \xff");

    fs::path file = logs() / "tavro-2024-05-09.log";
    EXPECT_EQ(tq::test::read_file(file),
              "[07:08:09] [INFO] first  second\n"
              "[07:08:09] [WARN] \n"
              "[07:08:09] [ERROR] db_password=\u2026 failed\n"
              "[07:08:09] [INFO] child said \uFFFD\n");
    EXPECT_EQ(tq::core::read_recent_log_lines(tmp.path(), std::nullopt).size(), 4u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DailyLog, MissingDataFolderIsCreatedAndUnwritableOneIgnored) {
    auto now = local_time(2024, 5, 9, 12, 0, 0);
    tq::core::write_log_line_at(tmp.path() / "a" / "b", now, "INFO", "x");
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "logs" / "tavro-2024-05-09.log"));

    tq::test::write_file(tmp.path() / "file", "");
    tq::core::write_log_line_at(tmp.path() / "file", now, "INFO", "x");  // must not throw
}

TEST_F(DailyLog, RetentionKeepsAWeek) {
    fs::create_directories(logs() / "tavro-2024-04-01.log");  // a folder is never removed
    for (const char* name : {"tavro-2024-05-01.log", "tavro-2024-05-02.log", "tavro-.log",
                             "tavro-notes.log", "other.log", "tavro-2024-01-01.txt"})
        tq::test::write_file(logs() / name, "old\n");

    // Seven days before 2024-05-09 noon is 2024-05-02.
    tq::core::write_log_line_at(tmp.path(), local_time(2024, 5, 9, 12, 0, 0), "INFO", "x");

    EXPECT_FALSE(fs::exists(logs() / "tavro-2024-05-01.log"));
    EXPECT_FALSE(fs::exists(logs() / "tavro-.log"));
    for (const char* name :
         {"tavro-2024-05-02.log", "tavro-notes.log", "other.log", "tavro-2024-01-01.txt",
          "tavro-2024-04-01.log", "tavro-2024-05-09.log"})
        EXPECT_TRUE(fs::exists(logs() / name)) << name;
}

TEST_F(DailyLog, ConcurrentWritersKeepLinesWhole) {
    auto now = local_time(2024, 5, 9, 12, 0, 0);
    constexpr int kThreads = 4, kLines = 200;
    const std::string payload(300, 'x');
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    tq::core::write_log_line_at(tmp.path(), now, "INFO",
                                                fmt::format("{} {}", t, payload));
            });
    }
    auto lines = tq::core::read_recent_log_lines(tmp.path(), 10000);
    ASSERT_EQ(lines.size(), 500u);
    std::string text = tq::test::read_file(logs() / "tavro-2024-05-09.log");
    size_t count = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) ++count, ++pos;
    EXPECT_EQ(count, size_t{kThreads * kLines});
    for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" " + payload)) << line.substr(0, 40);
}

TEST_F(DailyLog, RecentLinesCountIsClamped) {
    std::string text;
    for (int i = 1; i <= 600; ++i) text += fmt::format("line {}\n", i);
    tq::test::write_file(logs() / "tavro-2024-05-09.log", text);

    struct Case {
        std::optional<int64_t> max;
        size_t expected;
    };
    for (auto c : {Case{3, 10}, Case{0, 10}, Case{-5, 10}, Case{10, 10}, Case{250, 250},
                   Case{10000, 500}, Case{std::nullopt, 100}}) {
        auto lines = tq::core::read_recent_log_lines(tmp.path(), c.max);
        ASSERT_EQ(lines.size(), c.expected);
        EXPECT_EQ(lines.back(), "line 600");
        EXPECT_EQ(lines.front(), fmt::format("line {}", 601 - c.expected));
    }

    tq::test::write_file(logs() / "tavro-2024-05-09.log", text.substr(0, text.find("line 41\n")));
    EXPECT_EQ(tq::core::read_recent_log_lines(tmp.path(), 100).size(), 40u);
}

TEST_F(DailyLog, RecentLinesSplitting) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\rb\n", {"a\rb"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        tq::test::write_file(logs() / "tavro-2024-05-09.log", c.text);
        EXPECT_EQ(tq::core::read_recent_log_lines(tmp.path(), std::nullopt), c.lines) << c.text;
    }
}

TEST_F(DailyLog, RecentLinesComeFromTheLastLogName) {
    EXPECT_TRUE(tq::core::read_recent_log_lines(tmp.path(), std::nullopt).empty());  // no folder

    tq::test::write_file(logs() / "notes.txt", "not a log\n");
    tq::test::write_file(logs() / "zz.LOG", "wrong case\n");
    EXPECT_TRUE(tq::core::read_recent_log_lines(tmp.path(), std::nullopt).empty());

    tq::test::write_file(logs() / "tavro-2024-05-09.log", "today\n");
    tq::test::write_file(logs() / "tavro-2024-05-08.log", "yesterday\n");
    EXPECT_EQ(tq::core::read_recent_log_lines(tmp.path(), std::nullopt),
              std::vector<std::string>{"today"});

    tq::test::write_file(logs() / "zz.log", "from zz\n");
    EXPECT_EQ(tq::core::read_recent_log_lines(tmp.path(), std::nullopt),
              std::vector<std::string>{"from zz"});

    tq::test::write_file(logs() / "zz.log", "bad \xff byte\n");
    EXPECT_TRUE(tq::core::read_recent_log_lines(tmp.path(), std::nullopt).empty());
}
