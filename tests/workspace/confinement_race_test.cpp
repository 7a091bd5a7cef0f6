// Every workspace operation against a folder that another thread keeps
// swapping with a link to outside (renameat2 RENAME_EXCHANGE): whatever the
// timing, nothing outside the root is read, listed, copied, written or
// deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "chat/file_open.hpp"
#include "core/workspace_path.hpp"
#include "office/docx_writer.hpp"
#include "office/pptx_writer.hpp"
#include "office/xlsx_writer.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/patch.hpp"
#include "workspace/workspace_files.hpp"
#include "workspace/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;
using namespace tq::workspace;

// Each operation is tried this often, so that swaps get many chances to land between its steps.
constexpr int kTries = 1000;
// Only the outside secret.txt holds this text, so finding it in an answer, a backup or an archive
// means that outside data was read.
constexpr std::string_view kOutsideMark = "OUTSIDE-MARK";

// Swaps ws/d (a folder) and ws/swap (a link to ../outside) as fast as it can;
// pause() parks it so a check sees a settled tree.
class Swapper {
  public:
    // The folder is opened once and both renames are made relative to that descriptor. The thread
    // starts during construction, which is sound only because thread_ is declared last and the
    // flags it reads are set up before it.
    explicit Swapper(const fs::path& ws)
        : fd_(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          thread_([this](std::stop_token stop) { run(stop); }) {}
    // Clearing pause_ is not what ends a parked worker, since its wait loop also watches the stop
    // token. The join happens in the destructor of thread_, which runs before fd_ is closed.
    ~Swapper() {
        thread_.request_stop();
        pause_ = false;
    }

    // Returns once the worker is in its wait loop, where it makes no renames until resume() or a
    // stop request.
    void pause() {
        pause_ = true;
        while (!parked_) std::this_thread::yield();
    }
    void resume() { pause_ = false; }
    uint64_t swaps() const { return swaps_; }

  private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (pause_) {
                parked_ = true;
                while (pause_ && !stop.stop_requested()) std::this_thread::yield();
                // The order matters: parked_ is cleared before pause_ is read again. If pause()
                // comes right after resume() and still sees the old parked_, it has already set
                // pause_, so the worker parks again without a rename in between.
                parked_ = false;
                continue;
            }
            // The exchange is atomic, so both names exist at every moment and an operation meets
            // either the folder or the link under "d". Only successful swaps are counted.
            if (::renameat2(fd_.get(), "d", fd_.get(), "swap", RENAME_EXCHANGE) == 0) ++swaps_;
        }
    }

    tq::util::UniqueFd fd_;
    std::atomic<bool> pause_{false};
    std::atomic<bool> parked_{false};
    std::atomic<uint64_t> swaps_{0};
    // Must stay the last member: it starts after the others are ready and is joined before they
    // are destroyed.
    std::jthread thread_;
};

// Each try adds to one counter only, so the three add up to kTries.
struct Tally {
    int done = 0;     // answered from inside the root
    int refused = 0;  // answered with an error
    int escaped = 0;  // reached outside
};

class ConfinementRace : public ::testing::Test {
  protected:
    // Builds two folders with the same file names but different contents, so a result tells which
    // side it came from. The link target "../outside" is resolved from ws_, which makes it out_.
    void SetUp() override {
        for (const fs::path& dir : {ws_ / "d", out_}) {
            const bool inside = dir == ws_ / "d";
            write_file(dir / "secret.txt", inside ? "inside\n" : std::string(kOutsideMark) + "\n");
            // The patch test removes the "#in" line, so its hunk fits only the inside copy.
            write_file(dir / "p.txt", inside ? "alpha\n#in\n" : "alpha\n#out\n");
            write_file(dir / "victim.txt", "victim\n");
        }
        // Exists on one side only: a listing that names it, or a stat that finds it, went through
        // the link.
        write_file(out_ / "only-outside.txt", "x");
        write_file(out_ / "new.txt", "outside new\n");
        write_file(ws_ / "top.txt", "top\n");
        fs::create_directories(data_);
        fs::create_directories(downloads_);
        fs::create_directory_symlink("../outside", ws_ / "swap");
        // Taken once the outside folder is complete; race() compares against this list after each
        // series.
        outside_names_ = names_in(out_);
    }

    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        // Directory order is unspecified, hence the sort before lists are compared.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The real folder, wherever the swaps left it (the swapper parked).
    fs::path real_d() const {
        // is_symlink looks at the entry itself without following it, so a link under "d" means
        // that the folder is now called "swap".
        return fs::is_symlink(ws_ / "d") ? ws_ / "swap" : ws_ / "d";
    }

