/*
 * Checks that a path maps to a MIME type by the text after its last dot, compared with case, and
 * that unknown or absent extensions fall back to application/octet-stream. A second test makes the
 * same lookup from eight threads at once.
 */
#include "vyro/util/mime_types.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(mime_types, guesses_from_the_exact_last_extension)
{
    struct row {
        const char* path;
        const char* type;
    };
    // Only the last extension counts, so "anim.tar.gif" is a GIF while "page.html.bak" gets the
    // fallback.
    const row rows[] = {
        {"index.html", "text/html"},
        {"/srv/a/photo.jpg", "image/jpg"},
        {"data.json", "text/json"},
        {"icon.png", "image/png"},
        {"anim.tar.gif", "image/gif"},
        {".json", "text/json"},
        {"ICON.PNG", "application/octet-stream"},
        {"page.htm", "application/octet-stream"},
        {"photo.jpeg", "application/octet-stream"},
        {"page.html.bak", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"folder/", "application/octet-stream"},
        {"..", "application/octet-stream"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.type, vyro::util::guess_mime_type(r.path));
    }
}

TEST(mime_types, first_calls_from_many_threads_agree)
{
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Each thread writes its own element of a vector that is already full size, so the answers
        // need no lock; they are read only after the joins.
        threads.emplace_back([&answers, i] { answers[i] = vyro::util::guess_mime_type("x.png"); });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& a : answers)
        EXPECT_EQ("image/png", a);
}

}  // namespace
