#pragma once
// What a depot's chain ended in, as the pipeline applies it under its lock
// in one go (pipeline_depot_outcomes.cpp). Made by the depot job or the
// cache hit's task once every file operation of the chain is done.

#include <memory>
#include <string>

#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

class staged_depot;

struct depot_outcome {
    enum class kind {
        aborted,             // the pipeline stopped the transfer
        transfer_failed,     // the server or the network did not deliver
        processing_failed,   // the bytes arrived but are not the depot
        awaiting_signature,  // the capsule passed; staged until its signature is checked
        published,           // the depot folder is in place
    };

    kind what = kind::aborted;
    // The depot, with local_folder and files once published.
    vyro::protocol::updates::Depot_DownloadContext context;
    int result = 0;                        // transfer_failed: the download result
    std::string why;                       // transfer_failed: the downloader's reason (URL and cause)
    bool deadline_passed = false;          // transfer_failed: the depot's deadline ended it
    std::string error;                     // processing_failed: what failed
    bool damaged = false;                  // processing_failed: the capsule itself is bad
    bool not_the_form = false;             // processing_failed: the answer was refused at its first bytes
    std::shared_ptr<staged_depot> staged;  // awaiting_signature
};

}  // namespace vyro::pipeline
