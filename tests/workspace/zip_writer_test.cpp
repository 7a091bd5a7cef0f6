/*
 * Checks the zip writer from two sides: libzip reads the contents back, and a small parser reads
 * the stored header fields from the raw bytes. A writer is created for a target path, takes
 * entries one by one and puts the archive in place on finish. Until then the data sits in a
 * temporary file beside the target, which is why several tests count the files in the folder. The
 * last test covers the XML text escaping.
 */
#include "workspace/zip_writer.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tq::test::read_file;
using tq::test::TempDir;
using tq::test::write_file;
using namespace tq::workspace;

namespace {

struct CentralEntry {
    std::string name;
    uint16_t made_by;
    uint16_t flags;
    uint16_t method;
    uint16_t time;
    uint16_t date;
    uint32_t external;
    uint16_t extra_len;
    uint16_t comment_len;
};

// Zip numbers are little-endian: bytes 21 00 (hex) give 0x0021, or 33. The casts to uint8_t matter
// where char is signed, as a byte of 0x80 or more would otherwise turn negative and fill the upper
// bits. The caller must keep at + 1 inside the string.
uint16_t u16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1])
                                                                   << 8);
}
// The upper half is widened before the shift, so a value of 0x8000 or more does not run into the
// sign bit of int. Bytes 50 4b 01 02 give 0x4b50 | 0x0201 << 16, or 0x02014b50.
uint32_t u32(const std::string& s, size_t at) {
    return u16(s, at) | static_cast<uint32_t>(u16(s, at + 2)) << 16;
}

// Reads the central directory straight from the bytes, to see the fields as
// stored rather than as a reader interprets them.
std::vector<CentralEntry> central_directory(const std::string& zip, uint16_t* archive_comment_len) {
    // Searched from the back because this end record closes the archive, and the same four bytes
    // could turn up earlier in packed data.
    const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(eocd, std::string::npos);
    *archive_comment_len = u16(zip, eocd + 20);
    size_t at = u32(zip, eocd + 16);
    std::vector<CentralEntry> out;
    for (uint16_t i = 0, n = u16(zip, eocd + 10); i < n; ++i) {
        EXPECT_EQ(u32(zip, at), 0x02014b50u);
        CentralEntry e{};
        e.made_by = u16(zip, at + 4);
        e.flags = u16(zip, at + 8);
        e.method = u16(zip, at + 10);
        e.time = u16(zip, at + 12);
        e.date = u16(zip, at + 14);
        // The length counts bytes, not characters: "dir/中文.txt" takes 14.
        const uint16_t name_len = u16(zip, at + 28);
        e.extra_len = u16(zip, at + 30);
        e.comment_len = u16(zip, at + 32);
        e.external = u32(zip, at + 38);
        e.name = zip.substr(at + 46, name_len);
        out.push_back(e);
        // Each record is 46 fixed bytes and then three parts of varying length. For "empty" with
        // no extra field or comment the step is 46 + 5 = 51.
        at += 46 + name_len + e.extra_len + e.comment_len;
    }
    return out;
}

// The consistency check makes libzip refuse an archive whose headers disagree. The map sorts by
// name, so this cannot show the stored order; central_directory does.
std::map<std::string, std::string> read_back(const fs::path& p) {
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "libzip error " << err;
    // ASSERT cannot be used in a function that returns a value, so the null archive is caught by
    // hand.
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, i, 0);
        EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out[st.name] = data;
    }
    zip_close(za);
    return out;
}

size_t files_in(const fs::path& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

}  // namespace

