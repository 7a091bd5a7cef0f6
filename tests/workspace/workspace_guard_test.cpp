// Special files in the workspace, the program's own folders under the root,
// writes killed half-way and leftovers of failed packs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "agents/tool_dispatch.hpp"
#include "chat/file_open.hpp"
#include "core/app_state.hpp"
#include "core/workspace_path.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/patch.hpp"
#include "workspace/workspace_files.hpp"
#include "workspace/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tq::core::kNotRegularFile;
using tq::core::kProgramFolderRefused;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;
using namespace tq::workspace;

// The parent folders come first because mkfifo does not create them. ASSERT in a helper returns
// from the helper only, so a failure here marks the test as failed but its body still runs on.
void make_fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

TEST(SpecialFiles, PipesAreSkippedOrRefusedNeverWaitedOn) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(ws / "a.txt", "needle here\n");
    write_file(ws / "sub/b.txt", "needle too\n");
    // Nobody ever writes to these: a blocking open would wait for good.
    make_fifo(ws / ".gitignore");
    make_fifo(ws / ".ignore");
    make_fifo(ws / "sub/.gitignore");
    make_fifo(ws / "pipe.txt");

    // The limit of 10 is well above the two regular files that match, so a count of 2 is the real
    // number of hits and not a cut-off list.
    const auto hits = search_workspace_text(ws, "needle", 10).value();
    EXPECT_EQ(hits.size(), 2u);

    // The note counts a.txt and sub/b.txt; none of the four pipes adds to it.
    const auto packed = pack_workspace_dir(ws, ".", std::string_view("out.zip"), tq::util::now());
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(packed->note, "已安全打包 2 个文件");
    // Naming nothing but a pipe leaves no file to pack, which is answered as an error rather than
    // with an empty archive.
    const auto listed = pack_zip_deliverable(ws, "only-pipe.zip", {"pipe.txt"});
    EXPECT_EQ(listed.error(), "未找到任何有效可打包的文件");

    EXPECT_EQ(read_workspace_text(ws, "pipe.txt").error(), kNotRegularFile);
    // The tool answers in JSON, so the same refusal is looked for under its "error" key.
    const auto tool = tq::agents::execute_workspace_tool(
        "workspace.read_file", {{"path", "pipe.txt"}}, ws, t / "data", nullptr);
    EXPECT_EQ(tool["error"], kNotRegularFile);
    EXPECT_FALSE(tq::chat::download_workspace_file(ws, "pipe.txt", t / "dl"));
    // A checkpoint of a pipe holds no copy, and a patch cannot read it.
    EXPECT_FALSE(create_checkpoint(t / "data", ws, "pipe.txt", "x").value().existed_before);
    EXPECT_FALSE(apply_workspace_patch(t / "data", ws,
                                       "*** Begin Patch\n*** Update File: pipe.txt\n@@\n-a\n+b\n"
                                       "*** End Patch"));
}

// The root is the home folder and holds the data and key folders.
class ProgramFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the AppState is built, so that a lookup of the variable from then on lands in
        // the temporary home and not in the real one of whoever runs the test.
        env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
        write_file(data_ / "models.json", "[\"models\"]");
        write_file(data_ / "secrets.dpapi.json", "{\"k\":\"sealed\"}");
        write_file(data_ / "bots.json", "[{\"policy\":\"ask\"}]");
        write_file(data_ / "workspace/note.txt", "workspace note\n");
        write_file(home_ / ".config/tavro-qenta/user.key", "key");
        // The word "models" stands both here and in data/models.json, so a search of the root
        // shows by its hit count whether the data folder was passed over.
        write_file(home_ / "doc.txt", "models\n");
        // The target is relative and resolves from home_, giving home/data. A check of the spelled
        // path alone would not recognise data-link/models.json as a file of the data folder.
        fs::create_directory_symlink("data", home_ / "data-link");
        // read_workspace_text is handed only a root and a path, so data_ cannot reach it through
        // its arguments; the state is built with data_ before each test body runs.
        state_ = std::make_unique<tq::core::AppState>(data_);
    }

    // Members are built in this order and destroyed in reverse. home_ needs tmp_ and data_ needs
    // home_, and state_ goes first at the end, while its folder and the environment variable are
    // still in place.
    tq::test::ScopedEnv env_;
    TempDir tmp_;
    const fs::path home_ = tmp_ / "home";
    const fs::path data_ = home_ / "data";
    std::unique_ptr<tq::core::AppState> state_;
};

