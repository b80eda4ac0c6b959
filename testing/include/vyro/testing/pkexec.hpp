#pragma once
// A stand-in for pkexec: the shell script a test writes at
// <root>/usr/bin/pkexec, shaped as the kind of pkexec it stands for.
//
//     write_file(root / "usr/bin/pkexec", pkexec_stand_in{"0.105"}.script(), 0755);
//
// It answers `--version` as its version, records how it was asked when
// told to, refuses when told to, and otherwise parses its options as that
// version does: polkit 121 keeps the caller's folder only with --keep-cwd;
// an older one (0.105, or one whose version is unknown) knows no
// --keep-cwd and takes any other word for the program. Either moves to the
// target's home (`home`) first when it does not keep the folder, refuses a
// program that is not an absolute path or is not there (status 127, in
// pkexec's words), and runs the program in its own process.

#include <string>

#include <boost/filesystem/path.hpp>

#include "vyro/testing/process.hpp"

namespace vyro::testing {

struct pkexec_stand_in {
    // What `pkexec --version` says: "pkexec version <version>"; empty, the
    // question fails (status 1).
    std::string version = "121";
    // Where each run but the version question writes its arguments ("$*")
    // on one line, and with `record_folder` the folder it started in on the
    // next; nothing is recorded when empty.
    boost::filesystem::path record = {};
    bool record_folder = false;
    // Where it moves before running the program, unless it keeps the folder.
    boost::filesystem::path home = "/";
    // When not negative, it runs nothing and ends with this status, after
    // writing `says` (when given) on standard error: a dismissed prompt, a
    // refusal, a machine without a polkit daemon.
    int refuses_with = -1;
    std::string says = {};

    std::string script() const
    {
        std::string text = "#!/bin/sh\ncase \"$1\" in --version) ";
        text +=
            version.empty() ? std::string("exit 1") : "echo " + shell_quote("pkexec version " + version) + "; exit 0";
        text += ";; esac\n";
        if (!record.empty())
            text += std::string("{ echo \"$*\";") + (record_folder ? " pwd;" : "") + " } > " +
                    shell_quote(record.string()) + "\n";
        if (refuses_with >= 0) {
            if (!says.empty())
                text += "echo " + shell_quote(says) + " >&2\n";
            return text + "exit " + std::to_string(refuses_with) + "\n";
        }
        text += "keep=\n"
                "while :; do case \"$1\" in\n"
                "  --disable-internal-agent) shift;;\n"
                "  --user) shift 2;;\n";
        if (version == "121")
            text += "  --keep-cwd) keep=1; shift;;\n";
        text += "  *) break;; esac; done\n"
                "case \"$1\" in /*) ;; *) echo \"Cannot run program $1\" >&2; exit 127;; esac\n"
                "[ -e \"$1\" ] || { echo \"Error accessing $1: No such file or directory\" >&2; exit 127; }\n"
                "[ -n \"$keep\" ] || cd " +
                shell_quote(home.string()) +
                " || exit 127\n"
                "exec \"$@\"\n";
        return text;
    }
};

}  // namespace vyro::testing
