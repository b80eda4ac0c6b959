#pragma once
// A message to parse a google.protobuf.Any's payload into, of the payload's
// type: for the JSON printer (and reader), which write and read a payload
// as the library does; and for the printer's copy of a message of its
// caller's that holds a map, parsed from the message's binary form.
//
// Always a dynamic message, whatever pool the type is of: its maps are
// parsed entry by entry, so they keep the payload's own order, which the
// library's JSON follows (a generated message parses a map into a hash
// table, iterated in another order).
//
// Why not a DynamicMessageFactory of its own each time: protobuf 3.21's
// factory cannot be destroyed, nor used again, once building a type's
// prototype failed to allocate (its destructor deletes the half-built
// prototype and the process dies). So the types of the generated pool are
// built by one factory that lives as long as the process, once per type;
// a factory whose build failed is set aside, never destroyed nor used, and
// a new one takes its place: what a failed build holds stays allocated,
// once per failure while that type has never been built. Types of other
// pools (a test's own) are built by a factory of the payload's own, set
// aside the same way when its build fails.
//
// Any thread; the shared factory is locked while it builds.

#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vyro::util::protobuf {

struct any_payload_factory;

class any_payload {
public:
    // An empty message of `type`. Throws std::bad_alloc, and only that.
    explicit any_payload(const google::protobuf::Descriptor& type);
    ~any_payload();
    any_payload(const any_payload&) = delete;
    any_payload& operator=(const any_payload&) = delete;

    google::protobuf::Message& message() { return *m_message; }

private:
    struct factory_deleter {
        void operator()(any_payload_factory* f) const;
    };
    // Declared first: destroyed after the message it made.
    std::unique_ptr<any_payload_factory, factory_deleter> m_own_factory;
    std::unique_ptr<google::protobuf::Message> m_message;
};

}  // namespace vyro::util::protobuf
