#include "workspace/line_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace tq::workspace {

namespace {

// Beyond this many differences the middle of the two texts is shown as one
// replacement: the search's memory grows with the square of the count, and
// a preview of such a rewrite is read as a rewrite anyway.
constexpr int64_t kMaxEditDistance = 2000;

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

struct Line {
    std::string_view text;
    bool complete;  // followed by a line break

    bool operator==(const Line&) const = default;
};

std::vector<Line> cut_lines(std::string_view text) {
    std::vector<Line> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            out.push_back({text.substr(pos), false});
            break;
        }
        out.push_back({text.substr(pos, lf - pos), true});
        pos = lf + 1;
    }
    return out;
}

enum class OpKind { Equal, Delete, Insert };

struct Op {
    OpKind kind;
    size_t old_index;  // the old line (Equal, Delete)
    size_t new_index;  // the new line (Equal, Insert)
};

// Myers' greedy search for a shortest edit script between a[lo_a, hi_a) and
// b[lo_b, hi_b); false when it needs more than kMaxEditDistance edits.
bool myers(const std::vector<Line>& a, size_t lo_a, size_t hi_a, const std::vector<Line>& b,
           size_t lo_b, size_t hi_b, std::vector<Op>& out) {
    const int64_t n = static_cast<int64_t>(hi_a - lo_a);
    const int64_t m = static_cast<int64_t>(hi_b - lo_b);
    const int64_t max_d = std::min(n + m, kMaxEditDistance);
    const int64_t offset = max_d + 1;
    std::vector<int64_t> v(static_cast<size_t>(2 * max_d + 3), 0);
    std::vector<std::vector<int64_t>> trace;  // v[-d..d] after each step d
    auto at = [&](int64_t k) -> int64_t& { return v[static_cast<size_t>(k + offset)]; };
    auto eq = [&](int64_t x, int64_t y) {
        return a[lo_a + static_cast<size_t>(x)] == b[lo_b + static_cast<size_t>(y)];
    };

    int64_t found = -1;
    for (int64_t d = 0; d <= max_d && found < 0; ++d) {
        for (int64_t k = -d; k <= d; k += 2) {
            int64_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
            int64_t y = x - k;
            while (x < n && y < m && eq(x, y)) ++x, ++y;
            at(k) = x;
            if (x >= n && y >= m) found = d;
        }
        trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    }
    if (found < 0) return false;

    std::vector<Op> rev;
    int64_t x = n, y = m;
    auto emit = [&](OpKind kind, int64_t ox, int64_t oy) {
        rev.push_back({kind, lo_a + static_cast<size_t>(ox), lo_b + static_cast<size_t>(oy)});
    };
    for (int64_t d = found; d > 0; --d) {
        const auto& prev = trace[static_cast<size_t>(d - 1)];
        auto pv = [&](int64_t k) { return prev[static_cast<size_t>(k + d - 1)]; };
        const int64_t k = x - y;
        const int64_t prev_k = (k == -d || (k != d && pv(k - 1) < pv(k + 1))) ? k + 1 : k - 1;
        const int64_t prev_x = pv(prev_k);
        const int64_t prev_y = prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            --x, --y;
            emit(OpKind::Equal, x, y);
        }
        if (x == prev_x) emit(OpKind::Insert, x, y - 1);
        else emit(OpKind::Delete, x - 1, y);
        x = prev_x;
        y = prev_y;
    }
    while (x > 0 && y > 0) {
        --x, --y;
        emit(OpKind::Equal, x, y);
    }
    out.insert(out.end(), rev.rbegin(), rev.rend());
    return true;
}

std::vector<Op> edit_script(const std::vector<Line>& a, const std::vector<Line>& b) {
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;

    std::vector<Op> ops;
    for (size_t i = 0; i < prefix; ++i) ops.push_back({OpKind::Equal, i, i});
    const size_t hi_a = a.size() - suffix, hi_b = b.size() - suffix;
    if (!myers(a, prefix, hi_a, b, prefix, hi_b, ops)) {
        for (size_t i = prefix; i < hi_a; ++i) ops.push_back({OpKind::Delete, i, prefix});
        for (size_t j = prefix; j < hi_b; ++j) ops.push_back({OpKind::Insert, hi_a, j});
    }
    for (size_t i = 0; i < suffix; ++i) ops.push_back({OpKind::Equal, hi_a + i, hi_b + i});

    // Within each run of changes the removed lines come before the added ones.
    for (size_t i = 0; i < ops.size();) {
        if (ops[i].kind == OpKind::Equal) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < ops.size() && ops[j].kind != OpKind::Equal) ++j;
        std::stable_partition(ops.begin() + static_cast<std::ptrdiff_t>(i),
                              ops.begin() + static_cast<std::ptrdiff_t>(j),
                              [](const Op& op) { return op.kind == OpKind::Delete; });
        i = j;
    }
    return ops;
}

std::string range_text(size_t before, size_t count) {
    // An empty range names the line before it; a single line has no count.
    if (count == 0) return fmt::format("{},0", before);
    if (count == 1) return fmt::format("{}", before + 1);
    return fmt::format("{},{}", before + 1, count);
}

}  // namespace

std::vector<std::string> unified_diff_lines(std::string_view old_text, std::string_view new_text,
                                            std::string_view old_name, std::string_view new_name,
                                            size_t context) {
    const std::vector<Line> a = cut_lines(old_text);
    const std::vector<Line> b = cut_lines(new_text);
    const std::vector<Op> ops = edit_script(a, b);

    std::vector<size_t> changes;
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind != OpKind::Equal) changes.push_back(i);
    if (changes.empty()) return {};

    std::vector<std::string> out;
    out.push_back(fmt::format("--- {}", old_name));
    out.push_back(fmt::format("+++ {}", new_name));

    size_t c = 0;
    while (c < changes.size()) {
        // A hunk runs on while the gap of unchanged lines between two changes
        // is short enough for their contexts to meet.
        size_t last = c;
        while (last + 1 < changes.size() && changes[last + 1] - changes[last] - 1 <= 2 * context)
            ++last;
        const size_t first_op = changes[c] >= context ? changes[c] - context : 0;
        const size_t end_op = std::min(ops.size(), changes[last] + context + 1);

        // Lines of each side that lie before the hunk.
        size_t old_before = 0, new_before = 0;
        for (size_t i = 0; i < first_op; ++i) {
            if (ops[i].kind != OpKind::Insert) ++old_before;
            if (ops[i].kind != OpKind::Delete) ++new_before;
        }
        size_t old_count = 0, new_count = 0;
        std::vector<std::string> body;
        for (size_t i = first_op; i < end_op; ++i) {
            const Op& op = ops[i];
            const Line& line = op.kind == OpKind::Insert ? b[op.new_index] : a[op.old_index];
            const char tag = op.kind == OpKind::Equal ? ' ' : op.kind == OpKind::Delete ? '-' : '+';
            if (op.kind != OpKind::Insert) ++old_count;
            if (op.kind != OpKind::Delete) ++new_count;
            body.push_back(fmt::format("{}{}", tag, line.text));
            if (!line.complete) body.emplace_back(kNoNewline);
        }
        out.push_back(fmt::format("@@ -{} +{} @@", range_text(old_before, old_count),
                                  range_text(new_before, new_count)));
        out.insert(out.end(), std::make_move_iterator(body.begin()),
                   std::make_move_iterator(body.end()));
        c = last + 1;
    }
    return out;
}

}  // namespace tq::workspace
