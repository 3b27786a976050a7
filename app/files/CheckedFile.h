#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace QuorinTool {

/// File writes that fail loudly: each throws std::runtime_error("cannot
/// write PATH: REASON") with the system's reason ("No space left on device")
/// when any byte does not reach the file.

/// Replaces `path` by a file of exactly `content`, written under a temporary
/// name beside it and renamed over it, so a reader sees the old file or the
/// new one, never a part.
void WriteFileAtomically(const std::filesystem::path& path, const std::string& content);

/// Appends `content` to `path`, creating it when it does not exist.
void AppendToFile(const std::filesystem::path& path, const std::string& content);

/// Cuts `path` to its first `size` bytes.
void TruncateFile(const std::filesystem::path& path, std::uintmax_t size);

/// `path` created with exactly `content`; false, with nothing changed, when
/// something of that name exists already (the atomic claim of a name).
bool CreateNewFile(const std::filesystem::path& path, const std::string& content);

/// The system's reason for the latest failed call ("Permission denied").
std::string SystemReason();

}  // namespace QuorinTool
