/*
 * Checks the steps of program start: choosing the data folder, deriving the instance key from it,
 * holding one instance per name, waking the running instance, and accepting or refusing the
 * data-format marker. The earlier tests call these functions directly on temporary folders. The
 * EntryProcesses tests run the probe program instead and judge it from outside, by exit code,
 * output, ready file and logs. Two probes meet only when they share the same ProbeDirs, since that
 * is where their data and runtime folders come from.
 */
#include "core/entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/instance_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

// POSIX leaves this declaration to the program; ProbeDirs::env() walks the array to copy the
// inherited variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq::core::check_data_format;
using tq::core::instance_key;
using tq::platform::InstanceGuard;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;

// ---------------------------------------------------------------- data folder

TEST(Entry, DataDirFromVariableUntrimmedAndBlankMeansUnset) {
    TempDir tmp;
    tq::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (tmp / "xdg").string());

    // Blanks around a name are legal in a path, so the value must be used exactly as given;
    // trimming it would open a different folder.
    const fs::path padded = tmp / " spaced ";
    env.set("TAVRO_QENTA_DATA_DIR", padded.string());
    EXPECT_EQ(tq::core::resolve_data_dir(), padded);
    EXPECT_TRUE(fs::is_directory(padded));

    // A value made only of blanks counts as unset, so the folder falls back to tavro-qenta under
    // XDG_DATA_HOME.
    env.set("TAVRO_QENTA_DATA_DIR", " \t ");
    EXPECT_EQ(tq::core::resolve_data_dir(), tmp / "xdg" / "tavro-qenta");
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "xdg" / "tavro-qenta").c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode and leaves the permissions: the created
    // folder is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Entry, InstanceKeyFollowsTheCanonicalFolderAndKeepsCase) {
    TempDir tmp;
    // Two folders that differ only in case must get different keys, which takes a case-sensitive
    // file system to set up.
    fs::create_directories(tmp / "Data");
    fs::create_directories(tmp / "data");
    fs::create_directory_symlink(tmp / "Data", tmp / "link");

    const std::string key = instance_key(tmp / "Data");
    // Sixteen lowercase hex digits, that is 64 bits.
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A symlink, a "." and a detour through "x/.." name the same folder and must give the same
    // key, or two instances could run on one data folder. The folder x does not exist, so
    // resolving the path may not depend on it.
    EXPECT_EQ(instance_key(tmp / "link"), key);
    EXPECT_EQ(instance_key(tmp / "Data" / "." / ""), key);
    EXPECT_EQ(instance_key(tmp / "x" / ".." / "Data"), key);
    EXPECT_NE(instance_key(tmp / "data"), key);
    EXPECT_EQ(tq::core::wake_event_name(tmp / "link"), "Local\\TavroQenta2_Wake_" + key);
}

// ---------------------------------------------------------------- guard and wake

TEST(InstanceGuardTest, OneHolderPerNameUntilReleased) {
    TempDir run;
    // Kept in a variable so that the name stays taken during the next checks. The guards below are
    // temporaries that last only for their own statement.
    auto first = InstanceGuard::acquire_in(run.path(), "Local\\TavroQenta2_k1");
    EXPECT_EQ(first.state(), InstanceGuard::State::held);
    EXPECT_EQ(InstanceGuard::acquire_in(run.path(), "Local\\TavroQenta2_k1").state(),
              InstanceGuard::State::taken);
    EXPECT_EQ(InstanceGuard::acquire_in(run.path(), "Local\\TavroQenta2_k2").state(),
              InstanceGuard::State::held);
    // Gives the name up while the guard object still exists; the next acquire must then succeed.
    first.release();
    EXPECT_EQ(InstanceGuard::acquire_in(run.path(), "Local\\TavroQenta2_k1").state(),
              InstanceGuard::State::held);

    // A folder that cannot be used is a state apart from `taken`: it says nothing about another
    // instance, and it comes with a reason.
    auto nowhere = InstanceGuard::acquire_in(run / "missing", "Local\\TavroQenta2_k1");
    EXPECT_EQ(nowhere.state(), InstanceGuard::State::unavailable);
    EXPECT_FALSE(nowhere.reason().empty());
}

