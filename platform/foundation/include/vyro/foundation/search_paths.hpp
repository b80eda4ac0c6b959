#pragma once
// The standard folders of the machine and of its users, all under the
// file-system root (vyro::kit::system_path).

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace vyro::foundation {

// Folder kinds, with the values the product's code passes around.
constexpr unsigned long application_directory = 1;
constexpr unsigned long demo_application_directory = 2;
constexpr unsigned long developer_application_directory = 3;
constexpr unsigned long admin_application_directory = 4;
constexpr unsigned long library_directory = 5;
constexpr unsigned long developer_directory = 6;
constexpr unsigned long user_directory = 7;
constexpr unsigned long documentation_directory = 8;
constexpr unsigned long document_directory = 9;
constexpr unsigned long core_service_directory = 10;
constexpr unsigned long autosaved_information_directory = 11;
constexpr unsigned long desktop_directory = 12;
constexpr unsigned long caches_directory = 13;
constexpr unsigned long application_support_directory = 14;
constexpr unsigned long downloads_directory = 15;
constexpr unsigned long input_methods_directory = 16;
constexpr unsigned long movies_directory = 17;
constexpr unsigned long music_directory = 18;
constexpr unsigned long pictures_directory = 19;
constexpr unsigned long printer_description_directory = 20;
constexpr unsigned long shared_public_directory = 21;
constexpr unsigned long preference_panes_directory = 22;
constexpr unsigned long all_applications_directory = 100;
constexpr unsigned long all_libraries_directory = 101;
constexpr unsigned long trash_directory = 102;

// Domains, combined as a mask. There is no network domain here: a mask that
// asks only for it finds nothing.
constexpr unsigned long user_domain_mask = 1;
constexpr unsigned long local_domain_mask = 2;
constexpr unsigned long network_domain_mask = 4;
constexpr unsigned long system_domain_mask = 8;
constexpr unsigned long all_domains_mask = 0x0ffff;

// The folders of a kind in the asked domains, user domain first, then local,
// then system; whether they exist is not looked at. Local and system folders
// are "/Applications", "/Library", "/System/Library" ... under the root; user
// folders lie in home_directory(). Unknown kinds give an empty list.
std::vector<boost::filesystem::path> urls_for_directory(unsigned long kind, unsigned long domains);

// The home folder, under the file-system root, of the account this run
// works for (vyro/kit/trust.hpp's run_account: the user an elevation names
// in a root process started for them, else the effective user), as the
// run's one account lookup gave it. Empty when that lookup failed or the
// account has no absolute home, with `problem` naming why ("the account
// database cannot look up uid 1000: Input/output error"): never $HOME,
// which whoever started the process sets, nor "/". The user domain then
// has no folders.
boost::filesystem::path home_directory(std::string* problem = nullptr);

// The named user's home folder under the root, through the account
// database; empty when there is no such account or it has no absolute home,
// and empty with `problem` naming why when the lookup failed ("the account
// database cannot look up user 'alice': Input/output error"): a failed
// lookup is never "no such account".
boost::filesystem::path home_directory_of(const std::string& user, std::string* problem = nullptr);

// A leading "~" or "~name" component replaced by that home folder; other
// text, or "~name" of an unknown user, comes back unchanged. When the home
// cannot be told (the lookup failed; for "~", also no account or no home,
// as home_directory says) the result is empty, never the text as given
// (which would be a relative path), with `problem` naming why: "cannot
// expand '~/x': the account database cannot look up uid 1000: Input/output
// error".
std::string expand_tilde(const std::string& path, std::string* problem = nullptr);

}  // namespace vyro::foundation
