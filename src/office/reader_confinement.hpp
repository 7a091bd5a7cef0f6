#pragma once
// What the process that reads one outside file is held to. It applies this
// to itself before it reads a byte, so a parser the file has taken over
// reaches nothing but the descriptors it was handed and the work folder
// made for that read; whatever it starts (the PDF text-layer extractor, the
// OCR helper) inherits all of it and stays in the read's process group, so
// it ends with the read.
#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace tq::office {

// The limits and confinement of one read, in this order:
//  - the CPU and memory limits;
//  - the runtime, temporary and home folders become `work_dir`, and children
//    stay in this process's group;
//  - Landlock (where the kernel has it): reading the system libraries, the
//    fonts, PDF and OCR data and our own folder; running only the loader,
//    pdftotext and the OCR helper; writing only `work_dir`; no TCP, and no
//    signal, trace or abstract socket reaching outside the read;
//  - no new privileges, and a system call filter refusing sockets, socket
//    pairs, io_uring, tracing, other processes' memory and a new group or
//    session.
// Answers the Landlock ABI applied (0: the kernel has none). The caller is
// single-threaded and already leads the read's process group.
Result<int> enter_read(uint64_t memory_bytes, uint64_t cpu_seconds,
                       const std::filesystem::path& work_dir);

// The pre-started reader's own filter: no new sockets of any family; it
// only passes on the descriptors it is handed.
Status close_reader_network();

}  // namespace tq::office
