/*
 * Reads and writes regular files through descriptors, turning failed system calls into exceptions
 * that name the path. Path-based calls open the parent folder first and then the name relative to
 * it, where OpenRegularAt checks the type of what was opened. AtomicFile gathers pieces in a
 * buffer, sends them to a temporary file beside the target, and Commit flushes, closes and renames
 * it, in that order. Appending, truncating and syncing work on the existing file itself.
 */
#include "files/CheckedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace QuorinTool {

namespace fs = std::filesystem;

namespace {

// The error comes in as a number, so nothing called while the message is built can change it.
[[noreturn]] void Fail(const fs::path& path, int error) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
}

/// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Hands the descriptor to the caller; the -1 left behind tells the destructor to close
    // nothing.
    int Release() {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

// A link is recognised only when the mode was read without following it.
std::string KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void Unsafe(const fs::path& path, mode_t mode, const std::string& use) {
    throw UnsafeFileError(path.string() + " is " + KindOf(mode) + ", not a regular file" + use);
}

/// The folder of `path`, open for the *at calls.
int OpenParent(const fs::path& path) {
    // A bare name such as "a.txt" has an empty parent path, which open would reject, so the
    // current folder stands in.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail(path, errno);
    return fd;
}

/// `name` in `folder` opened with `flags`, never through a link and never
/// waiting on a FIFO; anything but a regular file is refused.
int OpenRegularAt(int folder, const std::string& name, const fs::path& shown, int flags, bool followLink,
                  const std::string& use) {
    // O_NONBLOCK keeps the open from waiting for the other end of a FIFO. The mode 0666, less the
    // umask, matters only when the flags contain O_CREAT.
    const int fd = ::openat(folder, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW), 0666);
    if (fd < 0) {
        // Saved first, because fstatat may overwrite errno.
        const int error = errno;
        struct stat status;
        // These are errors that opening something other than a regular file can give, such as
        // ELOOP for a link under O_NOFOLLOW or EISDIR for a folder opened to write. The lookup
        // only chooses a clearer message; if it fails or finds a regular file, the saved error is
        // reported.
        if ((error == ELOOP || error == ENXIO || error == EISDIR || error == EWOULDBLOCK) &&
            ::fstatat(folder, name.c_str(), &status, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode))
            Unsafe(shown, status.st_mode, use);
        // O_RDONLY is no flag bit of its own, so the access mode has to be masked out and
        // compared.
        if ((flags & O_ACCMODE) == O_RDONLY) throw std::runtime_error(shown.string() + ": " + std::strerror(error));
        Fail(shown, error);
    }
    // Owns fd from here on, so the throws below close it.
    Descriptor opened(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) Fail(shown, errno);
    // The check is made on the open descriptor, so renaming or replacing the name meanwhile cannot
    // change its answer. A folder opened for reading gets this far and is refused here.
    if (!S_ISREG(status.st_mode)) Unsafe(shown, status.st_mode, use);
    // Reads and writes of a regular file wait for the disk as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return opened.Release();
}

const char* const writtenHere = "; the tool writes only its own files in a run folder";

// write may take fewer bytes than it is given, so the loop goes on with the rest: of 10 bytes with
// 4 taken, the next call gets the last 6. An interrupted call is repeated, and a result of 0,
// which sets no errno, is reported as a full disk.
void WriteAll(int fd, const fs::path& path, const char* data, std::size_t left) {
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) Fail(path, written < 0 ? errno : ENOSPC);
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void SyncDescriptor(int fd, const fs::path& path) {
    // fsync gives EINVAL or EROFS where the descriptor does not support flushing; that counts as
    // done.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) Fail(path, errno);
}

// Writes all of `content` to `fd`, flushes it to the disk and closes it; a
// failed write, flush or close (where a full disk may show first) throws,
// naming `path`.
void WriteSyncAndClose(int fd, const fs::path& path, const std::string& content) {
    Descriptor opened(fd);
    WriteAll(fd, path, content.data(), content.size());
    SyncDescriptor(fd, path);
    // Released before the close, so that the destructor does not close the same number again when
    // the close fails.
    if (::close(opened.Release()) != 0) Fail(path, errno);
}

