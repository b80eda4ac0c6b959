// vyro_publisher: publishes a build for the update service; see README.md.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/tools/publisher/publisher.hpp"
#include "vyro/tools/publisher/signer.hpp"
#include "file_io.hpp"

namespace {

namespace pub = vyro::tools::publisher;

// Printed by main to stderr after the message of a bad command line. The options named here and in
// help_text repeat what keygen, publish and take_depot_option parse, so a new option has to be
// added in all the places that apply.
const char usage_text[] =
    "usage: vyro_publisher keygen --private FILE [--public FILE] [--bits N]\n"
    "       vyro_publisher publish --input DIR --output DIR --base-url URL --build-id N --version TEXT\n"
    "           [--branch TEXT] [--channel NAME]... [--application NAME] [--platform NAME]\n"
    "           [--password-file FILE] [--iv-seed TEXT]\n"
    "           [--required DEPOT]... [--depends DEPOT=DEP[,DEP...]]...\n"
    "           [--encrypt DEPOT]... [--encrypt-all] [--undisclosed DEPOT]...\n"
    "           [--sign-key PRIVATE.pem]... [--archive DIR] [--delta-from BUILD]...\n"
    "           [--xdelta3 PATH] [--work-dir DIR] [--xz-threads N]\n";

// liblzma takes up to 16384; more than a machine's cores only costs memory.
const std::int64_t max_xz_threads = 1024;

// Printed to stdout when help is asked for. The defaults and limits are written out as plain text,
// for example 4096 bits or 1 to 1024 threads, so changing the value in code does not change them
// here.
const char help_text[] =
    "vyro_publisher: publishes a build for the update service, as a folder any static\n"
    "web server (or vyro_update_service) can serve.\n"
    "\n"
    "vyro_publisher keygen --private FILE [--public FILE] [--bits N]\n"
    "  Makes an RSA key pair for signing depots.\n"
    "  --private FILE         where the private key goes (PEM)\n"
    "  --public FILE          where the public key goes (default: FILE.pub)\n"
    "  --bits N               key size (default 4096)\n"
    "\n"
    "vyro_publisher publish --input DIR --output DIR --base-url URL --build-id N --version TEXT [...]\n"
    "  Turns DIR's depot folders (one folder per depot, named after it) into the\n"
    "  channel documents and depot files below --output.\n"
    "  --input DIR            the build: one folder per depot\n"
    "  --output DIR           the folder to serve; pipeline/v1/update/... and depots/ go there\n"
    "  --base-url URL         where --output is served (the channel's pipelineHost): scheme,\n"
    "                         host, optional port and path, no final '/'\n"
    "  --build-id N           the build's number; published once\n"
    "  --version TEXT         the build's version\n"
    "  --branch TEXT          the build's branch (default main)\n"
    "  --channel NAME         a channel to publish on; repeatable (default public)\n"
    "  --application NAME     the application name of the channel's path (default quarvo6)\n"
    "  --platform NAME        the platform name of the channel's path (default osx)\n"
    "  --password-file FILE   encrypt the channel documents under the password in FILE\n"
    "                         (its final newline dropped); the channel file's \"password\"\n"
    "  --iv-seed TEXT         the seed of the documents' IV (default quarvoiv)\n"
    "  --required DEPOT       mark DEPOT required; repeatable. The installer downloads only\n"
    "                         required depots and the depots they depend on: a build with\n"
    "                         none downloads nothing and has no installer program to run\n"
    "  --depends DEPOT=DEP[,DEP...]\n"
    "                         DEPOT depends on the DEPs (fetched with it); repeatable\n"
    "  --encrypt DEPOT        encrypt DEPOT's files under a random key; repeatable\n"
    "  --encrypt-all          encrypt every depot\n"
    "  --undisclosed DEPOT    encrypt DEPOT and withhold its key: clients lock it\n"
    "  --sign-key FILE        sign every depot with this private key; repeatable\n"
    "  --archive DIR          keep the build's plain capsules and keys in DIR (keep it\n"
    "                         private) for later deltas\n"
    "  --delta-from BUILD     publish deltas from the archived BUILD; repeatable\n"
    "  --xdelta3 PATH         the xdelta3 program for deltas (default: found on PATH)\n"
    "  --work-dir DIR         where temporary folders go (default: the system's)\n"
    "  --xz-threads N         compress the xz forms on N threads, 1 to 1024 (default 1;\n"
    "                         blocks of 24 MiB side by side, decoded as any xz file)\n"
    "\n"
    "--help prints this text. Exit status: 0, 1 on a failure, 2 on a bad command line.\n";

// Looks at every argument, including those in the place of an option's value, so "publish
// --version --help" asks for help. The bare word "help" counts only as the first argument; later
// it may be an ordinary value, such as a depot's name.
bool asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || (i == 1 && arg == "help"))
            return true;
    }
    return false;
}

