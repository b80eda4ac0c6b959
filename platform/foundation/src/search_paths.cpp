/*
 * Turns a folder kind and a set of domain bits into paths from a fixed table, and works out home
 * folders and tilde paths from the account database. urls_for_directory goes through
 * add_domain_folders and rule_for, which join a row's user part to the result of home_directory.
 * expand_tilde asks home_directory for a bare "~" and home_directory_of for "~name". An empty path
 * means there is no home; the optional problem string tells a lookup that failed from an account
 * that is simply not there, and expand_tilde depends on that difference.
 */
#include "vyro/foundation/search_paths.hpp"

#include <cstring>
#include <optional>

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/trust.hpp"

namespace vyro::foundation {

namespace {

struct folder_rule {
    unsigned long kind;
    const char* user;    // below the home folder; null: not in this domain
    // Null here or in system also leaves the kind without a folder in that domain: trash_directory
    // has neither.
    const char* local;   // absolute, under the root
    const char* system;  // absolute, under the root
};

// The layout of the desktop platform that the product's paths are written
// for; every entry is one folder that the kind names in that domain.
const folder_rule rules[] = {
    {application_directory, "Applications", "/Applications", "/System/Applications"},
    {demo_application_directory, "Applications/Demos", "/Applications/Demos", nullptr},
    {developer_application_directory, "Developer/Applications", "/Developer/Applications", nullptr},
    {admin_application_directory, "Applications/Utilities", "/Applications/Utilities",
     "/System/Applications/Utilities"},
    {library_directory, "Library", "/Library", "/System/Library"},
    {developer_directory, "Developer", "/Developer", nullptr},
    {user_directory, nullptr, "/Users", nullptr},
    {documentation_directory, "Library/Documentation", "/Library/Documentation", "/System/Library/Documentation"},
    {document_directory, "Documents", nullptr, nullptr},
    {core_service_directory, nullptr, nullptr, "/System/Library/CoreServices"},
    {autosaved_information_directory, "Library/Autosave Information", nullptr, nullptr},
    {desktop_directory, "Desktop", nullptr, nullptr},
    {caches_directory, "Library/Caches", "/Library/Caches", "/System/Library/Caches"},
    {application_support_directory, "Library/Application Support", "/Library/Application Support", nullptr},
    {downloads_directory, "Downloads", nullptr, nullptr},
    {input_methods_directory, "Library/Input Methods", "/Library/Input Methods", "/System/Library/Input Methods"},
    {movies_directory, "Movies", nullptr, nullptr},
    {music_directory, "Music", nullptr, nullptr},
    {pictures_directory, "Pictures", nullptr, nullptr},
    {printer_description_directory, nullptr, nullptr, "/System/Library/Printers/PPDs"},
    {shared_public_directory, "Public", nullptr, nullptr},
    {preference_panes_directory, "Library/PreferencePanes", "/Library/PreferencePanes",
     "/System/Library/PreferencePanes"},
    {trash_directory, ".Trash", nullptr, nullptr},
};

// Kinds that gather several others, in the order each domain lists them.
const unsigned long all_applications[] = {application_directory, admin_application_directory,
                                          developer_application_directory, demo_application_directory};
// developer_directory has no system folder, so with a home and every domain this list yields five
// paths: Library and Developer below the home, /Library, /Developer, then /System/Library.
const unsigned long all_libraries[] = {library_directory, developer_directory};

// The first row with the kind wins, so a second row for the same kind would never be reached. The
// pointer refers to the static table and stays valid. The two gathering kinds have no row, which
// is why urls_for_directory must resolve them before coming here.
const folder_rule* rule_for(unsigned long kind)
{
    for (const auto& rule : rules) {
        if (rule.kind == kind)
            return &rule;
    }
    return nullptr;
}

// Appends in the fixed order user, local, system, whatever the bits, and leaves what out already
// holds in place. A kind without a row adds nothing and is no error.
void add_domain_folders(unsigned long kind, unsigned long domains, std::vector<boost::filesystem::path>& out)
{
    const folder_rule* rule = rule_for(kind);
    if (rule == nullptr)
        return;
    // The column is tested before the home is looked up, so a kind without a user folder never
    // consults the account database.
    if ((domains & user_domain_mask) && rule->user != nullptr) {
        // Without a home (home_directory says why) the user domain has no
        // folders: never ones below "/" or the working folder.
        const boost::filesystem::path home = home_directory();
        if (!home.empty())
            out.push_back(home / rule->user);
    }
    if ((domains & local_domain_mask) && rule->local != nullptr)
        out.push_back(vyro::kit::system_path(rule->local));
    if ((domains & system_domain_mask) && rule->system != nullptr)
        out.push_back(vyro::kit::system_path(rule->system));
}

}  // namespace

std::vector<boost::filesystem::path> urls_for_directory(unsigned long kind, unsigned long domains)
{
    std::vector<boost::filesystem::path> result;
    if (kind == all_applications_directory || kind == all_libraries_directory) {
        const unsigned long* begin =
            kind == all_applications_directory ? std::begin(all_applications) : std::begin(all_libraries);
        const unsigned long* end =
            kind == all_applications_directory ? std::end(all_applications) : std::end(all_libraries);
        // The domain is the outer loop, and one bit is passed at a time, so that every user folder
        // comes before the first local one. Passing the whole mask for each kind would instead
        // give the home's Applications, /Applications, /System/Applications, and only then the
        // home's Applications/Utilities.
        for (unsigned long domain : {user_domain_mask, local_domain_mask, system_domain_mask}) {
            if (!(domains & domain))
                continue;
            for (const unsigned long* k = begin; k != end; ++k)
                add_domain_folders(*k, domain, result);
        }
        return result;
    }
    add_domain_folders(kind, domains, result);
    return result;
}

boost::filesystem::path home_directory(std::string* problem)
{
    // Cleared first, so that after a success the caller's string holds no text from an earlier
    // call.
    if (problem != nullptr)
        problem->clear();
    const vyro::kit::run_account_answer answer = vyro::kit::run_account();
    std::string why;
    // The order matters: a failed lookup is named as such before the account is judged absent, and
    // the last test dereferences the account, so it must follow the one for its presence. A home
    // that is not absolute counts as none.
    if (!answer.lookup_error.empty())
        why = answer.lookup_error;
    else if (!answer.account)
        why = "uid " + std::to_string(answer.uid) + " has no account in the account database";
    else if (answer.account->home.empty() || answer.account->home[0] != '/')
        why = "uid " + std::to_string(answer.uid) + " has no home folder in the account database";
    if (!why.empty()) {
        if (problem != nullptr)
            *problem = why;
        return {};
    }
    return vyro::kit::system_path(answer.account->home);
}

// Sets problem only when the lookup itself fails. An empty name, an unknown account and an account
// without an absolute home all give an empty path and an empty problem, which lets expand_tilde
// leave such text unchanged.
boost::filesystem::path home_directory_of(const std::string& user, std::string* problem)
{
    if (problem != nullptr)
        problem->clear();
    if (user.empty())
        return {};
    std::optional<vyro::kit::account_record> account;
    // Zero means the question was answered, even if with no account; any other value is an errno
    // code, which strerror puts into words.
    if (const int error = vyro::kit::current_accounts().find_account_named(user, account)) {
        if (problem != nullptr)
            *problem = "the account database cannot look up user '" + user + "': " + std::strerror(error);
        return {};
    }
    if (!account || account->home.empty() || account->home[0] != '/')
        return {};
    return vyro::kit::system_path(account->home);
}

// With a home of "/home/user", "~user/a//b/" splits at position 5 into the name "user" and the
// rest "/a//b/", is trimmed to "a//b" and gives "/home/user/a//b". Separators are trimmed at both
// ends only, so doubled ones in the middle stay.
std::string expand_tilde(const std::string& path, std::string* problem)
{
    if (problem != nullptr)
        problem->clear();
    if (path.empty() || path[0] != '~')
        return path;
    std::string::size_type slash = path.find('/');
    // For "~/x" the slash is at 1, the length is 0 and the name is empty, which stands for the
    // run's own account. Without a slash the name is all that follows the tilde.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string why;
    boost::filesystem::path home = user.empty() ? home_directory(&why) : home_directory_of(user, &why);
    if (!why.empty()) {
        // Never the text as it came: "~/x" is a relative path, which a
        // caller would look for in its working folder.
        if (problem != nullptr)
            *problem = "cannot expand '" + path + "': " + why;
        return {};
    }
    // Only home_directory_of gets here with an empty home, since home_directory gives a reason
    // with each empty result. The text then goes back as it came.
    if (home.empty())
        return path;
    std::string result = home.string();
    if (slash == std::string::npos)
        return result;
    // "~/" and "~//x" keep no doubled or trailing separators.
    std::string rest = path.substr(slash);
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.empty())
        return result;
    // A home such as "/" already ends in a separator, and adding another would turn "~/x" into
    // "//x". back() needs a non-empty string, which the test of home above ensures.
    if (result.back() != '/')
        result += '/';
    return result + rest;
}

}  // namespace vyro::foundation