/// A temporary name no other writer uses: the process and a count of this
/// process's temporaries. Created exclusively, so even a reused process id
/// cannot share one.
std::string TemporaryName(const std::string& name) {
    // In process 4711 the first temporary of "model.json" is ".model.json.4711-1.partial".
    // CheckAndClear in OutputFolder.cpp finds leftovers by the leading dot and the ending, so both
    // places must change together.
    static std::atomic<unsigned long> count{0};
    return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".partial";
}

}  // namespace

// Call it straight after the failed call, before anything else can set errno.
std::string SystemReason() { return std::strerror(errno); }

AtomicFile::AtomicFile(int parent, const std::string& fileName, const fs::path& shownAs)
    : AtomicFile(parent, -1, fileName, shownAs) {}

AtomicFile::AtomicFile(const fs::path& path) : AtomicFile(-1, OpenParent(path), path.filename().string(), path) {}

// An owned folder takes precedence over parent and is the one closed at the end; a folder passed
// in by the caller stays open.
AtomicFile::AtomicFile(int parent, int owned, const std::string& fileName, const fs::path& shownAs)
    : folder(owned >= 0 ? owned : parent), ownedFolder(owned), name(fileName), shown(shownAs) {
    // Messages name the file the user knows, not its temporary name.
    for (int attempt = 0; descriptor < 0; ++attempt) {
        temporary = TemporaryName(name);
        descriptor = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name already taken is tried again, under the next count; the 102nd collision in a
        // row, at attempt 101, gives up.
        if (descriptor < 0 && (errno != EEXIST || attempt > 100)) {
            const int error = errno;
            // A constructor that throws here gets no destructor call, so the folder is closed by
            // hand.
            if (ownedFolder >= 0) ::close(ownedFolder);
            Fail(shown, error);
        }
    }
}

AtomicFile::~AtomicFile() {
    // Still open means Commit never got as far as closing it, so the temporary is thrown away.
    if (descriptor >= 0) {
        ::close(descriptor);
        ::unlinkat(folder, temporary.c_str(), 0);
    }
    if (ownedFolder >= 0) ::close(ownedFolder);
}

void AtomicFile::Write(const char* data, std::size_t size) {
    if (descriptor < 0) throw std::logic_error("AtomicFile::Write - committed already");
    // pending never outgrows chunk. With 1,000,000 bytes held, another 100,000 would pass
    // 1,048,576, so the held ones are written out first, which keeps the order, and the new ones
    // are then held.
    if (pending.size() + size > chunk) {
        Flush();
        if (size >= chunk) {
            WriteAll(descriptor, shown, data, size);
            written += size;
            return;
        }
    }
    pending.append(data, size);
}

void AtomicFile::Flush() {
    if (pending.empty()) return;
    WriteAll(descriptor, shown, pending.data(), pending.size());
    written += pending.size();
    pending.clear();
}

void AtomicFile::Overwrite(std::uintmax_t offset, const char* data, std::size_t size) {
    if (offset + size > Size()) throw std::logic_error("AtomicFile::Overwrite - beyond the bytes written");
    // The range may reach into pending, so those bytes must be in the file first. pwrite leaves
    // the file position alone, so later writes still go to the end and written stays right.
    Flush();
    while (size > 0) {
        const ssize_t done = ::pwrite(descriptor, data, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) Fail(shown, done < 0 ? errno : ENOSPC);
        data += done;
        offset += static_cast<std::uintmax_t>(done);
        size -= static_cast<std::size_t>(done);
    }
}