TEST(ZipWriter, EntriesCarryFixedSettingsAndReadBack) {
    TempDir t;
    auto w = ZipWriter::create(t / "out.zip");
    ASSERT_TRUE(w) << w.error();
    const std::string big(100000, 'a');
    ASSERT_TRUE(write_zip_entry(*w, "[Content_Types].xml", "<x/>"));
    ASSERT_TRUE(write_zip_entry(*w, "dir/中文.txt", big));
    ASSERT_TRUE(write_zip_entry(*w, "empty", ""));
    ASSERT_TRUE(w->finish());

    EXPECT_EQ(read_back(t / "out.zip"),
              (std::map<std::string, std::string>{
                  {"[Content_Types].xml", "<x/>"}, {"dir/中文.txt", big}, {"empty", ""}}));
    const std::string bytes = read_file(t / "out.zip");
    EXPECT_LT(bytes.size(), 2000u);  // deflated
    // Starts at 1 so that the 0 expected below must have come from the archive.
    uint16_t comment_len = 1;
    const auto entries = central_directory(bytes, &comment_len);
    EXPECT_EQ(comment_len, 0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "[Content_Types].xml");  // written order
    EXPECT_EQ(entries[1].name, "dir/中文.txt");
    EXPECT_EQ(entries[1].flags & 0x0800, 0x0800);  // UTF-8 name
    for (const auto& e : entries) {
        EXPECT_EQ(e.made_by >> 8, 3) << e.name;  // Unix
        // The upper 16 bits hold the Unix mode: a regular file with rw-r--r--.
        EXPECT_EQ(e.external >> 16, 0100644u) << e.name;
        EXPECT_EQ(e.time, 0) << e.name;
        // The year is stored from 1980 in the bits above the month, so year 0, month 1, day 1
        // gives 33.
        EXPECT_EQ(e.date, (1 << 5) | 1) << e.name;  // 1980-01-01
        EXPECT_EQ(e.flags & 0x0001, 0) << e.name;   // not encrypted
        EXPECT_EQ(e.comment_len, 0) << e.name;
    }
    EXPECT_EQ(entries[1].method, 8);
    EXPECT_EQ(entries[1].flags & 0x0006, 0);  // deflate at normal level
    EXPECT_EQ(files_in(t.path()), 1u);        // no temporary file left
}

TEST(ZipWriter, DuplicateNameIsRefusedAndEarlierEntriesKept) {
    TempDir t;
    auto w = ZipWriter::create(t / "d.zip");
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_zip_entry(*w, "a.txt", "1"));
    // The refused duplicate must not spoil the writer: finish still succeeds and the first
    // content, "1", stays.
    const auto dup = write_zip_entry(*w, "a.txt", "2");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().starts_with("创建压缩条目 a.txt 失败: ")) << dup.error();
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(read_back(t / "d.zip"), (std::map<std::string, std::string>{{"a.txt", "1"}}));
}

TEST(ZipWriter, UnfinishedWriterLeavesEarlierFileAlone) {
    TempDir t;
    write_file(t / "keep.zip", "earlier contents");
    {
        // The writer goes out of scope without finish, and its destructor has to remove the
        // temporary file and leave the target as it was.
        auto w = ZipWriter::create(t / "keep.zip");
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_zip_entry(*w, "a", "b"));
        EXPECT_EQ(files_in(t.path()), 2u);  // the temporary file beside it
    }
    EXPECT_EQ(read_file(t / "keep.zip"), "earlier contents");
    EXPECT_EQ(files_in(t.path()), 1u);
}

TEST(ZipWriter, EmptyArchiveIsValidAndCreateFailureIsReported) {
    TempDir t;
    auto w = ZipWriter::create(t / "e.zip");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->finish());
    EXPECT_TRUE(read_back(t / "e.zip").empty());
    // With no entries only the end record remains, which is 22 bytes without a comment.
    EXPECT_EQ(fs::file_size(t / "e.zip"), 22u);

    // The missing folder shows up at create already, before any entry is written.
    const auto missing = ZipWriter::create(t / "no/such/dir/x.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(EscapeXmlText, EntitiesAndControlCharacters) {
    // The literal is split because "\x0ca" would be read as one longer hex escape.
    EXPECT_EQ(escape_xml_text("\x0c"
                              "a\x7f"),
              "a");
    EXPECT_EQ(escape_xml_text("<a href=\"x\">&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
    // Tab, line feed and carriage return stay while U+0001 and U+0085 go. U+00A0 shares its first
    // byte, C2, with U+0085 and is kept, so the decision falls on whole characters, not on bytes.
    EXPECT_EQ(escape_xml_text("t\tl\nr\r\x01\xC2\x85中\xC2\xA0"), "t\tl\nr\r中\xC2\xA0");
}