TEST_F(ProgramFolders, AreRefusedForReadingAndWriting) {
    const std::string refused(kProgramFolderRefused);
    // The paths cover the data folder by its own name, the same folder through a link, and the key
    // folder outside it.
    for (const char* rel : {"data/secrets.dpapi.json", "data-link/models.json",
                            ".config/tavro-qenta/user.key", "data/bots.json"}) {
        const auto r = read_workspace_text(home_, rel);
        ASSERT_FALSE(r) << rel;
        EXPECT_EQ(r.error(), refused) << rel;
    }
    // Listing the data folder is refused even though data/workspace below it may be read.
    EXPECT_EQ(list_workspace_dir(home_, "data", true).error(), refused);
    EXPECT_EQ(tq::core::write_workspace_file(home_, "data/bots.json", "[]").error(), refused);
    // A write makes missing parent folders, so the refusal has to come before that step, or
    // data/new would be left behind although no file was written.
    EXPECT_EQ(tq::core::write_workspace_file(home_, "data/new/x.txt", "x").error(), refused);
    EXPECT_FALSE(fs::exists(data_ / "new")) << "no folder is made inside";
    EXPECT_EQ(read_file(data_ / "bots.json"), "[{\"policy\":\"ask\"}]");
    // Deleting through a patch is a separate way to change a file; what counts here is that it
    // fails and models.json survives.
    const auto patch = apply_workspace_patch(
        data_, home_, "*** Begin Patch\n*** Delete File: data/models.json\n*** End Patch");
    ASSERT_FALSE(patch);
    EXPECT_TRUE(fs::exists(data_ / "models.json"));
    EXPECT_EQ(tq::chat::download_workspace_file(home_, "data/models.json", tmp_ / "dl").error(),
              refused);
    EXPECT_EQ(pack_zip_deliverable(home_, "b.zip", {"data/secrets.dpapi.json"}).error(), refused);

    // The agents' tools take the same road.
    const auto read = tq::agents::execute_workspace_tool(
        "workspace.read_file", {{"path", "data/secrets.dpapi.json"}}, home_, data_, nullptr);
    EXPECT_EQ(read["error"], refused);
    const auto write = tq::agents::execute_workspace_tool(
        "workspace.write_file", {{"path", "data/bots.json"}, {"content", "[]"}}, home_, data_,
        nullptr);
    EXPECT_EQ(write["error"], refused);

    // A search or pack of the whole root passes the folders over.
    const auto hits = search_workspace_text(home_, "models", 10).value();
    // ASSERT, because the next line indexes hits[0].
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file, "doc.txt");
    // Only doc.txt is counted. data/workspace/note.txt is left out as well, although it can be
    // read when asked for by its path.
    const auto packed = pack_workspace_dir(home_, ".", std::string_view("out.zip"), tq::util::now());
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(packed->note, "已安全打包 1 个文件");
}

// The workspace folder lies inside the refused data folder, so a plain test for paths under data_
// would shut it too. It must open both as a root of its own and by its path from the home folder.
TEST_F(ProgramFolders, TheDefaultWorkspaceStaysOpen) {
    EXPECT_EQ(read_workspace_text(data_ / "workspace", "note.txt").value().content,
              "workspace note\n");
    EXPECT_EQ(read_workspace_text(home_, "data/workspace/note.txt").value().content,
              "workspace note\n");
    EXPECT_TRUE(tq::core::write_workspace_file(data_ / "workspace", "n2.txt", "x"));
}

TEST(WorkspaceWrite, KeepsModeAndLeavesNoTemporaryFile) {
    TempDir t;
    write_file(t / "ws/run.sh", "old");
    // 0750 has execute bits that a newly created plain file would not normally get, so finding it
    // after the write shows that the old mode was carried over.
    fs::permissions(t / "ws/run.sh", static_cast<fs::perms>(0750));
    // The value is the number of bytes written, 3 for "new".
    ASSERT_EQ(tq::core::write_workspace_file(t / "ws", "run.sh", "new").value(), 3u);
    EXPECT_EQ(read_file(t / "ws/run.sh"), "new");
    EXPECT_EQ(static_cast<int>(fs::status(t / "ws/run.sh").permissions()) & 0777, 0750);
    // One entry means run.sh alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "ws"), fs::directory_iterator{}), 1);
    // The path "." names the root folder itself, which cannot be replaced by a file.
    EXPECT_EQ(tq::core::write_workspace_file(t / "ws", ".", "x").error(),
              "写入文件失败: Is a directory");
}

// A write killed at any moment leaves the old content or the new, never an
// empty or cut file.
TEST(WorkspaceWrite, KilledWritesNeverLeaveAPartialFile) {
    TempDir t;
    const fs::path ws = t / "ws";
    // Length and letter both differ, so a cut or mixed file equals neither: 200,000 times 'a' is
    // not a, and not b. The size also gives a kill time to land inside a write.
    const std::string a(300'000, 'a'), b(200'000, 'b');
    // A whole file must exist before the first kill, since a child may die before it has written
    // anything.
    ASSERT_TRUE(tq::core::write_workspace_file(ws, "f.txt", a));
    constexpr int kKills = 200;
    // The fixed seed repeats the delays from run to run; where in a write each kill lands still
    // depends on scheduling.
    std::mt19937 rng(47);
    int intact = 0, leftovers = 0;
    for (int i = 0; i < kKills; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot fall through into the rest of the
            // test; only the signal ends it.
            for (uint64_t n = 0;; ++n)
                (void)tq::core::write_workspace_file(ws, "f.txt", n % 2 ? a : b);
        }
        // The delay runs from 0 to 2999 microseconds, so kills are spread over the start of the
        // child and over its writes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(child, SIGKILL);
        // Waiting for the child before reading makes sure it can no longer change the file, and
        // leaves no zombie behind.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = read_file(ws / "f.txt");
        if (now == a || now == b) ++intact;
        for (const auto& e : fs::directory_iterator(ws))
            if (e.path().filename() != "f.txt") {
                // A killed process cannot clean up after itself, so a leftover is counted and not
                // held as a failure. Removing it keeps the next round's count its own.
                ++leftovers;
                fs::remove(e.path());
            }
    }
    std::printf("[kill] writes killed %d, file intact %d, temporary files left %d\n", kKills,
                intact, leftovers);
    EXPECT_EQ(intact, kKills);
}

TEST(WorkspacePack, AFailedPackLeavesNoTemporaryArchive) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(ws / "a.txt", "a");
    fs::create_directories(ws / "taken.zip");  // a folder where the archive should go
    // The folder named taken.zip makes the last step fail, after the entries were packed, which is
    // when a temporary archive could be left behind.
    const auto r = pack_zip_deliverable(ws, "taken.zip", {"a.txt"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("完成 ZIP 交付打包失败: ")) << r.error();
    for (const auto& e : fs::directory_iterator(ws))
        EXPECT_FALSE(e.path().filename().string().starts_with(".taken.zip.tmp-")) << e.path();
}

}  // namespace
