#pragma once
// The job's own file destination: a new file below its folder, reached
// without following a link, written in pieces of file_write_size bytes and
// emptied by descriptor, removed by name below the same folder.

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "vyro/downloader/content_sink.hpp"
#include "vyro/downloader/download_job.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::downloader {

struct download_job::file_content : content_sink {
    file_content(vyro::kit::directory folder, std::string name, vyro::kit::unique_fd fd, boost::filesystem::path path);

    std::int64_t open() override;
    bool write(const std::uint8_t* data, std::size_t size) override;
    bool restart() override;
    bool flush() override;
    bool finish() override;
    // Drops what is buffered and closes the file.
    void close();

    vyro::kit::directory folder;
    std::string name;
    boost::filesystem::path path;  // empty when no file could be made
    vyro::kit::unique_fd fd;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t filled = 0;
};

}  // namespace vyro::downloader
