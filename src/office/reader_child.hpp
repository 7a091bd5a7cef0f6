#pragma once
// Documents from outside are parsed in a child process, `tavro-reader` next
// to this executable: it reads one file from its stdin under a memory, CPU
// and time limit with no network, and writes its text and tables to a pipe
// whose size we bound. This process never parses the file; a child that
// dies or overruns is one error naming the file and the limit. The children
// have a small concurrency budget of their own.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "office/document_review.hpp"
#include "office/document_text.hpp"
#include "util/result.hpp"

namespace tq::office {

#if defined(__SANITIZE_ADDRESS__)
// A sanitised (test) build reads several times slower than a release one.
inline constexpr int kReaderSlowdown = 4;
#else
inline constexpr int kReaderSlowdown = 1;
#endif

struct ReaderLimits {
    uint64_t memory_bytes = 1'073'741'824;
    std::chrono::seconds cpu{20 * kReaderSlowdown};
    std::chrono::milliseconds wall{60'000 * kReaderSlowdown};
    // The answer's bytes: tables for the analysis store are the largest.
    size_t output_bytes = 67'108'864;
    // Children reading at once, and at most `per_source` of them for one
    // source, so a flood of attachments leaves turns for indexing and the
    // agent; pictures' recognitions have a share of their own, so a small
    // file does not wait behind them. An index or agent read that gets no turn within `queue_wait` is
    // answered busy: callers wait on shared task threads, which chat and
    // recall need too. The user's attachments wait in order up to `wall`.
    size_t concurrent = 4;
    size_t per_source = 2;
    std::chrono::milliseconds queue_wait{1'000 * kReaderSlowdown};
};

// Who asks for a read; each has its own share of the turns.
enum class ReadSource { attachment, indexing, agent };
inline constexpr size_t kReadSources = 3;

// The text of a document read in the child; with a store root its tables
// are loaded into the analysis store here. The same answer as
// document_bytes_to_text.
Result<DocumentText> read_document_text(std::string_view name, std::string_view bytes,
                                        const std::optional<std::filesystem::path>& store_root,
                                        ReadSource source);

// The review's reading of a document in the child (text cut to the preview).
Result<DocumentReading> read_reading_in_child(const std::string& format,
                                              const std::string& file_name, std::string bytes,
                                              ReadSource source);

// The printed text of one image as the OCR helper recognised it inside a
// read: the helper's language and its raw text.
struct ImageText {
    std::string language;
    std::string text;
};
Result<ImageText> read_image_text(const std::string& file_name, std::string bytes,
                                  ReadSource source);

// The program: next to this executable unless replaced (tests; an empty path
// puts the default back).
std::filesystem::path reader_program_path();
void set_reader_program_path(std::filesystem::path program);
// The pre-started reader's pid (-1 when none runs) and the pid of the
// process that read the last file through it (tests).
pid_t reader_server_pid();
pid_t last_reader_child_pid();
// The largest peak resident memory (KiB) of any read the pre-started reader
// has forked: they are not this process's children, so its own usage
// figures miss them.
long reader_children_peak_kib();
// What the largest answer since the last reset cost this process: its
// bytes and what decoding it charged (tests and benches).
size_t reader_answer_peak_bytes();
// The most bytes of answers this process held at once since the last reset
// (an answer is held until what was built from it is let go).
size_t reader_answers_held_peak_bytes();
void reset_reader_answer_peak();
// The user's attachments now waiting for a turn (tests).
size_t attachments_waiting();
// The limits every read uses from now on (tests and benches).
ReaderLimits reader_limits();
void set_reader_limits(const ReaderLimits& limits);
// Reads started from now on are held as on a kernel without Landlock
// (tests of the fallback); false puts the kernel's answer back.
void set_reader_without_landlock(bool without);

// The child's side: mode "text", "tables", "review" (with the review's
// format) or "ocr", the file's name and bytes; answers what goes to stdout.
std::string reader_child_answer(std::string_view mode, const std::string& format,
                                const std::string& name, std::string bytes);

// The child's exit status when an allocation failed.
inline constexpr int kReaderOutOfMemoryExit = 3;

}  // namespace tq::office
