#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "Rand.h"

namespace QuorinTest {

/// Reseeds the process-wide generator before every test, so that test order
/// never matters.
class Seeded : public ::testing::Test {
protected:
    void SetUp() override { Quorin::Rand::Init(1); }
};

/// Asserts that `action` throws a std::string equal to `message`.
inline void ExpectThrowsMessage(const std::function<void()>& action, const std::string& message) {
    try {
        action();
    } catch (const std::string& thrown) {
        EXPECT_EQ(thrown, message);
        return;
    } catch (...) {
        ADD_FAILURE() << "threw something other than a std::string";
        return;
    }
    ADD_FAILURE() << "did not throw; expected \"" << message << "\"";
}

/// The next `count` raw draws after seeding with `seed`, then the one after:
/// used to check how many draws an operation made.
inline int RawDrawAfter(unsigned seed, unsigned count) {
    std::srand(seed);
    for (unsigned i = 0; i < count; ++i) std::rand();
    return std::rand();
}

/// Result of running a command: its standard output and exit status.
struct CommandResult {
    std::string output;
    int status;
};

/// Runs `command` through the shell and captures its standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result{"", -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t read;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), read);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// Path of a demonstration program.
inline std::string DemoPath(const std::string& name) { return std::string(QUORIN_DEMO_DIR) + "/" + name; }

/// A fresh, empty directory that the process works in while the object
/// lives; the old working directory is restored and the directory removed
/// afterwards. For tests that write files through relative names.
class TempDirectory {
public:
    TempDirectory() : previous(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorin-test-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) throw std::string("QuorinTest::TempDirectory - mkdtemp failed");
        path = pattern;
        std::filesystem::current_path(path);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        std::filesystem::remove_all(path, ignored);
    }

    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path previous;
    std::filesystem::path path;
};

/// The whole content of the file `name`, or the empty text when it cannot be
/// read.
inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace QuorinTest
