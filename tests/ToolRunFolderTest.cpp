// A run folder against a second writer, links planted in it and tampered
// or hostile files: every fault ends with status 2 and a message naming the
// file, nothing is written outside the folder and nothing is lost inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RunFolderSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using QuorinTest::ReadFile;
using Json = nlohmann::ordered_json;

namespace {

class ToolRunFolderTest : public QuorinTest::Seeded {};

const std::string data = QUORIN_DATA_DIR;
const std::string tool = QUORIN_TOOL;

/// Runs the tool with `arguments`, its output in out.txt and err.txt, at
/// most a minute (a hang ends killed, status 137); returns its exit status.
int Tool(const std::string& arguments) {
    return std::stoi(
        QuorinTest::RunCommand("timeout -s KILL 60 " + tool + " " + arguments + " >out.txt 2>err.txt; echo $?").output);
}

/// Every file of `folder` with its exact content.
std::map<std::string, std::string> Contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    return files;
}

/// A finished run of 4 generations in `run`, with a dump every 2, on a copy
/// of the iris training file.
void MakeRun() {
    fs::copy_file(data + "/iris.train.pat", "train.pat", fs::copy_options::overwrite_existing);
    ASSERT_EQ(Tool("evolve train.pat -p 20 -g 4 --threshold -1 --dump-interval 2 --fitness misses -q -o run"), 0)
        << ReadFile("err.txt");
}

/// `checkpoint` as the tool writes it, its checksum made afresh: an edit
/// that only the field checks can catch.
std::string Signed(Json checkpoint) {
    checkpoint.erase("fnv1a64");
    std::string text = checkpoint.dump() + "\n";
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return text.insert(std::string("{\"quorin-checkpoint\":2,").size(), "\"fnv1a64\":\"" + std::string(hex) + "\",");
}

