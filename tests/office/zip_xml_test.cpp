/*
 * Runs small inputs built in memory through the streaming XML reader and the zip reader. Most XML
 * cases go through trace(), which turns the event stream and any error into one string, so a whole
 * parse compares at once whether it was fed in one piece or in chunks. The zip cases pack archives
 * with make_zip, then read them by index, by name, or through read_package_entries, which unpacks
 * only the selected parts and puts limits on their size.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "office/xml_events.hpp"
#include "office/zip_reader.hpp"
#include "support/zip_fixture.hpp"

namespace tq::office {
namespace {

// Events written one per line: "<a href=x>", "</a>", "<br/>", "'text'".
std::string trace(std::string_view xml, size_t chunk = 0) {
    // Declared before the reader because the handler appends to it by reference during every feed.
    std::string out;
    XmlEventReader reader([&](const XmlEvent& e) {
        switch (e.kind) {
        case XmlEventKind::Start:
        // Both kinds share the name and attributes and differ only in the ending, so `<br/>` gives
        // one line while `<t></t>` gives two.
        case XmlEventKind::Empty:
            out += "<" + std::string(e.local);
            for (const auto& a : e.attributes) out += fmt::format(" {}={}", a.local, a.value);
            out += e.kind == XmlEventKind::Empty ? "/>\n" : ">\n";
            break;
        case XmlEventKind::End: out += "</" + std::string(e.local) + ">\n"; break;
        case XmlEventKind::Text: out += "'" + std::string(e.text) + "'\n"; break;
        }
        return true;
    });
    Status fed = ok();
    // Zero means one feed of the whole text. Empty input leaves the chunk at zero too, but the
    // loop then never runs, so it cannot spin.
    if (chunk == 0) chunk = xml.size();
    // Testing `fed` stops at the first refusal, and substr shortens the last piece: 10 bytes in
    // chunks of 4 go in as 4, 4 and 2.
    for (size_t at = 0; at < xml.size() && fed; at += chunk) fed = reader.feed(xml.substr(at, chunk));
    // Input that merely ends too soon is found here. After a failed feed this is skipped, since it
    // would overwrite the first error.
    if (fed) fed = reader.finish();
    if (!fed) out += "error: " + fed.error();
    return out;
}

TEST(XmlEvents, EmptyElementsAreOneEventAndNamesLoseTheirPrefix) {
    // The namespace declaration is reported as an ordinary attribute, so xmlns:w="u" shows as w=u,
    // and &#x4E2D; must arrive as the UTF-8 for 中.
    const std::string xml = "<w:doc xmlns:w=\"u\"><w:p w:val=\"1\">a&amp;b&#x4E2D;</w:p><w:br/><w:t></w:t></w:doc>";
    const std::string expected =
        "<doc w=u>\n<p val=1>\n'a'\n'&'\n'b'\n'中'\n</p>\n<br/>\n<t>\n</t>\n</doc>\n";
    // Text may arrive in pieces; join consecutive pieces before comparing.
    auto joined = [](std::string s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            // Quote, newline, quote marks the seam between two text pieces; dropping it turns 'a',
            // '&', 'b' into 'a&b'. Skipping two here plus the loop's own step passes all three
            // characters.
            if (s.compare(i, 3, "'\n'") == 0) {
                i += 2;
                continue;
            }
            out.push_back(s[i]);
        }
        return out;
    };
    EXPECT_EQ(joined(trace(xml)), joined(expected));
    // Fed a byte at a time, the same events come out.
    EXPECT_EQ(joined(trace(xml, 1)), joined(expected));
}

TEST(XmlEvents, RefusesDoctypeDeepNestingAndMalformedInput) {
    const std::string laughs =
        "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>";
    EXPECT_NE(trace(laughs).find("error: XML 含有 DOCTYPE 声明"), std::string::npos);

    std::string deep;
    // `<=` opens one element more than the limit allows.
    for (size_t i = 0; i <= kXmlMaxDepth; ++i) deep += "<a>";
    EXPECT_NE(trace(deep).find("error: XML 嵌套超过 256 层"), std::string::npos);

    EXPECT_NE(trace("<a><b></a>").find("error: XML 格式错误"), std::string::npos);
    EXPECT_NE(trace("<a>").find("error: XML 格式错误"), std::string::npos);  // unfinished
}

// A token is scanned again with each further chunk until it ends, so one
// that runs past a megabyte of streamed input is refused; text delivers
// its pieces as it goes, and a text held whole is scanned only once.
TEST(XmlEvents, OneTokenPastAMegabyteIsRefusedWhenStreamed) {
    // Two MiB in 64 KiB chunks needs over 32 feeds, so an unfinished token crosses one MiB about
    // half way through.
    const std::string two_mib(2 << 20, 'c');
    const size_t chunk = 64 << 10;
    const std::string refused = "error: " + std::string(kXmlTokenTooLong);
    EXPECT_NE(trace("<r><!--" + two_mib + "--></r>", chunk).find(refused), std::string::npos);
    EXPECT_NE(trace("<r a=\"" + two_mib + "\"/>", chunk).find(refused), std::string::npos);
    EXPECT_EQ(trace("<r>" + two_mib + "</r>", chunk).find("error"), std::string::npos);
    // Many short comments each end a token.
    std::string comments;
    // Each comment is 24 bytes, 1,440,000 in all. That is more than a MiB, so the limit has to
    // count per token and not per document.
    for (int i = 0; i < 60'000; ++i) comments += "<!-- a short comment -->";
    EXPECT_EQ(trace("<r>" + comments + "</r>", chunk), "<r>\n</r>\n");
    size_t seen = 0;
    EXPECT_TRUE(
        read_xml("<r><!--" + two_mib + "--><x/></r>", [&](const XmlEvent&) { return ++seen > 0; }));
    // Start of r, the empty x and end of r; the comment raises no event.
    EXPECT_EQ(seen, 3u);
}

TEST(XmlEvents, HandlerStopsTheReadEarly) {
    int seen = 0;
    // The short circuit counts only empty elements. The second one makes `++seen < 2` false, which
    // stops the read before the third.
    XmlEventReader reader([&](const XmlEvent& e) { return e.kind != XmlEventKind::Empty || ++seen < 2; });
    EXPECT_TRUE(reader.feed("<r><x/><x/><x/>"));
    EXPECT_TRUE(reader.stopped());
    // r is still open, yet finishing after a requested stop is no error.
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(seen, 2);
}

TEST(ZipReader, ReadsByIndexAndNameWithinACap) {
    // The last field repeats the content, so 1 MiB of zeros times 64 declares 64 MiB without the
    // test holding that much.
    const auto bytes = test::make_zip({{"a.txt", "hello"}, {"dir/b.xml", "<b/>"}, {"zeros", std::string(1 << 20, '\0'), 64}});
    auto zip = ZipReader::open(bytes);
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_EQ(zip->entry_count(), 3u);
    EXPECT_EQ(zip->entry(1)->name, "dir/b.xml");
    EXPECT_EQ(zip->entry(2)->size, 64ull << 20);
    EXPECT_EQ(*zip->read(*zip->find("a.txt"), 100), "hello");
    // The cap cuts the result short; it does not make the read fail.
    EXPECT_EQ(*zip->read(*zip->find("a.txt"), 3), "hel");
    EXPECT_FALSE(zip->find("missing"));
    // 64 MiB of zeros are inflated only as far as asked.
    EXPECT_EQ(zip->read(2, 16 << 20)->size(), 16u << 20);

    EXPECT_FALSE(ZipReader::open("not a zip"));
    // A zip keeps its directory at the end, so the first half alone has none.
    EXPECT_FALSE(ZipReader::open(bytes.substr(0, bytes.size() / 2)));
}

TEST(PackageEntries, CapsPerPartAndInAll) {
    auto sheet = [](std::string name, size_t mib) {
        return test::ZipFixtureEntry{std::move(name), std::string(1 << 20, ' '), mib};
    };
    auto select = [](std::string_view n) { return n.starts_with("xl/"); };

    // One byte more than 16 MiB, in a single part.
    const auto declared = test::make_zip({{"xl/a.xml", std::string(16'777'217, ' ')}});
    EXPECT_EQ(read_package_entries(declared, select).error(), kPackageTooLarge);
    // Each part is 12 MiB, below the size refused above, so it is the sum of 36 MiB that fails.
    const auto three = test::make_zip({sheet("xl/1.xml", 12), sheet("xl/2.xml", 12), sheet("xl/3.xml", 12)});
    EXPECT_EQ(read_package_entries(three, select).error(), kPackageTooLarge);

    // Parts not selected are never inflated, however large.
    const auto fine = test::make_zip({sheet("big.bin", 64), {"xl/x.xml", "<x/>"}});
    auto parts = read_package_entries(fine, select);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].bytes, "<x/>");

    EXPECT_TRUE(read_package_entries("PK junk", select).error().starts_with("文档 ZIP 容器损坏或格式无效: "));
}

}  // namespace
}  // namespace tq::office
