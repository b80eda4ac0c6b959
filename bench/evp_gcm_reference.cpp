// The reference for the decryption comparison: AES-128-GCM through
// OpenSSL's EVP interface as directly as it goes, with 1 MiB reads and
// writes and the tag checked at the end (exit status 1 when it does not
// match). The file layout is ours: the ciphertext followed by its 16-byte tag.
//
//   evp_gcm_reference seal KEYHEX IVHEX PLAIN SEALED
//   evp_gcm_reference open KEYHEX IVHEX SEALED PLAIN

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Seals or opens a file in one pass through a single EVP context. main sets up the cipher, moves
// the data in blocks through read_full, EVP_CipherUpdate and write_all, then finalises. Opening
// takes the tag from the end of the input first and keeps it out of the ciphertext; sealing
// appends it last. Only exit status 0 marks an opened output as verified.
constexpr std::size_t piece = 1u << 20;
constexpr std::size_t tag_size = 16;

// Takes two digits at a time, so "0a1f" gives the bytes 10 and 31; a lone last digit is dropped.
std::vector<unsigned char> hex(const char* text)
{
    std::vector<unsigned char> out;
    for (std::size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// write may accept fewer bytes than asked, so the loop advances by what was taken. Size 0 succeeds
// without a call.
bool write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns a short count at end of file and on an error alike; the caller compares it with what it
// asked for.
std::size_t read_full(int fd, unsigned char* data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

int fail(const char* what)
{
    std::fprintf(stderr, "evp_gcm_reference: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return fail("usage: seal|open KEYHEX IVHEX IN OUT");
    const bool seal = std::strcmp(argv[1], "seal") == 0;
    const auto key = hex(argv[2]);
    const auto iv = hex(argv[3]);
    const int in = ::open(argv[4], O_RDONLY | O_CLOEXEC);
    const int out = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st {};
    // EVP takes the key as a bare pointer and reads 16 bytes from it, so the length has to be
    // checked here.
    if (in < 0 || out < 0 || ::fstat(in, &st) != 0 || key.size() != 16)
        return fail("cannot open the files, or the key is not 16 bytes");
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The order matters: the IV length can be set only once the cipher is chosen, and must be set
    // before the IV is read. The final -1 keeps the direction from the first call.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), -1) != 1)
        return fail("cipher set-up failed");

    std::size_t left = static_cast<std::size_t>(st.st_size);
    unsigned char tag[tag_size];
    if (!seal) {
        // pread leaves the file position at 0, where the loop starts. A file of 1,048,592 bytes
        // has its tag at 1,048,576, leaving exactly one piece. The size test comes first to keep
        // the subtraction from wrapping.
        if (left < tag_size || ::pread(in, tag, tag_size, static_cast<off_t>(left - tag_size)) != tag_size)
            return fail("no tag");
        left -= tag_size;
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece]);
    std::unique_ptr<unsigned char[]> result(new unsigned char[piece + 16]);
    // An empty text skips the loop, and the tag alone is made or checked.
    while (left > 0) {
        const std::size_t want = left < piece ? left : piece;
        if (read_full(in, buffer.get(), want) != want)
            return fail("read error");
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), result.get(), &n, buffer.get(), static_cast<int>(want)) != 1 ||
            !write_all(out, result.get(), static_cast<std::size_t>(n)))
            return fail("update or write failed");
        left -= want;
    }
    int n = 0;
    // Has to come before the final call, which compares this tag with the computed one.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1)
        return fail("cannot set the tag");
    // GCM gives out no bytes here, so n is not written. When sealing, this call completes the tag
    // that is fetched next.
    if (EVP_CipherFinal_ex(ctx.get(), result.get(), &n) != 1)
        return fail("tag mismatch");
    if (seal &&
        (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag) != 1 || !write_all(out, tag, tag_size)))
        return fail("cannot write the tag");
    // A delayed write error may show up only at close, so the output's result counts.
    if (::close(out) != 0)
        return fail("close failed");
    ::close(in);
    return 0;
}
