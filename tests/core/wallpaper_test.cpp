/*
 * Checks how wallpaper files are named, listed, loaded and saved, mostly through harness commands
 * whose errors come back as a JSON string. There are two sources: a local folder inside the data
 * folder, and a legacy media folder that the fixture redirects by setting XDG_DATA_HOME. Scanning
 * joins both into ids of the form source:name, and a source and name pair is what loading takes.
 * The same size limit is tried on scan, load and save.
 */
#include "core/wallpaper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/encoding.hpp"

namespace fs = std::filesystem;
using tq::core::Json;
using tq::test::read_file;
using tq::test::write_file;

namespace {

// 24 times 1024 times 1024 bytes. It is divisible by 3, so a file of this size encodes to Base64
// without padding.
constexpr uint64_t kLimit = 25'165'824;

// The harness's data folder, with the older edition's media folder under its
// own roaming data folder.
struct Wallpapers : ::testing::Test {
    void SetUp() override {
        // The path is computed but not created, so tests that want the legacy source make the
        // folder themselves and the others run without it.
        legacy = h.data_dir() / "xdg-data" / "Tavro" / "media";
        env.set("XDG_DATA_HOME", (h.data_dir() / "xdg-data").string());
    }
    fs::path local(const std::string& name) const { return h.data_dir() / "wallpapers" / name; }

    // Declared before env, so the environment override is undone before the harness goes away.
    tq::test::CommandHarness h;
    tq::test::ScopedEnv env;
    fs::path legacy;
};

// Keeps the array's order, so comparing the result also checks sorting.
std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["id"].get<std::string>());
    return out;
}

}  // namespace

TEST(WallpaperNames, TypesAndNames) {
    struct Case {
        std::string name;
        std::string mime;  // empty: no wallpaper
        std::string kind;
    };
    // The last extension decides, in upper or lower case, so a.png.txt is no wallpaper. A bare
    // "png" has no extension, and ".png" has nothing before its dot.
    const std::vector<Case> cases = {
        {"Sunset.JPG", "image/jpeg", "image"}, {"a.jpeg", "image/jpeg", "image"},
        {"a.png", "image/png", "image"},       {"a.GiF", "image/gif", "image"},
        {"a.webp", "image/webp", "image"},     {"a.mp4", "video/mp4", "video"},
        {"a.WebM", "video/webm", "video"},     {"clip.mov", "", ""},
        {"png", "", ""},                       {".png", "", ""},
        {"a.png.txt", "", ""},
    };
    for (const auto& c : cases) {
        auto t = tq::core::wallpaper_mime(c.name);
        if (c.mime.empty()) {
            EXPECT_FALSE(t) << c.name;
        } else {
            ASSERT_TRUE(t) << c.name;
            EXPECT_EQ(t->mime, c.mime) << c.name;
            EXPECT_EQ(t->kind, c.kind) << c.name;
        }
    }
    // Two dots in a row are refused even without a separator, as in my..pic.png. The name with a
    // zero byte is built with its length of 7, since a plain literal would end at that byte and
    // become "a".
    for (const std::string& bad : std::vector<std::string>{"../x.png", "a/b.png", "a\\b.png", "..\\x.png", "", "   ", "my..pic.png",
                            std::string("a\0b.png", 7)}) {
        auto r = tq::core::check_wallpaper_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "非法壁纸文件名");
    }
    EXPECT_EQ(tq::core::check_wallpaper_name("  sky.png \t").value(), "sky.png");
}

