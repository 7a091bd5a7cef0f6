/*
 * Checks listing, reading, writing, searching and zipping in a workspace folder, with a new
 * temporary tree for each test. Calls go either through the cmd_ functions, which take JSON
 * arguments and answer in JSON, or straight to the typed functions. Failures come back as error
 * texts, compared whole or by their fixed beginning. Archives are opened again with libzip to see
 * which names went in, and refused packs are followed by a look at the disk to see that nothing
 * was left or replaced.
 */
#include "workspace/workspace_files.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "workspace/commands.hpp"

namespace fs = std::filesystem;
using tq::core::Args;
using tq::core::Json;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;
using namespace tq::workspace;

namespace {

Args args(const char* command, Json object = Json::object()) { return Args(command, object); }

// Names come in archive order, so a comparison covers order as well as content. EXPECT does not
// end the test, hence the separate return before a null archive would be used.
std::vector<std::string> zip_names(const fs::path& p) {
    std::vector<std::string> out;
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr) << p;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        out.emplace_back(zip_get_name(za, i, 0));
    zip_close(za);
    return out;
}

// The entries are const, so the key has to be present in each one: operator[] on a const JSON
// object cannot add a missing key.
std::vector<std::string> names_of(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key].get<std::string>());
    return out;
}

}  // namespace

TEST(WorkspaceList, HiddenNamesSortingAndLinks) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(ws / "a.txt", "abc");
    write_file(ws / "B.txt", "x");
    write_file(ws / ".env", "x");
    write_file(ws / ".git/HEAD", "x");
    write_file(ws / ".tavro/state", "x");
    write_file(ws / "zdir/inner.txt", "x");
    fs::create_directory_symlink(ws / "zdir", ws / "alink");
    fs::create_symlink(ws / "gone", ws / "dangling");

    // Folders come first, then files and links together, both in byte order: "B.txt" stands before
    // "a.txt" because capitals have lower codes. ".env" and ".git" are hidden by default, but
    // ".tavro" is shown.
    const Json listed = cmd_workspace_list(ws, args("workspace_list")).value();
    EXPECT_EQ(names_of(listed, "name"),
              (std::vector<std::string>{".tavro", "zdir", "B.txt", "a.txt", "alink", "dangling"}));
    // Comparing the dumped text also fixes the order of the keys. The size is the one the file
    // system gives for the folder itself, 4096 as is common on ext4, and not that of the one-byte
    // file inside.
    EXPECT_EQ(listed[1].dump(), R"({"name":"zdir","relPath":"zdir","isDir":true,"size":4096})");
    EXPECT_EQ(listed[3]["size"], 3);
    EXPECT_EQ(listed[4]["isDir"], false);  // a link is never a folder

    const Json all = cmd_workspace_list(ws, args("workspace_list", {{"showHidden", true}})).value();
    // The six entries from above plus ".env" and ".git".
    EXPECT_EQ(names_of(all, "name").size(), 8u);

    const Json sub = cmd_workspace_list(ws, args("workspace_list", {{"relDir", "zdir"}})).value();
    // Paths stay relative to the workspace, not to the folder being listed, so they can be handed
    // to the other commands unchanged.
    EXPECT_EQ(names_of(sub, "relPath"), (std::vector<std::string>{"zdir/inner.txt"}));

    // Three ways out: straight up, an absolute path, and a climb that begins in a real folder but
    // ends above the workspace.
    for (const char* bad : {"../", "/etc", "zdir/../.."}) {
        const auto r = list_workspace_dir(ws, bad, false);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("ERR_PATH_ESCAPE")) << r.error();
    }
    EXPECT_TRUE(list_workspace_dir(ws, "a.txt", false).error().starts_with("读取目录失败: "))
        << "a file is no folder";
}