// A type of its own lets main tell a bad command line (exit status 2, with the usage text) from a
// failure during the work (exit status 1).
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts digits alone, so a sign, a space or a "0x" prefix is refused and the result is never
// negative. Narrower ranges are the caller's concern.
std::int64_t parse_number(const std::string& option, const std::string& text)
{
    // Ten digits give at most 9999999999, which fits the 64-bit result, so stoll below cannot
    // throw for range or for a missing number.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        throw usage_error(option + " needs a decimal number, got '" + text + "'");
    return std::stoll(text);
}

// Cuts at every comma and keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty part.
std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // For the last part comma is npos, and npos - start is at least as long as what remains,
        // so substr takes everything to the end.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

// A cursor over the words after the command. Options and their values come from the same sequence,
// so each value has to be taken right after its option, before the next call of option().
class arguments {
public:
    arguments(int argc, char** argv, int first) : m_argv(argv + first, argv + argc) {}
    bool done() const { return m_at >= m_argv.size(); }
    // Does not check the end: call it only after done() returned false.
    std::string option() { return m_argv[m_at++]; }
    // Takes the next word whatever it looks like, so a value may begin with "--". In "--input
    // --output x" the input becomes "--output" and "x" is then read as an option.
    std::string value(const std::string& option)
    {
        if (done())
            throw usage_error(option + " needs a value");
        return m_argv[m_at++];
    }

private:
    std::vector<std::string> m_argv;
    std::size_t m_at = 0;
};

// Reads all options before any key is made, so an unknown option or a missing --private leaves no
// file behind. A repeated option replaces the earlier value.
int keygen(arguments args)
{
    std::string private_key;
    std::string public_key;
    unsigned bits = 4096;
    while (!args.done()) {
        const std::string option = args.option();
        if (option == "--private")
            private_key = args.value(option);
        else if (option == "--public")
            public_key = args.value(option);
        else if (option == "--bits")
            bits = static_cast<unsigned>(parse_number(option, args.value(option)));
        else
            throw usage_error("unknown option '" + option + "' for keygen");
    }
    if (private_key.empty())
        throw usage_error("keygen needs --private FILE");
    // The suffix is appended to the whole name, so "sign.pem" gives "sign.pem.pub". An empty
    // --public value gets the default as well.
    if (public_key.empty())
        public_key = private_key + ".pub";
    pub::generate_key_pair(bits, private_key, public_key);
    std::printf("private key: %s\npublic key: %s\n", private_key.c_str(), public_key.c_str());
    return 0;
}

