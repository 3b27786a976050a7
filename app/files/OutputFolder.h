#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "files/CheckedFile.h"

namespace QuorinTool {

/// A run folder another quorin command is writing: the message says so and
/// names the folder.
class FolderInUseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// How an existing run folder is used: written, so locked and checked, or
/// only named (a process of a shared run that writes nothing).
enum class FolderUse { Write, NameOnly };

/// A run's folder, claimed before anything evolves and filled in place, so
/// that a run that stops for any reason is found where it was announced.
/// The summary is written first, marking the run unfinished, and it is the
/// claim: of two runs that want the same folder at the same moment, only
/// one creates it. The folder is held open and locked (flock on the folder
/// itself) for the life of the object, so that one command at a time writes
/// a run; its files are opened relative to it, never through a link.
class OutputFolder {
public:
    /// Claims `requested` (a new folder, or an empty one, which keeps its
    /// owner and mode), or without one the first free runs/run-NNN, and
    /// writes `summary.txt` with `marker` into it. Throws
    /// std::invalid_argument, with the system's reason where there is one,
    /// when the folder cannot be claimed: nothing is left behind then.
    OutputFolder(const std::string& requested, const std::string& marker);

    /// An existing run folder, to go on with. To write it is locked
    /// (FolderInUseError when another command holds it), checked to hold no
    /// link or other file that is not its own where the tool writes
    /// (std::invalid_argument naming it) and cleared of the temporary files
    /// of writers that were killed; only named, nothing is opened.
    OutputFolder(const std::filesystem::path& existing, FolderUse use);

    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    /// Where the file `name` of the run is.
    std::filesystem::path WorkingPath(const std::string& name) const { return folder / name; }
    const std::filesystem::path& WorkingFolder() const { return folder; }
    const std::filesystem::path& FinalFolder() const { return folder; }

    /// Writes `content` to `name` inside the folder, through a temporary
    /// file renamed over it and flushed to the disk. Throws
    /// std::runtime_error with the system's reason when it cannot.
    void WriteFile(const std::string& name, const std::string& content) const;

    /// The file `name` inside the folder, to be written in pieces; it
    /// replaces the old one at its Commit, as WriteFile does. The caller
    /// owns it.
    AtomicFile* NewFile(const std::string& name) const;

private:
    void OpenAndLock(const std::string& shown);

    std::filesystem::path folder;
    int descriptor = -1;
};

}  // namespace QuorinTool
