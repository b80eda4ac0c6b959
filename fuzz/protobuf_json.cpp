// Any bytes through the protobuf helpers. The first byte picks the form:
// JSON text into an Any or a Struct (whose values nest), or binary bytes
// into an Any (whose payload may hold more Any). Whatever reads must print
// within the bounds, and what prints must read back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include "vyro/util/protobuf.hpp"

namespace pb = vyro::util::protobuf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned mode = data[0] % 3;
    const bool lenient = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    std::unique_ptr<google::protobuf::Message> message;
    if (mode == 1)
        message = std::make_unique<google::protobuf::Struct>();
    else
        message = std::make_unique<google::protobuf::Any>();
    const bool read = mode == 2 ? message->ParseFromString(bytes)
                                : pb::proto_from_json_string(bytes, message.get(), lenient, lenient);
    if (!read)
        return 0;
    pb::has_valid_utf8(*message);
    const std::string text = pb::to_string(*message, lenient, lenient);
    if (text.empty())
        return 0;
    std::unique_ptr<google::protobuf::Message> again(message->New());
    google::protobuf::util::Status status;
    if (!pb::proto_from_json_string(text, again.get(), false, false, &status)) {
        std::fprintf(stderr, "printed text does not read back (%s): %s\n", status.ToString().c_str(), text.c_str());
        std::abort();
    }
    return 0;
}
