// A command labelled Reads is never held up by a restore, so it must write no
// store a restore replaces: every Reads row runs against a data folder that
// holds one of each record, and no store file may change (not even be
// rewritten with the same bytes). Runs inside a private user, network and
// pid namespace, as the null-arguments table does: nothing reaches out, and
// whatever a command starts ends with the namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "approvals/ticket.hpp"
#include "companion/hub.hpp"
#include "companion/stores.hpp"
#include "core/app_state.hpp"
#include "core/store_files.hpp"
#include "files.hpp"
#include "support/command_shapes.hpp"
#include "support/loopback_port.hpp"
#include "support/private_namespace.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/pty_term.hpp"

namespace fs = std::filesystem;
using namespace tq;
using json::Json;

namespace {

constexpr const char* kReadsInnerFlag = "TQ_READS_LABEL_INNER";

struct Stamp {
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const Stamp&) const = default;
};

// Logs, the rebuildable databases and their journals change on reads; every
// other file of the data folder is a store.
bool is_store_file(const fs::path& rel) {
    const std::string first = rel.begin()->string();
    if (first == "logs" || first == "backups") return false;
    const std::string name = rel.filename().string();
    for (const char* tail : {".db", ".db-wal", ".db-shm", ".db-journal", ".sqlite", ".sqlite-wal", ".sqlite-shm"})
        if (name.ends_with(tail)) return false;
    return true;
}

std::map<std::string, Stamp> store_files(const fs::path& dir) {
    std::map<std::string, Stamp> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path rel = it->path().lexically_relative(dir);
        if (!is_store_file(rel)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        out[rel.string()] = {st.st_ino, test::slurp(it->path())};
    }
    return out;
}

std::string store_changes(const std::map<std::string, Stamp>& before, const std::map<std::string, Stamp>& after) {
    std::string out;
    for (const auto& [name, stamp] : after) {
        auto it = before.find(name);
        if (it == before.end()) out += " +" + name;
        else if (!(it->second == stamp)) out += " ~" + name;
    }
    for (const auto& [name, _] : before)
        if (!after.contains(name)) out += " -" + name;
    return out;
}

class ReadsLabel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::inside_private_namespace(kReadsInnerFlag)) GTEST_SKIP() << "runs inside the namespace only";
    }
};

[[maybe_unused]] const bool kReadsLabelStepsRun = test::run_each_in_namespace(kReadsInnerFlag, "-Urnpf", "ReadsLabel");

// The comparison sees a store saved again with the same bytes, so a row that
// only writes back what it loaded is caught too.
TEST_F(ReadsLabel, AStoreSavedAgainWithTheSameBytesCounts) {
    test::CommandHarness h;
    h.ok("create_session", {{"title", "旧会话"}});
    const auto before = store_files(h.state().data_dir);
    ASSERT_FALSE(before.empty());
    const auto& [name, stamp] = *before.begin();
    ASSERT_TRUE(core::write_file_atomic(h.state().data_dir / name, stamp.bytes));
    EXPECT_EQ(store_changes(before, store_files(h.state().data_dir)), " ~" + name);
}

TEST_F(ReadsLabel, NoReadsRowChangesAStoreFile) {
    test::TempDir home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.unset("DBUS_SESSION_BUS_ADDRESS");

    test::CommandHarness h;
    // One of each record, so a read that would touch it has something to touch.
    const Json session = h.ok("create_session", {{"title", "旧会话"}});
    h.ok("trigger_save", {{"input", {{"name", "每日检查"}, {"kind", "interval"}, {"prompt", "看看"}}}});
    const Json note = h.ok("memory_upsert", {{"layer", "semantic"},
                                             {"slug", "a"},
                                             {"title", "笔记"},
                                             {"tags", Json::array()},
                                             {"body", "内容"}});
    {
        auto tickets = h.state().tickets.lock();
        approvals::ApprovalTicket t;
        t.id = "tk_old";
        t.bot_id = "chief";
        t.tool_name = "workspace.write_file";
        t.status = "pending";
        t.created_at = "2020-01-01T00:00:00+00:00";
        t.expires_at = "2020-01-01T00:10:00+00:00";
        tickets->push_back(t);
        ASSERT_TRUE(approvals::save_tickets(h.state().data_dir, *tickets));
    }
    {
        auto hub = h.state().companion->state.lock();
        hub->devices.push_back({"dev_1", "手机", std::string(64, 'a'), "2020-01-01T00:00:00+00:00", "", ""});
        ASSERT_TRUE(companion::save_companion_devices(h.state().companion->devices_file, hub->devices));
    }
    // Arguments that reach past the blank stand-ins to what is stored. The
    // rows that once wrote under a Reads label keep theirs here, so a label
    // turned back fails this table.
    const std::map<std::string, Json> given = {
        {"get_session_detail", {{"sessionId", session["id"]}}},
        {"memory_read", {{"relPath", note["relPath"]}}},
        {"approval_desk_expired_notice", {{"ticketId", "tk_old"}}},
        {"companion_revoke_device", {{"deviceId", "dev_1"}}},
        {"companion_start", {{"port", test::unused_loopback_port()}}},
        {"im_webhook_start", {{"port", test::unused_loopback_port()}}},
    };

    size_t ran = 0;
    for (const auto& known : core::known_commands()) {
        if (known.access != core::StoreAccess::Reads) continue;
        const std::string name(known.name);
        if (!core::command_table().find(name)) continue;
        Json args = test::learn_shape(name).base;
        if (auto it = given.find(name); it != given.end())
            for (const auto& [k, v] : it->second.items()) args[k] = v;
        const auto before = store_files(h.state().data_dir);
        (void)test::call_command(h.state(), name, args);
        EXPECT_EQ(store_changes(before, store_files(h.state().data_dir)), "") << name << " with " << args.dump();
        ++ran;
    }
    (void)test::call_command(h.state(), "companion_stop", Json::object());
    (void)test::call_command(h.state(), "im_webhook_stop", Json::object());
    workspace::kill_all_terminals();  // pty_start really started one
    EXPECT_GT(ran, 60u);
    std::printf("%zu rows labelled Reads ran\n", ran);
}

}  // namespace
