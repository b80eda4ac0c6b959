#pragma once
// The processor's hint that a thread is spinning: it saves power and lets
// the other thread of a core run while a waiter polls.

namespace vyro::kit::detail {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace vyro::kit::detail
