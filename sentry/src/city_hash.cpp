/*
 * Turns a byte range into a 64-bit number with unsigned arithmetic that wraps. The length picks
 * the route: up to 16, 17 to 32 and 33 to 64 bytes have formulas of their own, and longer input
 * runs through a loop over 64-byte chunks. Odd lengths get no padding; loads counted back from the
 * end overlap earlier ones instead. Nothing is kept between calls.
 */
#include "city_hash.hpp"

#include <cstring>
#include <utility>

namespace vyro::crash_reporting {

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;
constexpr u64 k3 = 0xc949d7c7509e6557ULL;

// Loads are little-endian, as on the machines the hash is defined for.
u64 fetch64(const char* p)
{
    u64 result;
    // Copying the bytes works at any address; reading through a cast pointer would need an aligned
    // one.
    std::memcpy(&result, p, sizeof result);
    return result;
}

u32 fetch32(const char* p)
{
    u32 result;
    std::memcpy(&result, p, sizeof result);
    return result;
}

// A shift of 0 is handled apart because the other branch would then shift left by 64, which is
// undefined for a 64-bit value.
u64 rotate(u64 value, int shift) { return shift == 0 ? value : ((value >> shift) | (value << (64 - shift))); }
// The shift must lie in 1 to 63; the one caller passes a length from 9 to 16.
u64 rotate_by_at_least_1(u64 value, int shift) { return (value >> shift) | (value << (64 - shift)); }
u64 shift_mix(u64 value) { return value ^ (value >> 47); }

u64 hash_128_to_64(u64 low, u64 high)
{
    constexpr u64 mul = 0x9ddfea08eb382d69ULL;
    u64 a = (low ^ high) * mul;
    a ^= (a >> 47);
    u64 b = (high ^ a) * mul;
    b ^= (b >> 47);
    b *= mul;
    return b;
}

u64 hash_len_16(u64 u, u64 v) { return hash_128_to_64(u, v); }

u64 hash_len_0_to_16(const char* s, std::size_t len)
{
    if (len > 8) {
        // With 9 bytes the two loads cover bytes 0 to 7 and 1 to 8, so none is missed.
        const u64 a = fetch64(s);
        const u64 b = fetch64(s + len - 8);
        return hash_len_16(a, rotate_by_at_least_1(b + len, static_cast<int>(len))) ^ b;
    }
    if (len >= 4) {
        const u64 a = fetch32(s);
        return hash_len_16(len + (a << 3), fetch32(s + len - 4));
    }
    if (len > 0) {
        // Length 1 reads the same byte three times, length 2 reads bytes 0, 1 and 1. Unsigned char
        // keeps bytes above 127 from turning negative.
        const auto a = static_cast<unsigned char>(s[0]);
        const auto b = static_cast<unsigned char>(s[len >> 1]);
        const auto c = static_cast<unsigned char>(s[len - 1]);
        const u32 y = static_cast<u32>(a) + (static_cast<u32>(b) << 8);
        const u32 z = static_cast<u32>(len) + (static_cast<u32>(c) << 2);
        return shift_mix(y * k2 ^ z * k3) * k2;
    }
    // Empty input gives this constant without reading s.
    return k2;
}

u64 hash_len_17_to_32(const char* s, std::size_t len)
{
    const u64 a = fetch64(s) * k1;
    const u64 b = fetch64(s + 8);
    const u64 c = fetch64(s + len - 8) * k2;
    const u64 d = fetch64(s + len - 16) * k0;
    return hash_len_16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

std::pair<u64, u64> weak_hash_len_32_with_seeds(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b)
{
    a += w;
    b = rotate(b + a + z, 21);
    const u64 c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

std::pair<u64, u64> weak_hash_len_32_with_seeds(const char* s, u64 a, u64 b)
{
    return weak_hash_len_32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

u64 hash_len_33_to_64(const char* s, std::size_t len)
{
    u64 z = fetch64(s + 24);
    u64 a = fetch64(s) + (len + fetch64(s + len - 16)) * k0;
    u64 b = rotate(a + z, 52);
    u64 c = rotate(a, 37);
    a += fetch64(s + 8);
    c += rotate(a, 7);
    a += fetch64(s + 16);
    const u64 vf = a + z;
    const u64 vs = b + rotate(a, 31) + c;
    // From here the last 32 bytes are mixed in; at length 33 they are bytes 1 to 32.
    a = fetch64(s + 16) + fetch64(s + len - 32);
    z = fetch64(s + len - 8);
    b = rotate(a + z, 52);
    c = rotate(a, 37);
    a += fetch64(s + len - 24);
    c += rotate(a, 7);
    a += fetch64(s + len - 16);
    const u64 wf = a + z;
    const u64 ws = b + rotate(a, 31) + c;
    const u64 r = shift_mix((vf + ws) * k2 + (wf + vs) * k0);
    return shift_mix(r * k0 + vs) * k2;
}

}  // namespace

std::uint64_t city_hash64(const char* s, std::size_t len)
{
    if (len <= 32)
        return len <= 16 ? hash_len_0_to_16(s, len) : hash_len_17_to_32(s, len);
    if (len <= 64)
        return hash_len_33_to_64(s, len);

    // Longer texts: hash the end first, then 64-byte chunks, keeping 56 bytes
    // of state.
    u64 x = fetch64(s);
    u64 y = fetch64(s + len - 16) ^ k1;
    u64 z = fetch64(s + len - 56) ^ k0;
    std::pair<u64, u64> v = weak_hash_len_32_with_seeds(s + len - 64, len, y);
    std::pair<u64, u64> w = weak_hash_len_32_with_seeds(s + len - 32, len * k1, k0);
    z += shift_mix(v.second) * k1;
    x = rotate(z + x, 39) * k1;
    y = rotate(y, 33) * k1;

    // Rounds down to a multiple of 64 below the length: 65 and 128 give 64, 129 gives 128. What
    // the loop leaves over lies within the last 64 bytes, which v and w already took in above.
    len = (len - 1) & ~static_cast<std::size_t>(63);
    do {
        x = rotate(x + y + v.first + fetch64(s + 16), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y ^= v.first;
        z = rotate(z ^ w.first, 33);
        // v is built from the old w, so it must be updated first; w in turn needs z as it is
        // before the swap.
        v = weak_hash_len_32_with_seeds(s, v.second * k1, x + w.first);
        w = weak_hash_len_32_with_seeds(s + 32, z + w.second, y);
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return hash_len_16(hash_len_16(v.first, w.first) + shift_mix(y) * k1 + z, hash_len_16(v.second, w.second) + x);
}

}  // namespace vyro::crash_reporting
