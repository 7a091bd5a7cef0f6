/*
 * Checks how a relative path given as text is confined to a workspace directory, and how a file is
 * then written there, using real directories and links in a temporary tree. The fixture makes a
 * root named ws and a sibling named outside. A test adds links or files to them, calls
 * confine_workspace_path or write_workspace_file, and compares the resulting path, byte count or
 * full error text. Answers are built on the resolved root, so they are compared with root_real,
 * while the calls get the unresolved root().
 */
#include "core/workspace_path.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tq::core::confine_workspace_path;
using tq::core::write_workspace_file;

namespace {

// The texts are compared in full. A drive with a slash, such as C:/x, or a double leading slash
// gets kAbsolute; a single leading slash or a drive without a slash, such as C:x, shares kParent
// with "..".
constexpr const char* kAbsolute = "ERR_PATH_ESCAPE: 禁止使用绝对路径越出工作区边界";
constexpr const char* kParent = "ERR_PATH_ESCAPE: 禁止使用 .. 越出工作区沙箱目录";
constexpr const char* kOutside = "ERR_PATH_ESCAPE: 目标路径越出工作区边界";
constexpr const char* kLinkEscape = "ERR_PATH_ESCAPE: 检测到符号链接或目录联接越出工作区沙箱边界";

class Workspace : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "ws");
        fs::create_directories(tmp.path() / "outside");
        // canonical throws on a missing path, so the directories must exist first.
        root_real = fs::canonical(tmp.path() / "ws");
    }
    fs::path root() const { return tmp.path() / "ws"; }
    // Folds both outcomes into one string; the "ok: " prefix makes a wrongly accepted path show up
    // in the mismatch.
    std::string error_of(std::string_view rel) const {
        auto r = confine_workspace_path(root(), rel);
        return r ? "ok: " + r->string() : r.error();
    }

    tq::test::TempDir tmp;
    fs::path root_real;
};

}  // namespace

TEST_F(Workspace, PlainPathsJoinTheResolvedRoot) {
    struct Case {
        std::string rel;
        fs::path expected;  // relative to the resolved root
    };
    // Blanks at both ends go, including U+3000 and U+00A0, backslashes become slashes, and "." and
    // empty segments vanish, so a/./b//c ends as a/b/c.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {".", ""},
        {"./", ""},
        {"notes/plan.md", "notes/plan.md"},
        {"notes\\plan.md", "notes/plan.md"},
        {"  notes/plan.md \t", "notes/plan.md"},
        {"\u3000a/./b//c\u00a0", "a/b/c"},
        {"ab:c", "ab:c"},  // not a drive: one letter only
    };
    for (const auto& c : cases) {
        auto r = confine_workspace_path(root(), c.rel);
        ASSERT_TRUE(r) << c.rel << ": " << r.error();
        // Appending an empty path would leave a trailing separator, and ws/ does not compare equal
        // to ws.
        EXPECT_EQ(*r, c.expected.empty() ? root_real : root_real / c.expected) << c.rel;
    }
    EXPECT_FALSE(fs::exists(root_real / "notes"));  // nothing is created below the root
}

TEST_F(Workspace, EscapesAreRefusedWithTheirTexts) {
    struct Case {
        std::string rel;
        const char* error;
    };
    // The check for ".." works on the text: "a/.." is refused although it would lead back to the
    // root. The case with a NUL passes its length, 3, because a plain literal would end at "a".
    const Case cases[] = {
        {"C:/Windows/x", kAbsolute},
        {"C:\\Windows\\x", kAbsolute},
        {"\\\\server\\share\\x", kAbsolute},
        {"//server/share/x", kAbsolute},
        {"\\\\?\\C:\\x", kAbsolute},
        {"\\\\.\\pipe\\x", kAbsolute},
        {"../x", kParent},
        {"..", kParent},
        {"a/../b", kParent},
        {"a/..", kParent},
        {"/x", kParent},
        {"\\x", kParent},
        {"C:x", kParent},
        {"c:", kParent},
        {"a/C:x", kOutside},
        {"a/C:x/../b", kParent},  // the walk meets ".." before the boundary check
        {std::string("a\0b", 3), kOutside},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.rel), c.error) << c.rel;
}

