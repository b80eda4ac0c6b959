#pragma once
// Facts about the machine.

namespace vyro::kit::system_info {

// The number of processors online (at least 1), or the count set by
// set_cpu_count_override.
unsigned cpu_count();

// Makes cpu_count() answer `count` (0 restores the machine's own), so that
// rules built on the processor count can be tested on any machine.
void set_cpu_count_override(unsigned count);

// Sets the override for its own lifetime and restores the previous one.
class scoped_cpu_count {
public:
    explicit scoped_cpu_count(unsigned count);
    ~scoped_cpu_count();
    scoped_cpu_count(const scoped_cpu_count&) = delete;
    scoped_cpu_count& operator=(const scoped_cpu_count&) = delete;

private:
    unsigned m_previous;
};

}  // namespace vyro::kit::system_info