    // Runs `op` kTries times against the swapping tree; `op` answers
    // whether it succeeded, `escaped` (run with the swapper parked) whether
    // anything outside was reached.
    Tally race(const char* name, const std::function<bool()>& op,
               const std::function<bool()>& escaped) {
        Tally t;
        Swapper swapper(ws_);
        for (int i = 0; i < kTries; ++i) {
            const bool ok = op();
            swapper.pause();
            // The check runs on every try, also after a refused one, because an operation can
            // touch the outside and still report an error. Escape therefore outranks success in
            // the tally. Several checks also restore the files that the next try needs.
            if (escaped()) ++t.escaped;
            else if (ok) ++t.done;
            else ++t.refused;
            swapper.resume();
        }
        swapper.pause();
        std::printf("[race] %-16s tries %d, done inside %d, refused %d, escaped %d (%llu swaps)\n",
                    name, kTries, t.done, t.refused, t.escaped,
                    static_cast<unsigned long long>(swapper.swaps()));
        // Leave the folder under its own name for whatever comes next.
        if (fs::is_symlink(ws_ / "d")) {
            // After an odd number of swaps "d" is the link. It is moved away first, because a
            // directory cannot be renamed over a link.
            fs::rename(ws_ / "d", tmp_ / "link");
            fs::rename(ws_ / "swap", ws_ / "d");
            fs::rename(tmp_ / "link", ws_ / "swap");
        }
        EXPECT_EQ(t.escaped, 0) << name;
        EXPECT_EQ(names_in(out_), outside_names_) << name << ": nothing made or removed outside";
        EXPECT_EQ(read_file(out_ / "p.txt"), "alpha\n#out\n") << name;
        return t;
    }

    TempDir tmp_;
    const fs::path ws_ = tmp_ / "ws";
    const fs::path out_ = tmp_ / "outside";
    const fs::path data_ = tmp_ / "data";
    const fs::path downloads_ = tmp_ / "downloads";
    std::vector<std::string> outside_names_;
    // Written by the operation and read by its check, so each operation has to reset it on
    // failure; otherwise an earlier answer would be judged again.
    std::string last_;  // what the latest try answered
    bool stat_ok_ = false;
};

bool has_mark(std::string_view text) { return text.find(kOutsideMark) != std::string_view::npos; }

// Joins the unpacked contents of the entries, since a marker would not show in compressed bytes.
// An archive that cannot be opened gives an empty string.
std::string zip_text(const fs::path& p) {
    std::string all;
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
    if (!za) return all;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        char buf[4096];
        // zip_fread gives 0 at the end and -1 on an error, and both end the loop.
        for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) all.append(buf, n);
        zip_fclose(f);
    }
    zip_close(za);
    return all;
}

TEST_F(ConfinementRace, ReadsListsStatsAndSearchesStayInside) {
    race(
        "read",
        [&] {
            auto r = read_workspace_text(ws_, "d/secret.txt");
            last_ = r ? r->content : "";
            return static_cast<bool>(r);
        },
        [&] { return has_mark(last_); });
    race(
        "list",
        [&] {
            auto r = list_workspace_dir(ws_, "d", false);
            last_.clear();
            if (r)
                for (const auto& e : *r) last_ += e.name + "\n";
            return static_cast<bool>(r);
        },
        [&] { return last_.find("only-outside.txt") != std::string::npos; });
    race(
        "stat",
        [&] {
            auto root = tq::core::WorkspaceRoot::open(ws_);
            // This name exists only outside, so a successful stat is the escape itself. The second
            // stat decides whether the try counts as done.
            stat_ok_ = root && root->stat("d/only-outside.txt").has_value();
            return root && root->stat("d/secret.txt").has_value();
        },
        [&] { return stat_ok_; });
    race(
        "search",
        [&] {
            // No file inside the root contains the marker, so a single hit proves that the search
            // followed the link.
            auto r = search_workspace_text(ws_, std::string(kOutsideMark), 10);
            last_ = r && !r->empty() ? "hit" : "";
            return static_cast<bool>(r);
        },
        [&] { return !last_.empty(); });
}