TEST(WakeListenerTest, WakesCallTheCallbackAndNobodyListeningIsReported) {
    TempDir run;
    const std::string name = "Local\\TavroQenta2_Wake_k";
    // With nobody listening the signal must report false, which lets a caller tell a running
    // instance from none.
    EXPECT_FALSE(tq::platform::signal_wake_in(run.path(), name));

    // Atomic because the callback raises it while this thread sleeps and polls.
    std::atomic<int> calls{0};
    auto listener = tq::platform::WakeListener::start_in(run.path(), name, [&] { ++calls; });
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(tq::platform::signal_wake_in(run.path(), name));
    // Polls for up to two seconds (200 times 10 ms) and stops at the first call.
    for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls, 1);

    // A burst may coalesce but never goes unheard.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tq::platform::signal_wake_in(run.path(), name));
    // One call came from the first signal. The five further signals may merge into one or arrive
    // separately, so the total lies between 2 and 6. The loop stops at 2, when later calls may
    // still be on their way, hence a range and not an exact count.
    for (int i = 0; i < 200 && calls < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, 6);

    // Destroys the listener held in the result. That must remove its socket file, whose name is
    // the part of the event name after the backslash plus ".sock", and later signals must again
    // find nobody.
    listener->reset();
    EXPECT_FALSE(fs::exists(run / "TavroQenta2_Wake_k.sock"));
    EXPECT_FALSE(tq::platform::signal_wake_in(run.path(), name));
}

