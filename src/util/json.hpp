#pragma once
// The one JSON reader and the writers of the program.
//
// Reading is strict: leading U+FEFF marks are skipped, whitespace may surround
// the value, anything after it is an error, as are nesting deeper than 128,
// duplicate keys and empty text. Errors read like "expected value at line 1
// column 5".
//
// Records are plain structs that declare their fields once:
//
//     struct Notice { std::string kind, level, text; };
//     const tq::json::Record<Notice>& json_record(const Notice*);  // next to the struct
//
//     const tq::json::Record<Notice>& json_record(const Notice*) {   // in the .cpp
//         static const tq::json::Record<Notice> r("Notice", {
//             tq::json::required("kind", &Notice::kind),
//             tq::json::defaulted("level", &Notice::level, "info"),
//             tq::json::defaulted("text", &Notice::text),
//         });
//         return r;
//     }
//
// and are then read with read_text<T>/read_value<T> and written with
// write_value/write_compact/write_pretty. Fields are written in declaration
// order, every field every time; an empty std::optional is written as null.
// A `float` field is written in its shortest float32 form (0.3, not
// 0.30000001192092896). Free-form `Json` members and std::map members are
// written with keys in ascending byte order.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace tq::json {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------- reading

// Parses one JSON text strictly; keys keep their document order.
Result<Json> parse(std::string_view text);

// ---------------------------------------------------------------- writing
// The lossy writers never fail: a string holding invalid UTF-8 is written
// with U+FFFD in place of each bad sequence.

// 2-space indent, ": ", [] and {} when empty, no final newline.
std::string write_pretty(const Json& value);
// No whitespace outside strings.
std::string write_compact(const Json& value);
// Compact text for command replies.
inline std::string write_reply(const Json& value) { return write_compact(value); }
// Compact with keys sorted at every level; the input of content hashes.
std::string write_canonical(const Json& value);

enum class Style { compact, pretty };
// Refuses invalid UTF-8 instead of repairing it; for store files, where a
// silent change would be a silent loss.
Result<std::string> write_checked(const Json& value, Style style);

// The bytes the writers above give `s` as a string, quotes included (for
// valid UTF-8): what a text will cost once written, known before it is.
size_t written_string_size(std::string_view s);

// Sorts object keys in ascending byte order at every level.
void sort_keys(Json& value);
Json sorted(Json value);

// The double that prints as the float's shortest form (0.3f -> 0.3).
double float32_value(float f);

// Writes typed values straight to text: the pretty and the compact form at
// once (either may be left out), without building a Json value first. The
// texts equal write_checked(write_value(v), style); invalid UTF-8 is refused
// the same way.
class TextOut {
  public:
    TextOut(std::string* pretty, std::string* compact) : pretty_(pretty), compact_(compact) {}

    // Invalid UTF-8 becomes U+FFFD instead of an error, as in command
    // replies, where one bad stored text must not fail the whole answer.
    void replace_invalid_utf8() { lossy_ = true; }

    void null_value();
    void boolean(bool v);
    void integer(int64_t v);
    void unsigned_integer(uint64_t v);
    void number(double v);
    void string(std::string_view s);
    // A free-form value, written with its object keys in ascending byte order.
    void free_form(const Json& v);
    // A value written as it stands, keys in their order.
    void value(const Json& v);
    // A container: begin with whether it is empty, element()/key() before
    // each member, then end.
    void begin_array(bool empty);
    void element();
    void end_array(bool empty);
    void begin_object(bool empty);
    void key(std::string_view k);
    void end_object(bool empty);

    bool good() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    void raw(std::string_view s);
    void tree(const Json& v, bool sort);
    void open(char c, bool empty);
    void next_member();
    void close(char c, bool empty);

    std::string* pretty_;
    std::string* compact_;
    int level_ = 0;
    std::vector<bool> first_;
    std::string error_;
    bool lossy_ = false;
};

// ---------------------------------------------------------------- typed reading

namespace detail {
struct Span {
    size_t begin;  // offset of the value's first byte
    size_t end;    // offset just after its last byte
    size_t next;   // index of the span after this value's subtree
};
struct TextIndex {
    std::string_view text;    // the parsed text, leading marks removed
    std::vector<Span> spans;  // one per value, in document order
};
}  // namespace detail

// A value being read: either part of a parsed text (errors carry their
// position) or a bare Json value (errors without position).
class Source {
  public:
    explicit Source(const Json& value) : value_(&value) {}

    const Json& json() const { return *value_; }

