/*
 * Picks a run's destination and builds the run in a hidden sibling folder that one rename
 * publishes. Choose only inspects paths; the constructor creates the folders, WriteFile fills the
 * working one, and Commit comes last, because WorkingPath keeps naming the temporary location
 * afterwards.
 */
#include "OutputFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace QuorinTool {

namespace fs = std::filesystem;

fs::path OutputFolder::Choose(const std::string& requested) {
    if (!requested.empty()) {
        fs::path path(requested);
        if (!path.has_filename()) path = path.parent_path();  // "out/" names the folder out
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status))
                throw std::invalid_argument("the output path " + requested + " exists and is not a folder");
            // A folder whose content cannot be listed is refused too.
            if (!fs::is_empty(path, error) || error)
                throw std::invalid_argument("the output folder " + requested +
                                            " is not empty; choose a new one, so that no run is mixed with another");
        }
        return path;
    }
    for (unsigned n = 1;; ++n) {
        char name[32];
        // The padding is a minimum width: run-999 is followed by run-1000.
        std::snprintf(name, sizeof name, "run-%03u", n);
        const fs::path path = fs::path("runs") / name;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(path, error))) return path;
    }
}

OutputFolder::OutputFolder(const fs::path& finalPath) : final(finalPath) {
    fs::path parent = final.parent_path();
    std::error_code error;
    if (!parent.empty()) {
        fs::create_directories(parent, error);
        if (error) throw std::runtime_error("cannot create the folder " + parent.string() + ": " + error.message());
    }
    // For runs/run-001 this gives runs/.run-001.partial-XXXXXX; sharing the parent lets Commit
    // rename rather than copy.
    std::string pattern = (parent / ("." + final.filename().string() + ".partial-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated buffer.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot create a folder beside " + final.string() + ": " + std::strerror(errno));
    working = fs::path(buffer.data());
    // mkdtemp makes the folder private; a run folder gets the usual mode.
    const mode_t mask = umask(0);
    // umask reads the mask only by replacing it, so it is restored here; a mask of 022 yields mode
    // 0755.
    umask(mask);
    fs::permissions(working, static_cast<fs::perms>(0777 & ~mask), error);
}

void OutputFolder::WriteFile(const std::string& name, const std::string& content) const {
    const fs::path target = WorkingPath(name);
    const fs::path temporary = WorkingPath("." + name + ".partial");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Closing flushes the buffer, so the check below also catches late write errors such as a
        // full disk.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) throw std::runtime_error("cannot rename " + temporary.string() + ": " + error.message());
}

void OutputFolder::Commit() {
    std::error_code error;
    // On POSIX, rename replaces an empty folder but fails on one with content.
    fs::rename(working, final, error);
    if (error)
        throw std::runtime_error("cannot move the run folder " + working.string() + " to " + final.string() + ": " +
                                 error.message());
}

}  // namespace QuorinTool
