/*
 * Checks patches from their text to the changed files: parsing into operations, finding a block of
 * lines, editing files with checkpoints and showing a diff. The parser, matcher and diff tests
 * work on strings alone, while the PatchTest fixture applies patches to a temporary workspace.
 * Undo tests pass the checkpoint ids returned by a patch back in and compare the file contents.
 * The last test takes the same path through the command table, with the undo receipts held in
 * AppState.
 */
#include "workspace/patch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "workspace/checkpoints.hpp"
#include "workspace/line_diff.hpp"
#include "workspace/patch_commands.hpp"

namespace tq::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::read_file;
using test::write_file;

constexpr std::string_view kNoOperation =
    "补丁文本未包含任何有效文件操作（需使用 *** Update File: / *** Add File: / *** Delete File:）";

// Puts a line break after every part, the last one included, so expectations for text without a
// final break add their last line separately.
std::string lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        out += p;
        out += '\n';
    }
    return out;
}

class PatchTest : public ::testing::Test {
  protected:
    // Only the workspace folder is created; the data folder is left for the code under test.
    PatchTest() { fs::create_directories(root); }

    Result<PatchOutcome> apply(std::string_view text) {
        return apply_workspace_patch(data, root, text);
    }

    // Declared first, because the two paths below are built from it. Data and workspace are
    // siblings, so checkpoint files do not appear in the workspace.
    test::TempDir tmp;
    fs::path data = tmp / "data";
    fs::path root = tmp / "ws";
};

TEST(PatchParse, TextWithoutOperationsFails) {
    // Covers empty text, bare markers, body lines without a section, and a header that is not one
    // of the three known operations.
    for (std::string_view text : {"", "*** Begin Patch\n*** End Patch\n", "hello\n+x\n",
                                  "*** Move File: a.txt\n"}) {
        auto ops = parse_patch(text);
        ASSERT_FALSE(ops) << text;
        EXPECT_EQ(ops.error(), kNoOperation);
    }
}

TEST(PatchParse, SectionsHunksAndLines) {
    // CRLF breaks and spaces around the path must not reach the results. The update section holds
    // three hunks: " x" opens one without any "@@", "@@ ignored" starts the second, and the last
    // "@@" leaves an empty third.
    auto ops = parse_patch(
        "*** Begin Patch\r\n*** Update File:  src/a.txt \r\n x\r\n@@ ignored\r\n\r\n-old\r\n"
        "+new\r\n*** Move to: b\r\nstray\r\n@@\r\n*** Delete File: gone.txt\r\n-ignored\r\n"
        "*** Add File: n.txt\r\n+one\r\n++two\r\nthree\r\n\r\n*** Move to: c\r\n*** End Patch\r\n"
        "after\r\n");
    ASSERT_TRUE(ops) << ops.error();
    ASSERT_EQ(ops->size(), 3u);
    const auto& up = (*ops)[0];
    EXPECT_EQ(up.kind, PatchOpKind::Update);
    EXPECT_EQ(up.path, "src/a.txt");
    ASSERT_EQ(up.hunks.size(), 3u);
    ASSERT_EQ(up.hunks[0].lines.size(), 1u);
    EXPECT_EQ(up.hunks[0].lines[0].tag, ' ');
    EXPECT_EQ(up.hunks[0].lines[0].text, "x");
    // Only "-old" and "+new" count here; the blank line, the move line and "stray" are dropped
    // from an update.
    ASSERT_EQ(up.hunks[1].lines.size(), 2u);
    EXPECT_EQ(up.hunks[1].lines[1].tag, '+');
    EXPECT_TRUE(up.hunks[2].lines.empty());
    EXPECT_EQ((*ops)[1].kind, PatchOpKind::Delete);
    EXPECT_EQ((*ops)[1].path, "gone.txt");
    EXPECT_EQ((*ops)[2].kind, PatchOpKind::Add);
    // An add section loses one leading plus per line, so "++two" becomes "+two", and lines without
    // a plus are kept whole. "*** End Patch" is dropped but does not close the section, which is
    // why "after" still belongs to the file.
    EXPECT_THAT((*ops)[2].content,
                ElementsAre("one", "+two", "three", "", "*** Move to: c", "after"));
}

