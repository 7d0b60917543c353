#pragma once

#include <string_view>

namespace pimlet::pocket_tts {

// 2 when the processor and the operating system run AVX2 code, else 1.
int probe_simd();

// Vector width of the custom operators' kernels: 0 plain, 1 128-bit, 2 256-bit. The probe's level,
// lowered (never raised) by "PIMLET_POCKET_SIMD"; 0 off x86-64. Fixed on the first call.
int simd_level();

// 0 plain attention, 1 to 3 optimised paths; "PIMLET_POCKET_ATTN", else 2. Fixed on the first call.
int attention_mode();

// The priority rule of a variable read now: exactly one digit gives that digit, anything else 1.
int read_thread_priority(std::string_view variable);

// "PIMLET_POCKET_THREAD_PRIORITY" under read_thread_priority, read once per process.
int thread_priority();

// Raises the calling synthesis thread's priority when the setting is above 0. Done at most once
// per thread, so a thread that serves many requests does not climb further each time.
void raise_synthesis_thread_priority();

}  // namespace pimlet::pocket_tts
