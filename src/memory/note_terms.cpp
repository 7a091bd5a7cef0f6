#include "memory/note_terms.hpp"

#include <cmath>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tq::memory {
namespace {

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_word_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

struct Tokenizer {
    std::vector<std::string> terms;
    std::string word;
    std::vector<char32_t> run;

    void end_word() {
        if (word.size() >= 2) terms.push_back(word);
        word.clear();
    }

    void flush_run() {
        if (run.size() == 1) {
            std::string t;
            util::append_utf8(t, run[0]);
            terms.push_back(std::move(t));
        } else {
            for (size_t i = 0; i + 1 < run.size(); ++i) {
                std::string t;
                util::append_utf8(t, run[i]);
                util::append_utf8(t, run[i + 1]);
                terms.push_back(std::move(t));
            }
        }
        run.clear();
    }
};

}  // namespace

std::vector<std::string> tokenize_terms(std::string_view text) {
    const std::string lower = util::to_lower_unicode(text);
    Tokenizer tk;
    for (size_t at = 0; at < lower.size();) {
        const util::Utf8Step step = util::decode_utf8(lower, at);
        at += step.length ? step.length : 1;
        const char32_t c = step.code_point;
        if (is_word_char(c)) {
            tk.flush_run();
            tk.word.push_back(static_cast<char>(c));
        } else if (is_cjk(c)) {
            tk.end_word();
            tk.run.push_back(c);
        } else {
            tk.end_word();
            tk.flush_run();
        }
    }
    tk.end_word();
    tk.flush_run();
    return std::move(tk.terms);
}

HashVector hash_terms_256(const std::vector<std::string>& terms) {
    HashVector v{};
    for (const std::string& term : terms) {
        const std::string digest = util::sha256(term);
        const auto index = static_cast<unsigned char>(digest[1]);
        const auto sign_byte = static_cast<unsigned char>(digest[2]);
        v[index] += (sign_byte % 2 == 0) ? 1.0f : -1.0f;
    }
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::sqrt(sum);
    if (norm > 0.000001f)
        for (float& x : v) x /= norm;
    return v;
}

HashVector hash_vector_256(std::string_view text) { return hash_terms_256(tokenize_terms(text)); }

}  // namespace tq::memory