// The password file's text without its last line break.
std::string read_password(const std::string& file)
{
    std::string password = pub::read_file(file);
    // One line break is removed, "\n" first and then "\r", so "word\r\n" becomes "word". With two
    // final newlines the first one stays and is part of the password, as are spaces.
    if (!password.empty() && password.back() == '\n')
        password.pop_back();
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

// The options that set one depot's settings; false for any other option.
bool take_depot_option(const std::string& option, arguments& args, pub::publish_options& options)
{
    // Indexing the map creates a depot's settings on first mention and finds them again later, so
    // options for one depot add up in any order. args is taken by reference because the value
    // consumed here must also be passed over in the caller's loop.
    if (option == "--required") {
        options.depots[args.value(option)].required = true;
    } else if (option == "--depends") {
        const std::string text = args.value(option);
        // The first "=" divides the text: "game=engine,data" adds "engine" and "data" to the list
        // of "game". A depot name holding "=" therefore cannot stand on the left, though it can be
        // a dependency.
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
            throw usage_error("--depends needs DEPOT=DEP[,DEP...], got '" + text + "'");
        // Repeating --depends for the same depot appends to its list, and a dependency given twice
        // is kept twice.
        auto& list = options.depots[text.substr(0, equals)].depends_on;
        for (const auto& dependency : split_list(text.substr(equals + 1)))
            list.push_back(dependency);
    } else if (option == "--encrypt") {
        options.depots[args.value(option)].encrypt = true;
    } else if (option == "--undisclosed") {
        options.depots[args.value(option)].undisclosed = true;
    } else {
        // Nothing has been consumed from args at this point, so the caller can go on comparing the
        // option.
        return false;
    }
    return true;
}

// Collects the whole command line into publish_options, checks that the required ones are there,
// and only then starts the work. For single values the last one given wins; options that append to
// a list keep their order.
int publish(arguments args)
{
    pub::publish_options options;
    // Presence is tracked apart from the number because 0 is a valid build id.
    bool build_id_given = false;
    while (!args.done()) {
        const std::string option = args.option();
        if (option == "--input") {
            options.input = args.value(option);
        } else if (option == "--output") {
            options.output = args.value(option);
        } else if (option == "--base-url") {
            options.base_url = args.value(option);
        } else if (option == "--build-id") {
            options.build_id = parse_number(option, args.value(option));
            build_id_given = true;
        } else if (option == "--version") {
            options.version = args.value(option);
        } else if (option == "--branch") {
            options.branch = args.value(option);
        } else if (option == "--channel") {
            options.channels.push_back(args.value(option));
        } else if (option == "--application") {
            options.application = args.value(option);
        } else if (option == "--platform") {
            options.platform = args.value(option);
        } else if (option == "--password-file") {
            // Assigning sets the optional even when the file is empty, and a set password means
            // encrypted channel documents.
            options.password = read_password(args.value(option));
        } else if (option == "--iv-seed") {
            // An empty branch on purpose: the call in the condition has already stored the option.
            options.iv_seed = args.value(option);
        } else if (take_depot_option(option, args, options)) {
        } else if (option == "--encrypt-all") {
            options.encrypt_all = true;
        } else if (option == "--sign-key") {
            options.signing_keys.emplace_back(args.value(option));
        } else if (option == "--archive") {
            options.archive = args.value(option);
        } else if (option == "--delta-from") {
            options.delta_from.push_back(parse_number(option, args.value(option)));
        } else if (option == "--xdelta3") {
            options.xdelta3 = args.value(option);
        } else if (option == "--work-dir") {
            options.work_folder = args.value(option);
        } else if (option == "--xz-threads") {
            const std::int64_t threads = parse_number(option, args.value(option));
            // Checked on the 64-bit number before the cast below: 4294967297 passes parse_number
            // and would shrink to 1 thread in 32 bits.
            if (threads < 1 || threads > max_xz_threads)
                throw usage_error("--xz-threads needs 1 to " + std::to_string(max_xz_threads) + ", got " +
                                  std::to_string(threads));
            options.xz_threads = static_cast<std::uint32_t>(threads);
        } else {
            throw usage_error("unknown option '" + option + "' for publish");
        }
    }
    // Goes through the required options in this order and reports the first one absent. Texts and
    // paths count as absent when empty, so --version "" is refused too. The first element spells
    // out the pair type, which the braces after it rely on.
    for (const auto& [given, name] : {std::pair<bool, const char*>{!options.input.empty(), "--input"},
                                      {!options.output.empty(), "--output"},
                                      {!options.base_url.empty(), "--base-url"},
                                      {build_id_given, "--build-id"},
                                      {!options.version.empty(), "--version"}})
        if (!given)
            throw usage_error(std::string("publish needs ") + name);

    // Returns only after the build is published; a failure throws past the printing below, so no
    // channel or depot line appears for it.
    const pub::publish_result result = pub::publish(options);
    for (const auto& folder : result.channel_folders)
        std::printf("channel: %s\n", folder.string().c_str());
    // One line per depot: name, digest of the plain capsule, size, then the words that apply, as
    // in "depot: game <mac> 1234 encrypted signed". The size is cast because %llu needs exactly
    // that type.
    for (const auto& depot : result.depots)
        std::printf("depot: %s %s %llu%s%s\n", depot.name.c_str(), depot.mac.c_str(),
                    static_cast<unsigned long long>(depot.size), depot.cipher_suite == "none" ? "" : " encrypted",
                    depot.signed_ ? " signed" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before any parsing, so help is printed with status 0 even when the rest of the command
    // line is wrong.
    if (asks_for_help(argc, argv)) {
        std::fputs(help_text, stdout);
        return 0;
    }
    try {
        // Must precede the use of argv[1], which is a null pointer when no argument was given.
        if (argc < 2)
            throw usage_error("no command");
        const std::string command = argv[1];
        // The 2 skips the program's name and the command, so each command sees just its own
        // options.
        if (command == "keygen")
            return keygen(arguments(argc, argv, 2));
        if (command == "publish")
            return publish(arguments(argc, argv, 2));
        throw usage_error("unknown command '" + command + "'");
    } catch (const usage_error& e) {
        std::fprintf(stderr, "vyro_publisher: %s\n%s", e.what(), usage_text);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vyro_publisher: error: %s\n", e.what());
        return 1;
    }
}