    // A command's arguments: a null given for a field the record can do
    // without counts as that field left out, at every level below.
    Source with_null_as_absent() const {
        Source s = *this;
        s.null_as_absent_ = true;
        return s;
    }
    bool null_as_absent() const { return null_as_absent_; }

    // Calls f(key, child, index) for each element or member, in order; key is
    // empty for array elements. Stops at the first error.
    template <class F>
    Status each_child(F&& f) const;

    // "invalid type: integer `5`, expected a string" (+ position)
    std::string invalid_type(std::string_view expected) const;
    // "invalid value: integer `-1`, expected u64" (+ position)
    std::string invalid_value(std::string_view expected) const;
    // A message about the value as a whole, placed after its end.
    std::string at_end(std::string_view message) const;
    // An array with more elements than the record takes; `extra` is the first
    // element beyond them.
    std::string too_many_elements(const Source& extra) const;

  private:
    Source(const Json* value, const detail::TextIndex* index, size_t node)
        : value_(value), index_(index), node_(node) {}
    std::string placed(std::string message, size_t offset) const;
    size_t next_node(size_t node) const { return index_->spans[node].next; }

    const Json* value_;
    const detail::TextIndex* index_ = nullptr;
    size_t node_ = 0;
    bool null_as_absent_ = false;

    friend class Document;
};

// A parsed text that remembers where each value stood.
class Document {
  public:
    static Result<Document> parse(std::string_view text);
    Source root() const { return Source(&value_, &index_, 0); }
    const Json& value() const { return value_; }
    Json take() && { return std::move(value_); }

  private:
    Json value_;
    detail::TextIndex index_;
};

template <class F>
Status Source::each_child(F&& f) const {
    const bool object = value_->is_object();
    size_t node = node_ + 1;
    size_t i = 0;
    for (auto it = value_->cbegin(); it != value_->cend(); ++it, ++i) {
        std::string_view key = object ? std::string_view(it.key()) : std::string_view();
        Source child(&it.value(), index_, index_ ? node : 0);
        child.null_as_absent_ = null_as_absent_;
        Status st = f(key, child, i);
        if (!st) return st;
        if (index_) node = next_node(node);
    }
    return ok();
}

// How a type is read and written; specialise for types of your own.
template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------- records

struct FieldSpec {
    std::string_view key;  // a literal: must outlive the record
    bool required = false;
    std::function<Status(void* record, const Source& value)> read;
    std::function<Json(const void* record)> write;
    std::function<void(const void* record, TextOut& out)> emit;
    // Empty: a missing field keeps the value of a default-constructed record.
    std::function<void(void* record)> when_missing;
};

class RecordSpec {
  public:
    RecordSpec(std::string_view name, std::vector<FieldSpec> fields);
    // "struct Name"
    const std::string& name_text() const { return name_text_; }
    // "struct Name with N elements"
    const std::string& length_text() const { return length_text_; }
    const std::vector<FieldSpec>& fields() const { return fields_; }

  private:
    std::string name_text_;
    std::string length_text_;
    std::vector<FieldSpec> fields_;
};

template <class T>
struct Field {
    FieldSpec spec;
};

template <class T>
class Record : public RecordSpec {
  public:
    Record(std::string_view name, std::initializer_list<Field<T>> fields)
        : RecordSpec(name, specs(fields)) {}

  private:
    static std::vector<FieldSpec> specs(std::initializer_list<Field<T>> fields) {
        std::vector<FieldSpec> out;
        out.reserve(fields.size());
        for (const auto& f : fields) out.push_back(f.spec);
        return out;
    }
};

// A type is a record when `json_record(const T*)` is found for it.
template <class T>
concept IsRecord = requires(const T* p) {
    { json_record(p) } -> std::convertible_to<const RecordSpec&>;
};

namespace detail {
Status read_record(const RecordSpec& spec, const Source& src, void* out);
Json write_record(const RecordSpec& spec, const void* record);
void emit_record(const RecordSpec& spec, const void* record, TextOut& out);
}  // namespace detail

// Writes v to out: directly where its codec can, through its value where a
// codec of its own has no direct form.
template <class T>
void emit(TextOut& out, const T& v) {
    if constexpr (requires { Codec<T>::emit(out, v); })
        Codec<T>::emit(out, v);
    else
        out.value(Codec<T>::write(v));
}