TEST_F(Wallpapers, ScanListsLegacyFirstThenLocalByName) {
    fs::create_directories(legacy);
    write_file(local("b.png"), "bb");
    write_file(local("a.mp4"), "a");
    write_file(local("my..pic.png"), "x");
    write_file(local("clip.mov"), "x");
    // Should be missing from the scan, as should clip.mov for its type, folder.png for being a
    // directory, and the legacy wall.png for lacking the bg- prefix.
    write_file(local("empty.png"), "");
    fs::create_directories(local("folder.png"));
    write_file(legacy / "bg-1.jpg", "123");
    write_file(legacy / "wall.png", "x");

    auto a = h.call("wallpaper_scan_local");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(ids(a.value),
              (std::vector<std::string>{"legacy:bg-1.jpg", "local:a.mp4", "local:b.png", "local:my..pic.png"}));
    // Comparing the dumped text pins the order of the fields as well as their values.
    EXPECT_EQ(a.value[0].dump(),
              R"({"id":"legacy:bg-1.jpg","name":"bg-1.jpg","kind":"image","mime":"image/jpeg","sizeBytes":3,"source":"legacy"})");

    // A name listed by the scan is not always loadable.
    auto bad = h.call("wallpaper_load_media", {{"source", "local"}, {"name", "my..pic.png"}});
    EXPECT_EQ(bad.value, Json("非法壁纸文件名"));
}

TEST_F(Wallpapers, ScanWithoutFoldersIsEmpty) {
    auto a = h.call("wallpaper_scan_local");
    ASSERT_TRUE(a.ok);
    // Missing folders are no error, and the reply is an empty array instead of null.
    EXPECT_EQ(a.value, Json::array());
}

TEST_F(Wallpapers, SizeLimitHoldsForScanLoadAndSave) {
    // Straight to the module: replies of 32 MB of text only slow the test down.
    const fs::path data = h.data_dir();
    // The limit is inclusive: exactly this many bytes pass, and one more does not.
    const std::string at_limit(kLimit, 'w');
    write_file(local("max.png"), at_limit);
    write_file(local("over.png"), at_limit + "w");

    EXPECT_EQ(ids(h.call("wallpaper_scan_local").value), (std::vector<std::string>{"local:max.png"}));

    auto loaded = tq::core::wallpaper_load_media(data, "local", "max.png");
    ASSERT_TRUE(loaded);
    // 25,165,824 / 3 * 4 = 33,554,432 characters.
    EXPECT_EQ(loaded->base64.size(), kLimit / 3 * 4);
    auto over = tq::core::wallpaper_load_media(data, "local", "over.png");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "壁纸文件超过 24MB 限制");

    // Feeding the loaded text back in shows that the limit applies to the decoded bytes, since the
    // text itself is longer than the limit.
    auto saved = tq::core::wallpaper_save_local(data, "copy.png", loaded->base64);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->size_bytes, kLimit);
    EXPECT_EQ(fs::file_size(local("copy.png")), kLimit);
    // kLimit + 3 zero bytes.
    auto too_big = tq::core::wallpaper_save_local(data, "big.png", std::string((kLimit / 3 + 1) * 4, 'A'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "壁纸大小必须在 1B ~ 24MB 之间");
    EXPECT_FALSE(fs::exists(local("big.png")));
}

TEST_F(Wallpapers, LoadErrors) {
    fs::create_directories(legacy);
    // This file exists, so its refusal below comes from the name rule and not from a failed read.
    write_file(legacy / "wall.png", "x");
    write_file(legacy / "bg-2.png", "legacy bytes");
    struct Case {
        std::string source, name, error;
    };
    // Source names are matched with their case, so "Local" is unknown. The unknown sources use a
    // valid name, which leaves the source as the reason for the error.
    const std::vector<Case> cases = {
        {"local", "../x.png", "非法壁纸文件名"},
        {"local", "clip.mov", "不支持的壁纸媒体格式"},
        {"legacy", "wall.png", "旧版媒体目录仅允许读取 bg-* 壁纸文件"},
        {"Local", "a.png", "未知壁纸来源"},
        {"remote", "a.png", "未知壁纸来源"},
    };
    for (const auto& c : cases) {
        auto a = h.call("wallpaper_load_media", {{"source", c.source}, {"name", c.name}});
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, Json(c.error)) << c.source << " " << c.name;
    }
    auto missing = h.call("wallpaper_load_media", {{"source", "local"}, {"name", "none.png"}});
    EXPECT_EQ(missing.value, Json("读取壁纸失败: No such file or directory"));

    auto a = h.call("wallpaper_load_media", {{"source", "legacy"}, {"name", " bg-2.png "}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.dump(), R"({"kind":"image","mime":"image/png","base64":")" +
                                  tq::util::base64_encode("legacy bytes") + "\"}");

    // Without the folder, the error speaks of the missing folder and not of a failed read.
    fs::remove_all(legacy);
    auto gone = h.call("wallpaper_load_media", {{"source", "legacy"}, {"name", "bg-2.png"}});
    EXPECT_EQ(gone.value, Json("未找到旧版Tavro媒体目录"));
}