TEST_F(Workspace, LinksAreCheckedAgainstTheRoot) {
    tq::test::write_file(tmp.path() / "outside" / "secret.txt", "s");
    fs::create_directories(tmp.path() / "ws-old");
    fs::create_directories(root() / "real");
    tq::test::write_file(root() / "real" / "file.txt", "f");
    fs::create_directory_symlink(tmp.path() / "outside", root() / "out");
    fs::create_symlink(tmp.path() / "outside" / "secret.txt", root() / "secret.txt");
    // A relative link target is read from the directory that holds the link, so this one leads to
    // ws-old beside the root.
    fs::create_directory_symlink("../ws-old",
                                 root() / "sibling");  // shares the root's name as a prefix
    // The target would lie inside the root but does not exist; the cases below expect a refusal
    // all the same.
    fs::create_symlink(root() / "missing", root() / "dangling");
    fs::create_directory_symlink("real", root() / "alias");
    fs::create_symlink(root() / "real" / "file.txt", root() / "file-link");
    fs::create_symlink("loop", root() / "loop");

    struct Case {
        std::string rel;
        std::string expected;  // "ok" or the refusal text
    };
    const Case cases[] = {
        {"out/new.txt", kLinkEscape},
        {"out/secret.txt", kLinkEscape},
        {"out", kLinkEscape},
        {"secret.txt", kLinkEscape},
        {"sibling/x", kLinkEscape},
        {"dangling", kLinkEscape},
        {"dangling/x", kLinkEscape},
        {"loop", "ERR_PATH_ESCAPE: 无法核验真实路径 (Too many levels of symbolic links)"},
        {"alias/file.txt", "ok"},
        {"alias/new/deeper.txt", "ok"},
        {"file-link", "ok"},
        {"real/file.txt/below", "ok"},  // below a file: missing, the write will fail
    };
    for (const auto& c : cases) {
        auto r = confine_workspace_path(root(), c.rel);
        if (c.expected == "ok") {
            ASSERT_TRUE(r) << c.rel << ": " << r.error();
            // For alias/file.txt the answer is ws/alias/file.txt, not ws/real/file.txt: links are
            // followed for the check, then left in the path.
            EXPECT_EQ(*r, root_real / c.rel) << "the answer keeps the link's own name";
        } else {
            EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.rel;
        }
    }
}

TEST_F(Workspace, NameLengths) {
    // 255 bytes is the longest name common Linux file systems take, so 256 makes the lookup fail.
    // The long name sits below a missing d, which is no obstacle.
    std::string longest(255, 'n');
    auto r = confine_workspace_path(root(), "d/" + longest);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, root_real / "d" / longest);
    EXPECT_EQ(error_of(std::string(256, 'n')),
              "ERR_PATH_ESCAPE: 无法核验真实路径 (File name too long)");
}

TEST_F(Workspace, RootIsCreatedOrReported) {
    fs::path fresh = tmp.path() / "new" / "root";
    auto r = confine_workspace_path(fresh, "x");
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(*r, fs::canonical(fresh) / "x");

    // A plain file first stands where the root's parent should be, then is the root itself; both
    // give the same text.
    tq::test::write_file(tmp.path() / "plain", "");
    EXPECT_EQ(confine_workspace_path(tmp.path() / "plain" / "root", "x").error(),
              "工作区目录无效: Not a directory");
    EXPECT_EQ(confine_workspace_path(tmp.path() / "plain", "x").error(),
              "工作区目录无效: Not a directory");

    // A root given through a link answers in its resolved form.
    fs::create_directory_symlink(root(), tmp.path() / "ws-link");
    EXPECT_EQ(*confine_workspace_path(tmp.path() / "ws-link", "a"), root_real / "a");
}

TEST_F(Workspace, WriteCreatesParentsAndReplacesContent) {
    auto n = write_workspace_file(root(), "reports/2024/q1.md", "# Q1\n");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 5u);
    EXPECT_EQ(tq::test::read_file(root() / "reports" / "2024" / "q1.md"), "# Q1\n");

    // One byte replaces five: leftovers of the old content would show here.
    ASSERT_TRUE(write_workspace_file(root(), "reports\\2024\\q1.md", "x"));
    EXPECT_EQ(tq::test::read_file(root() / "reports" / "2024" / "q1.md"), "x");

    auto empty = write_workspace_file(root(), "empty.txt", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_TRUE(fs::exists(root() / "empty.txt"));
    EXPECT_EQ(fs::file_size(root() / "empty.txt"), 0u);
}

TEST_F(Workspace, WriteFollowsInsideLinksOnly) {
    fs::create_directories(root() / "real");
    fs::create_directory_symlink("real", root() / "relative-alias");
    fs::create_directory_symlink(root_real / "real", root() / "absolute-alias");
    fs::create_directory_symlink(tmp.path() / "outside", root() / "out");

    ASSERT_TRUE(write_workspace_file(root(), "relative-alias/a.txt", "a"));
    ASSERT_TRUE(write_workspace_file(root(), "absolute-alias/sub/b.txt", "b"));
    EXPECT_EQ(tq::test::read_file(root() / "real" / "a.txt"), "a");
    EXPECT_EQ(tq::test::read_file(root() / "real" / "sub" / "b.txt"), "b");

    // The outside directory staying empty shows that the refusal comes before sub is created.
    auto escaped = write_workspace_file(root(), "out/sub/c.txt", "c");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(), kLinkEscape);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));

    auto parent = write_workspace_file(root(), "../outside/d.txt", "d");
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error(), kParent);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

TEST_F(Workspace, WriteFailuresAreReported) {
    tq::test::write_file(root() / "file.txt", "f");
    // The path passes confinement, as real/file.txt/below does above, and fails when its parent
    // directories are made. The empty path means the root itself, which cannot be opened as a
    // file.
    EXPECT_EQ(write_workspace_file(root(), "file.txt/x/y.txt", "y").error(),
              "创建目录失败: Not a directory");
    EXPECT_EQ(write_workspace_file(root(), "", "y").error(), "写入文件失败: Is a directory");
    EXPECT_EQ(tq::test::read_file(root() / "file.txt"), "f");
}