void AtomicFile::Commit() {
    if (descriptor < 0) throw std::logic_error("AtomicFile::Commit - committed already");
    Flush();
    SyncDescriptor(descriptor, shown);
    const int fd = descriptor;
    // Cleared before the close, after which the destructor no longer removes the temporary; the
    // failure branches below do it themselves.
    descriptor = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        Fail(shown, error);
    }
    // A link of the name is replaced, not followed.
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        Fail(shown, error);
    }
    // The new file already has its name here, so an exception from this flush does not mean the
    // old one is still there.
    SyncDescriptor(folder, shown);
}

void WriteFileAtomicallyAt(int folder, const std::string& name, const fs::path& shown, const std::string& content) {
    AtomicFile file(folder, name, shown);
    file.Write(content);
    file.Commit();
}

void WriteFileAtomically(const fs::path& path, const std::string& content) {
    AtomicFile file(path);
    file.Write(content);
    file.Commit();
}

// Leaves the bytes with the system without flushing them to the disk; SyncFile does that
// separately.
void AppendToFile(const fs::path& path, const std::string& content) {
    AppendedFile file(path, false);
    file.Append(content);
}

void TruncateFile(const fs::path& path, std::uintmax_t size) {
    Descriptor folder(OpenParent(path));
    Descriptor file(OpenRegularAt(folder.fd, path.filename().string(), path, O_WRONLY, false, writtenHere));
    // ftruncate fills a shorter file up with zero bytes, so size should not exceed the present
    // length.
    if (::ftruncate(file.fd, static_cast<off_t>(size)) != 0) Fail(path, errno);
    SyncDescriptor(file.fd, path);
}

void SyncFile(const fs::path& path) {
    Descriptor folder(OpenParent(path));
    // Reading access is enough, since fsync flushes the file's data whichever descriptor wrote it.
    Descriptor file(OpenRegularAt(folder.fd, path.filename().string(), path, O_RDONLY, false, writtenHere));
    SyncDescriptor(file.fd, path);
}

bool CreateNewFileAt(int folder, const std::string& name, const fs::path& shown, const std::string& content) {
    // O_EXCL makes the test and the creation one step, and a link of that name counts as existing
    // even when it points nowhere.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        Fail(shown, errno);
    }
    WriteSyncAndClose(fd, shown, content);
    SyncDescriptor(folder, shown);
    return true;
}

// The folder is needed only for the open and is closed on return. O_APPEND puts each write at the
// current end of the file.
AppendedFile::AppendedFile(const fs::path& file, bool truncate) : path(file) {
    Descriptor folder(OpenParent(path));
    descriptor = OpenRegularAt(folder.fd, path.filename().string(), path,
                               O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), false, writtenHere);
}

AppendedFile::~AppendedFile() { ::close(descriptor); }

void AppendedFile::Append(const std::string& content) { WriteAll(descriptor, path, content.data(), content.size()); }

void AppendedFile::Sync() { SyncDescriptor(descriptor, path); }

int OpenRegularFile(const fs::path& path, bool followLink) {
    Descriptor folder(OpenParent(path));
    return OpenRegularAt(folder.fd, path.filename().string(), path, O_RDONLY, followLink,
                         followLink ? "" : "; the tool reads only its own files in a run folder");
}

std::string ReadRegularFile(const fs::path& path, bool followLink, std::uintmax_t limit) {
    Descriptor file(OpenRegularFile(path, followLink));
    struct stat status;
    if (::fstat(file.fd, &status) != 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    // Checked before reserve, so that an oversized file costs no memory.
    if (static_cast<std::uintmax_t>(status.st_size) > limit)
        throw std::runtime_error(path.string() + ": " + std::to_string(status.st_size) +
                                 " bytes, more than this file can hold (" + std::to_string(limit) + ")");
    std::string content;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(path.string() + ": cannot read the file: " + std::strerror(errno));
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading, as the file may grow after fstat or report a size smaller
        // than what it yields.
        if (content.size() > limit)
            throw std::runtime_error(path.string() + ": more bytes than this file can hold (" + std::to_string(limit) +
                                     ")");
    }
    return content;
}

}  // namespace QuorinTool