namespace detail {

template <class T, class M>
FieldSpec field_spec(std::string_view key, M T::*member, bool required) {
    FieldSpec f;
    f.key = key;
    f.required = required;
    f.read = [member](void* r, const Source& s) {
        return Codec<M>::read(s, static_cast<T*>(r)->*member);
    };
    f.write = [member](const void* r) {
        return Codec<M>::write(static_cast<const T*>(r)->*member);
    };
    f.emit = [member](const void* r, TextOut& out) { emit(out, static_cast<const T*>(r)->*member); };
    return f;
}
}  // namespace detail

// A field the record cannot do without: "missing field `key`".
template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
    return {detail::field_spec(key, member, true)};
}

// A field that keeps the record's default value when missing.
template <class T, class M>
Field<T> defaulted(std::string_view key, M T::*member) {
    return {detail::field_spec(key, member, false)};
}

// A field that takes `missing` when missing (where that differs from the
// record's own default).
template <class T, class M, class V>
Field<T> defaulted(std::string_view key, M T::*member, V missing) {
    Field<T> f{detail::field_spec(key, member, false)};
    f.spec.when_missing = [member, value = M(std::move(missing))](void* r) {
        static_cast<T*>(r)->*member = value;
    };
    return f;
}

// ---------------------------------------------------------------- codecs

namespace detail {
Status read_string(const Source& s, std::string& out);
Status read_bool(const Source& s, bool& out);
Status read_unsigned(const Source& s, uint64_t max, std::string_view name, uint64_t& out);
Status read_signed(const Source& s, int64_t min, int64_t max, std::string_view name, int64_t& out);
Status read_double(const Source& s, std::string_view name, double& out);
Status read_free(const Source& s, Json& out);
Status expect(const Source& s, Json::value_t type, std::string_view name);
Json write_double(double v);

template <class I>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}
}  // namespace detail

template <>
struct Codec<std::string> {
    static Status read(const Source& s, std::string& out) { return detail::read_string(s, out); }
    static Json write(const std::string& v) { return v; }
    static void emit(TextOut& out, const std::string& v) { out.string(v); }
};

