#include "files/OutputFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "files/CheckedFile.h"

namespace QuorinTool {

namespace fs = std::filesystem;

namespace {

void CreateParents(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    if (parent.empty()) return;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throw std::invalid_argument("cannot create the folder " + parent.string() + ": " + error.message());
}

// The summary is the claim: created only where nothing of its name is.
void Claim(const fs::path& folder, const std::string& shown, const std::string& marker) {
    try {
        if (!CreateNewFile(folder / "summary.txt", marker))
            throw std::invalid_argument("the output folder " + shown +
                                        " is not empty; choose a new one, so that no run is mixed with another");
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(std::string("cannot use the output folder ") + shown + ": " + e.what());
    }
}

}  // namespace

OutputFolder::OutputFolder(const std::string& requested, const std::string& marker) {
    if (!requested.empty()) {
        folder = requested;
        if (!folder.has_filename()) folder = folder.parent_path();  // "out/" names the folder out
        std::error_code error;
        const fs::file_status status = fs::status(folder, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status))
                throw std::invalid_argument("the output path " + requested + " exists and is not a folder");
            if (!fs::is_empty(folder, error) || error)
                throw std::invalid_argument("the output folder " + requested +
                                            " is not empty; choose a new one, so that no run is mixed with another");
        } else {
            CreateParents(folder);
            if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
                throw std::invalid_argument("cannot create the output folder " + requested + ": " +
                                            std::strerror(errno));
        }
        Claim(folder, requested, marker);
        return;
    }
    const fs::path runs = "runs";
    std::error_code error;
    fs::create_directories(runs, error);
    if (error) throw std::invalid_argument("cannot create the folder runs: " + error.message());
    for (unsigned n = 1;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "run-%03u", n);
        folder = runs / name;
        // mkdir either creates the folder or fails: the atomic claim of a
        // number, however many runs start at once.
        if (::mkdir(folder.c_str(), 0777) == 0) break;
        if (errno != EEXIST)
            throw std::invalid_argument("cannot create the run folder " + folder.string() + ": " +
                                        std::strerror(errno));
    }
    Claim(folder, folder.string(), marker);
}

void OutputFolder::WriteFile(const std::string& name, const std::string& content) const {
    WriteFileAtomically(WorkingPath(name), content);
}

}  // namespace QuorinTool
