#pragma once
// What the process that reads one outside file is held to. It applies this
// to itself before it reads a byte, so a parser the file has taken over
// reaches nothing but the descriptors it was handed and the work folder
// made for that read; whatever it starts (the PDF text-layer extractor, the
// OCR helper) inherits all of it and stays in the read's process group, so
// it ends with the read.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace tq::office {

// Tasks (processes and threads) one read may hold at once, itself and what
// it starts included: the read, pdftotext or the OCR helper, and their
// threads, with room to spare.
inline constexpr uint32_t kReadTasks = 64;

// The largest file one read may write (RLIMIT_FSIZE): above a document's
// bytes, an image handed to OCR and a font cache.
inline constexpr uint64_t kReadFileBytes = 64ULL << 20;

struct ReadScope {
    // The read leads user and pid namespaces of its own (fork_read made
    // them): its signals reach only its own processes, and its task count
    // is its own.
    bool own_namespaces = false;
    // The highest Landlock ABI to use; 0 takes the kernel's. Only the
    // confinement check lowers it, to try what an older kernel holds.
    int landlock_abi_cap = 0;
};

// Forks the process for one read: where the kernel lets us, into user and
// pid namespaces of its own, where the read is the first process (so what
// it starts ends with it) and keeps our uid and gid but no capability.
// Answers like fork; in the child `own_namespaces` says which it got. The
// confinement check alone passes `try_namespaces` false, to try what a
// kernel without user namespaces holds.
pid_t fork_read(bool& own_namespaces, bool try_namespaces = true);

// The limits and confinement of one read, in this order:
//  - the CPU, memory and file size limits, and kReadTasks (in its own
//    namespaces as they are, else above the user's current task count),
//    each hard, so the read cannot raise one;
//  - the runtime, temporary and home folders become `work_dir`, and children
//    stay in this process's group;
//  - Landlock (where the kernel has it): reading the system libraries, the
//    fonts, PDF and OCR data and our own folder; running only the loader,
//    pdftotext and the OCR helper; writing only `work_dir`; no TCP, and no
//    signal, trace or abstract socket reaching outside the read;
//  - no new privileges, and a system call filter that allows only the calls
//    reading, pdftotext and the OCR helper make, some in a narrow form only
//    (the list, with why, is in reader_confinement.cpp).
// Answers the Landlock ABI applied (0: the kernel has none). The caller is
// single-threaded and already leads the read's process group.
Result<int> enter_read(uint64_t memory_bytes, uint64_t cpu_seconds,
                       const std::filesystem::path& work_dir, const ReadScope& scope = {});

// The program loader a read may run: pdftotext and the OCR helper need it.
const char* read_loader_path();

// The pre-started reader's own filter: no new sockets of any family; it
// only passes on the descriptors it is handed.
Status close_reader_network();

}  // namespace tq::office
