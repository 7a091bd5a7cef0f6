// Page reading and search parsing on a 2 MiB page: html_to_text over an
// article with scripts and styles, and the DuckDuckGo parser over a full
// results page and over one that holds no result (every anchor looked at).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "tools/web_tools.hpp"

namespace {

// 2 × 1,048,576 = 2,097,152 bytes. The builders below test the size before each append, so a page
// ends past this by less than one block plus its closing tags.
constexpr size_t kPageBytes = 2u << 20;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid and later calls cost no rebuild.
const std::string& article_page() {
    static const std::string page = [] {
        std::string p = "<html><head><style>body{margin:0}</style></head><body>";
        // The script's string holds an unclosed `<i>`, which is script text and not markup by
        // HTML's rules.
        for (size_t i = 0; p.size() < kPageBytes; ++i)
            p += fmt::format(
                "<div class=\"para\"><h2>第 {} 节 Section</h2><p>Some <b>bold</b> text &amp; more "
                "text, 中文段落内容&nbsp;继续。</p><script>var n{} = '<i>';</script>"
                "<a href=\"/link/{}\">link</a></div>\n",
                i, i, i);
        return p + "</body></html>";
    }();
    return page;
}

std::string ddg_page(bool with_results) {
    std::string p = "<html><body><div id=\"links\">";
    for (size_t i = 0; p.size() < kPageBytes; ++i) {
        // Two anchors a block, title and snippet, with the same percent-encoded target: block 7
        // has both ending in `%2F7`.
        if (with_results)
            p += fmt::format(
                "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" "
                "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F{}&amp;rut=x\">Result <b>{}</b></a></h2>"
                "<a class=\"result__snippet\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F{}\">"
                "Snippet text for result {} with <b>words</b>.</a></div>\n",
                i, i, i, i);
        else
            p += fmt::format("<div class=\"ad\"><a class=\"badge--ad\" href=\"/y.js?ad={}\">Sponsored {}</a></div>\n", i, i);
    }
    return p + "</div></body></html>";
}

void BM_HtmlToText(benchmark::State& state) {
    const auto& page = article_page();
    for (auto _ : state) benchmark::DoNotOptimize(tq::tools::html_to_text(page));
    // Total over all iterations: 10 passes over the page count as about 20 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToText)->Unit(benchmark::kMillisecond);

void BM_DuckDuckGoParse(benchmark::State& state) {
    // Static because the library may call this function several times while settling the iteration
    // count; both pages are built before the timed loop, whichever argument comes first.
    static const std::string results = ddg_page(true), empty = ddg_page(false);
    const auto& page = state.range(0) ? results : empty;
    for (auto _ : state) benchmark::DoNotOptimize(tq::tools::parse_duckduckgo_html(page));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    state.SetLabel(state.range(0) ? "results page" : "page without results");
}
BENCHMARK(BM_DuckDuckGoParse)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