TEST(PatchLocate, PassesAndPositions) {
    struct Case {
        std::vector<std::string> lines, block;
        // Zero-based index of the first matching line, or nullopt when no pass finds the block.
        std::optional<size_t> at;
    };
    const std::vector<Case> cases = {
        {{"x", "a", "b", "a", "b"}, {"a", "b"}, 1},
        {{"  a", "a"}, {"a"}, 1},                       // exact beats trimmed
        {{"\tfoo(1);  "}, {"foo(1);"}, 0},             // trimmed
        {{"int  x = 1;", "  int x = 1;"}, {"int x = 1;"}, 1},  // trimmed beats collapsed
        {{"int  x =\t1;"}, {"int x = 1;"}, 0},          // collapsed
        {{"\u3000全角\u00a0空格"}, {"全角 空格"}, 0},   // Unicode white space
        {{"a"}, {"a", "b"}, std::nullopt},
        {{"a", "c"}, {"b"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(locate_block(c.lines, c.block), c.at) << c.block[0];
    // Runs of white space shrink to one space and the ends are trimmed, so a blank string becomes
    // empty.
    EXPECT_EQ(collapse_whitespace("  a \t b\u3000c  "), "a b c");
    EXPECT_EQ(collapse_whitespace(" \t "), "");
}

TEST(LineDiff, UnifiedFormat) {
    // Equal texts give no lines at all, not even the two file headers.
    EXPECT_TRUE(unified_diff_lines("a\nb\n", "a\nb\n", "a/f", "b/f").empty());
    EXPECT_THAT(unified_diff_lines("1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n",
                                   "a/f", "b/f"),
                ElementsAre("--- a/f", "+++ b/f", "@@ -2,7 +2,7 @@", " 2", " 3", " 4", "-5", "+V",
                            " 6", " 7", " 8"));
    // An empty side is written as start 0 with count 0, and a count of 1 is left out, hence "+1".
    EXPECT_THAT(unified_diff_lines("", "x\n", "a/f", "b/f"),
                ElementsAre("--- a/f", "+++ b/f", "@@ -0,0 +1 @@", "+x"));
    EXPECT_THAT(unified_diff_lines("a\nb", "a\nc", "a/f", "b/f"),
                ElementsAre("--- a/f", "+++ b/f", "@@ -1,2 +1,2 @@", " a", "-b",
                            "\\ No newline at end of file", "+c", "\\ No newline at end of file"));
    // Changes far apart make two hunks.
    std::string a, b;
    for (int i = 1; i <= 20; ++i) {
        a += std::to_string(i) + "\n";
        b += (i == 2 || i == 19 ? "x" : std::to_string(i)) + "\n";
    }
    auto diff = unified_diff_lines(a, b, "a/f", "b/f");
    std::vector<std::string> headers;
    for (const auto& l : diff)
        if (l.starts_with("@@")) headers.push_back(l);
    EXPECT_THAT(headers, ElementsAre("@@ -1,5 +1,5 @@", "@@ -16,5 +16,5 @@"));
}

// Rebuilds the new text from the old one and the hunks alone; every
// context and removed line must stand where its header says. Texts here
// end with a line break.
std::string apply_unified(std::string_view old_text, const std::vector<std::string>& diff) {
    std::vector<std::string> old_lines = util::split(old_text, "\n");
    // Splitting "a\nb\n" ends with an empty part that is not a line. This needs split to return at
    // least one part, also for empty text.
    old_lines.pop_back();  // after the final break
    std::string out;
    size_t next_old = 0;  // first old line not yet copied
    auto put = [&](std::string_view line) {
        out += line;
        out += '\n';
    };
    // Starts at 2 to skip the "---" and "+++" headers. The inner loop moves i on to the next hunk
    // header.
    for (size_t i = 2; i < diff.size();) {
        size_t old_start = 0, old_count = 1;
        const char* h = diff[i].c_str();
        // A header such as "@@ -5 +5 @@" has no comma, so only one number is read and the count is
        // 1.
        if (std::sscanf(h, "@@ -%zu,%zu ", &old_start, &old_count) < 2) old_count = 1;
        // Header positions count from 1, so "-2,7" starts at index 1. With a count of 0 the number
        // names the line before the insertion, which is already the index of the next line: "-0,0"
        // gives 0.
        const size_t first = old_count == 0 ? old_start : old_start - 1;
        // Hunks must come in order without overlapping, or lines already copied would be needed
        // again.
        EXPECT_GE(first, next_old) << h;
        for (; next_old < first; ++next_old) put(old_lines.at(next_old));
        for (++i; i < diff.size() && !diff[i].starts_with("@@"); ++i) {
            const std::string& l = diff[i];
            // Context and removed lines both use up an old line, and at() throws if a hunk runs
            // past the end. Context and added lines go to the output.
            if (l[0] != '+') {
                EXPECT_EQ(old_lines.at(next_old++), l.substr(1)) << h;
            }
            if (l[0] != '-') put(l.substr(1));
        }
    }
    // Copies what follows the last hunk.
    for (; next_old < old_lines.size(); ++next_old) put(old_lines[next_old]);
    return out;
}

TEST(LineDiff, HunksRebuildTheNewTextForRandomEdits) {
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 rng(20240501);
    auto random_text = [&](size_t max_lines, unsigned letters) {
        std::string t;
        const size_t n = rng() % (max_lines + 1);
        // With only four different lines, repeats are frequent and the diff has many possible
        // alignments to choose from. A length of 0 is possible too, which covers empty texts.
        for (size_t i = 0; i < n; ++i) t += std::string(1, char('!' + rng() % letters)) + "\n";
        return t;
    };
    for (int round = 0; round < 400; ++round) {
        const std::string a = random_text(30, 4);
        const std::string b = random_text(30, 4);
        auto diff = unified_diff_lines(a, b, "a/f", "b/f", round % 4);
        // Two random texts can be equal, for example both empty, and then there are no headers to
        // parse.
        if (a == b) {
            EXPECT_TRUE(diff.empty());
            continue;
        }
        EXPECT_EQ(apply_unified(a, diff), b) << "round " << round;
    }
    // Texts too different for the full search still give a valid diff.
    std::string a, b;
    // The 2500 numbered lines differ in every position, and the closing "same" is the only line
    // that both texts share.
    for (int i = 0; i < 2500; ++i) {
        a += fmt::format("a{}\n", i);
        b += fmt::format("b{}\n", i);
    }
    a += "same\n";
    b += "same\n";
    EXPECT_EQ(apply_unified(a, unified_diff_lines(a, b, "a/f", "b/f")), b);
}

TEST_F(PatchTest, SamplePatchReplacesFirstMatchingLineAndKeepsFinalBreak) {
    write_file(root / "demo.txt", "first\nold line\nold line\n");
    auto out = apply(lines({"*** Begin Patch", "*** Update File: demo.txt", "@@", "-old line",
                            "+new line", "*** End Patch"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(root / "demo.txt"), "first\nnew line\nold line\n");
    EXPECT_TRUE(out->ok);
    EXPECT_THAT(out->files_touched, ElementsAre("demo.txt"));
    ASSERT_EQ(out->checkpoints_created.size(), 1u);
    EXPECT_EQ(out->summary, "已局部修补 1 个文件，生成 1 个可回滚检查点");
    // The preview has no break after its last line, so " old line" is added outside lines(). It
    // also shows that the second match stays untouched.
    EXPECT_EQ(out->diff_preview, lines({"--- a/demo.txt", "+++ b/demo.txt", "@@ -1,3 +1,3 @@",
                                        " first", "-old line", "+new line"}) +
                                     " old line");
    const auto index = load_checkpoints(data);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].label, "patch:update");
    EXPECT_EQ(index[0].id, out->checkpoints_created[0]);
}

TEST_F(PatchTest, LooseMatchesReceiveTheNewBlockAsWritten) {
    write_file(root / "a.c", "int main() {\n        foo(1);\n    int  x =\t1;\n}\n");
    // "foo(1);" matches only after trimming and "int x = 1;" only after collapsing. The
    // replacement keeps its own indentation, so eight spaces before foo become the two written
    // before bar.
    auto out = apply(lines({"*** Update File: a.c", "@@", "-foo(1);", "+  bar(2);", "@@",
                            "-int x = 1;", "+int y = 2;"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(root / "a.c"), "int main() {\n  bar(2);\nint y = 2;\n}\n");
}

TEST_F(PatchTest, InsertsAtTopAndSkipsEmptyLinesInUpdates) {
    write_file(root / "t.txt", "a\n\nb\n");
    // A hunk with only added lines goes to the top. In the second hunk the fully empty patch line
    // is skipped, while the single space stands for an empty context line, so the block to find is
    // "a", "", "b".
    auto out = apply(lines({"*** Update File: t.txt", "+top", "@@", " a", "", " ", "-b", "+c"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(root / "t.txt"), "top\na\n\nc\n");
}

TEST_F(PatchTest, CrlfFilesComeBackWithLfAndMissingFinalBreakStaysMissing) {
    write_file(root / "w.txt", "one\r\ntwo\r\nthree");
    // Lines are matched without their CR, so "-two" finds "two\r\n", and the whole file is written
    // back with LF.
    auto out = apply(lines({"*** Update File: w.txt", "-two", "+2"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(root / "w.txt"), "one\n2\nthree");
    EXPECT_THAT(out->diff_preview, HasSubstr(" three\n\\ No newline at end of file"));

    // No hunks: the file is still rewritten with LF and checkpointed.
    write_file(root / "w.txt", "x\r\ny\r\n");
    out = apply("*** Update File: w.txt\n");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(root / "w.txt"), "x\ny\n");
    EXPECT_EQ(out->checkpoints_created.size(), 1u);
    // The change of line breaks alone does not show in the preview, although the file and its
    // checkpoint exist.
    EXPECT_EQ(out->diff_preview, "");
}

TEST_F(PatchTest, RemovingEveryLineLeavesAnEmptyFile) {
    write_file(root / "one.txt", "only\n");
    // The result has no lines, so no lone line break may be left behind.
    ASSERT_TRUE(apply(lines({"*** Update File: one.txt", "-only"})));
    EXPECT_EQ(read_file(root / "one.txt"), "");
}

TEST_F(PatchTest, AddWritesContentAndPreviewsFortyLines) {
    // The last empty part becomes an empty final content line, and that is what gives the new file
    // its closing line break.
    auto out = apply(lines({"*** Begin Patch", "*** Add File: sub/dir/n.txt", "+one", "++two",
                            "three", "*** Move to: x", "*** End Patch", "after", ""}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(read_file(root / "sub/dir/n.txt"), "one\n+two\nthree\n*** Move to: x\nafter\n");
    EXPECT_EQ(load_checkpoints(data).at(0).label, "patch:add");

    std::string big = "*** Add File: big.txt\n";
    for (int i = 0; i < 50; ++i) big += fmt::format("+l{}\n", i);
    out = apply(big);
    ASSERT_TRUE(out) << out.error();
    const auto preview = util::split(out->diff_preview, "\n");
    // One header and the first 40 of the 50 lines.
    ASSERT_EQ(preview.size(), 41u);
    EXPECT_EQ(preview[0], "+++ b/big.txt");
    EXPECT_EQ(preview[40], "+l39");
    // l0 to l9 take 3 bytes each and l10 to l49 take 4, so 30 + 160 = 190. One is taken off
    // because the patch has no empty last line and the file ends without a break: 189.
    EXPECT_EQ(read_file(root / "big.txt").size(), std::string("l0\n").size() * 10 + 4 * 40 - 1);
}

TEST_F(PatchTest, DeleteRemovesFilesAndAcceptsMissingOnes) {
    // The byte 0xff never occurs in UTF-8, so this shows that a delete does not need readable
    // text.
    write_file(root / "old.txt", "bye\xff");
    // Deleting a file that is not there succeeds as well and still gets a checkpoint, which is why
    // the summary counts two.
    auto out = apply(lines({"*** Delete File: old.txt", "*** Delete File: never.txt"}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(fs::exists(root / "old.txt"));
    EXPECT_THAT(out->files_touched, ElementsAre("old.txt", "never.txt"));
    EXPECT_EQ(out->diff_preview, "--- a/old.txt (deleted)\n--- a/never.txt (deleted)");
    EXPECT_EQ(out->summary, "已局部修补 2 个文件，生成 2 个可回滚检查点");

    // Undoing every checkpoint brings the non-UTF-8 file back byte for byte.
    auto undone = undo_checkpoint_receipt(data, root, {out->checkpoints_created});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(read_file(root / "old.txt"), "bye\xff");
}

TEST_F(PatchTest, FailureStopsThePatchAndKeepsEarlierOperations) {
    write_file(root / "a.txt", "a\n");
    write_file(root / "b.txt", "b\n");
    // The first "@@" of b.txt leaves an empty hunk that is counted, so the failing one is reported
    // as number 2.
    auto out = apply(lines({"*** Update File: a.txt", "-a", "+A", "*** Update File: b.txt", "@@",
                            "@@", "-missing", "+x", "*** Add File: c.txt", "+c"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "文件 b.txt 第 2 处 Hunk 上下文未匹配，已中止补丁保护原文件");
    // Operations run in order and are not rolled back together: a.txt keeps its change along with
    // the checkpoint that can undo it, b.txt is untouched and c.txt is never reached.
    EXPECT_EQ(read_file(root / "a.txt"), "A\n");
    EXPECT_EQ(read_file(root / "b.txt"), "b\n");
    EXPECT_FALSE(fs::exists(root / "c.txt"));
    const auto index = load_checkpoints(data);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].rel_path, "a.txt");
}

TEST_F(PatchTest, UnreadableTargetsAndEscapesFailWithoutACheckpoint) {
    // 0xc3 must be followed by a continuation byte and 0x28 is not one, so this is invalid UTF-8.
    write_file(root / "bin.dat", "\xc3\x28 not text");
    fs::create_directories(root / "folder");
    struct Case {
        std::string patch;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"*** Update File: bin.dat\n-x\n", "读取待修补文件 bin.dat 失败: "},
        {"*** Update File: nope.txt\n-x\n", "读取待修补文件 nope.txt 失败: "},
        {"*** Update File: folder\n-x\n", "读取待修补文件 folder 失败: "},
        {"*** Add File: ../out.txt\n+x\n", "ERR_PATH_ESCAPE"},
        {"*** Delete File: /etc/hosts\n", "ERR_PATH_ESCAPE"},
    };
    for (const auto& c : cases) {
        auto out = apply(c.patch);
        ASSERT_FALSE(out) << c.patch;
        EXPECT_THAT(out.error(), StartsWith(c.error_start));
    }
    // The check comes after all the cases, so none of them may have left an index entry.
    EXPECT_TRUE(load_checkpoints(data).empty());
    EXPECT_FALSE(fs::exists(tmp / "out.txt"));
    EXPECT_EQ(read_file(root / "bin.dat"), "\xc3\x28 not text");
}

TEST_F(PatchTest, PatchLargerThanTheCheckpointLimitIsRefusedUntouched) {
    std::string text;
    // The "<=" makes one operation more than the limit, 41 in total.
    for (size_t i = 0; i <= kMaxCheckpoints; ++i) text += fmt::format("*** Add File: f{}.txt\n+x\n", i);
    auto out = apply(text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "补丁包含 41 个文件操作，超过检查点上限 40 个，已拒绝执行（未修改任何文件）");
    EXPECT_FALSE(fs::exists(root / "f0.txt"));
    // The refusal comes before any work: neither a file nor the checkpoint index exists.
    EXPECT_FALSE(fs::exists(checkpoint_index_path(data)));

    // Exactly the limit is fine and every checkpoint stays undoable.
    text.clear();
    for (size_t i = 0; i < kMaxCheckpoints; ++i) text += fmt::format("*** Add File: f{}.txt\n+x\n", i);
    auto full = apply(text);
    ASSERT_TRUE(full) << full.error();
    // Works only if all 40 checkpoints were kept; f0 belongs to the oldest, the first to go if the
    // index were trimmed.
    ASSERT_TRUE(undo_checkpoint_receipt(data, root, {full->checkpoints_created}));
    EXPECT_FALSE(fs::exists(root / "f0.txt"));
    EXPECT_FALSE(fs::exists(root / "f39.txt"));
}

TEST_F(PatchTest, UndoOfAMultiFilePatchRestoresEveryFile) {
    write_file(root / "a.txt", "a1\na2\n");
    write_file(root / "gone.txt", "keep me\r\n");
    // a.txt is updated twice and so has two checkpoints, one of the original and one taken after
    // A1. Undo has to go from newest to oldest: the other way round, the later checkpoint would
    // leave "A1\na2".
    auto out = apply(lines({"*** Update File: a.txt", "-a1", "+A1", "*** Update File: a.txt",
                            "-a2", "+A2", "*** Delete File: gone.txt", "*** Add File: n/new.txt",
                            "+fresh"}));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->checkpoints_created.size(), 4u);
    EXPECT_NE(out->checkpoints_created[0], out->checkpoints_created[1]);
    EXPECT_EQ(read_file(root / "a.txt"), "A1\nA2\n");

    auto receipt = checkpoint_receipt_for(out->checkpoints_created);
    ASSERT_TRUE(receipt);
    auto msg = undo_checkpoint_receipt(data, root, *receipt);
    ASSERT_TRUE(msg) << msg.error();
    // The message has one line per checkpoint.
    EXPECT_EQ(util::split(*msg, "\n").size(), 4u);
    EXPECT_EQ(read_file(root / "a.txt"), "a1\na2\n");
    // The CR survives, since undoing a delete restores the saved bytes and not lines that were
    // split and joined again.
    EXPECT_EQ(read_file(root / "gone.txt"), "keep me\r\n");
    EXPECT_FALSE(fs::exists(root / "n/new.txt"));
}

TEST_F(PatchTest, PreviewIsCutAtOneHundredSixtyLines) {
    std::string text;
    for (int f = 0; f < 5; ++f) {
        text += fmt::format("*** Add File: f{}.txt\n", f);
        for (int i = 0; i < 40; ++i) text += "+x\n";
    }
    // Each file adds a header and 40 lines to the preview, so five files make 205 lines before the
    // cut.
    auto out = apply(text);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(util::split(out->diff_preview, "\n").size(), 160u);
}

// Sends one command and returns its answer. The callback writes to a local variable, so this suits
// only commands that answer before dispatch_command returns. An unknown name fails the test, while
// a command's own error comes back with ok set to false.
core::CommandAnswer call(const core::CommandTable& table, core::AppState& state,
                        std::string_view name, core::Json args) {
    core::CommandAnswer answer;
    const bool found = core::dispatch_command(
        table, state, {std::string(name), std::move(args), [&](core::CommandAnswer a) {
                           answer = std::move(a);
                       }});
    EXPECT_TRUE(found) << name;
    return answer;
}

TEST_F(PatchTest, CommandsAnswerAndLeaveOneReceiptWithEveryCheckpoint) {
    core::AppState state(data);
    state.settings.lock()->workspace_root = root.native();
    core::CommandTable table;
    // The commands do not store receipts themselves but hand them to this function, which here
    // appends to the undo list in AppState.
    register_patch_commands(table, [](core::AppState& s, std::string_view kind,
                                      std::string_view label, json::Json payload) {
        core::UndoReceipt r;
        r.kind = std::string(kind);
        r.label = std::string(label);
        r.payload = std::move(payload);
        s.undo.lock()->push_back(std::move(r));
    });
    write_file(root / "a.txt", "a\n");

    // Three operations: a.txt goes from "a" to "b" to "c", then c.txt is added.
    auto answer = call(table, state, "workspace_apply_patch_cmd",
                       {{"patchText", "*** Update File: a.txt\n-a\n+b\n*** Update File: a.txt\n"
                                      "-b\n+c\n*** Add File: c.txt\n+c\n"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
    // ElementsAre compares the order as well, so the keys must come in the order in which they
    // were inserted, not sorted.
    EXPECT_THAT(keys, ElementsAre("ok", "filesTouched", "checkpointsCreated", "summary",
                                  "diffPreview"));
    EXPECT_EQ(answer.value["ok"], true);
    const auto ids = answer.value["checkpointsCreated"].get<std::vector<std::string>>();
    ASSERT_EQ(ids.size(), 3u);

    core::UndoReceipt receipt;
    {
        // The lock is released at the end of the block, because state.undo is locked again further
        // down.
        auto undo = state.undo.lock();
        ASSERT_EQ(undo->size(), 1u);
        receipt = undo->front();
    }
    EXPECT_EQ(receipt.kind, "checkpoint");
    EXPECT_EQ(receipt.label, "代码局部补丁");
    // One receipt carries all three ids, so a single undo step covers the whole patch.
    EXPECT_EQ(receipt.payload, (json::Json{{"checkpointIds", ids}}));

    // A failed patch or a missing argument answers an error and leaves no receipt.
    auto failed = call(table, state, "workspace_apply_patch_cmd", {{"patchText", "nothing"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, kNoOperation);
    EXPECT_FALSE(call(table, state, "workspace_apply_patch_cmd", json::Json::object()).ok);
    EXPECT_EQ(state.undo.lock()->size(), 1u);

    auto list = call(table, state, "checkpoints_list", json::Json::object());
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.value.size(), 3u);
    // The list runs from newest to oldest, and c.txt was the last operation.
    EXPECT_EQ(list.value[0]["relPath"], "c.txt");

    // ids[1] was taken just before the second update, when a.txt held "b".
    auto rolled = call(table, state, "checkpoint_rollback_cmd", {{"checkpointId", ids[1]}});
    ASSERT_TRUE(rolled.ok) << rolled.value;
    EXPECT_TRUE(rolled.value.is_string());
    EXPECT_EQ(read_file(root / "a.txt"), "b\n");
    EXPECT_EQ(call(table, state, "checkpoint_rollback_cmd", {{"checkpointId", "cp_x"}}).value,
              "找不到检查点：cp_x");

    // The receipt's undo restores every file of the patch.
    auto undone = undo_checkpoint_payload(data, root, receipt.payload);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(read_file(root / "a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(root / "c.txt"));
    // A bare string in place of an object with checkpointIds is refused as an invalid receipt.
    auto bad = undo_checkpoint_payload(data, root, json::Json("cp_0000000000"));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), StartsWith("撤销回执内容无效: "));
}

}  // namespace
}  // namespace tq::workspace