template <>
struct Codec<bool> {
    static Status read(const Source& s, bool& out) { return detail::read_bool(s, out); }
    static Json write(bool v) { return v; }
    static void emit(TextOut& out, bool v) { out.boolean(v); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static Status read(const Source& s, I& out) {
        if constexpr (std::is_signed_v<I>) {
            int64_t v = 0;
            TRY_VOID(detail::read_signed(s, std::numeric_limits<I>::min(),
                                         std::numeric_limits<I>::max(), detail::int_name<I>(), v));
            out = static_cast<I>(v);
        } else {
            uint64_t v = 0;
            TRY_VOID(
                detail::read_unsigned(s, std::numeric_limits<I>::max(), detail::int_name<I>(), v));
            out = static_cast<I>(v);
        }
        return ok();
    }
    static Json write(I v) { return v; }
    static void emit(TextOut& out, I v) {
        if constexpr (std::is_signed_v<I>)
            out.integer(v);
        else
            out.unsigned_integer(v);
    }
};

template <>
struct Codec<double> {
    static Status read(const Source& s, double& out) { return detail::read_double(s, "f64", out); }
    static Json write(double v) { return detail::write_double(v); }
    static void emit(TextOut& out, double v) { out.number(v); }
};

template <>
struct Codec<float> {
    static Status read(const Source& s, float& out) {
        double v = 0;
        TRY_VOID(detail::read_double(s, "f32", v));
        out = static_cast<float>(v);
        return ok();
    }
    static Json write(float v) { return detail::write_double(float32_value(v)); }
    static void emit(TextOut& out, float v) { out.number(float32_value(v)); }
};

// Free-form values: any JSON, keys kept in ascending byte order.
template <>
struct Codec<Json> {
    static Status read(const Source& s, Json& out) { return detail::read_free(s, out); }
    static Json write(const Json& v) { return sorted(v); }
    static void emit(TextOut& out, const Json& v) { out.free_form(v); }
};

template <class U>
struct Codec<std::optional<U>> {
    static Status read(const Source& s, std::optional<U>& out) {
        if (s.json().is_null()) {
            out.reset();
            return ok();
        }
        U v{};
        TRY_VOID(Codec<U>::read(s, v));
        out = std::move(v);
        return ok();
    }
    static Json write(const std::optional<U>& v) { return v ? Codec<U>::write(*v) : Json(nullptr); }
    static void emit(TextOut& out, const std::optional<U>& v) {
        if (v)
            Codec<U>::emit(out, *v);
        else
            out.null_value();
    }
};

template <class U>
struct Codec<std::vector<U>> {
    static Status read(const Source& s, std::vector<U>& out) {
        TRY_VOID(detail::expect(s, Json::value_t::array, "a sequence"));
        std::vector<U> items;
        items.reserve(s.json().size());
        TRY_VOID(s.each_child([&](std::string_view, const Source& c, size_t) -> Status {
            U item{};
            TRY_VOID(Codec<U>::read(c, item));
            items.push_back(std::move(item));
            return ok();
        }));
        out = std::move(items);
        return ok();
    }
    static Json write(const std::vector<U>& v) {
        Json arr = Json::array();
        for (const auto& item : v) arr.push_back(Codec<U>::write(item));
        return arr;
    }
    static void emit(TextOut& out, const std::vector<U>& v) {
        out.begin_array(v.empty());
        for (const auto& item : v) {
            out.element();
            Codec<U>::emit(out, item);
        }
        out.end_array(v.empty());
    }
};

template <class U>
struct Codec<std::map<std::string, U>> {
    static Status read(const Source& s, std::map<std::string, U>& out) {
        TRY_VOID(detail::expect(s, Json::value_t::object, "a map"));
        std::map<std::string, U> items;
        TRY_VOID(s.each_child([&](std::string_view key, const Source& c, size_t) -> Status {
            U item{};
            TRY_VOID(Codec<U>::read(c, item));
            items.emplace(std::string(key), std::move(item));
            return ok();
        }));
        out = std::move(items);
        return ok();
    }
    static Json write(const std::map<std::string, U>& v) {
        Json obj = Json::object();
        for (const auto& [key, item] : v) obj[key] = Codec<U>::write(item);
        return obj;
    }
    static void emit(TextOut& out, const std::map<std::string, U>& v) {
        out.begin_object(v.empty());
        for (const auto& [key, item] : v) {
            out.key(key);
            Codec<U>::emit(out, item);
        }
        out.end_object(v.empty());
    }
};

template <IsRecord T>
struct Codec<T> {
    static Status read(const Source& s, T& out) {
        // Read into a fresh record so a failure leaves `out` as it was and
        // missing fields take the defaults, not earlier contents.
        T fresh{};
        TRY_VOID(detail::read_record(json_record(static_cast<const T*>(nullptr)), s, &fresh));
        out = std::move(fresh);
        return ok();
    }
    static Json write(const T& v) {
        return detail::write_record(json_record(static_cast<const T*>(nullptr)), &v);
    }
    static void emit(TextOut& out, const T& v) {
        detail::emit_record(json_record(static_cast<const T*>(nullptr)), &v, out);
    }
};

// ---------------------------------------------------------------- typed entry points

// Reads T from JSON text; errors carry " at line L column C".
template <class T>
Result<T> read_text(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) return fail(std::move(doc).error());
    T out{};
    TRY_VOID(Codec<T>::read(doc->root(), out));
    return out;
}

// Reads T from a parsed value, with the same messages and no position.
template <class T>
Result<T> read_value(const Json& value) {
    T out{};
    TRY_VOID(Codec<T>::read(Source(value), out));
    return out;
}

// Reads T from a command's argument value: a null given for a field the
// record can do without is that field left out.
template <class T>
Result<T> read_argument(const Json& value) {
    T out{};
    TRY_VOID(Codec<T>::read(Source(value).with_null_as_absent(), out));
    return out;
}

// The value form in declared order.
template <class T>
Json write_value(const T& v) {
    return Codec<T>::write(v);
}

template <class T>
requires(!std::is_same_v<std::decay_t<T>, Json>) std::string write_compact(const T& v) {
    return write_compact(Codec<T>::write(v));
}

template <class T>
requires(!std::is_same_v<std::decay_t<T>, Json>) std::string write_pretty(const T& v) {
    return write_pretty(Codec<T>::write(v));
}

// write_checked(write_value(v), style) without the Json value in between.
template <class T>
Result<std::string> write_text_checked(const T& v, Style style) {
    std::string text;
    TextOut out(style == Style::pretty ? &text : nullptr, style == Style::compact ? &text : nullptr);
    Codec<T>::emit(out, v);
    if (!out.good()) return fail(out.error());
    return text;
}

// Both forms in one pass.
template <class T>
Status write_texts_checked(const T& v, std::string& pretty, std::string& compact) {
    pretty.clear();
    compact.clear();
    TextOut out(&pretty, &compact);
    Codec<T>::emit(out, v);
    if (!out.good()) return fail(out.error());
    return ok();
}

}  // namespace tq::json
