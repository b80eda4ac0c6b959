#pragma once
// Two messages compared as the JSON tests compare them: field by field, an
// Any by the message it holds (its bytes may be written in another order),
// NaN equal to NaN.
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

namespace vyro::util::testing {

inline bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b)
{
    google::protobuf::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    return differencer.Compare(a, b);
}

}  // namespace vyro::util::testing
