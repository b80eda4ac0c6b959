/*
 * Computes SHA-256 digests of files, strings and data fed in pieces through OpenSSL's EVP
 * interface, plus a 64-bit string hash that is not cryptographic. The file version feeds blocks of
 * up to read_size bytes to a sha256_hasher and returns the digest as hex. From the SHA-256
 * functions an empty string means failure; empty input has a real digest, so the two cannot be
 * confused.
 */
#include "vyro/util/crypto.hpp"

#include "posix_file.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/string_helper.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyro::util::crypto {

namespace {

struct md_ctx_deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_deleter>;

constexpr std::size_t read_size = 128 * 1024;

std::string hex_digest(const unsigned char* digest, unsigned int length)
{
    return string_helper::to_hex_string(std::string(reinterpret_cast<const char*>(digest), length), false);
}

}  // namespace

// A failure in any step sticks in failed until start runs again, so update needs no return value
// and finish_bytes reports it.
struct sha256_hasher::state {
    md_ctx_ptr ctx{EVP_MD_CTX_new()};
    bool failed = false;

    void start() { failed = !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1; }
};

sha256_hasher::sha256_hasher() : m_state(new state) { m_state->start(); }

sha256_hasher::~sha256_hasher() = default;

void sha256_hasher::update(const void* data, std::size_t size)
{
    if (!m_state->failed && size != 0 && EVP_DigestUpdate(m_state->ctx.get(), data, size) != 1)
        m_state->failed = true;
}

std::string sha256_hasher::finish_bytes()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = !m_state->failed && EVP_DigestFinal_ex(m_state->ctx.get(), digest, &length) == 1;
    // Begins a new message whatever the outcome, so the same hasher can be used again.
    m_state->start();
    return ok ? std::string(reinterpret_cast<const char*>(digest), length) : std::string();
}

std::string sha256_hasher::finish_hex() { return string_helper::to_hex_string(finish_bytes(), false); }

std::string sha256(boost::filesystem::path file)
{
    detail::unique_fd fd = detail::open_regular_for_read(file);
    if (!fd)
        return std::string();
    sha256_hasher hasher;
    std::vector<unsigned char> buffer(read_size);
    std::uint64_t total = 0;
    for (;;) {
        std::error_code ec;
        const std::size_t n = kit::read_full(fd.get(), buffer.data(), buffer.size(), ec);
        if (ec) {
            VYRO_LOG_ERROR("util", "Failed to read '%s' at offset %llu for its SHA-256: %s\n", file.c_str(),
                           static_cast<unsigned long long>(total), ec.message().c_str());
            return std::string();
        }
        if (n == 0)
            break;
        hasher.update(buffer.data(), n);
        total += n;
    }
    const std::string digest = hasher.finish_hex();
    if (digest.empty())
        VYRO_LOG_ERROR("util", "Failed to compute the SHA-256 of '%s'\n", file.c_str());
    return digest;
}

std::string sha256(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // One-shot EVP digest; it fails only when the library cannot allocate.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    return hex_digest(digest, length);
}

std::string to_hash(const std::string& text)
{
    // Multiplies by 33 and xors each character in, wrapping modulo 2^64. For "a", 5381 * 33 =
    // 177573, and xor 97 gives 177604, returned as "2b5c4".
    std::uint64_t h = 5381;
    for (char c : text) {
        // Sign extension is spelled out so that bytes from 0x80 up hash the same whether plain
        // char is signed or not; 0xff is xored in as 64 one bits.
        const auto extended = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
        h = (h * 33) ^ extended;
    }
    // Changes one value only: UINT64_MAX itself becomes 0.
    h %= UINT64_MAX;
    static const char digits[] = "0123456789abcdef";
    // The loop below would give an empty string for 0.
    if (h == 0)
        return "0";
    std::string out;
    while (h != 0) {
        out.insert(out.begin(), digits[h & 0x0f]);
        h >>= 4;
    }
    return out;
}

}  // namespace vyro::util::crypto
