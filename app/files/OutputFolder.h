#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace QuorinTool {

/// A run's folder, claimed before anything evolves and filled in place, so
/// that a run that stops for any reason is found where it was announced.
/// The summary is written first, marking the run unfinished, and it is the
/// claim: of two runs that want the same folder at the same moment, only
/// one creates it.
class OutputFolder {
public:
    /// Claims `requested` (a new folder, or an empty one, which keeps its
    /// owner and mode), or without one the first free runs/run-NNN, and
    /// writes `summary.txt` with `marker` into it. Throws
    /// std::invalid_argument, with the system's reason where there is one,
    /// when the folder cannot be claimed: nothing is left behind then.
    OutputFolder(const std::string& requested, const std::string& marker);

    /// An existing run folder, to go on with.
    explicit OutputFolder(const std::filesystem::path& existing) : folder(existing) {}

    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    /// Where the file `name` of the run is.
    std::filesystem::path WorkingPath(const std::string& name) const { return folder / name; }
    const std::filesystem::path& WorkingFolder() const { return folder; }
    const std::filesystem::path& FinalFolder() const { return folder; }

    /// Writes `content` to `name` inside the folder, through a temporary
    /// file renamed over it. Throws std::runtime_error with the system's
    /// reason when it cannot.
    void WriteFile(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path folder;
};

}  // namespace QuorinTool
