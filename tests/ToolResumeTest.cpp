#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Config.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "RunFolderSupport.h"
#include "TestSupport.h"
#include "commands/EvolveCommand.h"
#include "run/Checkpoint.h"
#include "run/ProgressPopulation.h"

namespace fs = std::filesystem;
using QuorinTest::Entries;
using QuorinTest::ReadFile;
using QuorinTest::StatisticsTitles;

namespace {

class ToolResumeTest : public QuorinTest::Seeded {};

const std::string data = QUORIN_DATA_DIR;
const std::string tool = QUORIN_TOOL;
// Never stopped by a solution, and long enough to be stopped by a signal.
const std::string longRun =
    " --test " + data + "/iris.test.pat -p 60 --threshold -1 --dump-interval 3 --checkpoint-interval 4 -q";

QuorinTest::CommandResult Shell(const std::string& command) { return QuorinTest::RunCommand(command); }

/// Starts `arguments` in the background, waits until generation `after` of
/// RUN is in its statistics log, sends `signals` (names, one after another
/// at once) and returns the exit status.
int StopWhenLogged(const std::string& arguments, const std::string& run, unsigned after, const std::string& signals) {
    const std::string title = "# " + std::to_string(after) + " #";
    std::string kills;
    std::istringstream names(signals);
    for (std::string name; names >> name;) kills += "kill -" + name + " $p; ";
    const QuorinTest::CommandResult result =
        Shell(tool + " " + arguments + " >out.txt 2>err.txt & p=$!; i=0; until grep -qF '" + title + "' " + run +
              "/statistics.txt 2>/dev/null || [ $i -gt 2000 ]; do sleep 0.01; i=$((i+1)); done; " + kills +
              "wait $p; echo $?");
    return std::stoi(result.output);
}

unsigned CheckpointGeneration(const std::string& run) {
    return nlohmann::json::parse(ReadFile(run + "/checkpoint.json")).at("generation").get<unsigned>();
}

/// Two run folders: the same files, each byte for byte but for what holds
/// times.
void ExpectSameFolders(const std::string& a, const std::string& b) {
    EXPECT_EQ(QuorinTest::RunFolderFiles(a), QuorinTest::RunFolderFiles(b));
}

/// What the uninterrupted run of `arguments` with `generations` leaves in a
/// folder of the same name, made in `place`.
void RunUninterrupted(const std::string& place, const std::string& arguments, unsigned generations) {
    fs::create_directories(place);
    ASSERT_EQ(Shell("cd " + place + " && " + tool + " " + arguments + " -g " + std::to_string(generations) +
                    " >/dev/null 2>&1; echo $?")
                  .output,
              "0\n");
}

// The checkpoint of a run is written straight from its programs, bred ones
// without making their instruction objects, in pieces: the same text, byte
// for byte, as their descriptions give.
TEST_F(ToolResumeTest, ACheckpointWrittenFromTheProgramsIsTheTextOfTheirDescriptions) {
    QuorinTest::TempDirectory directory;
    std::unique_ptr<Quorin::Config<double>> config = QuorinTest::MakeConfig(3, 2);
    std::vector<std::unique_ptr<QuorinTool::Program>> owned;
    std::vector<Quorin::IProgram<double>*> programs;
    for (unsigned i = 0; i < 2000; ++i) {
        std::unique_ptr<QuorinTool::Program> program(new QuorinTool::Program(1 + i % 90, config.get()));
        program->RestoreFitness(i * 0.37, i % 3 == 0);
        if (i % 2) program.reset(new QuorinTool::Program(*program, Quorin::detail::PackedCopy()));
        programs.push_back(program.get());
        owned.push_back(std::move(program));
    }
    QuorinTool::Checkpoint checkpoint;
    checkpoint.generation = 7;
    checkpoint.draws = 123456789;
    checkpoint.hasTest = true;
    checkpoint.chosen = QuorinTool::ValidationChoice{5, 17, Quorin::DescribeProgram(*programs[3])};
    QuorinTool::Checkpoint described = checkpoint;
    for (const Quorin::IProgram<double>* program : programs)
        described.programs.push_back(Quorin::DescribeProgram(*program));
    {
        QuorinTool::AtomicFile file(fs::path("checkpoint.json"));
        QuorinTool::WriteCheckpoint(file, checkpoint, programs);
        file.Commit();
    }
    const std::string text = ReadFile("checkpoint.json");
    EXPECT_GT(text.size(), 2 * QuorinTool::AtomicFile::chunk);
    EXPECT_EQ(text, QuorinTool::CheckpointJson(described));
    for (std::size_t i = 1; i < programs.size(); i += 2)
        EXPECT_TRUE(Quorin::detail::PackedAccess::IsPacked<double>(*programs[i]));
}

TEST_F(ToolResumeTest, StoppedRunsResumedOnceOrTwiceEndAsIfNeverStopped) {
    QuorinTest::TempDirectory directory;
    const std::string arguments = "evolve " + data + "/iris.train.pat" + longRun + " -o run";
    const struct {
        const char* signal;
        int status;
    } stops[] = {{"INT", 130}, {"TERM", 143}, {"KILL", 137}, {"INT INT", 130}};  // the second INT stops at once
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.signal);
        fs::remove_all("run");
        ASSERT_EQ(StopWhenLogged(arguments + " -g 1000000", "run", 5, stop.signal), stop.status);
        const unsigned first = CheckpointGeneration("run");
        const bool graceful = stop.status != 137 && std::string(stop.signal).find(' ') == std::string::npos;
        if (graceful) {
            // Stopped after a generation, with everything of it saved and
            // the way on named.
            EXPECT_GE(first, 5u);
            const std::string summary = ReadFile("run/summary.txt");
            EXPECT_NE(summary.find("Unfinished:        stopped by SIG" + std::string(stop.signal) +
                                   " after generation " + std::to_string(first) + " of 1000000"),
                      std::string::npos)
                << summary;
            EXPECT_NE(ReadFile("err.txt").find("Resume with: quorin resume run\n"), std::string::npos);
            EXPECT_TRUE(fs::exists("run/model.h") && fs::exists("run/model.json"));
        }
        for (const std::string& name : Entries(".")) EXPECT_NE(name[0], '.') << name;  // nothing hidden

