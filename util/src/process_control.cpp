#include "vyro/util/process_control.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "vyro/kit/logger.hpp"
#include "vyro/notifications/distributed_center.hpp"
#include "vyro/util/configuration_services.hpp"
#include "vyro/util/platform_osx.hpp"

namespace vyro::util {

namespace {

const char* const command_key = "cmd";
const char* const activate_command = "activate";
const char* const shutdown_command = "shutdown";

}  // namespace

class process_control::impl {
public:
    explicit impl(const std::string& name) : m_notification_name(configuration_services::product_bundle_prefix() + name)
    {
    }

    virtual ~impl()
    {
        // The registration goes before the handlers, so no request can
        // reach a handler being destroyed.
        stop_control();
    }

    void start_control(const std::function<void()>& shutdown_handler, const std::function<void()>& activate_handler)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown_handler = shutdown_handler;
        m_activate_handler = activate_handler;
        if (m_observer != 0)
            return;
        // Observing the same name twice would run every handler twice per
        // request.
        m_observer = distributed_center().add_observer(m_notification_name, m_notification_name,
                                                       [this](const vyro::notifications::notification& received) {
                                                           control_function(received.info ? &*received.info : nullptr);
                                                       });
    }

    void stop_control()
    {
        vyro::notifications::distributed_center::observer_id observer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            observer = m_observer;
            m_observer = 0;
        }
        if (observer != 0)
            distributed_center().remove_observer(observer);
    }

    void control_function(const vyro::notifications::user_info* info)
    {
        VYRO_LOG_INFO("util", "%s", "Entering control function...\n");
        if (info == nullptr)
            return;
        auto command = info->find(command_key);
        if (command == info->end())
            return;
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (command->second == activate_command)
                handler = m_activate_handler;
            else if (command->second == shutdown_command)
                handler = m_shutdown_handler;
        }
        if (handler)
            handler();
    }

    static vyro::notifications::distributed_center& distributed_center()
    {
        return vyro::notifications::distributed_center::default_center();
    }

    void post(const char* command)
    {
        distributed_center().post(m_notification_name, m_notification_name,
                                  vyro::notifications::user_info{{command_key, command}});
    }

    const std::string m_notification_name;
    std::mutex m_mutex;
    std::function<void()> m_shutdown_handler;
    std::function<void()> m_activate_handler;
    bool m_lockdown = false;
    vyro::notifications::distributed_center::observer_id m_observer = 0;
};

process_control::process_control(const std::string& name) : m_impl(std::make_unique<impl>(name)) {}

process_control::~process_control() = default;

std::unique_ptr<process_control> process_control::create_process_controller(const std::string& name)
{
    auto controller = std::make_unique<process_control>(name);
    controller->initialize();
    return controller;
}

bool process_control::initialize()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_lockdown = false;
    return true;
}

bool process_control::is_first_instance()
{
    boost::filesystem::path own = platform::get_executable_path_by_process_id(static_cast<int>(::getpid()));
    if (own.empty())
        return true;
    // Only the running user's copies count, also for root: an installer
    // raised to root must not take the user's copy that started it for a
    // rival.
    const int uid = static_cast<int>(::getuid());
    for (int pid : platform::get_pid_by_executable_path(own)) {
        if (platform::process_user_id(pid) == uid)
            return false;
    }
    return true;
}

bool process_control::is_under_lockdown()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_lockdown;
}

void process_control::global_lockdown() {}

void process_control::listen_for_requests(const std::function<void()>& shutdown_handler,
                                          const std::function<void()>& activate_handler)
{
    m_impl->start_control(shutdown_handler, activate_handler);
}

void process_control::activate_other_instance() { m_impl->post(activate_command); }

void process_control::shutdown_other_instances() { m_impl->post(shutdown_command); }

const std::string& process_control::notification_name() const { return m_impl->m_notification_name; }

namespace {

// Whether the lock file open as `file` may be locked in `folder`: a regular
// file of the folder's own owner, with one name, that nobody else may open.
// Empty when it may, else what is wrong with it.
std::string lock_file_fault(int file, int folder)
{
    struct stat st {};
    struct stat holder {};
    if (::fstat(file, &st) != 0 || ::fstat(folder, &holder) != 0)
        return std::string("it cannot be looked at: ") + std::generic_category().message(errno);
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_uid != holder.st_uid)
        return "it is owned by uid " + std::to_string(st.st_uid) + ", not by the folder's owner, uid " +
               std::to_string(holder.st_uid);
    if (st.st_nlink != 1)
        return "it has " + std::to_string(st.st_nlink) + " hard links";
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("its mode ") + mode + " lets others open it";
    }
    return {};
}

}  // namespace

bool single_instance_lock::try_lock(const vyro::kit::directory& folder, const std::string& name, std::string& problem)
{
    problem.clear();
    const std::string leaf = "." + name + ".lock";
    const std::string shown = folder.path() + "/" + leaf;
    std::error_code ec;
    vyro::kit::unique_fd file;
    std::string put_aside;
    // One turn to put an untrusted file aside, one to make ours.
    for (int attempt = 0; attempt < 2 && !file; ++attempt) {
        file = folder.create_file(leaf, lock_file_mode, ec);
        if (file || ec.value() != EEXIST)
            break;
        file = folder.open_for_read(leaf, ec);
        std::string fault;
        if (file)
            fault = lock_file_fault(file.get(), folder.native_handle());
        else if (ec.value() == ELOOP || ec.value() == EISDIR || ec.value() == EINVAL)
            fault = "it is not a regular file";
        else
            break;
        if (fault.empty())
            break;
        file.reset();
        // Whoever owns the folder may move what is in it; a process that
        // does not reports it and never waits on it.
        struct stat holder {};
        const bool may_move = vyro::kit::effective_user_id() == 0 || (::fstat(folder.native_handle(), &holder) == 0 &&
                                                                      holder.st_uid == vyro::kit::effective_user_id());
        if (!may_move || folder.rename_aside(leaf, ec).empty()) {
            problem = "the lock file '" + shown + "' is not used: " + fault;
            return false;
        }
        put_aside = fault;
    }
    if (!file) {
        // Every turn put a file aside and found another in its place: the
        // folder's owner keeps replacing it.
        problem = !ec && !put_aside.empty()
                      ? "the lock file '" + shown + "' is not used: each one put aside was replaced by another (" +
                            put_aside + ")"
                      : "cannot open the lock file '" + shown + "': " + ec.message();
        return false;
    }
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            problem = "cannot lock '" + shown + "': " + std::generic_category().message(errno);
        return false;
    }
    // Only the file at the name counts: a copy that put an untrusted file
    // aside at the same moment may have moved ours, and then holds the
    // lock at the name itself.
    struct stat held {};
    const vyro::kit::entry_info at_name = folder.info(leaf, ec);
    if (::fstat(file.get(), &held) != 0 || ec || at_name.kind != vyro::kit::entry_info::kind_t::file ||
        at_name.inode != static_cast<std::uint64_t>(held.st_ino) ||
        at_name.device != static_cast<std::uint64_t>(held.st_dev))
        return false;
    m_file = std::move(file);
    return true;
}

}  // namespace vyro::util
