/*
 * Runs an ensemble as a series of complete single runs and joins their results into one run
 * folder. RunEnsemble checks settings, data and memory, claims the folder, then calls RunEvolve
 * once per member with a seed from MemberSeed and loads the model that member left on disk.
 * AssessSet then scores the members and their combination on the training file and, when given,
 * the test file. Those counts feed the model files, the report and the summary, which is written
 * last. The member order is shared by the seeds, models, predictions and result lines, so these
 * lists must stay parallel.
 */
#include "commands/EnsembleCommand.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "commands/EvolveCommand.h"
#include "commands/PredictCommand.h"
#include "data/ValidationSplit.h"
#include "files/OutputFolder.h"
#include "model/Ensemble.h"
#include "model/ModelExport.h"
#include "model/ModelFile.h"
#include "report/Report.h"
#include "report/RunReport.h"
#include "report/RunSummary.h"
#include "run/Processes.h"
#include "settings/OptionTable.h"
#include "settings/SettingsJson.h"

namespace QuorinTool {

unsigned MemberSeed(unsigned seed, unsigned member) {
    if (member <= 1) return seed;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. The
    // member number fills the low half, so each pair has its own state: seed 7, member 2 gives 7 *
    // 2^32 + 2 = 30064771074.
    SplitMix64 generator((static_cast<std::uint64_t>(seed) << 32) | member);
    return static_cast<unsigned>(generator.Next() & 0xffffffffu);
}

namespace {

/// A stream that keeps nothing: what a member prints beside its progress.
struct Discard : std::ostream {
    // With a null buffer the stream starts in a failed state, so insertions into it do nothing.
    Discard() : std::ostream(nullptr) {}
};

// An explicit option wins; any other value leaves the choice to the file name.
DataFormat FormatOf(const std::string& option, const std::string& fileName) {
    if (option == "csv") return DataFormat::Csv;
    if (option == "patterns") return DataFormat::Patterns;
    return FormatForFileName(fileName);
}

/// A set of the run's cases, raw, as a member's model reads them, with each
/// member's predictions and the ensemble's.
struct AssessedSet {
    Dataset cases;
    std::vector<Predictions> members;
    Predictions combined;
    // Parallel to `members`: entry k counts the hits of members[k].
    std::vector<unsigned> memberCorrect;
    unsigned correct = 0;
};

// Loads the file once and lets each member predict the same cases, so the member counts and the
// combined count are directly comparable.
AssessedSet AssessSet(const Model& ensemble, const std::string& file, const EvolveSettings& s) {
    AssessedSet set;
    bool labelled = false;
    set.cases = LoadDataForModel(ensemble, file, FormatOf(s.format, file), CsvLayoutOf(s), labelled);
    for (const Model& member : ensemble.members) {
        set.members.push_back(PredictWithModel(member, set.cases));
        set.memberCorrect.push_back(CountCorrect(set.cases, set.members.back().classes));
    }
    // Combine pairs predictions with readouts by position, so the loop above must keep the order
    // of ensemble.members.
    set.combined = Combine(set.members, ensemble.MemberReadouts(), static_cast<unsigned>(ensemble.classLabels.size()),
                           ensemble.combine);
    set.correct = CountCorrect(set.cases, set.combined.classes);
    return set;
}

}  // namespace

int RunEnsemble(const EvolveSettings& s, std::ostream& out, std::ostream& err) {
    const auto wallStart = std::chrono::steady_clock::now();
    const std::string command = "quorin evolve";
    const std::string problem = CheckSettings(s);
    if (!problem.empty()) {
        err << command << ": " << problem << std::endl;
        return 2;
    }
    // Each process leaves with status 2, but rank 0 alone prints the reason, so it appears once.
    if (ProcessCount() > 1) {
        if (ProcessRank() == 0)
            err << command << ": --ensemble needs one process: its members run one after another; run without mpirun"
                << std::endl;
        return 2;
    }
    // The input is checked before the folder is claimed, as one run checks
    // it; each member checks it again for its own seed.
    RunData data;
    std::unique_ptr<OutputFolder> folder;
    try {
        data = LoadData(s);
        const std::string memory = CheckMemory(s, data.registers);
        // Thrown so that a memory problem takes the same path as bad data: one message and status
        // 2, before the folder is claimed.
        if (!memory.empty()) throw std::invalid_argument(memory);
        folder.reset(new OutputFolder(s.output,
                                      "Unfinished: quorin evolve has started this ensemble and has not finished "
                                      "it.\nStatus:     running its members, or stopped.\n"));
        std::filesystem::create_directory(folder->WorkingPath("members"));
    } catch (const std::exception& e) {
        err << command << ": " << e.what() << std::endl;
        return 2;
    }
    // Kept as a string because summary.txt begins with the same lines as the console output.
    const std::string heading = DataSummary(s, data) + "Members:        " + std::to_string(s.ensemble) +
                                ", one after another, combined by " + s.combine + "\n";
    out << heading << "Run folder:     " << folder->FinalFolder().string() << "\n\n" << std::flush;

    std::vector<Model> members;
    std::vector<unsigned> seeds;
    for (unsigned k = 1; k <= s.ensemble; ++k) {
        EvolveSettings member = s;
        // RunEvolve hands any ensemble count above 1 back to RunEnsemble, so a member that kept
        // s.ensemble would recurse without end.
        member.ensemble = EvolveSettings().ensemble;
        member.combine = EvolveSettings().combine;
        member.seed = MemberSeed(s.seed, k);
        const std::filesystem::path memberFolder = folder->WorkingPath("members") / std::to_string(k);
        member.output = memberFolder.string();
        seeds.push_back(member.seed);
        out << "Member " << k << " of " << s.ensemble << ": seed " << member.seed << ", " << member.output << "\n"
            << std::flush;
        Discard discard;
        // The member's closing summary is dropped, while its progress and errors still reach
        // `err`.
        const int status = RunEvolve(member, discard, err);
        if (status != 0) {
            err << command << ": member " << k << " of " << s.ensemble << " did not finish (see "
                << (memberFolder / "summary.txt").string() << "); the unfinished ensemble is in "
                << folder->FinalFolder().string() << std::endl;
            // Status 2 means refused settings or input, which this function has already accepted
            // for the ensemble, so here it becomes a failure, 1. Other statuses, such as that of a
            // stop by a signal, pass through unchanged.
            return status == 2 ? 1 : status;
        }
        // RunEvolve returns just a status, so the member's model is read back from its folder.
        members.push_back(LoadModel(member.output));
    }

    try {
        const Model ensemble = MakeEnsembleModel(members, s.combine, SettingsToJson(s));
        // The files are read again because `data` went through PrepareData, which may have scaled,
        // resampled or split its cases, while each member's model expects raw features.
        const AssessedSet training = AssessSet(ensemble, s.trainFile, s);
        std::unique_ptr<AssessedSet> test;
        // Stays null without a test file; the code below uses the pointer as the flag for that.
        if (!s.testFile.empty()) test.reset(new AssessedSet(AssessSet(ensemble, s.testFile, s)));

        // model.h: every member's program, read back as the library runs it.
        std::vector<std::unique_ptr<Quorin::MultiClassProgram<double>>> programs;
        // Sized once, up front: ReadProgram receives the address of an element, and a growing
        // vector would move the elements.
        std::vector<Quorin::Config<double>> configs(members.size());
        std::vector<ExportedMember> exported;
        for (std::size_t k = 0; k < members.size(); ++k) {
            configs[k].numRegisters = members[k].numRegisters;
            configs[k].numOutputRegisters = members[k].numOutputs;
            configs[k].numFeatures = static_cast<unsigned>(members[k].featureNames.size());
            try {
                programs.emplace_back(Quorin::ReadProgram(members[k].program, &configs[k]));
            } catch (const std::string& e) {
                // ReadProgram can throw a plain std::string, which the outer handler for
                // std::exception would not catch.
                throw std::invalid_argument(e);
            }
            // `exported` borrows the pointer and `programs` owns it, so `programs` must outlive
            // the export. Growing `programs` moves the unique_ptrs, not the programs they point
            // to.
            exported.push_back({programs.back().get(), members[k].scaling, members[k].readout});
        }
        const unsigned numCases = training.cases.NumCases();
        ModelDescription description;
        description.namespaceName = s.modelNamespace;
        description.comments = {
            "Generated by quorin evolve: an ensemble of " + std::to_string(members.size()) +
                " programs, each the best of a run of its own seed, combined by " + s.combine + ".",
            CommandLine(s, data.registers),
            "Training accuracy " + Accuracy(training.correct, numCases) +
                (test ? ", test accuracy " + Accuracy(test->correct, test->cases.NumCases()) : std::string()),
            "Predict takes the raw features in the order of the training file; each member",
            "applies its run's feature scaling itself."};
        description.featureNames = ensemble.featureNames;
        description.classLabels = ensemble.classLabels;
        folder->WriteFile("model.h", ExportEnsembleHeader(exported, s.combine, description));
        folder->WriteFile("model.json", ModelJson(ensemble));

        // The summary's lines and the report's, from one list.
        const auto accuracies = [&](unsigned trainingCorrect, unsigned testCorrect) {
            return "training " + Accuracy(trainingCorrect, numCases) +
                   (test ? ", test " + Accuracy(testCorrect, test->cases.NumCases()) : std::string());
        };
        LabelledFacts results;
        // Members go in first and the totals after them; the printing loop relies on index
        // members.size() being the first total.
        for (std::size_t k = 0; k < members.size(); ++k)
            results.emplace_back("Member " + std::to_string(k + 1),
                                 "seed " + std::to_string(seeds[k]) + ", " +
                                     accuracies(training.memberCorrect[k], test ? test->memberCorrect[k] : 0));
        results.emplace_back("Training accuracy", Accuracy(training.correct, numCases));
        if (test) results.emplace_back("Test accuracy", Accuracy(test->correct, test->cases.NumCases()));
        std::ostringstream result;
        for (std::size_t i = 0; i < results.size(); ++i) {
            std::string label = results[i].first + ":";
            // Pads labels to one column: "Training accuracy:" has 18 characters and gets one
            // space, "Member 1:" has 9 and gets ten.
            label.resize(19, ' ');
            // Puts an empty line between the members and the totals. With 3 members it comes
            // before index 3, the training accuracy.
            result << (i == members.size() ? "\n" : "") << label << results[i].second << "\n";
        }
        // The printed matrix shows the test set when there is one; report.json receives the
        // matrices of both sets.
        const Dataset& shown = test ? test->cases : training.cases;
        result << "\nConfusion matrix, " << (test ? "test" : "training")
               << " set (rows: true class, columns: predicted class):\n"
               << ConfusionMatrix(shown, test ? test->combined.classes : training.combined.classes, data.registers);

        RunFacts report = DescribeRun(s, data);
        // DescribeRun returns early when it has no single run's outcome, leaving the results and
        // the finished mark to be filled in here.
        report.finished = true;
        report.results = results;
        report.members = s.ensemble;
        report.matrices.push_back(CountConfusion(training.cases, training.combined.classes, data.registers, "training",
                                                 Accuracy(training.correct, numCases)));
        if (test)
            report.matrices.push_back(CountConfusion(test->cases, test->combined.classes, data.registers, "test",
                                                     Accuracy(test->correct, test->cases.NumCases())));
        folder->WriteFile("report.json", RunFactsJson(report));
        SummaryFacts facts;
        facts.command = CommandLine(s, data.registers);
        facts.runFolder = folder->FinalFolder().string();
        facts.finished = std::time(nullptr);
        // Counted from entry, so it includes all the member runs.
        facts.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        ReportHeader header;
        header.version = toolVersion;
        header.date = UtcTime(facts.finished, true);
        header.wallSeconds = facts.wallSeconds;
        // Must follow the writing of report.json, which the page is drawn from.
        WriteReport(folder->WorkingFolder(), folder->FinalFolder().filename().string(), &header);
        // Written after the models and the report, so a finished summary implies that those writes
        // returned without throwing.
        folder->WriteFile("summary.txt", heading + "\n" + result.str() + "\n" + SummaryFooter(facts));
        char wall[64];
        std::snprintf(wall, sizeof wall, "%.2f s", facts.wallSeconds);
        out << "\n" << result.str() << "\nWall time:         " << wall << "\n";
        out << "Files in " << folder->FinalFolder().string()
            << ": summary.txt, report.html, model.json (quorin predict), model.h (Predict), members/1 to members/"
            << s.ensemble << " (each a run folder)" << std::endl;
    } catch (const std::exception& e) {
        // The folder and the completed member runs stay where they are, and the message says where
        // to find them.
        err << command << ": " << e.what() << "; the unfinished ensemble is in " << folder->FinalFolder().string()
            << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace QuorinTool