TEST(WorkspaceRead, LimitsAndEncodings) {
    TempDir t;
    const fs::path ws = t / "ws";
    // The limit itself is still allowed; the next file has one byte more and is refused.
    write_file(ws / "exact.txt", std::string(kEditorMaxBytes, 'a'));
    write_file(ws / "over.txt", std::string(kEditorMaxBytes + 1, 'a'));
    write_file(ws / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
    // The length is given because the zero bytes would otherwise end the string early. Those zeros
    // make the file count as binary, whereas "latin1.txt" has none and fails later, at the UTF-8
    // check.
    write_file(ws / "latin1.txt", "caf\xE9");
    write_file(ws / "late_zero.txt", std::string(9000, 'a') + std::string(1, '\0'));
    write_file(ws / "sub/crlf.txt", "一\r\n二\r\n");
    fs::create_directories(ws / "folder");
    write_file(t / "outside.txt", "secret");
    // The link lies inside the workspace but its target does not, so the check has to look at the
    // resolved path.
    fs::create_symlink(t / "outside.txt", ws / "escape.txt");

    struct {
        const char* path;
        const char* error;  // nullptr: readable
    } cases[] = {
        {"exact.txt", nullptr},
        {"over.txt", "文件超过 2MB 在线编辑上限，请使用外部编辑器打开"},
        {"utf16.txt", "不支持在线编辑二进制文件"},
        {"latin1.txt", "文件不是有效的 UTF-8 文本，暂不支持在线编辑"},
        {"late_zero.txt", nullptr},  // only the first 8192 bytes are probed
        {"folder", "文件不存在"},
        {"missing.txt", "文件不存在"},
    };
    for (const auto& c : cases) {
        const auto r = read_workspace_text(ws, c.path);
        if (c.error) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
        } else {
            EXPECT_TRUE(r) << c.path << ": " << r.error();
        }
    }
    EXPECT_EQ(read_workspace_text(ws, "exact.txt")->bytes, kEditorMaxBytes);
    EXPECT_TRUE(read_workspace_text(ws, "escape.txt").error().starts_with("ERR_PATH_ESCAPE"));

    // The path is trimmed and its backslash turned into a slash before use, and the answer carries
    // the cleaned form. Line ends are kept: two characters of three bytes and two CRLF pairs give
    // 3 + 2 + 3 + 2 = 10 bytes.
    const Json crlf =
        cmd_workspace_read(ws, args("workspace_read", {{"relPath", " sub\\crlf.txt "}})).value();
    EXPECT_EQ(crlf.dump(), R"({"relPath":"sub/crlf.txt","content":"一\r\n二\r\n","bytes":10})");
}

TEST(WorkspaceWrite, CreatesFoldersAndAnswersByteCount) {
    TempDir t;
    const fs::path ws = t / "ws";
    // The answer counts bytes, not characters: two characters of three UTF-8 bytes each make 6.
    // Not even the workspace folder exists beforehand, so the write has to create the whole chain.
    EXPECT_EQ(cmd_workspace_write(
                  ws, args("workspace_write", {{"relPath", "a/b/c.md"}, {"content", "你好"}}))
                  .value(),
              6);
    EXPECT_EQ(read_file(ws / "a/b/c.md"), "你好");
    EXPECT_FALSE(
        cmd_workspace_write(ws, args("workspace_write", {{"relPath", "../x"}, {"content", ""}})));
    EXPECT_FALSE(fs::exists(t / "x"));
}

TEST(WorkspaceSearch, FindsLinesWithinItsBounds) {
    TempDir t;
    const fs::path ws = t / "ws";
    // Just this file may give a hit. The others also contain the word but drop out through a
    // pruned folder name, size, a zero byte, invalid UTF-8, an ignore rule, a hidden folder or a
    // link.
    write_file(ws / "notes.md", "First line\r\n  Straße NEEDLE here  \r\nno\n");
    write_file(ws / "node_modules/pkg/index.js", "needle");
    write_file(ws / "Build/out.txt", "needle");
    write_file(ws / "big.log", std::string(600 * 1024, 'x') + "\nneedle\n");
    write_file(ws / "bin.dat", std::string("needle\0", 7));
    write_file(ws / "latin1.txt", "needle caf\xE9");
    write_file(ws / "ignored.txt", "needle");
    write_file(ws / ".gitignore", "ignored.txt\n");
    write_file(ws / ".hidden/h.txt", "needle");
    write_file(t / "outside/o.txt", "needle");
    fs::create_directory_symlink(t / "outside", ws / "escape");
    fs::create_symlink(ws / "nowhere", ws / "dangling");

    // Lines count from 1, and the content is the line in its own case without the outer spaces and
    // the carriage return.
    const auto hits = search_workspace_text(ws, " needle ", 50).value();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].file, "notes.md");
    EXPECT_EQ(hits[0].line, 2u);
    EXPECT_EQ(hits[0].content, "Straße NEEDLE here");
    // Full Unicode lower-casing on both sides.
    EXPECT_EQ(search_workspace_text(ws, "STRASSE", 50)->size(), 0u);
    // Lower-casing leaves "ß" alone and does not turn it into "ss". So "STRASSE" becomes "strasse"
    // and misses the line, while "STRAßE" becomes "straße" and finds it.
    EXPECT_EQ(search_workspace_text(ws, "STRAßE", 50)->size(), 1u);
    // A blank query is a success without hits, not an error.
    EXPECT_TRUE(
        cmd_workspace_search(ws, args("workspace_search", {{"query", "   "}})).value().empty());
}

