/*
 * Turns text into checked JSON, reads whole numbers out of JSON values and deciphers encrypted
 * text. Parsing measures the nesting before the JSON library runs. The two number readers branch
 * on how the library stored the number, refuse what the target type can't hold and put the
 * member's name in the error. Decryption stands apart from both, and no function keeps state
 * between calls.
 */
#include "update_document.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/json_limits.hpp"

namespace vyro::pipeline::update_document {

nlohmann::json parse(const std::string& text)
{
    // The JSON library parses deep documents but prints and copies them
    // recursively: refuse them before it sees them.
    const auto overflow = vyro::util::json_limits::nesting_overflow(text, max_depth);
    // npos means the text stays within the limit; any other value is the offset reported in the
    // error.
    if (overflow != std::string::npos)
        throw std::runtime_error("JSON nested deeper than " + std::to_string(max_depth) + " levels at offset " +
                                 std::to_string(overflow));
    return nlohmann::json::parse(text);
}

namespace {

[[noreturn]] void wrong_type(const nlohmann::json& value, const std::string& name, const char* expected)
{
    throw std::runtime_error("member '" + name + "' is " + value.type_name() + ", expected " + expected);
}

}  // namespace

std::int32_t read_int32(const nlohmann::json& value, const std::string& name)
{
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    // This test must come first, because the library counts unsigned values as integers too:
    // 18446744073709551615 read as a signed 64-bit number would become -1 and pass the range check
    // below.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(high))
            return static_cast<std::int32_t>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= low && number <= high)
            return static_cast<std::int32_t>(number);
    } else if (value.is_number_float()) {
        // Truncating before the range check lets 2147483647.9 read as 2147483647, while
        // 2147483648.0 is refused. NaN and the infinities fail isfinite, so they never reach the
        // cast, which is undefined for them.
        const double number = std::trunc(value.get<double>());
        if (std::isfinite(number) && number >= low && number <= high)
            return static_cast<std::int32_t>(number);
    } else {
        wrong_type(value, name, "a 32-bit integer");
    }
    // Numbers that failed their range check end up here; other kinds have already left through
    // wrong_type, which does not return.
    throw std::runtime_error("member '" + name + "' is out of the range of a 32-bit integer: " + value.dump());
}

std::uint64_t read_uint64(const nlohmann::json& value, const std::string& name)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0)
            return static_cast<std::uint64_t>(number);
    } else if (value.is_number_float()) {
        // -0.5 truncates to -0.0, which compares equal to zero and reads as 0; -1.0 is refused.
        const double number = std::trunc(value.get<double>());
        // 2^64 is exactly representable; everything below it fits.
        if (std::isfinite(number) && number >= 0 && number < 18446744073709551616.0)
            return static_cast<std::uint64_t>(number);
    } else {
        wrong_type(value, name, "an unsigned integer");
    }
    throw std::runtime_error("member '" + name +
                             "' is out of the range of an unsigned 64-bit integer: " + value.dump());
}

std::string decrypt(const std::string& text, const std::string& password, const std::string& iv_seed)
{
    // Two hex digits stand for one byte, so 32 digits give the 16-byte key and 24 digits the
    // 12-byte IV.
    const std::string key = vyro::util::crypto::sha256(password).substr(0, 32);
    const std::string iv = vyro::util::crypto::sha256(iv_seed).substr(0, 24);
    evp_decryptor decryptor;
    // No tag: the final, verifying step is never run.
    decryptor.initialize_from_hex(key, iv, "");
    return decryptor.update(text);
}

}  // namespace vyro::pipeline::update_document
