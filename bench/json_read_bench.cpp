// A client's JSON text read from a file into a schema message, by the
// streaming reader or by protobuf's own JSON parser, and written out as the
// message's deterministic binary form.
//
//   json_read_bench ours TYPE IN OUT      vyro::util::protobuf::read_json
//   json_read_bench protobuf TYPE IN OUT  google::protobuf::util::JsonStringToMessage
//
// TYPE is a message's full name (vyro.protocol.util.File,
// google.protobuf.Struct); unknown members are skipped on both sides, as the
// API server reads a payload. Both read the whole file first, fill a message
// on an arena (as the server does) and write the same bytes to OUT, so that
// bench/json_read.sh times only the reading and can compare the outputs.
// Without a command the Google Benchmark cases below read the file in
// VYRO_JSON_FILE as the type in VYRO_JSON_TYPE.

#include "vyro/util/protobuf_json_reader.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vyro/util/protobuf.hpp"
#include "vyro/util/protobuf_arena.hpp"

namespace {

namespace gp = google::protobuf;

// The whole file, or false with the reason on stderr.
bool read_file(const char* path, std::string& text)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "json_read_bench: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "json_read_bench: %s is not a regular file\n", path);
        ::close(fd);
        return false;
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "json_read_bench: cannot read %s: %s\n", path,
                         n < 0 ? std::strerror(errno) : "shorter than its size");
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool write_file(const char* path, const std::string& bytes)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "json_read_bench: cannot create %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "json_read_bench: cannot write %s: %s\n", path, std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        std::fprintf(stderr, "json_read_bench: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

const gp::Message* prototype(const char* type)
{
    // Linked so that the well-known types are in the pool whatever the
    // linker keeps.
    (void)gp::Struct::descriptor();
    const gp::Descriptor* descriptor = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (descriptor == nullptr) {
        std::fprintf(stderr, "json_read_bench: no message type %s\n", type);
        return nullptr;
    }
    return gp::MessageFactory::generated_factory()->GetPrototype(descriptor);
}

// An empty string on success, else why the text was refused.
std::string read_ours(const std::string& text, gp::Message& message)
{
    vyro::util::protobuf::json_read_options options;
    options.ignore_unknown_fields = true;
    const auto read = vyro::util::protobuf::read_json(text, message, options);
    return read.ok() ? std::string() : read.refusal.empty() ? std::string("refused") : read.refusal;
}

std::string read_protobuf(const std::string& text, gp::Message& message)
{
    gp::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    const auto status = gp::util::JsonStringToMessage(text, &message, options);
    return status.ok() ? std::string() : status.ToString().empty() ? std::string("refused") : status.ToString();
}

int run(const char* mode, const char* type, const char* in, const char* out)
{
    const bool ours = std::strcmp(mode, "ours") == 0;
    if (!ours && std::strcmp(mode, "protobuf") != 0) {
        std::fprintf(stderr, "json_read_bench: unknown command %s (ours or protobuf)\n", mode);
        return 2;
    }
    const gp::Message* const proto = prototype(type);
    std::string text;
    if (proto == nullptr || !read_file(in, text))
        return 1;
    gp::Arena arena(vyro::util::protobuf::reading_arena_options());
    gp::Message* const message = proto->New(&arena);
    const std::string refusal = ours ? read_ours(text, *message) : read_protobuf(text, *message);
    if (!refusal.empty()) {
        std::fprintf(stderr, "json_read_bench: %s refused %s as %s: %s\n", mode, in, type, refusal.c_str());
        return 1;
    }
    // The text is not needed any more: the output is built without it, as
    // a server lets a frame go once its message is read.
    std::string().swap(text);
    return write_file(out, vyro::util::protobuf::deterministic_bytes(*message)) ? 0 : 1;
}

template <bool Ours>
void read_text(benchmark::State& state)
{
    const char* path = std::getenv("VYRO_JSON_FILE");
    const char* type = std::getenv("VYRO_JSON_TYPE");
    const gp::Message* const proto = type != nullptr ? prototype(type) : nullptr;
    std::string text;
    if (path == nullptr || proto == nullptr || !read_file(path, text)) {
        state.SkipWithError("set VYRO_JSON_FILE and VYRO_JSON_TYPE");
        return;
    }
    for (auto _ : state) {
        gp::Arena arena(vyro::util::protobuf::reading_arena_options());
        gp::Message* const message = proto->New(&arena);
        const std::string refusal = Ours ? read_ours(text, *message) : read_protobuf(text, *message);
        if (!refusal.empty())
            state.SkipWithError(refusal.c_str());
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_TEMPLATE(read_text, true)->Name("read_json")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(read_text, false)->Name("JsonStringToMessage")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && argv[1][0] != '-')
        return run(argv[1], argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