TEST(WorkspaceSearch, HitCapsCutAndRedaction) {
    TempDir t;
    const fs::path ws = t / "ws";
    std::string many;
    // 300 lines exceed both the upper cap of 200 and the command's default of 50, so each count
    // below comes from a limit and not from the file.
    for (int i = 0; i < 300; ++i) many += "match\n";
    write_file(ws / "many.txt", many);
    const std::string key = "sk-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    write_file(ws / "long.txt", "keyline " + key + " " + std::string(500, 'y') + "\n" +
                                    std::string(170, 'z') + " keyline2 " + key + "\n");

    // A limit outside the range is pulled into it instead of being refused: 0 becomes 1 and 1000
    // becomes 200.
    EXPECT_EQ(search_workspace_text(ws, "match", 0)->size(), 1u);
    EXPECT_EQ(search_workspace_text(ws, "match", 1000)->size(), 200u);
    const Json capped =
        cmd_workspace_search(ws, args("workspace_search", {{"query", "match"}})).value();
    EXPECT_EQ(capped.size(), 50u);

    const auto hits = search_workspace_text(ws, "keyline", 10).value();
    ASSERT_EQ(hits.size(), 2u);
    // Exactly 180 shows that the key is replaced before the line is cut. Cutting first would leave
    // 180 characters including the 29 of the key, and putting the 14 of the mark in their place
    // would give 165.
    EXPECT_EQ(tq::util::char_count(hits[0].content), 180u);
    EXPECT_TRUE(hits[0].content.starts_with("keyline [REDACTED_KEY] yyy")) << hits[0].content;
    // A key that the cut would halve is not shown in part either.
    EXPECT_EQ(hits[1].content.find("sk-"), std::string::npos) << hits[1].content;
}

TEST(WorkspaceSearch, InvalidRoot) {
    TempDir t;
    // A missing root is an error, so it cannot be mistaken for a search without hits.
    const auto r = search_workspace_text(t / "missing", "x", 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("工作区目录无效: ")) << r.error();
}

TEST(WorkspacePack, PacksFolderByWorkspaceNames) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(ws / "proj/src/a.cpp", "int a;");
    write_file(ws / "proj/readme.md", "# r");
    write_file(ws / "proj/.secret", "x");
    // Seen from "proj" this file is on the fifth level, four folders and then the name, and so one
    // too deep; "1/2/3/deep.txt" is on the fourth and goes in.
    write_file(ws / "proj/1/2/3/4/too_deep.txt", "x");
    write_file(ws / "proj/1/2/3/deep.txt", "x");
    write_file(ws / "exports/old.zip", "PK");
    write_file(ws / "exports/keep.txt", "x");
    write_file(ws / "target/t.o", "x");

    const Json sub =
        cmd_workspace_pack_zip(
            ws, args("workspace_pack_zip", {{"dirRel", "proj"}, {"outputRelPath", " out/p.zip "}}))
            .value();
    EXPECT_EQ(sub["format"], "zip");
    EXPECT_EQ(sub["relPath"], "out/p.zip");
    EXPECT_EQ(sub["note"], "已安全打包 3 个文件");
    // The full path is the resolved one, so the expected value is resolved too, in case the
    // temporary folder is reached through a link.
    EXPECT_EQ(sub["fullPath"], (fs::canonical(ws) / "out/p.zip").string());
    EXPECT_EQ(sub["bytes"], fs::file_size(ws / "out/p.zip"));
    // Four levels below the folder; hidden files left out.
    EXPECT_EQ(
        zip_names(ws / "out/p.zip"),
        (std::vector<std::string>{"proj/1/2/3/deep.txt", "proj/readme.md", "proj/src/a.cpp"}));

    // Without an output path the archive gets a generated name under "exports", a folder that is
    // itself being packed. Earlier archives there must stay out while other files there go in.
    const auto root = pack_workspace_dir(ws, ".", std::nullopt, tq::util::now()).value();
    EXPECT_TRUE(root.relPath.starts_with("exports/workspace-bundle-")) << root.relPath;
    const auto names = zip_names(ws / root.relPath);
    EXPECT_EQ(std::count(names.begin(), names.end(), "exports/keep.txt"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "exports/old.zip"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "target/t.o"), 0);

    // There is a folder inside but no file, and that gives an error instead of an empty archive.
    fs::create_directories(ws / "empty/.only_hidden");
    const auto none = pack_workspace_dir(ws, "empty", std::nullopt, tq::util::now());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "当前工作区目录没有可打包的非忽略文件");
    EXPECT_TRUE(pack_workspace_dir(ws, "../", std::nullopt, tq::util::now())
                    .error()
                    .starts_with("ERR_PATH_ESCAPE"));
}

