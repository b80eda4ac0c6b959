/*
 * Decides whether two messages hold the same content by comparing normalized copies, so neither
 * argument changes. same_message builds one dynamic factory over the first message's pool, copies
 * both messages, and runs normalize_anys on each copy before a MessageDifferencer compares them.
 * The normalizing walk goes down through submessages and into Any payloads, so both sides must
 * pass through it with the same pool and factory.
 */
#pragma once
// Two messages compared as the JSON tests compare them: field by field, an
// Any by the message it holds (its bytes may be written in another order;
// types of the messages' own pool found there), NaN equal to NaN.
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "vyro/util/protobuf.hpp"

namespace vyro::util::testing {

using vyro::util::protobuf::deterministic_bytes;

// Rewrites every packed Any in `message` with its payload written
// deterministically, as read through `factory` from `pool`.
inline void normalize_anys(google::protobuf::Message& message, const google::protobuf::DescriptorPool& pool,
                           google::protobuf::MessageFactory& factory)
{
    namespace gp = google::protobuf;
    const gp::Descriptor& type = *message.GetDescriptor();
    const gp::Reflection& r = *message.GetReflection();
    if (type.full_name() == "google.protobuf.Any") {
        const std::string url = r.GetString(message, type.FindFieldByNumber(1));
        const auto slash = url.rfind('/');
        const gp::Descriptor* inner =
            slash == std::string::npos ? nullptr : pool.FindMessageTypeByName(url.substr(slash + 1));
        const gp::Message* prototype = inner != nullptr ? factory.GetPrototype(inner) : nullptr;
        // A URL without a slash, or a type the pool does not know, leaves the Any's bytes as they
        // were.
        if (prototype == nullptr)
            return;
        std::unique_ptr<gp::Message> payload(prototype->New());
        if (!payload->ParseFromString(r.GetString(message, type.FindFieldByNumber(2))))
            return;
        // Inner Anys are rewritten first, because the outer payload is serialized from them on the
        // next line.
        normalize_anys(*payload, pool, factory);
        r.SetString(&message, type.FindFieldByNumber(2), deterministic_bytes(*payload));
        return;
    }
    for (int i = 0; i < type.field_count(); ++i) {
        const gp::FieldDescriptor* field = type.field(i);
        if (field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            for (int k = 0; k < r.FieldSize(message, field); ++k)
                normalize_anys(*r.MutableRepeatedMessage(&message, field, k), pool, factory);
        } else if (r.HasField(message, field)) {
            // Only a field already set is entered: MutableMessage would create an absent one and
            // make it count as present.
            normalize_anys(*r.MutableMessage(&message, field), pool, factory);
        }
    }
}

inline bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b)
{
    namespace gp = google::protobuf;
    const gp::DescriptorPool& pool = *a.GetDescriptor()->file()->pool();
    gp::DynamicMessageFactory factory(&pool);
    // Types found in the generated pool get their compiled classes instead of dynamic ones.
    factory.SetDelegateToGeneratedFactory(true);
    std::unique_ptr<gp::Message> left(a.New());
    std::unique_ptr<gp::Message> right(b.New());
    left->CopyFrom(a);
    right->CopyFrom(b);
    normalize_anys(*left, pool, factory);
    normalize_anys(*right, pool, factory);
    // The differencer keeps only a pointer to the comparator, so the comparator is declared first
    // and outlives it.
    gp::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    gp::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    return differencer.Compare(*left, *right);
}

}  // namespace vyro::util::testing
