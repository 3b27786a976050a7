#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "Program.h"
#include "RunFolderSupport.h"
#include "TestSupport.h"
#include "commands/EvolveCommand.h"
#include "threads/ThreadedPopulation.h"

namespace fs = std::filesystem;

namespace {

class ToolThreadsTest : public QuorinTest::Seeded {};

/// Runs the tool in the current directory, prefixed by `launcher`.
QuorinTest::CommandResult Tool(const std::string& arguments, const std::string& launcher = "") {
    return QuorinTest::RunCommand(launcher + std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

/// A run folder's files without what holds times, and without the summary's
/// thread line, the one line a thread count changes, which goes to
/// `threadsLine`.
std::map<std::string, std::string> RunFolder(const fs::path& folder, std::string* threadsLine) {
    return QuorinTest::RunFolderFiles(folder, "Threads:", threadsLine);
}

/// Enough cases that a generation's batch is shared among threads.
void WriteSyntheticData(const std::string& name, unsigned count) {
    std::mt19937 generator(11);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::ofstream out(name);
    for (unsigned i = 0; i < count; ++i) {
        out << "s" << i << " 0 0 " << i % 4 << " c" << i % 4;
        for (unsigned f = 0; f < 8; ++f) out << " " << double((i % 4) * (f % 3)) / 2 + noise(generator);
        out << "\n";
    }
}

TEST_F(ToolThreadsTest, ARunFolderIsTheSameForEveryThreadCount) {
    QuorinTest::TempDirectory directory;
    WriteSyntheticData("cases.pat", 5000);
    WriteSyntheticData("fewer.pat", 600);
    {
        // The same cases in a CSV with a weight column of whole and other
        // weights.
        std::ifstream in("fewer.pat");
        std::ofstream out("weighted.csv");
        out << ",a,b,c,d,e,f,g,h,w,class\n";  // an unnamed first column of names
        std::string line;
        for (unsigned i = 0; std::getline(in, line); ++i) {
            std::istringstream words(line);
            std::string name, skip, number, label;
            words >> name >> skip >> skip >> number >> label;
            out << name;
            for (std::string value; words >> value;) out << "," << value;
            out << "," << (i % 5 == 0 ? "2.5" : i % 3 == 0 ? "3" : "1") << "," << label << "\n";
        }
    }
    // Misses on enough cases that a generation's batch is shared; the default
    // readout, whose fit per program is the costly part and which is chosen
    // by cross-validation at the end, on fewer, weighted too.
    for (const char* options : {"../cases.pat --fitness misses -p 400 -g 4", "../fewer.pat -p 100 -g 3",
                                "../weighted.csv --weight w -p 100 -g 3",
                                "../weighted.csv --weight w --fitness centroid --final-readout logistic -p 100 -g 3"}) {
        SCOPED_TRACE(options);
        const std::string run = std::string("evolve ") + options + " --dump-interval 2 --threshold -1 -s 3 -q";
        std::map<std::string, std::string> reference;
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Each run from a folder of its own, with the same names throughout.
            const std::string place = "threads" + std::to_string(threads);
            fs::remove_all(place);
            fs::create_directory(place);
            ASSERT_EQ(Tool(run + " -o run --threads " + std::to_string(threads), "cd " + place + " && ").status, 0)
                << QuorinTest::ReadFile(place + "/err.txt");
            std::string threadsLine;
            const std::map<std::string, std::string> files = RunFolder(place + "/run", &threadsLine);
            EXPECT_EQ(threadsLine, "Threads:        " + std::to_string(threads));
            if (reference.empty()) reference = files;
            EXPECT_EQ(files, reference);
        }
    }
}

TEST_F(ToolThreadsTest, AResumedRunEndsAsOneRunWhateverItsThreads) {
    QuorinTest::TempDirectory directory;
    WriteSyntheticData("cases.pat", 5000);
    const std::string run =
        "evolve ../cases.pat --fitness misses -p 400 --dump-interval 2 --threshold -1 -s 5 -q -o run";
    for (const char* place : {"whole", "resumed"}) fs::create_directory(place);
    ASSERT_EQ(Tool(run + " -g 4 --threads 1", "cd whole && ").status, 0);
    ASSERT_EQ(Tool(run + " -g 2 --threads 2", "cd resumed && ").status, 0);
    ASSERT_EQ(Tool("resume run -g 4 -q --threads 3", "cd resumed && ").status, 0);
    std::string wholeThreads, resumedThreads;
    EXPECT_EQ(RunFolder("resumed/run", &resumedThreads), RunFolder("whole/run", &wholeThreads));
    EXPECT_EQ(resumedThreads, "Threads:        3");
}

TEST_F(ToolThreadsTest, TheDefaultFollowsTheWork) {
    // Threads only where evaluation outweighs a generation's serial part;
    // never none, never more than the cores.
    const struct {
        const char* name;
        unsigned threads;
        std::size_t cases;
        unsigned population;
        const char* fitness;
        unsigned registers;
        unsigned classes;
        unsigned cores;
        unsigned expected;
    } cases[] = {
        {"given", 3, 1, 1, "misses", 0, 2, 8, 3},
        {"given, beyond the cores", 12, 1, 1, "misses", 0, 2, 8, 12},
        {"one case", 0, 1, 1, "misses", 0, 2, 8, 1},
        {"Iris", 0, 105, 1000, "misses", 0, 3, 8, 1},
        {"digits", 0, 1257, 1000, "misses", 0, 10, 8, 1},
        {"10,000 cases", 0, 10000, 1000, "misses", 0, 4, 15, 8},
        {"10,000 cases on 3 cores", 0, 10000, 1000, "misses", 0, 4, 3, 3},
        {"digits by centroids", 0, 1257, 1000, "centroid", 20, 10, 64, 21},
        {"digits by discriminants", 0, 1257, 1000, "lda", 20, 10, 64, 21},
        {"a billion cases", 0, 1000000000, 1000, "misses", 0, 2, 15, 15},
    };
    for (const auto& c : cases) {
        QuorinTool::EvolveSettings s;
        s.threads = c.threads;
        s.population = c.population;
        s.fitness = c.fitness;
        s.registers = c.registers;
        EXPECT_EQ(QuorinTool::ThreadCount(s, c.cases, c.classes, c.cores), c.expected) << c.name;
    }
    // The summary names the count the run used.
    QuorinTest::TempDirectory directory;
    ASSERT_EQ(Tool("evolve " + std::string(QUORIN_DATA_DIR) + "/iris.train.pat -p 20 -g 1 -q -o one").status, 0);
    std::string threadsLine;
    RunFolder("one", &threadsLine);
    EXPECT_EQ(threadsLine, "Threads:        1");
}

// The tool's programs must qualify for threads; a new operation or argument
// class the check does not know would silently make every run sequential.
TEST_F(ToolThreadsTest, TheToolsProgramsQualifyForThreads) {
    Quorin::Config<double> config;
    config.numRegisters = 3;
    config.numFeatures = 4;
    QuorinTool::EvolveSettings settings;
    QuorinTool::AddInstructionFactories(config, settings);
    for (unsigned k = 0; k < 50; ++k) {
        Quorin::MultiClassProgram<double> program(20, &config);
        EXPECT_TRUE(Quorin::detail::LibraryEvaluation<double>(program, 3, 4)) << program.ToString(false, false);
        EXPECT_FALSE(Quorin::detail::LibraryEvaluation<double>(program, 3, 0));
    }
}

}  // namespace