        // Resumed into a longer run, stopped again, resumed to the end. The
        // signal waits for a generation the stopped run never logged.
        unsigned logged = 0;
        for (const std::string& title : StatisticsTitles(ReadFile("run/statistics.txt")))
            if (title != "initial") logged = std::max(logged, static_cast<unsigned>(std::stoul(title)));
        ASSERT_EQ(StopWhenLogged("resume run -q", "run", logged + 3, "TERM"), 143);
        const unsigned second = CheckpointGeneration("run");
        EXPECT_GT(second, first);
        const unsigned last = second + 5;
        ASSERT_EQ(Shell(tool + " resume run --generations " + std::to_string(last) + " -q >out.txt 2>err.txt; echo $?")
                      .output,
                  "0\n")
            << ReadFile("err.txt");
        EXPECT_EQ(ReadFile("run/summary.txt").find("Unfinished"), std::string::npos);
        std::string place = std::string("whole-") + stop.signal;
        std::replace(place.begin(), place.end(), ' ', '-');
        RunUninterrupted(place, arguments, last);
        ExpectSameFolders("run", place + "/run");
    }
}

// The last generation of a finished run is checkpointed too, so that a run
// found too short can be carried on.
TEST_F(ToolResumeTest, AFinishedRunGoesOnToMoreGenerations) {
    QuorinTest::TempDirectory directory;
    const std::string arguments = "evolve " + data + "/iris.train.pat" + longRun + " -o run";
    ASSERT_EQ(Shell(tool + " " + arguments + " -g 6 2>err.txt >/dev/null; echo $?").output, "0\n");
    EXPECT_EQ(CheckpointGeneration("run"), 6u);
    ASSERT_EQ(Shell(tool + " resume run --generations 11 2>err.txt >/dev/null; echo $?").output, "0\n")
        << ReadFile("err.txt");
    RunUninterrupted("whole", arguments, 11);
    ExpectSameFolders("run", "whole/run");
}

