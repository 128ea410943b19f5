// One copy of a function per instruction set, the loader choosing one by
// cpuid (GCC's target_clones). None in the thread sanitizer's build: GCC
// instruments the chooser too, and the loader runs it before the sanitizer's
// runtime is up, which crashes every program at its start.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define TOLVAN_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define TOLVAN_TARGET_CLONES(...)
#endif