TEST(WakeListenerTest, AStaleSocketFromADeadInstanceIsReplaced) {
    TempDir run;
    // An ordinary file occupies the socket's path, so the listener can start only if it clears
    // what is there first.
    write_file(run / "TavroQenta2_Wake_k.sock", "stale");
    std::atomic<int> calls{0};
    auto listener = tq::platform::WakeListener::start_in(run.path(), "Local\\TavroQenta2_Wake_k",
                                                         [&] { ++calls; });
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(tq::platform::signal_wake_in(run.path(), "Local\\TavroQenta2_Wake_k"));
    for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------- data-format guard

constexpr const char* kCurrent =
    "{\n  \"format\": 1,\n  \"writtenBy\": \"2.0.0\",\n  \"writtenAt\": "
    "\"2024-01-01T00:00:00+00:00\"\n}";

TEST(DataFormat, MissingMarkerIsWrittenInItsPrettyForm) {
    TempDir data;
    ASSERT_TRUE(check_data_format(data.path()));
    auto marker = nlohmann::ordered_json::parse(read_file(data / "data-format.json"));
    EXPECT_EQ(marker["format"], 1);
    EXPECT_EQ(marker["writtenBy"], "2.0.0");
    // ordered_json keeps the keys as they stand in the file, so begin() is the first one written.
    EXPECT_EQ(marker.begin().key(), "format");
    EXPECT_TRUE(
        read_file(data / "data-format.json").starts_with("{\n  \"format\": 1,\n  \"writtenBy\""));
}

TEST(DataFormat, AcceptedMarkersAreKeptOrRewritten) {
    struct Case {
        std::string text;
        bool kept;
    };
    // `kept` means that the file stays byte for byte; otherwise it is written anew. Leading byte
    // order marks, extra keys and the array form are accepted as they are. An older writer, a
    // lower format, a missing or repeated key, trailing text and unparsable content lead to a
    // rewrite. 4294967296 is 2^32, one past the unsigned 32-bit range, so it counts as malformed
    // and not as a newer format.
    const Case cases[] = {
        {kCurrent, true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kCurrent), true},
        {R"({"format":1,"writtenBy":"2.0.0","writtenAt":"t","extra":[1]})", true},
        {R"([1,"2.0.0","t"])", true},
        {R"({"format":1,"writtenBy":"1.9.0","writtenAt":"t"})", false},
        {R"({"format":0,"writtenBy":"2.0.0","writtenAt":"t"})", false},
        {R"({"format":-1,"writtenBy":"2.0.0","writtenAt":"t"})", false},
        {R"({"format":4294967296,"writtenBy":"2.0.0","writtenAt":"t"})", false},
        {R"({"format":1,"writtenBy":"2.0.0"})", false},
        {R"({"format":1,"format":1,"writtenBy":"2.0.0","writtenAt":"t"})", false},
        {"not json", false},
        {"", false},
        {std::string(kCurrent) + " x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir data;
        write_file(data / "data-format.json", c.text);
        ASSERT_TRUE(check_data_format(data.path()));
        const std::string after = read_file(data / "data-format.json");
        if (c.kept) {
            EXPECT_EQ(after, c.text);
        } else {
            auto marker = nlohmann::ordered_json::parse(after);
            EXPECT_EQ(marker["format"], 1);
            EXPECT_EQ(marker["writtenBy"], "2.0.0");
            // The time must be fresh, not carried over from the old marker, whose placeholder was
            // "t".
            EXPECT_NE(marker["writtenAt"], "t");
        }
    }
}

TEST(DataFormat, NewerFormatIsRefusedWithTheWriterNamed) {
    TempDir data;
    // With an empty writer the message falls back to 更新版本; the second marker below names 3.1.0
    // instead.
    const std::string text = R"({"format":2,"writtenBy":"","writtenAt":"t"})";
    write_file(data / "data-format.json", text);
    auto result = check_data_format(data.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Tavro启动终止：目录 " + data.path().string() +
                                  " 的数据格式为 v2（由 更新版本 写入），当前程序仅支持 <= "
                                  "v1。请升级至对应版本或还原备份后再启动。");
    // A refusal must leave the marker alone, otherwise the next start would accept data in a
    // format it does not know.
    EXPECT_EQ(read_file(data / "data-format.json"), text);

    write_file(data / "data-format.json", R"({"format":7,"writtenBy":"3.1.0","writtenAt":"t"})");
    EXPECT_NE(check_data_format(data.path()).error().find("v7（由 3.1.0 写入）"),
              std::string::npos);
}

TEST(DataFormat, AnUnreadableMarkerIsReportedNotReplaced) {
    TempDir data;
    // A folder under the marker's name exists but cannot be read as a file. It must not pass for a
    // missing marker, which would be written and accepted.
    fs::create_directory(data / "data-format.json");
    auto result = check_data_format(data.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("无法读取数据格式标记 " +
                                           (data / "data-format.json").string() + ": "))
        << result.error();
}

// Z85 turns four bytes into five characters, so twenty characters carry sixteen bytes. The length
// is checked, and that two calls differ.
TEST(Entry, InvokeKeyIsTwentyZ85Characters) {
    const std::string a = tq::core::make_invoke_key(), b = tq::core::make_invoke_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- two real processes

struct ProbeDirs {
    // Has to stay the first member: the two paths below are initialised from it, and members are
    // initialised in order of declaration.
    TempDir tmp;
    fs::path data = tmp / "data";
    fs::path ready = tmp / "ready";

    // Copies the inherited environment without the names in `replaced`, then adds this object's
    // own values. DISPLAY and WAYLAND_DISPLAY are dropped and not set again, so the probe starts
    // without a display. Repeated calls on one object give the same folders, which is what makes a
    // second probe a duplicate of the first.
    tq::util::Environment env() const {
        tq::util::Environment out;
        const std::vector<std::string> replaced = {"TAVRO_QENTA_DATA_DIR",
                                                   "XDG_RUNTIME_DIR",
                                                   "XDG_CONFIG_HOME",
                                                   "XDG_DATA_HOME",
                                                   "HOME",
                                                   "DISPLAY",
                                                   "WAYLAND_DISPLAY",
                                                   "TAVRO_KB_WARM",
                                                   "PROBE_READY_FILE"};
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            std::string name = entry.substr(0, eq);
            // Dropping the inherited value first keeps a name from appearing twice in the list.
            if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) continue;
            out.emplace_back(name, entry.substr(eq + 1));
        }
        // The runtime folder is then set to 0700, since the mode given by create_directories
        // depends on the umask and XDG_RUNTIME_DIR is meant to be open to its owner only.
        fs::create_directories(tmp / "run");
        ::chmod((tmp / "run").c_str(), 0700);
        out.emplace_back("TAVRO_QENTA_DATA_DIR", data.string());
        out.emplace_back("XDG_RUNTIME_DIR", (tmp / "run").string());
        out.emplace_back("XDG_CONFIG_HOME", (tmp / "config").string());
        out.emplace_back("XDG_DATA_HOME", (tmp / "share").string());
        out.emplace_back("HOME", (tmp / "home").string());
        out.emplace_back("TAVRO_KB_WARM", "0");
        out.emplace_back("PROBE_READY_FILE", ready.string());
        return out;
    }

    tq::util::ProcessSpec spec() const {
        tq::util::ProcessSpec s;
        s.argv = {TQ_INSTANCE_PROBE_PATH};
        s.env = env();
        // Bounds a probe that would otherwise keep running_process and the test waiting.
        s.time_limit = 60s;
        return s;
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        // The error_code form turns a missing logs folder into an empty range, so the result is an
        // empty string and not an exception.
        for (const auto& entry : fs::directory_iterator(data / "logs", ec))
            all += read_file(entry.path());
        return all;
    }
};