TEST(PackZipDeliverable, ListRulesAndNames) {
    TempDir t;
    const fs::path ws = t / "ws";
    fs::create_directories(ws);

    // The empty list is refused before anything is created, so not even the output folder appears.
    const auto empty = pack_zip_deliverable(ws, "out/none.zip", {});
    EXPECT_EQ(empty.error(), "请至少提供一个待打包的工作区相对路径");
    EXPECT_FALSE(fs::exists(ws / "out"));

    write_file(ws / "exports/report.docx", "d");
    write_file(ws / "a b.txt", "a");
    write_file(ws / "dir/f.txt", "f");
    // Entries are trimmed and their backslashes turned. The folder "dir" and the missing file are
    // skipped without an error, which leaves 3 of 5, in the order of the list and not sorted.
    const auto r = pack_zip_deliverable(
                       ws, "out\\bundle.zip",
                       {" exports\\report.docx", "dir", "missing.txt", "a b.txt\t", "dir/f.txt"})
                       .value();
    EXPECT_EQ(r.relPath, "out/bundle.zip");
    EXPECT_EQ(r.note, "已安全打包 3 个文件");
    EXPECT_EQ(zip_names(ws / "out/bundle.zip"),
              (std::vector<std::string>{"exports/report.docx", "a b.txt", "dir/f.txt"}));

    std::vector<std::string> many;
    // 150 entries are more than one archive takes. The pack still succeeds, with 100 files, and
    // the note is where the caller sees it.
    for (int i = 0; i < 150; ++i) {
        write_file(ws / fmt::format("m/{:03}.txt", i), "x");
        many.push_back(fmt::format("m/{:03}.txt", i));
    }
    EXPECT_EQ(pack_zip_deliverable(ws, "many.zip", many)->note, "已安全打包 100 个文件");

    // A path outside the workspace fails the whole pack, unlike a missing file, even though the
    // first entry is good.
    const auto refused = pack_zip_deliverable(ws, "r.zip", {"a b.txt", "../outside.txt"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("ERR_PATH_ESCAPE")) << refused.error();
    EXPECT_FALSE(fs::exists(ws / "r.zip"));
}

TEST(PackZipDeliverable, FailedPackKeepsTheEarlierArchive) {
    TempDir t;
    const fs::path ws = t / "ws";
    write_file(ws / "a.txt", "a");
    // Plain text is enough here, since the test just checks that these bytes survive.
    write_file(ws / "bundle.zip", "earlier");
    fs::create_directories(ws / "folder");

    const auto nothing = pack_zip_deliverable(ws, "bundle.zip", {"folder", "missing"});
    EXPECT_EQ(nothing.error(), "未找到任何有效可打包的文件");
    // The first "a.txt" is accepted and the second clashes with it, so this pack fails midway,
    // after work on the archive has begun.
    const auto dup = pack_zip_deliverable(ws, "bundle.zip", {"a.txt", "a.txt"});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().starts_with("创建压缩条目 a.txt 失败: ")) << dup.error();
    EXPECT_EQ(read_file(ws / "bundle.zip"), "earlier");
    // The three entries are "a.txt", "bundle.zip" and "folder"; a leftover temporary file would
    // make a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator{}),
              3);  // no temporary left
}

TEST(PackZipDeliverable, TotalSizeCap) {
    TempDir t;
    const fs::path ws = t / "ws";
    // The second file gets the remainder, so the two add up to the cap exactly, even if it were
    // odd. That total is allowed, and the single byte of "c.bin" goes over it.
    const size_t half = kPackMaxTotalBytes / 2;
    write_file(ws / "a.bin", std::string(half, '\0'));
    write_file(ws / "b.bin", std::string(kPackMaxTotalBytes - half, '\0'));
    write_file(ws / "c.bin", "1");
    EXPECT_TRUE(pack_zip_deliverable(ws, "ok.zip", {"a.bin", "b.bin"}));
    const auto over = pack_zip_deliverable(ws, "over.zip", {"a.bin", "b.bin", "c.bin"});
    EXPECT_EQ(over.error(), "待打包文件总大小超过 50MB 安全上限");
    EXPECT_FALSE(fs::exists(ws / "over.zip"));
}
