/*
 * Claims a new run folder or reopens an existing one, and holds a locked descriptor of it until
 * destruction. A new folder is found or made, locked, and then claimed by creating summary.txt
 * exclusively; an existing one to be written is locked before its entries are checked and cleared.
 * WriteFile and NewFile work through that descriptor and throw std::logic_error without it.
 */
#include "files/OutputFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "files/CheckedFile.h"

namespace QuorinTool {

namespace fs = std::filesystem;

namespace {

// A bare folder name has no parent to create. The error_code form lets a failure leave as
// std::invalid_argument, like the other refusals here.
void CreateParents(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    if (parent.empty()) return;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throw std::invalid_argument("cannot create the folder " + parent.string() + ": " + error.message());
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// A name the tool writes in a run folder.
bool IsRunFileName(const std::string& name) {
    static const std::set<std::string> names = {"summary.txt",    "summary.json",   "report.json",
                                                "report.html",    "model.json",     "model.h",
                                                "statistics.txt", "statistics.csv", "checkpoint.json"};
    // 11 is the length of "population.", so "population.12.txt" matches, and so does
    // "population.txt", whose single dot serves both tests.
    return names.count(name) != 0 || (name.compare(0, 11, "population.") == 0 && EndsWith(name, ".txt"));
}

/// Refuses a run file that is a link or anything but a regular file, and
/// removes the temporary files writers that were killed left behind (only
/// the holder of the lock writes here, so none is in use).
void CheckAndClear(int descriptor, const fs::path& folder) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // a duplicate. The flock belongs to the open folder that both share and lasts until the
    // original is closed too.
    const int listing = ::dup(descriptor);
    if (listing < 0) throw std::invalid_argument("cannot read the folder " + folder.string() + ": " + SystemReason());
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        throw std::invalid_argument("cannot read the folder " + folder.string() + ": " + SystemReason());
    }
    // Kept as text instead of being thrown inside the loop, so that closedir runs first.
    std::string problem;
    std::set<std::string> leftOver;
    for (const dirent* entry; problem.empty() && (entry = ::readdir(directory)) != nullptr;) {
        const std::string name = entry->d_name;
        // Only noted here: removal waits until the listing is finished, and does not happen at all
        // when a problem was found.
        if (name[0] == '.' && EndsWith(name, ".partial")) leftOver.insert(name);
        if (!IsRunFileName(name)) continue;
        struct stat status;
        // Looks at the entry itself, so a link to a regular file is still refused; an entry whose
        // status cannot be read is passed over.
        if (::fstatat(descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
            problem = (folder / name).string() +
                      (S_ISLNK(status.st_mode) ? " is a symbolic link" : " is not a regular file") +
                      "; the files of a run folder must be its own: remove it, or restore the file the run wrote";
    }
    ::closedir(directory);
    if (!problem.empty()) throw std::invalid_argument(problem);
    for (const std::string& name : leftOver) ::unlinkat(descriptor, name.c_str(), 0);
}

}  // namespace

void OutputFolder::OpenAndLock(const std::string& shown) {
    descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) throw std::invalid_argument("cannot open the run folder " + shown + ": " + SystemReason());
    // LOCK_NB fails at once with EWOULDBLOCK instead of waiting for the holder to finish.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved because the close may change errno before it is examined.
        const int error = errno;
        ::close(descriptor);
        descriptor = -1;
        if (error == EWOULDBLOCK)
            throw FolderInUseError("the run folder " + shown +
                                   " is in use by another quorin command (evolve, resume or report); wait until it "
                                   "has finished, so that one writer at a time changes the run");
        throw std::invalid_argument("cannot lock the run folder " + shown + ": " + std::strerror(error));
    }
}

OutputFolder::OutputFolder(const std::string& requested, const std::string& marker) {
    const std::string notEmpty = " is not empty; choose a new one, so that no run is mixed with another";
    std::string shown = requested;
    if (!requested.empty()) {
        folder = requested;
        if (!folder.has_filename()) folder = folder.parent_path();  // "out/" names the folder out
        std::error_code error;
        const fs::file_status status = fs::status(folder, error);
        if (fs::exists(status)) {
            if (!fs::is_directory(status))
                throw std::invalid_argument("the output path " + requested + " exists and is not a folder");
            if (!fs::is_empty(folder, error) || error)
                throw std::invalid_argument("the output folder " + requested + notEmpty);
        } else {
            CreateParents(folder);
            // EEXIST is let through, since another process may have made the folder after the
            // check above; the lock and the exclusive summary.txt then decide who gets it.
            if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
                throw std::invalid_argument("cannot create the output folder " + requested + ": " +
                                            std::strerror(errno));
        }
    } else {
        const fs::path runs = "runs";
        std::error_code error;
        fs::create_directories(runs, error);
        if (error) throw std::invalid_argument("cannot create the folder runs: " + error.message());
        // Counts up from 1 past each name that exists; any other error ends the search, which
        // would otherwise never stop.
        for (unsigned n = 1;; ++n) {
            char name[32];
            // The width is a minimum: 7 gives run-007 and 1000 gives run-1000.
            std::snprintf(name, sizeof name, "run-%03u", n);
            folder = runs / name;
            // mkdir either creates the folder or fails: the atomic claim of a
            // number, however many runs start at once.
            if (::mkdir(folder.c_str(), 0777) == 0) break;
            if (errno != EEXIST)
                throw std::invalid_argument("cannot create the run folder " + folder.string() + ": " +
                                            std::strerror(errno));
        }
        shown = folder.string();
    }
    // The summary is the claim: created only where nothing of its name is.
    OpenAndLock(shown);
    // The destructor does not run when a constructor throws, so both handlers close the
    // descriptor, which also drops the lock. File errors are std::runtime_error and become
    // std::invalid_argument; the "not empty" refusal is one already and passes through the second
    // handler unchanged.
    try {
        if (!CreateNewFileAt(descriptor, "summary.txt", folder / "summary.txt", marker))
            throw std::invalid_argument("the output folder " + shown + notEmpty);
    } catch (const std::runtime_error& e) {
        ::close(descriptor);
        throw std::invalid_argument(std::string("cannot use the output folder ") + shown + ": " + e.what());
    } catch (...) {
        ::close(descriptor);
        throw;
    }
}

OutputFolder::OutputFolder(const fs::path& existing, FolderUse use) : folder(existing) {
    // With NameOnly the descriptor stays -1: nothing is locked or checked, and only the path
    // functions can be used.
    if (use != FolderUse::Write) return;
    OpenAndLock(existing.string());
    try {
        // Must follow the lock, as a temporary file could otherwise belong to a writer still at
        // work.
        CheckAndClear(descriptor, folder);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
}

OutputFolder::~OutputFolder() {
    // Closing the last descriptor of the open folder releases the flock.
    if (descriptor >= 0) ::close(descriptor);
}

void OutputFolder::WriteFile(const std::string& name, const std::string& content) const {
    if (descriptor < 0)
        throw std::logic_error("OutputFolder::WriteFile - the folder " + folder.string() + " is not open");
    WriteFileAtomicallyAt(descriptor, name, WorkingPath(name), content);
}

AtomicFile* OutputFolder::NewFile(const std::string& name) const {
    if (descriptor < 0)
        throw std::logic_error("OutputFolder::NewFile - the folder " + folder.string() + " is not open");
    // The AtomicFile borrows this descriptor for its rename and cleanup, so it must be committed
    // or deleted before this object is destroyed.
    return new AtomicFile(descriptor, name, WorkingPath(name));
}

}  // namespace QuorinTool
