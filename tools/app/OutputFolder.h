#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace QuorinTool {

/// A run folder that is filled under a temporary name beside its final place
/// and renamed into place by Commit, so the final folder never holds a
/// partial run. Files written through WriteFile are themselves written under
/// a temporary name and renamed.
class OutputFolder {
public:
    /// The folder a run goes to: `requested` when given (it must not exist,
    /// or be an empty folder), else the first of runs/run-001, runs/run-002,
    /// ... that does not exist. Throws std::invalid_argument for a requested
    /// path that is a file or a folder with content.
    static std::filesystem::path Choose(const std::string& requested);

    /// Creates the parent folders of `final` and a fresh temporary folder
    /// beside it. Throws std::runtime_error when they cannot be created.
    explicit OutputFolder(const std::filesystem::path& finalPath);
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    /// An uncommitted folder is left in place, for inspection.
    ~OutputFolder() = default;

    /// Where a file named `name` lives until Commit.
    std::filesystem::path WorkingPath(const std::string& name) const { return working / name; }
    const std::filesystem::path& WorkingFolder() const { return working; }
    const std::filesystem::path& FinalFolder() const { return final; }

    /// Writes `content` to `name` inside the folder, through a temporary
    /// file. Throws std::runtime_error when it cannot.
    void WriteFile(const std::string& name, const std::string& content) const;

    /// Renames the folder into its final place. Throws std::runtime_error
    /// when the rename fails (the temporary folder then stays).
    void Commit();

private:
    std::filesystem::path final;
    std::filesystem::path working;
};

}  // namespace QuorinTool
