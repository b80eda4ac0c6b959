#include "vyro/pipeline/evp_decryptor.hpp"

#include <openssl/evp.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>


#include "vyro/kit/logger.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::pipeline {

namespace {

constexpr std::size_t chunk_size = 131072;

struct cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_context = std::unique_ptr<EVP_CIPHER_CTX, cipher_context_deleter>;

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace

struct evp_decryptor::impl {
    cipher_context m_ctx;
    byte_string m_key;
    byte_string m_iv;
    byte_string m_mac;
};

evp_decryptor::evp_decryptor() : m_impl(std::make_unique<impl>()) {}

evp_decryptor::~evp_decryptor() = default;

void evp_decryptor::initialize(const byte_string& key, const byte_string& iv, const byte_string& mac)
{
    impl& d = *m_impl;
    d.m_key = key;
    d.m_iv = iv;
    d.m_mac = mac;
    d.m_ctx.reset(EVP_CIPHER_CTX_new());
    if (!d.m_ctx)
        throw evp_exception("Failed to allocate cipher context!");
    if (EVP_DecryptInit_ex(d.m_ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1)
        throw evp_exception("Failed to initialize AES_GCM module.");
    if (d.m_iv.empty() || d.m_iv.size() > INT_MAX ||
        EVP_CIPHER_CTX_ctrl(d.m_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(d.m_iv.size()), nullptr) != 1)
        throw evp_exception("Failed to set IV length.");
    // The cipher reads exactly 16 key bytes whatever it is given.
    if (d.m_key.size() != key_size)
        throw evp_exception("AES-128 key must be 16 bytes, got " + std::to_string(d.m_key.size()) + "!");
    if (EVP_DecryptInit_ex(d.m_ctx.get(), nullptr, nullptr, bytes_of(d.m_key), bytes_of(d.m_iv)) != 1)
        throw evp_exception("Failed to set KEY and IV.");
}

void evp_decryptor::initialize_from_hex(const std::string& key, const std::string& iv, const std::string& mac)
{
    using util::string_helper::decode_hex;
    const byte_string key_bytes = decode_hex(key);
    const byte_string iv_bytes = decode_hex(iv);
    const byte_string mac_bytes = decode_hex(mac);
    initialize(key_bytes, iv_bytes, mac_bytes);
}

std::size_t evp_decryptor::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out)
{
    impl& d = *m_impl;
    if (!d.m_ctx)
        throw evp_exception("Failed to update decryption!");
    std::size_t written = 0;
    while (size > 0) {
        const int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 2));
        int produced = 0;
        if (EVP_DecryptUpdate(d.m_ctx.get(), out + written, &produced, in, n) != 1)
            throw evp_exception("Failed to update decryption!");
        written += static_cast<std::size_t>(produced);
        in += n;
        size -= static_cast<std::size_t>(n);
    }
    return written;
}

evp_decryptor::byte_string evp_decryptor::update(const byte_string& chunk)
{
    byte_string out(chunk.size() + 1, '\0');
    out.resize(update(bytes_of(chunk), chunk.size(), reinterpret_cast<std::uint8_t*>(&out[0])));
    return out;
}

evp_decryptor::byte_string evp_decryptor::final_update()
{
    impl& d = *m_impl;
    if (!d.m_ctx || d.m_mac.empty() || d.m_mac.size() > tag_size ||
        EVP_CIPHER_CTX_ctrl(d.m_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(d.m_mac.size()),
                            const_cast<char*>(d.m_mac.data())) != 1)
        throw evp_exception("Failed to set mac during decryption!");
    byte_string out(16, '\0');
    int produced = 0;
    if (EVP_DecryptFinal_ex(d.m_ctx.get(), reinterpret_cast<std::uint8_t*>(&out[0]), &produced) < 1)
        throw evp_exception("Failed to verify decrypted data!");
    out.resize(static_cast<std::size_t>(produced));
    return out;
}

namespace {

void decrypt_into(std::FILE* in, std::uint64_t ciphertext_size, std::FILE* out, evp_decryptor& decryptor)
{
    std::vector<std::uint8_t> cipher(chunk_size);
    std::vector<std::uint8_t> plain(chunk_size + 1);
    std::uint64_t left = ciphertext_size;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_size));
        if (std::fread(cipher.data(), 1, want, in) != want)
            throw evp_exception("Failed to read encrypted depot: " + std::string(std::strerror(errno)));
        const std::size_t n = decryptor.update(cipher.data(), want, plain.data());
        if (std::fwrite(plain.data(), 1, n, out) != n)
            throw evp_exception("Failed to write decrypted depot: " + std::string(std::strerror(errno)));
        left -= want;
    }
    const auto last = decryptor.final_update();
    if (!last.empty() && std::fwrite(last.data(), 1, last.size(), out) != last.size())
        throw evp_exception("Failed to write decrypted depot: " + std::string(std::strerror(errno)));
}

}  // namespace

void decrypt_depot_file(const boost::filesystem::path& input, const boost::filesystem::path& output,
                        const std::string& key_hex, const std::string& iv_hex)
{
    const evp_decryptor::byte_string key = util::string_helper::decode_hex(key_hex);
    const evp_decryptor::byte_string iv = util::string_helper::decode_hex(iv_hex);

    // fopen() also opens folders; only a regular file is a depot.
    boost::system::error_code ec;
    const bool regular = boost::filesystem::is_regular_file(input, ec);
    const std::uint64_t size = regular ? boost::filesystem::file_size(input, ec) : 0;
    file_ptr in(regular && !ec ? std::fopen(input.c_str(), "rb") : nullptr);
    if (!in)
        throw evp_exception("Failed to open encrypted depot '" + input.string() + "'");
    if (size < evp_decryptor::tag_size)
        throw evp_exception("Encrypted depot of " + std::to_string(size) + " bytes is shorter than its " +
                            std::to_string(evp_decryptor::tag_size) + "-byte tag!");

    evp_decryptor::byte_string tag(evp_decryptor::tag_size, '\0');
    if (std::fseek(in.get(), static_cast<long>(size - tag.size()), SEEK_SET) != 0 ||
        std::fread(&tag[0], 1, tag.size(), in.get()) != tag.size() || std::fseek(in.get(), 0, SEEK_SET) != 0)
        throw evp_exception("Failed to read the tag of encrypted depot '" + input.string() + "'");

    evp_decryptor decryptor;
    decryptor.initialize(key, iv, tag);

    file_ptr out(std::fopen(output.c_str(), "wb"));
    if (!out)
        throw evp_exception("Failed to open decrypted depot '" + output.string() + "'");
    try {
        decrypt_into(in.get(), size - tag.size(), out.get(), decryptor);
        if (std::fclose(out.release()) != 0)
            throw evp_exception("Failed to write decrypted depot: " + std::string(std::strerror(errno)));
    } catch (...) {
        out.reset();
        if (std::remove(output.c_str()) != 0 && errno != ENOENT)
            VYRO_LOG_WARNING("pipeline", "Failed to remove partial decrypted depot '%s': %s\n", output.c_str(),
                             std::strerror(errno));
        throw;
    }
}

}  // namespace vyro::pipeline
