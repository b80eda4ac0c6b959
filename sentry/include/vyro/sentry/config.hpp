#pragma once
// The record a host program creates the crash reporter from. Plain and
// copyable; the reporter keeps its own copy and never changes it.

#include <string>

#include <boost/filesystem/path.hpp>

namespace vyro::crash_reporting {

struct sentry_config {
    // The collector's DSN; empty switches reporting off (start-up does
    // nothing and every event is dropped).
    std::string dsn;
    // Carried with the record; nothing reads it.
    std::string spare_text;
    // The product version, split into release and distribution texts.
    std::string release;
    // Folder in which the client's database folder "sentry_db_<process>" is made.
    boost::filesystem::path database_root;
    // Kept for the host; crashes are recorded in process.
    boost::filesystem::path handler_path;
    // Attachment files, attached in the order 4, 1, 2, 3 when they exist.
    boost::filesystem::path attachment_1;
    boost::filesystem::path attachment_2;
    boost::filesystem::path attachment_3;
    boost::filesystem::path attachment_4;
};

}  // namespace vyro::crash_reporting