TEST_F(ToolRunFolderTest, TamperedAndHostileCheckpointsAreRefusedBeforeAnythingIsWritten) {
    QuorinTest::TempDirectory directory;
    MakeRun();
    const std::string original = ReadFile("run/checkpoint.json");
    const Json valid = Json::parse(original);
    const std::string statistics = std::to_string(valid["statistics-bytes"].get<unsigned long long>());
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    const std::string fifo = fs::absolute("fifo").string();
    const auto field = [&](const std::function<void(Json&)>& edit) {
        Json edited = valid;
        edit(edited);
        return Signed(edited);
    };
    const struct {
        std::string checkpoint;
        std::string message;  ///< after "quorin resume: run/checkpoint.json: "
    } cases[] = {
        {field([](Json& c) { c["generation"] = 1e30; }),
         "\"generation\" must be a whole number from 0 to 4, not 1e+30"},
        {field([](Json& c) { c["generation"] = -1; }), "\"generation\" must be a whole number from 0 to 4, not -1"},
        {field([](Json& c) { c["generation"] = 5; }), "\"generation\" must be a whole number from 0 to 4, not 5"},
        {field([](Json& c) { c["generation"] = 3; }),
         "\"statistics-bytes\" (" + statistics + ") does not end the block of generation 3 in run/statistics.txt"},
        {field([](Json& c) { c["statistics-bytes"] = 777; }),
         "\"statistics-bytes\" (777) does not end the block of generation 4 in run/statistics.txt"},
        {field([](Json& c) { c["statistics-bytes"] = -1; }),
         "\"statistics-bytes\" must be a whole number from 0 to 9223372036854775807, not -1"},
        {field([](Json& c) { c["statistics-bytes"] = 1000000000; }),
         "\"statistics-bytes\" is 1000000000, beyond the " + statistics + " bytes of run/statistics.txt"},
        {field([](Json& c) { c["draws"] = 1.5; }), "\"draws\" must be a whole number from 0 to 211200, not 1.5"},
        {field([](Json& c) { c["draws"] = -1; }), "\"draws\" must be a whole number from 0 to 211200, not -1"},
        {field([](Json& c) { c["draws"] = 1000000000000ull; }),
         "\"draws\" must be a whole number from 0 to 211200, not 1000000000000"},
        {field([](Json& c) { c["checkpoint-seconds"] = "60"; }),
         "\"checkpoint-seconds\" must be a finite number of seconds, at least 0, not \"60\""},
        {field([](Json& c) { c["training-data"]["size"] = 4235.5; }),
         "\"training-data.size\" must be a whole number from 0 to 9223372036854775807, not 4235.5"},
        {field([](Json& c) { c["programs"].erase(0); }), "\"programs\" must hold the run's 20 programs"},
        {field([](Json& c) { c["programs"][0][2] = Json::array(); }),
         "\"programs[0]\" must hold 1 to 256 instructions, not 0"},
        {field([](Json& c) { c["programs"][0][2][0][0] = 1000; }),
         "\"programs[0]\" cannot run here: instruction 1: destination r[1000] beyond the 7 registers"},
        {field([](Json& c) { c["programs"][0][2][0][2] = "f99"; }),
         "\"programs[0]\" cannot run here: instruction 1: feature cf[99] beyond the 4 features"},
        {field([](Json& c) { c["programs"][0][2][0][3] = "r1000"; }),
         "\"programs[0]\" cannot run here: instruction 1: register r[1000] beyond the 7 registers"},
        {field([](Json& c) { c["programs"][0][2][0][1] = "%"; }),
         "\"programs[0]\" cannot run here: instruction 1: unknown operation \"%\" (+, <, -, * or /)"},
        {field([](Json& c) { c["programs"][0][2][0][1] = "/"; }),
         "\"programs[0]\" instruction 1: the operation \"/\" is not in the run's instruction set"},
        {field([](Json& c) { c["programs"][0][2][0][2] = "x1"; }),
         "\"programs[0][2][0][2]\" must be a constant, \"f<feature>\" or \"r<register>\", not \"x1\""},
        {field([](Json& c) { c["programs"][0][1] = 2; }), "\"programs[0][1]\" must be 0 or 1, not 2"},
        {[&] {
             std::string edited = original;
             edited.replace(edited.find("\"draws\":"), 8, "\"draws\": ");
             return edited;
         }(),
         "\"fnv1a64\" does not match the content: the checkpoint is damaged or was edited"},
        {[&] {
             std::string edited = original;
             edited.erase(edited.find("\"fnv1a64\""), 29);
             return edited;
         }(),
         "\"fnv1a64\" is missing: the checkpoint is damaged or was edited"},
        {"{\"quorin-checkpoint\":2,\"options\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "arrays and objects nested deeper than 100 levels, at byte 133"},
        {field([](Json& c) { c["training-data"]["absolute-path"] = "/dev/zero"; }),
         "the data file it names: /dev/zero is a device, not a regular file; data is read from regular files only"},
        {field([&](Json& c) { c["training-data"]["absolute-path"] = fifo; }),
         "the data file it names: " + fifo + " is a FIFO, not a regular file; data is read from regular files only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream("run/checkpoint.json", std::ios::binary) << c.checkpoint;
        const std::map<std::string, std::string> before = Contents("run");
        EXPECT_EQ(Tool("resume run --generations 8 -q"), 2);
        const std::string err = ReadFile("err.txt");
        EXPECT_EQ(err.substr(0, err.find('\n')), "quorin resume: run/checkpoint.json: " + c.message);
        EXPECT_EQ(err.find("quorin resume run"), std::string::npos) << err;  // not sent back to the same checkpoint
        EXPECT_EQ(Contents("run"), before);
    }
    // The untouched checkpoint still goes on.
    std::ofstream("run/checkpoint.json", std::ios::binary) << original;
    EXPECT_EQ(Tool("resume run --generations 8 -q"), 0) << ReadFile("err.txt");
}

// One writer at a time: while a run writes its folder, resume, report and
// another evolve into it are refused, and the run's log stays whole.
TEST_F(ToolRunFolderTest, ASecondWriterIsRefusedWhileTheRunGoesOn) {
    QuorinTest::TempDirectory directory;
    const std::string run = "evolve " + data + "/iris.train.pat -p 60 -g 1000000 --threshold -1 -q -o run";
    const std::string writers = "{ " + tool + " resume run -q; echo resume $? >>statuses; " + tool +
                                " report run; echo report $? >>statuses; " + tool + " " + run +
                                "; echo evolve $? >>statuses; } 2>err.txt";
    QuorinTest::RunCommand(tool + " " + run + " --checkpoint-interval 3 >/dev/null 2>first.txt & p=$!; i=0; " +
                           "until [ -f run/checkpoint.json ] || [ $i -gt 2000 ]; do sleep 0.01; i=$((i+1)); done; " +
                           writers + "; kill -TERM $p; wait $p; echo first $? >>statuses");
    EXPECT_EQ(ReadFile("statuses"), "resume 2\nreport 2\nevolve 2\nfirst 143\n") << ReadFile("err.txt");
    const std::string inUse =
        ": the run folder run is in use by another quorin command (evolve, resume or report); wait until it has "
        "finished, so that one writer at a time changes the run\n";
    EXPECT_EQ(ReadFile("err.txt"), "quorin resume" + inUse + "quorin report" + inUse +
                                       "quorin evolve: the output folder run is not empty; choose a new one, so that "
                                       "no run is mixed with another\n");
    const std::vector<std::string> titles = QuorinTest::StatisticsTitles(ReadFile("run/statistics.txt"));
    ASSERT_GT(titles.size(), 1u);
    for (std::size_t i = 1; i < titles.size(); ++i) EXPECT_EQ(titles[i], std::to_string(i));
    // Once it has stopped, the run is free to go on.
    EXPECT_EQ(Tool("resume run --generations " + std::to_string(titles.size() + 1) + " -q"), 0) << ReadFile("err.txt");
}

// A link where the tool writes is refused before anything is written, the
// file it points to left as it was; a link at a temporary's name is removed,
// never written through.
TEST_F(ToolRunFolderTest, LinksInARunFolderAreNeverFollowed) {
    QuorinTest::TempDirectory directory;
    MakeRun();
    fs::rename("run", "made");
    for (const std::string name :
         {"summary.txt", "summary.json", "report.json", "report.html", "model.json", "model.h", "statistics.txt",
          "statistics.csv", "checkpoint.json", "population.initial.txt", "population.4.txt"}) {
        SCOPED_TRACE(name);
        fs::remove_all("run");
        fs::copy("made", "run");
        std::ofstream("outside.txt") << ReadFile("made/" + name);
        fs::remove("run/" + name);
        fs::create_symlink("../outside.txt", "run/" + name);
        const std::map<std::string, std::string> before = Contents("run");
        for (const std::string command : {"resume run --generations 8 -q", "report run"}) {
            EXPECT_EQ(Tool(command), 2) << command;
            EXPECT_EQ(ReadFile("err.txt"),
                      "quorin " + command.substr(0, command.find(' ')) + ": run/" + name +
                          " is a symbolic link; the files of a run folder must be its own: remove it, or restore "
                          "the file the run wrote\n");
        }
        EXPECT_EQ(ReadFile("outside.txt"), ReadFile("made/" + name));
        EXPECT_EQ(Contents("run"), before);
    }
    fs::remove_all("run");
    fs::copy("made", "run");
    std::ofstream("outside.txt") << "kept\n";
    for (const std::string name : {".checkpoint.json.partial", ".report.html.partial", ".model.json.partial"})
        fs::create_symlink("../outside.txt", "run/" + name);
    EXPECT_EQ(Tool("resume run --generations 6 -q"), 0) << ReadFile("err.txt");
    EXPECT_EQ(Tool("report run"), 0) << ReadFile("err.txt");
    EXPECT_EQ(ReadFile("outside.txt"), "kept\n");
    for (const auto& entry : fs::directory_iterator("run")) EXPECT_NE(entry.path().filename().string()[0], '.');
}

// A finished run resumed is left byte for byte as it was, and says so; one
// resumed to more generations totals the wall time of both parts.
TEST_F(ToolRunFolderTest, AFinishedRunIsLeftAsItIsAndAResumedOneTotalsItsTime) {
    QuorinTest::TempDirectory directory;
    MakeRun();
    const std::map<std::string, std::string> finished = Contents("run");
    for (const std::string options : {"", " --generations 4", " --generations 3"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(Tool("resume run -q" + options), options == " --generations 3" ? 2 : 0) << ReadFile("err.txt");
        if (options != " --generations 3") {
            EXPECT_EQ(
                ReadFile("out.txt"),
                "quorin resume: run is finished (generation 4 of 4); nothing to do, its files are as they were\n");
        }
        EXPECT_EQ(Contents("run"), finished);
    }
    const double first = Json::parse(ReadFile("run/checkpoint.json"))["elapsed-seconds"].get<double>();
    ASSERT_EQ(Tool("resume run --generations 6 -q"), 0) << ReadFile("err.txt");
    const Json checkpoint = Json::parse(ReadFile("run/checkpoint.json"));
    EXPECT_GT(checkpoint["elapsed-seconds"].get<double>(), first);
    EXPECT_GT(Json::parse(ReadFile("run/summary.json"))["wallSeconds"].get<double>(), first);
}

// A checkpoint of the older form, an object per instruction, still goes on
// to the run an uninterrupted one gives.
TEST_F(ToolRunFolderTest, AnOlderCheckpointGoesOnAsItDid) {
    QuorinTest::TempDirectory directory;
    MakeRun();
    Json older = Json::parse(ReadFile("run/checkpoint.json"));
    for (const char* added : {"fnv1a64", "elapsed-seconds", "finished", "solved"}) older.erase(added);
    older["quorin-checkpoint"] = 1;
    const auto argument = [](const Json& value) {
        if (value.is_number()) return Json{{"constant", value}};
        const std::string text = value.get<std::string>();
        return Json{{text[0] == 'f' ? "feature" : "register", std::stoul(text.substr(1))}};
    };
    for (Json& program : older["programs"]) {
        Json instructions = Json::array();
        for (const Json& i : program[2])
            instructions.push_back({{"destination", i[0]},
                                    {"first", argument(i[2])},
                                    {"intron", i[4] == 1},
                                    {"operation", i[1]},
                                    {"second", argument(i[3])}});
        program = Json{{"fitness", program[0]}, {"fitnessCurrent", program[1] == 1}, {"instructions", instructions}};
    }
    std::ofstream("run/checkpoint.json", std::ios::binary) << older.dump() << "\n";
    // A finished run of the older form is not known to be finished: it is
    // carried on to the same generation again.
    ASSERT_EQ(Tool("resume run --generations 8 -q"), 0) << ReadFile("err.txt");
    fs::create_directories("whole");
    fs::copy_file("train.pat", "whole/train.pat");
    ASSERT_EQ(QuorinTest::RunCommand(
                  "cd whole && " + tool +
                  " evolve train.pat -p 20 -g 8 --threshold -1 --dump-interval 2 --fitness misses -q -o run "
                  ">/dev/null 2>&1; echo $?")
                  .output,
              "0\n");
    // The checkpoints differ in where the data was, the other files not.
    std::map<std::string, std::string> resumed = QuorinTest::RunFolderFiles("run");
    std::map<std::string, std::string> whole = QuorinTest::RunFolderFiles("whole/run");
    resumed.erase("checkpoint.json");
    whole.erase("checkpoint.json");
    EXPECT_EQ(resumed, whole);
}

// The draws a long checkpoint replays stop at the first signal, before
// anything is written.
TEST_F(ToolRunFolderTest, ASignalStopsALongReplay) {
    QuorinTest::TempDirectory directory;
    fs::copy_file(data + "/iris.train.pat", "train.pat");
    ASSERT_EQ(Tool("evolve train.pat --fitness misses -p 200 --max-length 5000 -g 200 --min-initial-length 1 "
                   "--max-initial-length 2 "
                   "--threshold -1 -q -o run"),
              0)
        << ReadFile("err.txt");
    Json checkpoint = Json::parse(ReadFile("run/checkpoint.json"));
    checkpoint["draws"] = 200ull * 201 * (64 + 8 * 5000);  // the most 200 generations may draw
    std::ofstream("run/checkpoint.json", std::ios::binary) << Signed(checkpoint);
    const std::map<std::string, std::string> before = Contents("run");
    // The signal goes to the tool alone (timeout would pass it on twice); a
    // replay that did not stop would end in a generation, with status 0.
    EXPECT_EQ(QuorinTest::RunCommand(tool + " resume run --generations 201 -q >out.txt 2>err.txt & p=$!; sleep 0.5; "
                                            "kill -TERM $p; wait $p; echo $?")
                  .output,
              "143\n");
    EXPECT_EQ(ReadFile("err.txt"),
              "\nquorin: stopping after this generation, with a checkpoint; a second signal stops at once\n"
              "quorin resume: stopped by SIGTERM; nothing was changed\n");
    EXPECT_EQ(Contents("run"), before);
}

// Values no model of a run holds, and JSON deep enough to overflow a
// recursive reader: refused with status 2, the file named.
TEST_F(ToolRunFolderTest, HostileModelAndReportFilesAreRefused) {
    QuorinTest::TempDirectory directory;
    ASSERT_EQ(Tool("evolve " + data + "/wine.train.pat -p 20 -g 2 -q -o run"), 0) << ReadFile("err.txt");
    const Json model = Json::parse(ReadFile("run/model.json"));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto edited = [&](const std::function<void(Json&)>& edit) {
        Json m = model;
        edit(m);
        return m.dump();
    };
    const struct {
        std::string model;
        std::string message;  ///< after "quorin predict: m.json: "
    } cases[] = {
        {edited([](Json& m) {
             m["registers"] = 2;
             m.erase("outputs");
         }),
         "\"registers\" (2) is below the 3 classes: each class needs an output register"},
        {edited([](Json& m) {
             m["registers"] = 5;
             m["outputs"] = 2;
         }),
         "\"outputs\" (2) is below the 3 classes: each class needs an output register"},
        {edited([](Json& m) { m["classes"][2] = m["classes"][0]; }),
         "\"classes\" names \"class_0\" twice (0 and 2): each class needs a label of its own"},
        {"{\"options\": " + deep + "}", "not a model: arrays and objects nested deeper than 100 levels, at byte 112"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::ofstream("m.json", std::ios::binary) << c.model;
        EXPECT_EQ(Tool("predict m.json " + data + "/wine.test.pat"), 2);
        EXPECT_EQ(ReadFile("err.txt"), "quorin predict: m.json: " + c.message + "\n");
    }
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    EXPECT_EQ(Tool("predict fifo " + data + "/wine.test.pat"), 2);
    EXPECT_EQ(ReadFile("err.txt"), "quorin predict: fifo is a FIFO, not a regular file\n");
    EXPECT_EQ(Tool("predict run fifo"), 2);
    EXPECT_EQ(ReadFile("err.txt"),
              "quorin predict: fifo: is not a regular file; data is read from regular files only\n");

    // report.json: a feature index past any number, and nesting.
    Json facts = Json::parse(ReadFile("run/report.json"));
    facts["program"] = "\tr[0] = cf[99999999999999999999999] + cf[1];\n";
    std::ofstream("run/report.json", std::ios::binary) << facts.dump();
    EXPECT_EQ(Tool("report run"), 0) << ReadFile("err.txt");
    EXPECT_NE(ReadFile("run/report.html").find("cf[99999999999999999999999]"), std::string::npos);
    std::ofstream("run/report.json", std::ios::binary) << deep;
    EXPECT_EQ(Tool("report run"), 2);
    EXPECT_EQ(ReadFile("err.txt"),
              "quorin report: run/report.json: not a run description: arrays and objects nested deeper than 100 "
              "levels, at byte 101\n");
}

}  // namespace