TEST_F(ToolResumeTest, ResumeRefusesChangedDataAndUnusableRequests) {
    QuorinTest::TempDirectory directory;
    fs::copy_file(data + "/iris.train.pat", "train.pat");
    ASSERT_EQ(Shell(tool + " evolve train.pat -p 20 -g 4 -q -o run >/dev/null 2>err.txt; echo $?").output, "0\n");
    fs::create_directories("empty");
    const struct {
        std::string arguments;
        std::string message;  ///< the start of standard error
    } cases[] = {
        {"resume", "quorin resume: RUN is required"},
        {"resume nowhere", "quorin resume: nowhere: cannot open the checkpoint: No such file or directory"},
        {"resume empty", "quorin resume: empty/checkpoint.json: cannot open the checkpoint: No such file or directory"},
        {"resume run --generations 3",
         "quorin resume: --generations 3 is below generation 4, where the checkpoint of run stands"},
        {"resume train.pat", "quorin resume: train.pat: [json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(Shell(tool + " " + c.arguments + " >out.txt 2>err.txt; echo $?").output, "2\n");
        EXPECT_EQ(ReadFile("err.txt").substr(0, c.message.size()), c.message);
    }
    const std::string statistics = ReadFile("run/statistics.txt");
    std::ofstream("train.pat", std::ios::app) << "extra 0 0 0 setosa 5.0 3.4 1.5 0.2\n";
    EXPECT_EQ(Shell(tool + " resume run --generations 8 -q >out.txt 2>err.txt; echo $?").output, "2\n");
    const std::string changed = "quorin resume: train.pat changed since the run started (4235 bytes, checksum ";
    EXPECT_EQ(ReadFile("err.txt").substr(0, changed.size()), changed);
    EXPECT_EQ(ReadFile("run/statistics.txt"), statistics);  // left as it was
}

TEST_F(ToolResumeTest, RunsStartedTogetherEachClaimTheirOwnFolder) {
    QuorinTest::TempDirectory directory;
    std::string command;
    for (int i = 1; i <= 6; ++i)
        command += "(" + tool + " evolve " + data + "/iris.train.pat -p 20 -g 2 -q -s " + std::to_string(i) +
                   " >/dev/null 2>err" + std::to_string(i) + ".txt; echo $? >status" + std::to_string(i) + ") & ";
    Shell(command + "wait");
    std::set<std::string> models;
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(ReadFile("status" + std::to_string(i)), "0\n") << ReadFile("err" + std::to_string(i) + ".txt");
        const std::string run = "runs/run-00" + std::to_string(i);
        EXPECT_TRUE(fs::exists(run + "/model.h")) << run;
        EXPECT_EQ(ReadFile(run + "/summary.txt").find("Unfinished"), std::string::npos);
        models.insert(ReadFile(run + "/statistics.txt"));
    }
    EXPECT_EQ(models.size(), 6u);  // six seeds, six runs, none mixed

    // The same -o for all: one run takes it, the others are refused at once.
    command.clear();
    for (int i = 1; i <= 4; ++i)
        command += "(" + tool + " evolve " + data + "/iris.train.pat -p 20 -g 2 -q -o same >/dev/null 2>/dev/null; " +
                   "echo $? >same" + std::to_string(i) + ") & ";
    Shell(command + "wait");
    std::multiset<std::string> statuses;
    for (int i = 1; i <= 4; ++i) statuses.insert(ReadFile("same" + std::to_string(i)));
    EXPECT_EQ(statuses, (std::multiset<std::string>{"0\n", "2\n", "2\n", "2\n"}));
}

// A closed standard output stops neither the run nor its files.
TEST_F(ToolResumeTest, ClosedStandardOutputLosesNothing) {
    QuorinTest::TempDirectory directory;
    const QuorinTest::CommandResult result =
        Shell("{ " + tool + " evolve " + data +
              "/iris.train.pat -p 100 -g 10 -o run 2>/dev/null; echo $? >status; } "
              "| head -1");
    EXPECT_EQ(result.output.substr(0, 15), "Training data: ");
    EXPECT_EQ(ReadFile("status"), "0\n");
    EXPECT_TRUE(fs::exists("run/model.h"));
    EXPECT_EQ(ReadFile("run/summary.txt").find("Unfinished"), std::string::npos);
}

