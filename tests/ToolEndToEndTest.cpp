/*
 * Runs the built command-line tool as a child process in a temporary directory and judges it from
 * outside, by its exit status, its standard output, the text left in err.txt and the files it
 * writes. A typical test builds an argument string, passes it to Tool and then reads the results
 * back, while a few call the tool's functions in this process or write their own shell line.
 * Repeated runs are compared after the helpers have removed times and dates, so that equal seeds
 * must give equal text. The tests share no results with one another, but within a test the calls
 * depend on their order, because err.txt is overwritten by the next call and a run folder must be
 * new or empty.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Config.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "RunFolderSupport.h"
#include "TestSupport.h"
#include "commands/EvolveCommand.h"

namespace fs = std::filesystem;
using QuorinTest::Entries;

namespace {

// Adds nothing to its base. The empty subclass gives these tests a suite name of their own while
// keeping the base's set-up.
class ToolEndToEndTest : public QuorinTest::Seeded {};

// The macro must be a string literal, since one test joins it to other literals. The path must be
// absolute, because the tool is started in temporary directories and once from a subfolder. The
// strings below are built from this one, so it has to stay above them: objects in one source file
// are initialised from top to bottom.
const std::string data = QUORIN_DATA_DIR;
const std::string irisTrain = data + "/iris.train.pat";
const std::string irisTest = data + "/iris.test.pat";
// Short, and never stopped early by a solution (no program has fewer than 0
// errors), so that every generation is logged.
const std::string shortRun = " -p 30 -g 4 --dump-interval 2 --threshold -1 --progress-interval 0";

/// Runs the tool in the current directory; standard error goes to err.txt.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    // A shell runs the line, so the arguments are split at spaces and a test has to quote a file
    // name that holds one, as in 'my data.pat'. The shell creates err.txt before the tool starts
    // and empties it on each call. A test that needs the messages of one run must therefore read
    // them before the next call, and directory listings include err.txt.
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

/// `text` with every time ("0.12 s") replaced, since only times may differ
/// between two runs.
std::string WithoutTimes(const std::string& text) {
    // Scans the text once from the left, taking either a whole run of digits and dots or a single
    // other character at each step. Reading the run whole keeps a number such as 10.12 from being
    // cut in the middle.
    std::string result;
    for (std::size_t i = 0; i < text.size();) {
        // After the inner loop, j is one past the last digit or dot, or equal to i if there is
        // none at this place.
        std::size_t j = i;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
        const std::string number = text.substr(i, j - i);
        // A time needs a dot and the " s" after it: "0.12 s" becomes "T s", while "105 cases" and
        // "4 s" stay as they are. At the end of the text j equals its size, for which compare sees
        // an empty piece and reports a difference instead of throwing.
        if (j > i && number.find('.') != std::string::npos && text.compare(j, 2, " s") == 0) {
            result += "T s";
            i = j + 2;
        } else {
            // Either branch moves i forward by at least one, which is what ends the loop. A number
            // that is no time is copied whole, and any other character is copied by itself.
            result += j > i ? number : std::string(1, text[i]);
            i = j > i ? j : i + 1;
        }
    }
    return result;
}

/// `text` without what tells two runs apart: times, and the lines of the
/// date and the wall time in the summaries.
std::string Timeless(const std::string& text) {
    // The checkpoint's times are taken out first, then the times written with " s", and last the
    // lines that cannot be made equal. Both texts of a comparison must pass through here, since
    // the result is no longer what the file held.
    std::istringstream in(WithoutTimes(QuorinTest::CheckpointWithoutTimes(text)));
    std::string kept;
    // getline drops the line ends and each kept line gets one back, so a missing newline at the
    // end of a file does not count as a difference.
    for (std::string line; std::getline(in, line);)
        if (line.find("\"date\": ") == std::string::npos && line.find("\"wallSeconds\": ") == std::string::npos &&
            line.compare(0, 6, "Date: ") != 0)
            kept += line + "\n";
    return kept;
}

/// The generation column of the progress lines: the lines after the header
/// line, up to the first empty one.
std::vector<std::string> ProgressGenerations(const std::string& out) {
    // Reads the first word of each row and checks on the way that the row ends in a time. It
    // returns the generations as text, in the order printed, so a missing, repeated or misplaced
    // row shows up when the caller compares the lists.
    std::vector<std::string> generations;
    // If the header line is missing, find gives npos and substr throws std::out_of_range, which
    // fails the calling test rather than returning an empty list.
    std::istringstream in(out.substr(out.find("generation  best error")));
    std::string line;
    // Consumes the header, which would otherwise be taken as a row with "generation" as its
    // number.
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream fields(line);
        std::string generation;
        fields >> generation;
        generations.push_back(generation);
        EXPECT_EQ(line.substr(line.size() - 2), " s") << line;
    }
    return generations;
}

// One run is checked in detail, kept under the name first, and then serves as the reference for
// the repeated run, the run with another seed and the runs without dumps. The order matters: the
// folder run is renamed or removed before the tool writes to it again.
TEST_F(ToolEndToEndTest, ShortRunWritesItsFilesAndRepeatsByteForByte) {
    QuorinTest::TempDirectory directory;
    // The string must end in the folder's name, because a later call appends "2 --seed 2" to it,
    // which turns "-o run" into "-o run2 --seed 2". There is no -q here, as both the progress
    // lines and the printed report are examined.
    const std::string arguments = "evolve " + irisTrain + " --test " + irisTest + shortRun + " -o run";
    const QuorinTest::CommandResult first = Tool(arguments);
    ASSERT_EQ(first.status, 0) << QuorinTest::ReadFile("err.txt");
    // Progress goes to standard error, one line per generation here.
    const std::string progress = QuorinTest::ReadFile("err.txt");
    // A limit of 4 generations gives five rows, since the initial population counts as generation
    // 0.
    EXPECT_EQ(ProgressGenerations(progress), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // The files that must repeat exactly once times and dates are removed. With a dump interval of
    // 2 and 4 generations, the populations written are the initial one and those of generations 2
    // and 4. A new output file has to be added here, or to the set below if it holds times in
    // another form.
    const std::set<std::string> files = {
        "model.h",          "model.json",      "summary.txt",     "summary.json",
        "statistics.txt",   "report.json",     "checkpoint.json", "population.initial.txt",
        "population.2.txt", "population.4.txt"};
    std::set<std::string> written = files;
    written.insert({"statistics.csv", "report.html"});  // both hold times
    EXPECT_EQ(Entries("run"), written);
    // The directory began empty, so this also shows that the tool wrote nothing beside its run
    // folder; err.txt comes from the shell.
    EXPECT_EQ(Entries("."), (std::set<std::string>{"run", "err.txt"}));  // nothing partial is left behind
    EXPECT_EQ(QuorinTest::StatisticsTitles(QuorinTest::ReadFile("run/statistics.txt")),
              (std::vector<std::string>{"initial", "1", "2", "3", "4"}));

    // The report: the data, one progress line per generation, the result.
    const std::string& out = first.output;
    // These are fragments, not the whole report: figures that depend on the evolved program, such
    // as the accuracies, are left open, while the facts about the data are fixed at 105 cases, 4
    // features and 3 classes.
    for (const char* expected :
         {"Training data:  " QUORIN_DATA_DIR "/iris.train.pat (pattern lines): 105 cases, 4 features, 3 classes\n",
          "Classes:        0 setosa, 1 versicolor, 2 virginica\n", "Run folder:     run\n",
          "Best program (effective instructions, simplified; features scaled", "Generations:       4 (limit reached)\n",
          "Training accuracy: ", "Test accuracy:     ", "Confusion matrix, test set", "Wall time:         "})
        EXPECT_NE(out.find(expected), std::string::npos) << expected;
    EXPECT_EQ(out.find("generation  best error"), std::string::npos);  // results only
    EXPECT_EQ(out.find("//"), std::string::npos);                      // no intron, no program text
    // The summary file holds the result as printed, then the wall time, the
    // version and the date.
    const std::string summary = QuorinTest::ReadFile("run/summary.txt");
    // The leading newline ties the match to the start of a line. It also ends the block cut out
    // below just before that newline.
    const std::size_t footer = summary.find("\nWall time:         ");
    ASSERT_NE(footer, std::string::npos);
    // The block runs from "Best program" up to the wall time. Finding it in the printed report as
    // one piece demands the same lines in the same order, not merely the same figures.
    const std::string result = summary.substr(summary.find("Best program"), footer - summary.find("Best program"));
    EXPECT_NE(out.find(result), std::string::npos);
    EXPECT_NE(summary.find("\nVersion:           quorin "), std::string::npos);
    EXPECT_NE(summary.find("\nDate:              20"), std::string::npos);
    EXPECT_NE(QuorinTest::ReadFile("run/model.h").find("inline unsigned Predict(const std::vector<double>& features)"),
              std::string::npos);

    // Same seed, same run: every file and the report (but for times) again.
    fs::rename("run", "first");
    // The arguments are the same down to "-o run", which is why the first folder had to be moved
    // away. Under another folder name the report's "Run folder:" line would differ, and run as it
    // stood would be refused for not being empty.
    const QuorinTest::CommandResult second = Tool(arguments);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(WithoutTimes(second.output), WithoutTimes(first.output));
    // The first run's messages were kept in progress, because err.txt now holds those of the
    // second.
    EXPECT_EQ(WithoutTimes(QuorinTest::ReadFile("err.txt")), WithoutTimes(progress));
    // Checked file by file, with the name in the message, so that a failure tells which output
    // does not repeat.
    for (const std::string& file : files)
        EXPECT_EQ(Timeless(QuorinTest::ReadFile("run/" + file)), Timeless(QuorinTest::ReadFile("first/" + file)))
            << file;
    // Cuts each line at its last comma, so "4,17,0.02" becomes "4,17". This relies on the seconds
    // being the last column; a column added after them would leave the times in the comparison.
    const auto withoutSeconds = [](const std::string& csv) {
        std::string kept;
        std::istringstream lines(csv);
        for (std::string line; std::getline(lines, line);) kept += line.substr(0, line.rfind(',')) + "\n";
        return kept;
    };
    EXPECT_EQ(withoutSeconds(QuorinTest::ReadFile("run/statistics.csv")),
              withoutSeconds(QuorinTest::ReadFile("first/statistics.csv")));

    // Another seed, another run.
    ASSERT_EQ(Tool(arguments + "2 --seed 2").status, 0);
    // Without this check a tool that ignored its seed would pass everything above.
    EXPECT_NE(QuorinTest::ReadFile("run2/statistics.txt"), QuorinTest::ReadFile("first/statistics.txt"));

    // No dumps, asked for or by default: the same run, without a population
    // file, the initial one included.
    for (const char* option : {" --dump-interval 0", ""}) {
        // The two rounds give the option as 0 and then leave it out, so the default has to act
        // like 0. The trace names the round that failed.
        SCOPED_TRACE(option);
        // The tool refuses a folder that is not empty, so the folder of the earlier round has to
        // go first.
        fs::remove_all("run");
        ASSERT_EQ(Tool("evolve " + irisTrain + " --test " + irisTest +
                       " -p 30 -g 4 --threshold -1 --progress-interval 0 -o run" + option)
                      .status,
                  0);
        // Starts from the full list and takes the three dumps away, so every other file is still
        // required.
        std::set<std::string> undumped = written;
        for (const char* dump : {"population.initial.txt", "population.2.txt", "population.4.txt"})
            undumped.erase(dump);
        EXPECT_EQ(Entries("run"), undumped);
        // The reference run did write dumps. Equal statistics show that dumping takes nothing from
        // the random numbers and leaves the course of the run alone.
        EXPECT_EQ(QuorinTest::ReadFile("run/statistics.txt"), QuorinTest::ReadFile("first/statistics.txt"));
        // model.h's comment repeats the command, the dump interval with it.
        const auto program = [](const std::string& header) { return header.substr(header.find("#pragma once")); };
        EXPECT_EQ(program(QuorinTest::ReadFile("run/model.h")), program(QuorinTest::ReadFile("first/model.h")));
    }
}

// Whatever was drawn before, the run starts from its seed value: the tool
// called in this process after other draws logs what a fresh process logs.
TEST_F(ToolEndToEndTest, SeedValueFixesTheRunWhateverCameBefore) {
    QuorinTest::TempDirectory directory;
    const std::string arguments = "evolve " + irisTrain + shortRun + " -q --seed 7";
    // The reference comes from a process of its own, where nothing was drawn before the run.
    ASSERT_EQ(Tool(arguments + " -o fresh").status, 0);
    // Brings this process's random generator into a state that a fresh process would not have. If
    // the run did not set its own seed, the files compared below would differ.
    std::srand(12345);
    for (int i = 0; i < 100; ++i) std::rand();
    // Must name the same settings as the argument string above, one word for each shell word, with
    // the program's name first. The progress interval is left out and the folder differs. Since
    // model.h is compared whole, with the command in its comment, neither of the two may appear
    // there.
    std::vector<std::string> words = {"quorin", "evolve",      irisTrain, "-p", "30",     "-g", "4",  "--dump-interval",
                                      "2",      "--threshold", "-1",      "-q", "--seed", "7",  "-o", "inside"};
    // Holds pointers into the strings of words, so words must be complete before this loop and
    // stay unchanged until the call returns.
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::ostringstream out, err;
    // Runs the tool's entry point without a new process. Its messages go to the string streams, so
    // err.txt still belongs to the first run and the failure text comes from err.
    ASSERT_EQ(QuorinTool::RunCommandLine(static_cast<int>(argv.size()), argv.data(), out, err), 0) << err.str();
    EXPECT_EQ(QuorinTest::ReadFile("inside/statistics.txt"), QuorinTest::ReadFile("fresh/statistics.txt"));
    EXPECT_EQ(QuorinTest::ReadFile("inside/model.h"), QuorinTest::ReadFile("fresh/model.h"));
}

TEST_F(ToolEndToEndTest, DefaultRunFolderIsTheNextFreeOne) {
    QuorinTest::TempDirectory directory;
    // No -o is given, so the tool has to choose the folder itself.
    const std::string arguments = "evolve " + irisTrain + " -p 10 -g 1 -q";
    const QuorinTest::CommandResult first = Tool(arguments);
    ASSERT_EQ(first.status, 0);
    EXPECT_NE(first.output.find("Run folder:     runs/run-001\n"), std::string::npos);
    ASSERT_EQ(Tool(arguments).status, 0);
    // The same command twice must give two folders, numbered upward, with the first left in place.
    EXPECT_EQ(Entries("runs"), (std::set<std::string>{"run-001", "run-002"}));
    EXPECT_TRUE(fs::exists("runs/run-002/model.h"));
}

TEST_F(ToolEndToEndTest, HelpListsEveryOptionWithItsDefault) {
    QuorinTest::TempDirectory directory;
    const QuorinTest::CommandResult help = Tool("evolve --help");
    EXPECT_EQ(help.status, 0);
    // An entry with "=" pins the default as well as the option, as in "--population UINT=1000", so
    // changing a default means changing it here too. The other entries ask only that the name
    // appears.
    for (const char* option : {"TRAIN",
                               "--test",
                               "--format TEXT=auto",
                               "--no-scale",
                               "--population UINT=1000",
                               "--generations UINT=50",
                               "--min-registers UINT=32",
                               "--min-initial-length UINT=4",
                               "--max-initial-length UINT=16",
                               "--max-length UINT=256",
                               "--registers",
                               "--threshold FLOAT=0",
                               "--seed UINT=1",
                               "--constant-weight FLOAT=1",
                               "--feature-weight FLOAT=2",
                               "--register-weight FLOAT=2",
                               "--plus-weight FLOAT=3",
                               "--iflt-weight FLOAT=0.5",
                               "--minus-weight FLOAT=1",
                               "--times-weight FLOAT=1",
                               "--divide-weight FLOAT=0",
                               "--calculation-registers UINT=4",
                               "--fitness TEXT=lda",
                               "--margin-weight FLOAT=0.5",
                               "--output",
                               "--dump-interval UINT=0",
                               "--target",
                               "--ignore",
                               "--delimiter",
                               "--decimal",
                               "--model-namespace TEXT=QuorinModel",
                               "--checkpoint-seconds FLOAT=60",
                               "--checkpoint-interval UINT=0",
                               "--quiet",
                               "--progress-interval FLOAT=5"})
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    const QuorinTest::CommandResult resume = Tool("resume --help");
    EXPECT_EQ(resume.status, 0);
    for (const char* option : {"RUN", "--generations", "--checkpoint-seconds", "--checkpoint-interval", "--quiet"})
        EXPECT_NE(resume.output.find(option), std::string::npos) << option;
    const QuorinTest::CommandResult predictHelp = Tool("predict --help");
    EXPECT_EQ(predictHelp.status, 0);
    for (const char* option : {"MODEL", "DATA", "--format TEXT=auto", "-o,--output", "--scores"})
        EXPECT_NE(predictHelp.output.find(option), std::string::npos) << option;
    // The whole output is compared, so a new version number has to be entered here. The test of
    // the summaries also depends on its length of five characters.
    EXPECT_EQ(Tool("--version").output, "quorin 0.1.0\n");
    // Asking for help or the version must leave no file and no runs folder.
    EXPECT_TRUE(Entries(".") == std::set<std::string>{"err.txt"});
}

// All cases share one directory, which works because a refused command must leave it as it was.
// The listing is therefore checked after each case and not just at the end.
TEST_F(ToolEndToEndTest, UsageAndInputErrorsExitWithStatusTwoBeforeAnythingRuns) {
    QuorinTest::TempDirectory directory;
    // In a pattern line the fourth field is the class number, the fifth its name, and the features
    // start at the sixth. This file's second line has "x" as its sixth field, which gives the
    // message "bad.pat:2: field 6". Each stream is a temporary that closes at the end of its
    // statement, so the tool finds the complete file.
    std::ofstream("bad.pat") << "a 0 0 0 x 1\nb 0 0 1 y x\n";
    // Well formed, but with one feature where the iris data has 4, so it fails only as a test file
    // beside that training file.
    std::ofstream("short.pat") << "a 0 0 0 x 1\nb 0 0 1 y 2\n";
    // Both lines have class 1, which leaves nothing to tell apart.
    std::ofstream("one.pat") << "a 0 0 1 x 1\nb 0 0 1 y 2\n";
    // A folder holding one file serves twice: as an output folder that is not empty and as a path
    // that is no data file.
    fs::create_directory("full");
    std::ofstream("full/old.txt") << "x";
    const std::string train = "evolve " + irisTrain + " ";
    // Some rows lean on defaults and on the iris data. "--max-length 15" fails against the default
    // initial maximum of 16, 4294967296 is one above the largest 32-bit value, and 998 calculation
    // registers are too many because three classes need at least 3 registers more, which makes
    // 1001. A changed default can therefore change the message a row gets.
    const struct {
        std::string arguments;
        std::string message;  ///< the first line of standard error
    } cases[] = {
        {"", "quorin: a command is required (quorin --help lists the commands)"},
        {"evolve", "quorin evolve: TRAIN is required"},
        {train + "--bogus", "quorin evolve: there is no option --bogus (quorin evolve --help lists the options)"},
        {train + "-p -3", "quorin evolve: --population must be a whole number from 0 to 4294967295, not -3"},
        {train + "-g many", "quorin evolve: --generations must be a whole number from 0 to 4294967295, not many"},
        {train + "-p 4294967296",
         "quorin evolve: --population must be a whole number from 0 to 4294967295, not 4294967296"},
        {train + "--threshold few", "quorin evolve: --threshold must be a number, not few"},
        {train + "-p 0", "quorin evolve: --population must be at least 1"},
        {train + "--min-initial-length 0", "quorin evolve: --min-initial-length must be at least 1"},
        {train + "--min-initial-length 9 --max-initial-length 8",
         "quorin evolve: --max-initial-length (8) is below --min-initial-length (9)"},
        {train + "--max-length 15", "quorin evolve: --max-length (15) is below --max-initial-length (16)"},
        {train + "--format xml", "quorin evolve: --format must be auto, patterns or csv, not xml"},
        {train + "--threshold nan", "quorin evolve: --threshold must be a finite number"},
        {train + "--iflt-weight -1", "quorin evolve: --iflt-weight must be a finite number of at least 0"},
        {train + "--plus-weight 0 --iflt-weight 0 --minus-weight 0 --times-weight 0",
         "quorin evolve: at least one of --plus-weight, --iflt-weight, --minus-weight, --times-weight and "
         "--divide-weight must be above 0"},
        {train + "--constant-weight 0 --feature-weight 0 --register-weight 0",
         "quorin evolve: at least one of --constant-weight, --feature-weight and --register-weight must be above 0"},
        {train + "--divide-weight inf", "quorin evolve: --divide-weight must be a finite number of at least 0"},
        {train + "--calculation-registers 1001", "quorin evolve: --calculation-registers must be at most 1000"},
        {train + "--calculation-registers 998",
         "quorin evolve: --registers and --calculation-registers together must be at most 1000"},
        {train + "--final-readout nearest",
         "quorin evolve: --final-readout must be auto, select, fitness, largest, centroid, mahalanobis, lda, qda or "
         "logistic, not nearest"},
        {train + "--final-readout select --readout-candidates lda,nearest+features",
         "quorin evolve: --readout-candidates: \"nearest+features\" names no readout; each must be fitness or "
         "largest, centroid, mahalanobis, lda, qda or logistic, +features after it for one beside the features, "
         "separated by commas"},
        {train + "--fitness misses --final-readout select --readout-candidates fitness+features,",
         "quorin evolve: --readout-candidates: \"fitness+features\" cannot read the features: its readout reads the "
         "class registers alone; each must be fitness or largest, centroid, mahalanobis, lda, qda or logistic, "
         "+features after it for one beside the features, separated by commas"},
        {train + "--final-readout select --readout-features",
         "quorin evolve: --readout-features does not combine with --final-readout select: each of "
         "--readout-candidates says whether it reads the features"},
        {train + "--fitness likelihood",
         "quorin evolve: --fitness must be misses, margin, centroid, mahalanobis, lda or qda, not likelihood"},
        {train + "--fitness lda --final-readout fitness --readout-features",
         "quorin evolve: --readout-features needs a --final-readout other than largest"},
        {train + "--fitness lda --shrinkage oracle",
         "quorin evolve: --shrinkage must be fixed, ledoit-wolf or ledoit-wolf-common, not oracle"},
        {train + "--fitness margin --margin-weight 0",
         "quorin evolve: --margin-weight must be a finite number above 0"},
        {train + "--registers 2",
         "quorin evolve: --registers 2 is below the number of classes (3): every register is an output"},
        {"evolve missing.pat", "quorin evolve: missing.pat: cannot open the file: No such file or directory"},
        {"evolve bad.pat/inside.pat", "quorin evolve: bad.pat/inside.pat: cannot open the file: Not a directory"},
        {train + "--registers 0",
         "quorin evolve: --registers must be at least the number of classes: every register is an output"},
        {train + "--constant-weight 1e308 --feature-weight 1e308 --register-weight 1e308",
         "quorin evolve: the sum of --constant-weight, --feature-weight and --register-weight must be a finite "
         "number"},
        {train + "--plus-weight 1.7e308 --iflt-weight 1.7e308 --minus-weight 0 --times-weight 0",
         "quorin evolve: the sum of --plus-weight and --iflt-weight must be a finite number"},
        {train + "--plus-weight 1.7e308 --iflt-weight 1.7e308",
         "quorin evolve: the sum of --plus-weight, --iflt-weight, --minus-weight, --times-weight and --divide-weight "
         "must be a finite number"},
        {train + "--progress-interval -1",
         "quorin evolve: --progress-interval must be a finite number of seconds, at least 0"},
        {train + "-o /dev/null/run", "quorin evolve: cannot create the folder /dev/null: Not a directory"},
        {train + "-o .",
         "quorin evolve: the output folder . is not empty; choose a new one, so that no run is mixed with another"},
        {"evolve full", "quorin evolve: full: is a folder, not a data file"},
        {"evolve bad.pat", "quorin evolve: bad.pat:2: field 6 is not a number: 'x'"},
        {"evolve one.pat", "quorin evolve: one.pat: all cases have one class; at least two classes are needed"},
        {train + "--test bad.pat", "quorin evolve: bad.pat:2: field 6 is not a number: 'x'"},
        {train + "--test short.pat", "quorin evolve: short.pat:1: 1 features, but 4 in the training file " + irisTrain},
        {train + "--test " + data + "/iris.test.csv",
         "quorin evolve: " + data + "/iris.test.csv: the test file must be of the same format as the training file " +
             irisTrain},
        {train + "--test " + data + "/wine.test.pat",
         "quorin evolve: " + data + "/wine.test.pat:1: 13 features, but 4 in the training file " + irisTrain},
        {train + "-o full",
         "quorin evolve: the output folder full is not empty; choose a new one, so that no run is mixed with another"},
        {train + "-o bad.pat", "quorin evolve: the output path bad.pat exists and is not a folder"},
        {train + "--model-namespace 1x",
         "quorin evolve: --model-namespace must be a C++ namespace name (identifiers joined by ::, no keyword), not "
         "1x"},
        {train + "--model-namespace a::class",
         "quorin evolve: --model-namespace must be a C++ namespace name (identifiers joined by ::, no keyword), not "
         "a::class"},
        {train + "--model-namespace a:::b",
         "quorin evolve: --model-namespace must be a C++ namespace name (identifiers joined by ::, no keyword), not "
         "a:::b"},
    };
    // Only the beginning is compared, since the estimated amount that follows is not fixed here.
    const std::string memory = "quorin evolve: --population 4000000000 with --max-length 64 may need about ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const QuorinTest::CommandResult result = Tool(c.arguments);
        EXPECT_EQ(result.status, 2);
        // Errors belong on standard error alone; a script reading standard output must get nothing
        // from a refused command.
        EXPECT_EQ(result.output, "");
        const std::string err = QuorinTest::ReadFile("err.txt");
        // Takes the text up to the first newline, or all of it if there is none. Lines after the
        // first are not compared here.
        EXPECT_EQ(err.substr(0, err.find('\n')), c.message);
        // The row "-o ." also counts on these entries: the directory is never empty, as it holds
        // the input files and the err.txt the shell has just made.
        EXPECT_EQ(Entries("."), (std::set<std::string>{"bad.pat", "short.pat", "one.pat", "full", "err.txt"}));
        // Catches a run that was refused with "-o full" but had already put something into the
        // folder.
        EXPECT_EQ(Entries("full"), std::set<std::string>{"old.txt"});
    }
    // A population whose memory cannot be had is refused with an estimate,
    // before anything is created.
    const QuorinTest::CommandResult huge = Tool(train + "-p 4000000000 --max-length 64");
    EXPECT_EQ(huge.status, 2);
    EXPECT_EQ(QuorinTest::ReadFile("err.txt").substr(0, memory.size()), memory);
    EXPECT_EQ(Entries("."), (std::set<std::string>{"bad.pat", "short.pat", "one.pat", "full", "err.txt"}));
}

// A slip of the pen is answered with the command it is for and the nearest
// word the tool knows.
TEST_F(ToolEndToEndTest, CommandLineSlipsSuggestTheNearestWord) {
    QuorinTest::TempDirectory directory;
    const std::string train = "evolve " + irisTrain + " ";
    // Words close to a known one get a suggestion, while "grow", "-x" and the report's "--scores"
    // get the pointer to the help instead. Other rows fix smaller points: "-q" before the command
    // does not hide the misspelt word, the "-1" after --threshold is read as its value and not as
    // an option, and "--seeds=3" is reported without "=3".
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"evolv x", "quorin: there is no command evolv; did you mean evolve?"},
        {"-q repor run", "quorin: there is no command repor; did you mean report?"},
        {"grow x", "quorin: there is no command grow (quorin --help lists the commands)"},
        {"--versoin", "quorin: there is no option --versoin; did you mean --version?"},
        {train + "--generation 10", "quorin evolve: there is no option --generation; did you mean --generations?"},
        {train + "--threshold -1 --popul 5", "quorin evolve: there is no option --popul; did you mean --population?"},
        {train + "--no-scaling", "quorin evolve: there is no option --no-scaling; did you mean --no-scale?"},
        {train + "--seeds=3", "quorin evolve: there is no option --seeds; did you mean --seed?"},
        {train + "-x", "quorin evolve: there is no option -x (quorin evolve --help lists the options)"},
        {train + "extra", "quorin evolve: The following argument was not expected: extra"},
        {"resume run --gen 3", "quorin resume: there is no option --gen; did you mean --generations?"},
        {"resume run --checkpoint-seconds soon", "quorin resume: --checkpoint-seconds must be a number, not soon"},
        {"predict model", "quorin predict: DATA is required"},
        {"report run --scores", "quorin report: there is no option --scores (quorin report --help lists the options)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const QuorinTest::CommandResult result = Tool(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        // The whole text is compared, unlike in the test above, so the message must be one line
        // with nothing after it.
        EXPECT_EQ(QuorinTest::ReadFile("err.txt"), c.message + "\n");
    }
    // One check after the loop is enough to show that none of the commands left a file or folder
    // behind.
    EXPECT_EQ(Entries("."), std::set<std::string>{"err.txt"});
}

// The manual page is written from the option table: every option is in it,
// and roff reads it without a warning.
TEST_F(ToolEndToEndTest, ManualPageListsEveryOption) {
    QuorinTest::TempDirectory directory;
    const QuorinTest::CommandResult page = Tool("--man");
    ASSERT_EQ(page.status, 0);
    // Writes a text as the page's source must have it, with each hyphen as a backslash and a
    // hyphen, so "--test" becomes "\-\-test". In roff a bare hyphen may be set as a typographic
    // one, which could not be copied into a shell.
    const auto roff = [](const std::string& text) {
        std::string escaped;
        for (char c : text) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return escaped;
    };
    // The loop walks the same table the tool uses, so a new option is covered without a change
    // here. An option with a short form is looked up as "-x, --name", one without as "--name",
    // both escaped and after the bold macro ".B ".
    for (const QuorinTool::OptionRow& row : QuorinTool::EvolveOptions())
        EXPECT_NE(
            page.output.find(".B " + roff((row.shortName.empty() ? "" : "-" + row.shortName + ", ") + row.Flag())),
            std::string::npos)
            << row.Flag();
    // The commands other than evolve have options that the loop above does not reach, so samples
    // of them are named directly.
    for (const char* command : {"quorin evolve TRAIN", "quorin resume RUN", "quorin predict MODEL DATA",
                                "quorin report RUN", "\\-\\-checkpoint\\-interval", "\\-\\-scores"})
        EXPECT_NE(page.output.find(command), std::string::npos) << command;
    std::ofstream("quorin.1") << page.output;
    // With -z groff formats the page but prints none of it, and -ww turns on all warnings. As 2>&1
    // sends the messages into the output, an empty output means there was no complaint; a system
    // without groff fails here as well.
    EXPECT_EQ(QuorinTest::RunCommand("groff -man -ww -z quorin.1 2>&1").output, "");
}

TEST_F(ToolEndToEndTest, ZeroWeightsLeaveTheirFactoriesOut) {
    // A weight of 0 must mean "never": a registered last entry of weight 0
    // would still be drawn by a draw of 1.0.
    using Quorin::InstructionArgumentConstant;
    using Quorin::InstructionArgumentFeature;
    using Quorin::InstructionArgumentRegister;
    using Quorin::InstructionOperationIflt;
    using Quorin::InstructionOperationPlus;
    // Each entry pairs a weight with the factory function it belongs to. Comparing whole lists
    // checks the weights, the functions and their order in one step.
    typedef std::vector<std::pair<double, Quorin::ArgumentFactory<double>>> Arguments;
    typedef std::vector<std::pair<double, Quorin::OperationFactory<double>>> Operations;
    const auto constant = &InstructionArgumentConstant<double>::Generate;
    const auto feature = &InstructionArgumentFeature<double>::Generate;
    const auto reg = &InstructionArgumentRegister<double>::Generate;
    const auto plus = &InstructionOperationPlus<double>::Generate;
    const auto iflt = &InstructionOperationIflt<double>::Generate;
    // The first five numbers are the weights put into the settings, in the order of the fields;
    // the two lists are what must be registered for them. Weights are expected as given and not
    // scaled to a sum of 1: in the last row 0.25 stays 0.25, and the feature with weight 0 has no
    // entry.
    struct Case {
        double constantWeight, featureWeight, registerWeight, plusWeight, ifltWeight;
        Arguments arguments;
        Operations operations;
    } cases[] = {
        {1, 2, 2, 3, 0.5, {{1, constant}, {2, feature}, {2, reg}}, {{3, plus}, {0.5, iflt}}},
        {1, 2, 2, 3, 0, {{1, constant}, {2, feature}, {2, reg}}, {{3, plus}}},
        {0, 2, 0, 0, 1, {{2, feature}}, {{1, iflt}}},
        {1, 0, 0.25, 3, 0.5, {{1, constant}, {0.25, reg}}, {{3, plus}, {0.5, iflt}}},
    };
    for (const Case& c : cases) {
        // Settings and configuration are made anew for each case, so that no factory registered
        // for one case can show up in the next.
        QuorinTool::EvolveSettings settings;
        settings.constantWeight = c.constantWeight;
        settings.featureWeight = c.featureWeight;
        settings.registerWeight = c.registerWeight;
        settings.plusWeight = c.plusWeight;
        settings.ifltWeight = c.ifltWeight;
        // These two have a default weight of 1 and would add entries the lists do not have.
        // Division needs no such line, as its default is already 0.
        settings.minusWeight = settings.timesWeight = 0;  // the core set alone
        Quorin::Config<double> config;
        QuorinTool::AddInstructionFactories(config, settings);
        EXPECT_EQ(config.argumentFactories->Elements(), c.arguments);
        EXPECT_EQ(config.operationFactories->Elements(), c.operations);
    }

    // A run without conditionals shows none anywhere.
    QuorinTest::TempDirectory directory;
    // The dump interval in shortRun is what makes the tool write the initial population read
    // below.
    ASSERT_EQ(Tool("evolve " + irisTrain + shortRun + " --iflt-weight 0 -q -o zero").status, 0);
    std::ifstream dump("zero/population.initial.txt");
    std::stringstream text;
    text << dump.rdbuf();
    // The addition must be there, or the missing " < " would prove nothing: an empty or unreadable
    // dump has none either.
    EXPECT_NE(text.str().find(" + "), std::string::npos);
    EXPECT_EQ(text.str().find(" < "), std::string::npos);

    // Weights that are all 0 stay an error.
    EXPECT_EQ(Tool("evolve " + irisTrain + shortRun +
                   " --plus-weight 0 --iflt-weight 0 --minus-weight 0 --times-weight 0 -q -o none")
                  .status,
              2);
}

// The operations beyond the addition, working registers and the margin
// fitness, through a whole run: the programs use them, the command line
// repeats them, and model.h and quorin predict score over the outputs only.
TEST_F(ToolEndToEndTest, ExtendedInstructionSetRunsAndRepeats) {
    // The other operations come after the two of the core set, in the
    // table's order, and only with a weight above 0.
    QuorinTool::EvolveSettings settings;
    // The weight of the conditional is left alone, so its default of 0.5 appears in the expected
    // list. Plus and minus are 0 and must have no entry, which leaves three operations.
    settings.plusWeight = 0;
    settings.minusWeight = 0;
    settings.timesWeight = 2;
    settings.divideWeight = 0.5;
    Quorin::Config<double> config;
    QuorinTool::AddInstructionFactories(config, settings);
    const std::vector<std::pair<double, Quorin::OperationFactory<double>>> operations = {
        {0.5, &Quorin::InstructionOperationIflt<double>::Generate},
        {2, &Quorin::InstructionOperationTimes<double>::Generate},
        {0.5, &Quorin::InstructionOperationDivide<double>::Generate}};
    EXPECT_EQ(config.operationFactories->Elements(), operations);

    QuorinTest::TempDirectory directory;
    // Two calculation registers beside the three that iris needs for its classes give five in all:
    // r[0] to r[2] are the outputs and r[3] and r[4] are for working. The checks below rest on
    // these numbers.
    const std::string options = shortRun +
                                " --minus-weight 0.5 --times-weight 2 --divide-weight 1 --calculation-registers 2 "
                                "--fitness margin --margin-weight 0.25 -q";
    ASSERT_EQ(Tool("evolve " + irisTrain + " --test " + irisTest + options + " -o first").status, 0);
    const std::string summary = QuorinTest::ReadFile("first/summary.txt");
    // The piece ends in "--dump-interval", although shortRun puts that option before the others.
    // The command in the summary thus follows an order of its own and not the one typed.
    EXPECT_NE(summary.find(" --minus-weight 0.5 --times-weight 2 --divide-weight 1 --calculation-registers 2 --fitness "
                           "margin --margin-weight 0.25 --dump-interval"),
              std::string::npos)
        << summary;
    const std::string dump = QuorinTest::ReadFile("first/population.initial.txt");
    // Looks in the initial population, which is drawn from the weights before selection could drop
    // an operation.
    for (const char* symbol : {" - ", " * ", " / "}) EXPECT_NE(dump.find(symbol), std::string::npos) << symbol;
    // r[4] is the last of the five registers, so finding it shows that the programs reach the
    // whole range and not just the outputs.
    EXPECT_NE(dump.find("r[4]"), std::string::npos) << "no working register is used";
    const std::string header = QuorinTest::ReadFile("first/model.h");
    // 3 outputs and 2 working registers make 5; the header has to state both counts, because its
    // prediction may compare the outputs only.
    EXPECT_NE(header.find("constexpr unsigned numRegisters = 5;"), std::string::npos);
    EXPECT_NE(header.find("constexpr unsigned numOutputs = 3;"), std::string::npos);
    EXPECT_NE(QuorinTest::ReadFile("first/model.json").find("\"outputs\": 3"), std::string::npos);

    // The same run again; quorin predict's scores are the output registers.
    ASSERT_EQ(Tool("evolve " + irisTrain + " --test " + irisTest + options + " -o second").status, 0);
    EXPECT_EQ(QuorinTest::ReadFile("second/statistics.txt"), QuorinTest::ReadFile("first/statistics.txt"));
    ASSERT_EQ(Tool("predict first/model.json " + irisTest + " --scores -o predicted.csv").status, 0);
    const std::string predicted = QuorinTest::ReadFile("predicted.csv");
    // With three outputs the score columns end at r2. A column r3 would mean that a working
    // register had been taken for a class.
    EXPECT_NE(predicted.find(",r2"), std::string::npos) << predicted.substr(0, 200);
    EXPECT_EQ(predicted.find(",r3"), std::string::npos) << "a working register among the scores";
}

// The summary's command spells out every option that shapes the run, so that
// it repeats the run whatever the defaults are when it is run again.
TEST_F(ToolEndToEndTest, TheSummarysCommandRepeatsTheRun) {
    QuorinTest::TempDirectory directory;
    // A name with a space forces the summary to quote it. Unquoted, the repeated command would
    // reach the tool as two arguments.
    std::ofstream("my data.pat") << QuorinTest::ReadFile(irisTrain);
    // The cases cover a run that leaves most options at their defaults, one with many set by hand,
    // and one with CSV data, a different final readout and a nested namespace. Each must survive
    // being read back from the summary.
    const std::string cases[] = {
        "evolve 'my data.pat' -p 30 -g 3 --dump-interval 1",
        "evolve " + irisTrain + " --test " + irisTest +
            " -p 30 -g 3 --minus-weight 0.5 --times-weight 0 --divide-weight 1 --calculation-registers 2 "
            "--fitness margin --margin-weight 0.25 --threshold -1 -s 9",
        "evolve " + data +
            "/iris.train.csv --no-scale -p 30 -g 3 --fitness centroid --final-readout lda --registers 5 "
            "--model-namespace "
            "a::b --constant-weight 0",
    };
    for (const std::string& arguments : cases) {
        SCOPED_TRACE(arguments);
        // Both folders are left over from the case before, and the tool would refuse them as not
        // empty.
        fs::remove_all("first");
        fs::remove_all("second");
        ASSERT_EQ(Tool(arguments + " -q -o first").status, 0) << QuorinTest::ReadFile("err.txt");
        const std::string summary = QuorinTest::ReadFile("first/summary.txt");
        const std::string label = "Command:        quorin ";
        const std::size_t start = summary.find(label);
        ASSERT_NE(start, std::string::npos) << summary;
        // The command begins after the label and ends before the next newline, so its length is
        // the newline's position less start and less the label's length.
        const std::string command =
            summary.substr(start + label.size(), summary.find('\n', start) - start - label.size());
        QuorinTool::EvolveSettings settings;
        settings.fitness = command.find("--fitness margin") != std::string::npos ? "margin" : "misses";
        // Picks the options that are marked to be repeated always and that apply to this run; a
        // row without a condition applies in any case. They must be in the command even if nobody
        // typed them, or a later change of a default would change the repeated run. The space on
        // each side keeps a flag from matching as part of a longer one.
        for (const QuorinTool::OptionRow& row : QuorinTool::EvolveOptions())
            if (row.echo == QuorinTool::Echo::always && !row.IsArgument() && (!row.applies || row.applies(settings))) {
                EXPECT_NE(command.find(" " + row.Flag() + " "), std::string::npos) << row.Flag();
            }
        // The text goes back through a shell exactly as the summary printed it, so its quoting is
        // tested along with its options. -q and -o are added again, because the command does not
        // carry them.
        ASSERT_EQ(Tool(command + " -q -o second").status, 0) << QuorinTest::ReadFile("err.txt");
        // model.h is compared with its comment, so the command written there has to be the same in
        // both runs too.
        for (const char* file : {"statistics.txt", "population.initial.txt", "model.h"})
            EXPECT_EQ(QuorinTest::ReadFile("second/" + std::string(file)),
                      QuorinTest::ReadFile("first/" + std::string(file)))
                << file;
        // Finding the same line at the same offset shows that repeating a repeated run gives the
        // same command again, and that the text before it has kept its length.
        EXPECT_EQ(QuorinTest::ReadFile("second/summary.txt").find(label + command + "\n"), start);
    }
}

// A run whose folder is moved away while it runs cannot write its files: exit 1
// with the system's reason, never 0.
TEST_F(ToolEndToEndTest, FailureWhileRunningExitsWithStatusOne) {
    // Far more generations than a busy machine could run before the folder
    // goes: the run must end by failing to write.
    QuorinTest::TempDirectory directory;
    // The shell starts the tool in the background, waits until statistics.txt has content, moves
    // the folder and then collects the exit status with wait. The wait for the file ends after
    // about 2000 steps of 0.01 s, so a tool that never writes cannot hang the test there. Tool is
    // not used, as it could not act while the run goes on.
    const QuorinTest::CommandResult result =
        QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " evolve " + irisTrain +
                               " -p 30 -g 2000000 --threshold -1 -q -o run >/dev/null 2>err.txt & p=$!; i=0; "
                               "until [ -s run/statistics.txt ] || [ $i -gt 2000 ]; do sleep 0.01; i=$((i+1)); done; "
                               "mv run gone; wait $p; echo $?");
    // The tool's own output goes to /dev/null, so the one line left is its exit status as printed
    // by echo. The status of the shell itself would say nothing about the tool.
    EXPECT_EQ(result.output, "1\n");
    const std::string err = QuorinTest::ReadFile("err.txt");
    // The 32 characters are the length of the expected beginning, up to "run/". Which file fails
    // first depends on the moment of the move, so its name is left open.
    EXPECT_EQ(err.substr(0, 32), "quorin evolve: cannot write run/") << err;
    EXPECT_NE(err.find(": No such file or directory\n"), std::string::npos) << err;
}

// An output folder that is there and empty is used as it is, wherever it
// is reached through: itself, ".", or a symbolic link.
TEST_F(ToolEndToEndTest, AnEmptyOutputFolderIsUsedAndKeepsItsMode) {
    QuorinTest::TempDirectory directory;
    // Mode 0750: everything for the owner, read and search for the group, nothing for others. With
    // the common umask of 022 a folder made anew would get 0755, so a tool that deleted and
    // recreated it would be noticed.
    const fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    fs::create_directories("empty");
    fs::permissions("empty", mode);
    fs::create_directories("target");
    fs::create_directory_symlink("target", "link");
    fs::create_directories("here");
    const std::string run = "evolve " + irisTrain + " -p 10 -g 1 -q ";
    ASSERT_EQ(Tool(run + "-o empty").status, 0) << QuorinTest::ReadFile("err.txt");
    // The mask leaves only the permission bits.
    EXPECT_EQ(fs::status("empty").permissions() & fs::perms::all, mode);
    EXPECT_TRUE(fs::exists("empty/model.h"));
    ASSERT_EQ(Tool(run + "-o link").status, 0) << QuorinTest::ReadFile("err.txt");
    // The files must arrive in the folder the link points to, and the next check makes sure the
    // link was not replaced by a real folder.
    EXPECT_TRUE(fs::exists("target/model.h"));
    EXPECT_TRUE(fs::is_symlink("link"));
    // Tool would put err.txt into here before the tool starts, and the folder would no longer be
    // empty. The messages therefore go one level up, where ReadFile looks for them.
    const QuorinTest::CommandResult dot =
        QuorinTest::RunCommand("cd here && " + std::string(QUORIN_TOOL) + " " + run + "-o . 2>../err.txt");
    ASSERT_EQ(dot.status, 0) << QuorinTest::ReadFile("err.txt");
    EXPECT_TRUE(fs::exists("here/summary.txt"));
}

// summary.json says what summary.txt says, and the best program there names
// the feature of every cf[i] it reads.
TEST_F(ToolEndToEndTest, SummariesAgreeAndNameTheFeatures) {
    QuorinTest::TempDirectory directory;
    const std::string irisTrainCsv = data + "/iris.train.csv";
    // The CSV files are used because their header names the features, which the checks below need.
    ASSERT_EQ(Tool("evolve " + irisTrainCsv + " --test " + data + "/iris.test.csv" + shortRun + " -q -o run").status,
              0);
    const std::string text = QuorinTest::ReadFile("run/summary.txt");
    const nlohmann::json summary = nlohmann::json::parse(QuorinTest::ReadFile("run/summary.json"));
    // Formats the JSON figures the way the text summary prints them, so 43 of 45 gives "0.9556 (43
    // of 45)". The newline at the end makes the match reach the end of the line.
    const auto accuracy = [](const nlohmann::json& set) {
        char line[64];
        std::snprintf(line, sizeof line, "%.4f (%u of %u)\n", set["accuracy"].get<double>(),
                      set["correct"].get<unsigned>(), set["cases"].get<unsigned>());
        return std::string(line);
    };
    EXPECT_NE(text.find("Training accuracy: " + accuracy(summary["training"])), std::string::npos);
    EXPECT_NE(text.find("Test accuracy:     " + accuracy(summary["test"])), std::string::npos);
    EXPECT_EQ(summary["generations"], 4);
    EXPECT_EQ(summary["stoppedBy"], "generation limit");
    EXPECT_EQ(summary["options"]["population"], 30);
    // The label "Version:" with its padding is 19 characters and "quorin " is 7 more, so the
    // number starts 26 after the match. Its 5 characters fit "0.1.0"; a longer number would need a
    // longer piece.
    EXPECT_EQ(summary["toolVersion"], text.substr(text.find("Version:           quorin ") + 26, 5));
    std::set<std::string> files(summary["files"].begin(), summary["files"].end());
    // The list must name everything in the folder, summary.json itself included.
    EXPECT_EQ(files, Entries("run"));
    // The matrix belongs to the test set, so its counts must add up to the 45 test cases, each
    // counted once.
    unsigned rows = 0;
    for (const auto& row : summary["confusionMatrix"]["rows"])
        for (unsigned count : row) rows += count;
    EXPECT_EQ(rows, 45u);

    const std::vector<std::string> names = summary["features"];
    EXPECT_EQ(names,
              (std::vector<std::string>{"sepal_length_cm", "sepal_width_cm", "petal_length_cm", "petal_width_cm"}));
    // The program shown is the simplified one in the header's names: no
    // intron, no cf[i], and its reads are the usage both JSON files give.
    const std::size_t begin = text.find("Best program (effective instructions, simplified");
    // Stops here if the heading is missing, as the cut below would otherwise start from npos and
    // throw.
    ASSERT_NE(begin, std::string::npos);
    // The second search starts at begin, so the block ends at the first "Features used:" after the
    // program and leaves the usage list itself out of the count below.
    const std::string block = text.substr(begin, text.find("Features used:", begin) - begin);
    EXPECT_EQ(block.find("cf["), std::string::npos) << block;
    EXPECT_EQ(block.find("//"), std::string::npos) << block;
    const std::vector<unsigned> usage = summary["featureUsage"];
    EXPECT_EQ(nlohmann::json::parse(QuorinTest::ReadFile("run/model.json"))["featureUsage"], summary["featureUsage"]);
    // Must hold before the loop, which reads usage at each index of names.
    ASSERT_EQ(usage.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        unsigned reads = 0;
        // Counts the places where the name stands in the program, moving one character on after
        // each hit. No feature name is part of another, so a read is not counted for two features.
        for (std::size_t at = block.find(names[i]); at != std::string::npos; at = block.find(names[i], at + 1)) ++reads;
        EXPECT_EQ(reads, usage[i]) << names[i] << "\n" << block;
    }
}

// With a namespace each, two models live in one program, and each predicts
// as quorin predict does with its run.
TEST_F(ToolEndToEndTest, ModelNamespacesLetTwoModelsShareAProgram) {
    QuorinTest::TempDirectory directory;
    // The two runs differ in their seed as well as their namespace, so the headers may hold
    // different programs.
    ASSERT_EQ(Tool("evolve " + irisTrain + shortRun + " -q -o a --model-namespace Iris::First").status, 0);
    ASSERT_EQ(Tool("evolve " + irisTrain + shortRun + " -q -o b --seed 2 --model-namespace Second").status, 0);
    // The newline right after the name shows that this option ends the command, with neither -q
    // nor -o repeated after it.
    EXPECT_NE(QuorinTest::ReadFile("a/summary.txt").find(" --model-namespace Iris::First\n"), std::string::npos);
    // Both headers go into one source file, where two models without namespaces of their own would
    // define the same names twice. The driver uses std::vector without including it, so model.h
    // has to bring it in.
    std::ofstream("driver.cpp") << "#include <cstdio>\n#include \"a/model.h\"\n#include \"b/model.h\"\n"
                                   "int main() {\n"
                                   "    const std::vector<double> row = {5.9, 3.0, 5.1, 1.8};\n"
                                   "    std::printf(\"%s %s\\n\", Iris::First::ClassName(Iris::First::Predict(row)),\n"
                                   "                Second::ClassName(Second::Predict(row)));\n"
                                   "}\n";
    // With -Werror a single warning from a generated header makes the compilation fail, and 2>&1
    // puts the compiler's messages into the failure text.
    const QuorinTest::CommandResult compiled = QuorinTest::RunCommand(
        std::string(QUORIN_CXX_COMPILER) + " -std=c++17 -Wall -Wextra -Werror driver.cpp -o driver 2>&1");
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    // Carries the same four feature values as the row in the driver, so both ways of predicting
    // get the same case.
    std::ofstream("row.pat") << "x 0 0 2 virginica 5.9 3.0 5.1 1.8\n";
    // Returns the last field of the last line, without the newline at its end. For "a,b\n" the
    // size is 4 and the comma is at 1, which gives a length of 4 - 1 - 2 = 1 and the result "b".
    const auto label = [](const std::string& csv) {
        return csv.substr(csv.rfind(',') + 1, csv.size() - csv.rfind(',') - 2);
    };
    // Here predict is given the run folder, where another test gives it the path of model.json.
    // The driver prints the two class names with a space between them, and the expected text is
    // put together in the same form.
    EXPECT_EQ(QuorinTest::RunCommand("./driver").output,
              label(Tool("predict a row.pat").output) + " " + label(Tool("predict b row.pat").output) + "\n");
}

}  // namespace
