/*
 * Keeps the pipeline's channel, its periodic settings and its current and next builds in files of
 * the storage folder, and reads them back. Reads go through one helper and writes through another,
 * and both log a failure and return false. Loading takes the channel first, then the periodic
 * settings, then the two builds, whose depot states are then mapped to ones a new run can act on.
 * A channel file that is present but unusable leaves its reason in m_channel_file_problem, and the
 * update check ends with that reason. The two public setters take the writer lock and save at
 * once; the underscored methods here take no lock themselves.
 */
#include "vyro/pipeline/pipeline.hpp"

#include <cctype>

#include "loggable.hpp"
#include "state_file.hpp"
#include "update_document.hpp"
#include "vyro/paths/storage_folders.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/protobuf.hpp"

namespace vyro::pipeline {
namespace {

namespace updates = vyro::protocol::updates;

constexpr std::size_t max_settings_size = 1u << 20;
// A build's record lists its depots, so it gets 16 MiB where the channel and periodic files get 1
// MiB.
constexpr std::size_t max_depository_size = 16u << 20;
constexpr unsigned mode_public = 0644;
constexpr unsigned mode_private = 0600;

// The file's content when it may be used; logs why it may not, and tells
// `why` when it is given.
bool read_state_file(const boost::filesystem::path& path, std::size_t max_size, std::string& content,
                     std::string* why = nullptr)
{
    std::string reason;
    const auto result = state_file::read_trusted(path, max_size, content, reason);
    // Copied for every result, success included. _load_channel takes a false return with an empty
    // reason to mean that there is no file, so the other failures have to come with a text.
    if (why != nullptr)
        *why = reason;
    switch (result) {
    case state_file::read_result::ok:
        return true;
    // Not logged here: a caller that cares, such as _load_channel, says what holds instead.
    case state_file::read_result::missing:
        return false;
    case state_file::read_result::untrusted:
        VYRO_LOG_WARNING("pipeline", "Ignoring saved state '%s': %s\n", path.string().c_str(), reason.c_str());
        return false;
    case state_file::read_result::failed:
        VYRO_LOG_WARNING("pipeline", "Cannot read saved state '%s': %s\n", path.string().c_str(), reason.c_str());
        return false;
    }
    // Reached only by a value outside the enumerators above, which counts as unusable.
    return false;
}

bool write_state_file(const boost::filesystem::path& path, const std::string& content, unsigned mode,
                      bool durable = true)
{
    std::string reason;
    if (state_file::write_atomically(path, content, mode, reason, durable))
        return true;
    VYRO_LOG_WARNING("pipeline", "Writing '%s' failed: %s\n", path.string().c_str(), reason.c_str());
    return false;
}

// The state a later run gives a depot saved in `state`. One caught on its
// way (requested, being fetched, fetched, being checked, or checked and
// waiting for its dependencies) has no file left to go on with and is fetched
// again like an unfinished transfer; an invalid one is absent.
updates::Depot_State as_loaded(updates::Depot_State state)
{
    switch (state) {
    case updates::Depot_State_INVALID:
        return updates::Depot_State_ABSENT;
    case updates::Depot_State_REQUESTED:
    case updates::Depot_State_DOWNLOADING:
    case updates::Depot_State_DOWNLOADED:
    case updates::Depot_State_VERIFYING:
    case updates::Depot_State_VERIFIED:
        return updates::Depot_State_REQUESTED;
    // States not named above pass unchanged, and so do numbers the enum does not know.
    default:
        return state;
    }
}

// An empty text passes, so a record without a build id is accepted; "1042" passes too, while
// "1042a" and "-1" do not.
bool is_build_id(const std::string& text)
{
    // The cast matters: isdigit is undefined for a negative value other than EOF, which a
    // non-ASCII byte gives where char is signed.
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The key-sorted two-space form of a saved record; empty when it cannot be
// formed (a text that is not valid UTF-8).
std::string sorted_form(const nlohmann::json& document)
{
    try {
        return document.dump(2);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Cannot form saved state: %s\n", e.what());
        return {};
    }
}

}  // namespace

// Gives an empty Depository when the file is missing, unusable, unparsable or has a bad build id,
// so callers get no separate sign of failure. Depot states come back as saved; _fixup_depot_states
// adjusts them afterwards.
pipeline::Depository pipeline::load_depository(const boost::filesystem::path& path)
{
    Depository build;
    VYRO_LOG_DEV("pipeline", "loading configuration from '%s'\n", path.string().c_str());
    std::string content;
    if (read_state_file(path, max_depository_size, content)) {
        // Parsed apart from the result, so a parse that fails half-way cannot leave part of a
        // build in what is returned.
        Depository read;
        if (vyro::util::protobuf::proto_from_json_string(content, &read, true, false)) {
            // The update check compares this id with a number turned into text, so a record with
            // any other kind of id is dropped whole, depots included.
            if (is_build_id(read.build_id()))
                build = std::move(read);
            else
                VYRO_LOG_WARNING("pipeline", "Ignoring saved state '%s': its build id is not a number\n",
                                 path.string().c_str());
        }
    }
    VYRO_LOG_DEBUG("pipeline", "loaded depository:\n%s\n", loggable::text(build).c_str());
    return build;
}

// The result tells _save_build whether it may remember the content as written.
bool pipeline::save_depository(const Depository& build, const boost::filesystem::path& path, bool durable)
{
    VYRO_LOG_DEV("pipeline", "writing configuration to '%s'\n", path.string().c_str());
    std::string text;
    try {
        text = sorted_form(vyro::util::protobuf::to_json(build, true));
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Cannot form saved state: %s\n", e.what());
    }
    // The text is still empty if forming it failed above, and then the write is not tried and the
    // file keeps its earlier content.
    if (text.empty() || !write_state_file(path, text, mode_public, durable)) {
        VYRO_LOG_ERROR("pipeline", "Failed to store pipeline configuration to '%s'!\n", path.string().c_str());
        return false;
    }
    return true;
}

void pipeline::_load_configuration()
{
    const auto channel_file = paths::storage_file(paths::channel_file_name);
    VYRO_LOG_DEV("pipeline", "Reading configuration from '%s'\n", channel_file.string().c_str());
    m_channel_file_problem = _load_channel(channel_file);
    if (!m_channel_file_problem.empty())
        VYRO_LOG_ERROR("pipeline", "Cannot use the channel file '%s': %s\n", channel_file.string().c_str(),
                       m_channel_file_problem.c_str());
    std::string content;

    const auto periodic_file = paths::storage_file(paths::periodic_file_name);
    if (read_state_file(periodic_file, max_settings_size, content))
        vyro::util::protobuf::proto_from_json_string(content, &m_periodic, true, false);
    // Runs whether or not a file was read: after a load the interval is the default, and only the
    // other fields come from the file.
    m_periodic.set_interval_in_seconds(static_cast<std::uint32_t>(m_default_check_interval_seconds));
    VYRO_LOG_DEBUG("pipeline", "Loaded periodic pipeline client:\n%s\n",
                   vyro::util::protobuf::to_string(m_periodic, true, true).c_str());

    m_current = load_depository(paths::storage_file(paths::current_file_name));
    VYRO_LOG_DEBUG("pipeline", "Loaded current installation configuration:\n%s\n", loggable::text(m_current).c_str());
    _fixup_depot_states(m_current);

    m_next = load_depository(paths::storage_file(paths::next_file_name));
    VYRO_LOG_DEBUG("pipeline", "Loaded next installation configuration:\n%s\n", loggable::text(m_next).c_str());
    _fixup_depot_states(m_next);
}

// Returns why the file cannot be used, or an empty text when it was taken or when the channel
// already in m_channel holds. m_channel is assigned only after the last refusal, so a returned
// reason means it is unchanged.
std::string pipeline::_load_channel(const boost::filesystem::path& file)
{
    std::string content;
    std::string why;
    if (!read_state_file(file, max_settings_size, content, &why)) {
        if (why.empty())
            VYRO_LOG_INFO("pipeline", "No channel file '%s': the built-in channel is used\n", file.string().c_str());
        return why;
    }
    // What a writer leaves when it stops half-way, and a file cleared by
    // hand, say nothing about the channel: the built-in one holds.
    if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
        VYRO_LOG_WARNING("pipeline", "The channel file '%s' is empty: the built-in channel is used\n",
                         file.string().c_str());
        return {};
    }
    nlohmann::json document;
    try {
        document = update_document::parse(content);
    } catch (const std::exception& e) {
        return std::string("it is not JSON: ") + e.what();
    }
    if (!document.is_object())
        return "it is not a JSON object";
    // The order counts: operator[] on a non-const JSON object adds a null member for a missing
    // key, so `contains` is asked first.
    if (!document.contains(s_json_current_channel) || document[s_json_current_channel].is_null()) {
        VYRO_LOG_WARNING("pipeline", "The channel file '%s' names no channel (\"%s\"): the built-in channel is used\n",
                         file.string().c_str(), s_json_current_channel.c_str());
        return {};
    }
    if (!document[s_json_current_channel].is_object())
        return "its \"" + s_json_current_channel + "\" is not an object";
    // A separate message, so a member of the wrong type cannot leave m_channel half filled.
    Channel channel;
    if (!vyro::util::protobuf::proto_from_json_string(document[s_json_current_channel].dump(), &channel, true, false))
        return "its \"" + s_json_current_channel + "\" is not a channel (a member of another type?)";
    // The file replaces the built-in channel as a whole, its host included:
    // without one no update URL can work, and the check's failure says why.
    if (channel.pipeline_host().empty())
        VYRO_LOG_WARNING("pipeline",
                         "The channel file '%s' names no update service host (\"pipelineHost\") for channel '%s': "
                         "no update URL can work\n",
                         file.string().c_str(), channel.name().c_str());
    m_channel = std::move(channel);
    VYRO_LOG_DEBUG("pipeline", "Loaded channel:\n%s\n", loggable::text(m_channel).c_str());
    return {};
}

void pipeline::_fixup_depot_states(Depository& build)
{
    for (auto& depot : *build.mutable_depots()) {
        // Logged before the state is mapped, because INVALID becomes ABSENT below and could not be
        // told apart afterwards.
        if (depot.state() == updates::Depot_State_INVALID)
            VYRO_LOG_ERROR("pipeline", "Depot state is INVALID!!!\n");
        else if (!updates::Depot_State_IsValid(depot.state()))
            VYRO_LOG_ERROR("pipeline", "Unknown depot state!!!!\n");
        depot.set_state(as_loaded(depot.state()));
    }
}

void pipeline::_save_current_depository()
{
    _save_build(m_current, paths::current_file_name, true, m_current_saved_as, m_current_saved_durably);
}

// While transfers are in flight the save asks for no flush to disk; a save made otherwise does.
void pipeline::_save_next_depository(bool in_flight)
{
    _save_build(m_next, paths::next_file_name, !in_flight, m_next_saved_as, m_next_saved_durably);
}

// `saved_as` and `saved_durably` describe the last successful write of this one file, so each
// build needs its own pair. Builds are compared in serialized form, not by the JSON text that is
// written.
void pipeline::_save_build(const Depository& build, const char* file_name, bool durable, std::string& saved_as,
                           bool& saved_durably)
{
    // A save that would write what the file already holds is left out,
    // unless it must reach the disk and the last one was not flushed.
    std::string content = build.SerializeAsString();
    // For example, content saved without a flush is skipped when an in-flight save repeats it, but
    // written again when a durable save does. A build that serializes to nothing is written each
    // time, as an empty `saved_as` means that nothing is known of the file.
    if (!saved_as.empty() && content == saved_as && (saved_durably || !durable))
        return;
    if (save_depository(build, paths::storage_file(file_name), durable)) {
        saved_as = std::move(content);
        saved_durably = durable;
    } else {
        // After a failure, forgetting the content makes the next save write even if the build has
        // not changed.
        saved_as.clear();
        saved_durably = false;
    }
}

void pipeline::_save_channel_configuration()
{
    const auto path = paths::storage_file(paths::channel_file_name);
    std::string text;
    try {
        nlohmann::json document;
        // Wrapped under the same key that _load_channel looks up, so the two must change together.
        document[s_json_current_channel] = vyro::util::protobuf::to_json(m_channel, true);
        VYRO_LOG_DEV("pipeline", "writing configuration to '%s'\n", path.string().c_str());
        text = sorted_form(document);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("pipeline", "Cannot form saved state: %s\n", e.what());
    }
    // Only its owner may read a channel password.
    const unsigned mode = m_channel.password().empty() ? mode_public : mode_private;
    // The mode follows the present password: setting a channel without one makes the file readable
    // by others again.
    if (text.empty() || !write_state_file(path, text, mode))
        VYRO_LOG_ERROR("pipeline", "Failed to store pipeline configuration to '%s'!\n", path.string().c_str());
}

void pipeline::_save_periodic_configuration()
{
    const auto path = paths::storage_file(paths::periodic_file_name);
    const std::string text = vyro::util::protobuf::to_string(m_periodic, true, true);
    if (text.empty() || !write_state_file(path, text, mode_public))
        VYRO_LOG_ERROR("pipeline", "Failed to store pipeline periodic info to '%s'\n", path.string().c_str());
}

void pipeline::set_channel(Channel channel)
{
    vyro::util::writer_lock_guard guard(*this);
    // Must come before the move below, which overwrites the host that is taken over here. If the
    // present host is empty too, it stays empty.
    if (channel.pipeline_host().empty())
        channel.set_pipeline_host(m_channel.pipeline_host());
    m_channel = std::move(channel);
    _save_channel_configuration();
    // The new channel replaces whatever the file held, so later checks are no longer stopped by
    // it, even when the save failed.
    m_channel_file_problem.clear();
}

void pipeline::set_check_interval(PeriodicCheck settings)
{
    vyro::util::writer_lock_guard guard(*this);
    // Replaces the settings whole: a field the caller leaves unset does not keep its earlier
    // value.
    m_periodic = std::move(settings);
    _save_periodic_configuration();
}

}  // namespace vyro::pipeline
