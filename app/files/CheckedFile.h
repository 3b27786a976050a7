#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace QuorinTool {

/// File writes that fail loudly: each throws std::runtime_error("cannot
/// write PATH: REASON") with the system's reason ("No space left on device")
/// when any byte does not reach the file. A file is opened relative to its
/// folder and never through a symbolic link: a link where a file is written
/// is refused (an appended or cut file) or replaced (a file written whole),
/// never written through. Whole files are flushed to the disk before they
/// take their name, and the folder after it, so that a power cut leaves the
/// old file or the new one.

/// A file that is not what the tool may read or write there: a symbolic
/// link, a FIFO, a device, a folder. The message names the file.
class UnsafeFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A file that replaces `name` in a folder once it is whole: written under
/// a temporary name of its own beside it, flushed to the disk and renamed
/// over it by Commit, so that a reader sees the old file or the new one,
/// never a part. Written in pieces, as they are made; one left uncommitted
/// (a failure, an exception) is removed and `name` stays as it was.
class AtomicFile {
public:
    /// `name` in the open folder `folder` (not owned), shown as `shown` in
    /// messages.
    AtomicFile(int folder, const std::string& name, const std::filesystem::path& shown);
    /// `path` in its folder.
    explicit AtomicFile(const std::filesystem::path& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    /// Pieces of at least this many bytes go to the file at once; smaller
    /// ones are held until that many are pending.
    static constexpr std::size_t chunk = std::size_t(1) << 20;

    /// Appends `size` bytes.
    void Write(const char* data, std::size_t size);
    void Write(const std::string& content) { Write(content.data(), content.size()); }
    /// The bytes written so far.
    std::uintmax_t Size() const { return written + pending.size(); }
    /// Writes `size` bytes over those written before at `offset`.
    void Overwrite(std::uintmax_t offset, const char* data, std::size_t size);
    /// Flushes everything to the disk and gives the file its name, the
    /// folder flushed after it.
    void Commit();

private:
    AtomicFile(int folder, int ownedFolder, const std::string& name, const std::filesystem::path& shown);
    void Flush();

    int folder;
    int ownedFolder;  ///< the folder of a path, opened here; -1 for a folder given
    std::string name;
    std::filesystem::path shown;
    std::string temporary;
    int descriptor = -1;
    std::string pending;
    std::uintmax_t written = 0;
};

/// Replaces `name` in the open folder `folder` (shown as `shown` in
/// messages) by a file of exactly `content`, as AtomicFile does.
void WriteFileAtomicallyAt(int folder, const std::string& name, const std::filesystem::path& shown,
                           const std::string& content);

/// WriteFileAtomicallyAt in the folder of `path`.
void WriteFileAtomically(const std::filesystem::path& path, const std::string& content);

/// Appends `content` to `path`, creating it when it does not exist. Throws
/// UnsafeFileError when `path` is not a regular file.
void AppendToFile(const std::filesystem::path& path, const std::string& content);

/// Cuts `path` to its first `size` bytes. Throws UnsafeFileError when
/// `path` is not a regular file.
void TruncateFile(const std::filesystem::path& path, std::uintmax_t size);

/// Flushes what was written to `path` to the disk.
void SyncFile(const std::filesystem::path& path);

/// `name` created in the open folder `folder` with exactly `content`;
/// false, with nothing changed, when something of that name exists already
/// (the atomic claim of a name).
bool CreateNewFileAt(int folder, const std::string& name, const std::filesystem::path& shown,
                     const std::string& content);

/// A file opened for appending, kept open: written as it grows.
class AppendedFile {
public:
    /// Opens `path`, emptied first with `truncate`, created when missing.
    /// Throws std::runtime_error naming it (UnsafeFileError when it is not
    /// a regular file).
    AppendedFile(const std::filesystem::path& path, bool truncate);
    ~AppendedFile();
    AppendedFile(const AppendedFile&) = delete;
    AppendedFile& operator=(const AppendedFile&) = delete;

    void Append(const std::string& content);
    void Sync();

private:
    std::filesystem::path path;
    int descriptor;
};

/// The whole content of the regular file `path`, at most `limit` bytes.
/// With `followLink` false a symbolic link is refused too, as a file of the
/// run folder must be its own. Throws std::runtime_error ("PATH: reason"),
/// UnsafeFileError for what is not a regular file; never waits on a FIFO.
std::string ReadRegularFile(const std::filesystem::path& path, bool followLink,
                            std::uintmax_t limit = std::uintmax_t(1) << 32);

/// A descriptor of the regular file `path` opened for reading, which the
/// caller closes. Throws as ReadRegularFile does.
int OpenRegularFile(const std::filesystem::path& path, bool followLink);

/// The system's reason for the latest failed call ("Permission denied").
std::string SystemReason();

}  // namespace QuorinTool
