#include "files/CheckedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace QuorinTool {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const fs::path& path, int error) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
}

// Writes all of `content` to `fd` and closes it; a failed write or close
// (where a full disk may show first) throws, naming `path`.
void WriteAndClose(int fd, const fs::path& path, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : ENOSPC;
            ::close(fd);
            Fail(path, error);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) Fail(path, errno);
}

}  // namespace

std::string SystemReason() { return std::strerror(errno); }

void WriteFileAtomically(const fs::path& path, const std::string& content) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".partial");
    // Messages name the file the user knows, not its temporary name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) Fail(path, errno);
    try {
        WriteAndClose(fd, path, content);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        Fail(path, error);
    }
}

void AppendToFile(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) Fail(path, errno);
    WriteAndClose(fd, path, content);
}

void TruncateFile(const fs::path& path, std::uintmax_t size) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) Fail(path, errno);
}

bool CreateNewFile(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        Fail(path, errno);
    }
    WriteAndClose(fd, path, content);
    return true;
}

}  // namespace QuorinTool
