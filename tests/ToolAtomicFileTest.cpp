// A file written in pieces replaces its name only when whole: before its
// commit, and when it is given up, the old file stays and nothing else is
// left; a link at its name is replaced, never written through. Commits
// handed to a queue behave alike once it has waited, and a failure there is
// reported by its wait, naming the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "files/CheckedFile.h"

namespace fs = std::filesystem;
using QuorinTest::ReadFile;
using QuorinTool::AtomicFile;
using QuorinTool::CommitQueue;

namespace {

std::set<std::string> Entries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) names.insert(entry.path().filename().string());
    return names;
}

TEST(ToolAtomicFileTest, PiecesReplaceTheFileOnlyWhenCommitted) {
    QuorinTest::TempDirectory directory;
    std::ofstream("out.txt") << "old\n";
    // Small pieces held, pieces around and above the chunk written at once,
    // and a placeholder filled in at the end.
    const std::string big(AtomicFile::chunk + 3, 'b');
    const std::string almost(AtomicFile::chunk - 1, 'a');
    std::string expected;
    {
        AtomicFile file(fs::path("out.txt"));
        for (const std::string* piece : {&almost, &big, &almost, &almost}) {
            file.Write("<", 1);
            file.Write(*piece);
            expected += "<" + *piece;
        }
        file.Write(std::string("[....]"));
        expected += "[done]";
        file.Overwrite(expected.size() - 5, "done", 4);
        EXPECT_EQ(file.Size(), expected.size());
        EXPECT_THROW(file.Overwrite(expected.size() - 2, "xyz", 3), std::logic_error);
        EXPECT_EQ(ReadFile("out.txt"), "old\n");
        EXPECT_EQ(Entries().size(), 2u);  // the old file and the temporary one
        file.Commit();
        EXPECT_THROW(file.Write("x", 1), std::logic_error);
    }
    EXPECT_EQ(ReadFile("out.txt"), expected);
    EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});

    {
        AtomicFile file(fs::path("out.txt"));
        file.Write(big);
        file.Write("given up", 8);
    }
    EXPECT_EQ(ReadFile("out.txt"), expected);
    EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});

    std::ofstream("outside.txt") << "kept\n";
    fs::remove("out.txt");
    fs::create_symlink("outside.txt", "out.txt");
    {
        AtomicFile file(fs::path("out.txt"));
        file.Write("new\n", 4);
        file.Commit();
    }
    EXPECT_FALSE(fs::is_symlink("out.txt"));
    EXPECT_EQ(ReadFile("out.txt"), "new\n");
    EXPECT_EQ(ReadFile("outside.txt"), "kept\n");
    EXPECT_EQ(Entries(), (std::set<std::string>{"out.txt", "outside.txt"}));
}

// The queue's files outlive the objects that wrote them, a name it cannot
// take fails at its Wait with the file's name and leaves no temporary, and
// what it holds when it goes is still finished.
TEST(ToolAtomicFileTest, QueuedCommitsReportTheirFailuresAtTheWait) {
    QuorinTest::TempDirectory directory;
    fs::create_directories("blocked/inside");
    std::ofstream("old.txt") << "old\n";
    {
        CommitQueue queue;
        for (const char* name : {"old.txt", "blocked", "new.txt"}) {
            AtomicFile file{fs::path(name)};
            file.Write(std::string(name) + "\n");
            file.Commit(&queue);
        }
        try {
            queue.Wait();
            FAIL() << "a rename over a folder went unnoticed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot write blocked: Is a directory");
        }
        EXPECT_EQ(ReadFile("old.txt"), "old.txt\n");
        EXPECT_EQ(ReadFile("new.txt"), "new.txt\n");
        EXPECT_EQ(Entries(), (std::set<std::string>{"blocked", "new.txt", "old.txt"}));
        QuorinTool::WriteFileAtomically("last.txt", "last\n", &queue);
    }
    EXPECT_EQ(ReadFile("last.txt"), "last\n");
    // A failure not waited for stops the next commit.
    {
        CommitQueue queue;
        QuorinTool::WriteFileAtomically("blocked", "x", &queue);
        while (true) {
            try {
                QuorinTool::WriteFileAtomically("later.txt", "later\n", &queue);
                // Each queued file holds descriptors until the queue's thread
                // reaches it: give it time rather than queue thousands.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "cannot write blocked: Is a directory");
                break;
            }
        }
        queue.Wait();
    }
    fs::remove("later.txt");  // written or not, as the race went
    EXPECT_EQ(Entries(), (std::set<std::string>{"blocked", "last.txt", "new.txt", "old.txt"}));
}

}  // namespace
