#pragma once
// The bytes every valid file of a depot form begins with: an xz stream's
// header magic and a VCDIFF delta's (version 0, the one the patcher reads).
// The plain capsule has none here: its own header is the unpacker's.

#include <string_view>

#include "depot_chain.hpp"

namespace vyro::pipeline {

inline std::string_view form_magic(transfer_form form)
{
    static constexpr char xz[] = {'\xFD', '7', 'z', 'X', 'Z', '\0'};
    static constexpr char vcdiff[] = {'\xD6', '\xC3', '\xC4', '\0'};
    switch (form) {
    case transfer_form::xz:
        return {xz, sizeof xz};
    case transfer_form::delta:
        return {vcdiff, sizeof vcdiff};
    case transfer_form::plain:
        break;
    }
    return {};
}

}  // namespace vyro::pipeline