// Off a terminal the progress shows the first and the last generation, and
// between them at most a line every few seconds.
TEST_F(ToolResumeTest, ProgressOffATerminalIsRateLimited) {
    QuorinTest::TempDirectory directory;
    ASSERT_EQ(Shell(tool + " evolve " + data +
                    "/iris.train.pat -p 20 -g 30 --threshold -1 -o run >out.txt 2>err.txt; echo $?")
                  .output,
              "0\n");
    const std::string progress = ReadFile("err.txt");
    EXPECT_NE(progress.find("\n         0  "), std::string::npos);
    EXPECT_NE(progress.find("\n        30  "), std::string::npos);
    EXPECT_EQ(progress.find("\n         1  "), std::string::npos);
    EXPECT_EQ(ReadFile("out.txt").find("generation  best error"), std::string::npos);
}

/// A small file system of its own, mounted while the object lives.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : path(folder) {
        fs::create_directories(path);
        if (geteuid() != 0) {
            reason = "mounting a small tmpfs needs root";
        } else if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=96k") != 0) {
            reason = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
        } else {
            mounted = true;
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    bool mounted = false;
    std::string reason;

private:
    std::string path;
};

TEST_F(ToolResumeTest, AFullDiskIsExitOneWithTheSystemsReason) {
    QuorinTest::TempDirectory directory;
    const SmallDisk disk("disk");
    if (!disk.mounted) GTEST_SKIP() << disk.reason;
    // The mount point itself, empty, is a run folder like any other.
    ASSERT_EQ(Shell(tool + " evolve " + data +
                    "/iris.train.pat -p 10 -g 1 --final-readout fitness -q -o disk >/dev/null 2>err.txt; echo $?")
                  .output,
              "0\n")
        << ReadFile("err.txt");
    EXPECT_TRUE(fs::exists("disk/model.h"));
    const QuorinTest::CommandResult result = Shell(
        tool + " evolve " + data + "/iris.train.pat -p 200 -g 40 --threshold -1 --dump-interval 1 -q -o disk/run " +
        ">/dev/null 2>err.txt; echo $?");
    EXPECT_EQ(result.output, "1\n");
    const std::string err = ReadFile("err.txt");
    EXPECT_EQ(err.substr(0, 33), "quorin evolve: cannot write disk/") << err;
    EXPECT_EQ(err.find("partial"), std::string::npos) << err;
    EXPECT_NE(err.find(": No space left on device\n"), std::string::npos) << err;
    EXPECT_NE(err.find("quorin evolve: the unfinished run is in disk/run"), std::string::npos) << err;
}

// The library's logs go through the population's checked writes: a log on a
// device that takes no byte stops the run with the reason.
TEST_F(ToolResumeTest, TheLibrarysLogsAreCheckedWrites) {
    QuorinTest::TempDirectory directory;
    // A link to a full device: written through, the log would fail for
    // want of space; it is refused before a byte is written.
    fs::create_symlink("/dev/full", "statistics.txt");
    Quorin::Config<double> config;
    config.numRegisters = 2;
    config.numFeatures = 1;
    config.argumentFactories->AddElement(&Quorin::InstructionArgumentFeature<double>::Generate, 1);
    config.operationFactories->AddElement(&Quorin::InstructionOperationPlus<double>::Generate, 1);
    config.minInitialSize = config.maxInitialSize = config.maxProgramSize = 2;
    config.populationSize = 4;
    config.numGenerations = 1;
    config.statisticsLogName = "statistics";
    config.populationLogPrefix = "population";
    Quorin::FitnessEnvironment<double> cases(&config);
    cases.AddCase(QuorinTool::MakeFitnessCase(0, {1.0}));
    cases.AddCase(QuorinTool::MakeFitnessCase(1, {2.0}));
    std::ostringstream progress;
    QuorinTool::ProgressPopulation population(&config, progress, 2, false, true);
    try {
        population.Evolve(cases);
        FAIL() << "a link in place of the log went unnoticed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "statistics.txt is a symbolic link, not a regular file; the tool writes only its own files in a run "
                  "folder");
    }
}

}  // namespace
