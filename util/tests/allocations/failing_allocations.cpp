#include "allocations/failing_allocations.hpp"

#include <cstdlib>

namespace {

// Constant-initialised and trivial: reading it in operator new runs no
// initialiser and allocates nothing.
struct injection {
    bool armed;
    bool failed;
    bool then_fail;
    std::size_t count;
    std::size_t fail_at;
};
thread_local injection t_injection{};

// Whether this allocation of the thread is to fail.
bool injected_failure()
{
    injection& state = t_injection;
    if (!state.armed)
        return false;
    const std::size_t n = state.count++;
    if (n == state.fail_at || (state.then_fail && n > state.fail_at)) {
        state.failed = true;
        return true;
    }
    return false;
}

void* allocate(std::size_t size, std::size_t alignment)
{
    if (injected_failure())
        throw std::bad_alloc();
    if (size == 0)
        size = 1;
    for (;;) {
        void* block = nullptr;
        if (alignment <= alignof(std::max_align_t)) {
            block = std::malloc(size);
        } else if (posix_memalign(&block, alignment, size) != 0) {
            block = nullptr;
        }
        if (block != nullptr)
            return block;
        // As the library's operator: the handler frees memory or throws.
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept
{
    try {
        return allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

namespace vyro::testing {

failing_allocations::failing_allocations(std::size_t fail_at, then_t then)
{
    t_injection = {true, false, then == then_t::fail, 0, fail_at};
}

failing_allocations::~failing_allocations() { t_injection.armed = false; }

std::size_t failing_allocations::count() const { return t_injection.count; }

bool failing_allocations::failed() const { return t_injection.failed; }

}  // namespace vyro::testing

// What the libraries leak when an allocation fails, for LeakSanitizer to
// pass over in this program: protobuf 3.21's DynamicMessage::New takes the
// block for a message, then builds the message in it, and loses the block
// when that throws. (A program without the sanitizer never asks.)
extern "C" const char* __lsan_default_suppressions() { return "leak:google::protobuf::DynamicMessage::New\n"; }

// Every replaceable form, so that no sanitizer's or library's operator is
// left to pair with ours.
void* operator new(std::size_t size) { return allocate(size, plain); }
void* operator new[](std::size_t size) { return allocate(size, plain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, plain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, plain); }
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