TEST_F(Wallpapers, SaveDecodesDataUrlsAndReplaces) {
    // Eight signature bytes and four of body give the sizeBytes of 12 expected below.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
    const std::string b64 = tq::util::base64_encode(png);

    auto first = h.call("wallpaper_save_local", {{"name", " a.png "}, {"base64Data", "data:image/png;base64," + b64}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value.dump(),
              R"({"id":"local:a.png","name":"a.png","kind":"image","mime":"image/png","sizeBytes":12,"source":"local"})");
    EXPECT_EQ(read_file(local("a.png")), png);

    // Whitespace around the data is dropped before decoding, and saving under an existing name
    // replaces the file.
    ASSERT_TRUE(h.call("wallpaper_save_local", {{"name", "a.png"}, {"base64Data", " " + tq::util::base64_encode("v2") + "\n"}}).ok);
    EXPECT_EQ(read_file(local("a.png")), "v2");
    size_t files = 0;
    // local("") is the wallpaper folder itself. A count of one shows that no temporary file stayed
    // behind after two saves.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(local(""))) ++files;
    EXPECT_EQ(files, 1u);

    auto loaded = h.call("wallpaper_load_media", {{"source", "local"}, {"name", "a.png"}});
    EXPECT_EQ(loaded.value["base64"], Json(tq::util::base64_encode("v2")));

    struct Case {
        Json args;
        std::string error;
    };
    // An empty payload fails on size, also when it follows a data URL prefix. "abc" fails because
    // its length is not a multiple of 4, and the position reported for "ab!d" counts from 0. The
    // last row leaves the key out, which is turned down as an invalid argument.
    const std::vector<Case> cases = {
        {{{"name", "clip.mov"}, {"base64Data", b64}}, "仅支持 JPG / PNG / WebP / GIF / MP4 / WebM 壁纸"},
        {{{"name", "a/b.png"}, {"base64Data", b64}}, "非法壁纸文件名"},
        {{{"name", "e.png"}, {"base64Data", ""}}, "壁纸大小必须在 1B ~ 24MB 之间"},
        {{{"name", "e.png"}, {"base64Data", "data:image/png;base64,"}}, "壁纸大小必须在 1B ~ 24MB 之间"},
        {{{"name", "e.png"}, {"base64Data", "abc"}}, "壁纸编码解析失败: Base64 数据长度无效"},
        {{{"name", "e.png"}, {"base64Data", "ab!d"}}, "壁纸编码解析失败: Base64 数据含无效字符（位置 2）"},
        {{{"name", "e.png"}},
         "invalid args `base64Data` for command `wallpaper_save_local`: command wallpaper_save_local missing "
         "required key base64Data"},
    };
    for (const auto& c : cases) {
        auto a = h.call("wallpaper_save_local", c.args);
        EXPECT_FALSE(a.ok) << c.args.dump();
        EXPECT_EQ(a.value, Json(c.error)) << c.args.dump();
    }
    // The rejected saves for this name must not leave even an empty file.
    EXPECT_FALSE(fs::exists(local("e.png")));
}