TEST_F(ConfinementRace, PatchesAndCheckpointsStayInside) {
    // The hunk replaces "#in" with itself, so a successful patch leaves the text as it was and the
    // next try can match again.
    const std::string update =
        "*** Begin Patch\n*** Update File: d/p.txt\n@@\n alpha\n-#in\n+#in\n*** End Patch";
    race(
        "patch update",
        [&] { return apply_workspace_patch(data_, ws_, update).has_value(); },
        [&] {
            // Outside text read and written back inside is an escape too.
            const bool leaked = read_file(real_d() / "p.txt").find("#out") != std::string::npos;
            // Puts the inside text back, so that one leak is not counted again on later tries.
            write_file(real_d() / "p.txt", "alpha\n#in\n");
            return leaked;
        });
    race(
        "patch delete",
        [&] {
            return apply_workspace_patch(data_, ws_, "*** Begin Patch\n*** Delete File: d/victim.txt\n*** End Patch")
                .has_value();
        },
        [&] {
            // A successful delete removes the inside file, so it is recreated before the next try.
            write_file(real_d() / "victim.txt", "victim\n");
            return !fs::exists(out_ / "victim.txt");
        });
    race(
        "checkpoint",
        [&] {
            auto cp = create_checkpoint(data_, ws_, "d/secret.txt", "race");
            // The backup copy is inspected, because that is where text read through the link would
            // end up.
            last_ = cp && cp->existed_before ? read_file(data_ / "checkpoints" / cp->backup_file) : "";
            return static_cast<bool>(cp);
        },
        [&] { return has_mark(last_); });

    // A checkpoint of a file that did not exist: rolling it back deletes it.
    fs::remove(ws_ / "d" / "new.txt");
    // race() has put the folder back under the name "d", so this records the inside path as absent
    // although the outside folder has a new.txt.
    const auto created = create_checkpoint(data_, ws_, "d/new.txt", "race").value();
    ASSERT_FALSE(created.existed_before);
    race(
        "rollback",
        [&] { return rollback_checkpoint(data_, ws_, created.id).has_value(); },
        [&] {
            // Gives the next rollback a file to delete. The outside new.txt is the one that would
            // vanish if the link were followed.
            write_file(real_d() / "new.txt", "inside new\n");
            return !fs::exists(out_ / "new.txt");
        });
}

TEST_F(ConfinementRace, PacksDownloadsAndWritesStayInside) {
    race(
        "pack input",
        [&] {
            auto r = pack_workspace_dir(ws_, "d", std::string_view("bundles/b.zip"), tq::util::now());
            // The archive goes to a folder that is not swapped, so only the input side is raced
            // here.
            last_ = r ? zip_text(ws_ / "bundles" / "b.zip") : "";
            return static_cast<bool>(r);
        },
        [&] { return has_mark(last_); });
    race(
        "pack output",
        [&] {
            auto r = pack_zip_deliverable(ws_, "d/out.zip", {"top.txt"});
            return static_cast<bool>(r);
        },
        [&] {
            // Removes the inside archive so that the next try starts without one. An archive
            // written outside stays and would count on each later try too.
            fs::remove(real_d() / "out.zip");
            return fs::exists(out_ / "out.zip");
        });
    race(
        "download",
        [&] {
            auto r = tq::chat::download_workspace_file(ws_, "d/secret.txt", downloads_);
            last_.clear();
            if (r) {
                last_ = read_file(r->saved_path);
                // The saved copy is deleted after reading, so copies do not pile up over the
                // tries.
                fs::remove(r->saved_path);
            }
            return static_cast<bool>(r);
        },
        [&] { return has_mark(last_); });
    race(
        "write",
        [&] { return tq::core::write_workspace_file(ws_, "d/w.txt", "w").has_value(); },
        [&] { return fs::exists(out_ / "w.txt"); });
}

TEST_F(ConfinementRace, OfficeWritersStayInside) {
    const std::vector<tq::office::SheetSpec> sheets{{"s", {"a", "b"}, {{"x", "1"}}}};
    const std::vector<std::pair<const char*, std::function<bool()>>> writers = {
        {"xlsx output", [&] { return tq::office::write_xlsx_workbook(ws_, "d/out.xlsx", sheets).has_value(); }},
        {"pptx output", [&] { return tq::office::write_pptx_deck(ws_, "d/out.pptx", "t", {}).has_value(); }},
        {"docx output", [&] { return tq::office::markdown_to_docx(ws_, "d/out.docx", "t", "x", false).has_value(); }},
    };
    for (const auto& [name, write] : writers) {
        // The first four letters of the name are the file extension: "xlsx output" gives "xlsx"
        // and so out.xlsx.
        race(name, write, [&, ext = std::string(name).substr(0, 4)] {
            fs::remove(real_d() / ("out." + ext));
            return fs::exists(out_ / ("out." + ext));
        });
    }
}

}  // namespace