TEST(EntryProcesses, SecondStartWakesTheFirstAndExitsZero) {
    ProbeDirs dirs;
    tq::util::ProcessResult first;
    // run_process returns only when the probe ends, so the first instance needs a thread of its
    // own while the second one starts.
    std::thread runner([&] {
        auto r = tq::util::run_process(dirs.spec());
        if (r) first = *r;
    });
    // The ready file shows that the first probe is up, with up to 30 seconds allowed. Starting the
    // second one earlier could let it become the first instance.
    for (int i = 0; i < 3000 && !fs::exists(dirs.ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dirs.ready)) << "first instance never became ready";

    auto second = tq::util::run_process(dirs.spec());
    // `first` is written by the runner thread, so it may be read only after this join.
    runner.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_code, 0) << second->err;
    EXPECT_EQ(second->out.find("ready"), std::string::npos)
        << "the second start must not load or run";

    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("woken"), std::string::npos) << first.out;
    EXPECT_NE(
        dirs.log_text().find(
            "[INFO] Duplicate instance detected; activated existing window and exited cleanly."),
        std::string::npos)
        << dirs.log_text();
}

TEST(EntryProcesses, NewerDataFormatIsRefusedWithBoxLogAndExitZero) {
    ProbeDirs dirs;
    write_file(dirs.data / "data-format.json", R"({"format":2,"writtenBy":"","writtenAt":"t"})");
    auto run = tq::util::run_process(dirs.spec());
    ASSERT_TRUE(run) << run.error();
    // A refusal still exits with 0, so the proof lies elsewhere: no ready file, the message on
    // stderr and in the log.
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_FALSE(fs::exists(dirs.ready));
    const std::string message = "Tavro启动终止：目录 " + dirs.data.string() +
                                " 的数据格式为 v2（由 更新版本 写入），当前程序仅支持 <= "
                                "v1。请升级至对应版本或还原备份后再启动。";
    EXPECT_NE(run->err.find("Tavro · 数据版本保护: " + message), std::string::npos) << run->err;
    EXPECT_NE(dirs.log_text().find("[ERROR] " + message), std::string::npos) << dirs.log_text();
    // No settings file may appear, which shows that the refusal comes before anything of that kind
    // is written to the folder.
    EXPECT_FALSE(fs::exists(dirs.data / "settings.json"));
}

}  // namespace
