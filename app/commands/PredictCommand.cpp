/*
 * Applies a saved model to the cases of a data file and writes the predicted classes as a CSV
 * table, with the accuracy and a confusion matrix when the file also gives the true classes.
 * RunPredict drives the steps: it loads the model, settles the file's layout, lets
 * LoadDataForModel bring the cases into the model's class numbering and hands them to
 * PredictWithModel, which calls itself for the members of an ensemble. Problems with the model or
 * the data travel up as exceptions and end in exit status 2 before any prediction is written,
 * while a failed write gives 1.
 */
#include "commands/PredictCommand.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "commands/EvolveCommand.h"
#include "model/Ensemble.h"
#include "report/Report.h"
#include "settings/OptionTable.h"

namespace QuorinTool {

namespace {

[[noreturn]] void Fail(const std::string& fileName, unsigned line, const std::string& reason) {
    throw DataError(fileName + ":" + std::to_string(line) + ": " + reason);
}

/// `text` as one CSV field: quoted when it holds a separator, a quote, a
/// line break or blanks at its ends, which a reader would otherwise lose.
std::string CsvField(const std::string& text) {
    const bool plain =
        text.find_first_of(",\"\r\n") == std::string::npos &&
        (text.empty() || (text.front() != ' ' && text.front() != '\t' && text.back() != ' ' && text.back() != '\t'));
    if (plain) return text;
    std::string quoted = "\"";
    // A quote inside a quoted field is written twice, so a"b becomes "a""b" with its outer quotes.
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

/// The shortest text that reads back to exactly `value`.
std::string ExactText(double value) {
    // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308,
    // so the buffer cannot run short. to_chars writes no terminating null, hence the string built
    // from the end pointer.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A class number past the model's labels yields "other" instead of an index out of range, and a
// class with an empty label is shown by its number.
std::string PredictedLabel(const Model& model, unsigned classNumber) {
    if (classNumber >= model.classLabels.size()) return "other";
    const std::string& label = model.classLabels[classNumber];
    return label.empty() ? std::to_string(classNumber) : label;
}

// Whatever is neither csv nor patterns is decided by the file name; RunPredict has by then refused
// everything else but auto.
DataFormat FormatOf(const std::string& option, const std::string& fileName) {
    if (option == "csv") return DataFormat::Csv;
    if (option == "patterns") return DataFormat::Patterns;
    return FormatForFileName(fileName);
}

/// The option of the model's run named `key`, or `fallback` when the run
/// left it at its default.
std::string RunOption(const Model& model, const char* key, const std::string& fallback) {
    // An option stored as something other than a string also gives the fallback, since
    // get<std::string> would throw on it.
    const auto found = model.options.find(key);
    return found != model.options.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace

Dataset LoadDataForModel(const Model& model, const std::string& fileName, DataFormat format, bool& labelled) {
    return LoadDataForModel(model, fileName, format, CsvLayout(), labelled);
}

// Sets `labelled` to whether the file gives true classes. Only then do the returned cases carry
// the model's class numbers and labels, so callers must check it before comparing classes with
// predictions.
Dataset LoadDataForModel(const Model& model, const std::string& fileName, DataFormat format, const CsvLayout& given,
                         bool& labelled) {
    std::error_code error;
    if (std::filesystem::is_directory(fileName, error)) throw DataError(fileName + ": is a folder, not a data file");
    RefuseUnlessRegularFile(fileName);
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw DataError(fileName + ": cannot open the file (" + std::strerror(errno) + ")");
    Dataset data;
    if (format == DataFormat::Csv) {
        CsvLayout layout = given;
        unsigned headerLine = 0;
        char delimiter = ',';
        const std::vector<std::string> header = ReadCsvHeader(in, fileName, layout, headerLine, delimiter);
        if (model.format == DataFormat::Csv) {
            // Matched by name: the file may order its columns as it likes.
            layout.features = model.featureNames;
            if (layout.target.empty()) layout.target = model.classColumn;
            // Tests `given.target`, not `layout.target`, which the model may just have filled in.
            // A class column the user named makes the data labelled even if the header lacks it;
            // the model's own class column counts only when the header has it.
            labelled = !given.target.empty() || FindCsvColumn(header, layout.target) < header.size();
        } else {
            // A model of pattern lines has no column names to compare.
            std::set<std::size_t> leftOut;  // neither a feature nor the class
            // An unnamed first column is not counted as a feature. The set keeps a column that is
            // left out for two reasons, or ignored twice, from being subtracted twice.
            if (header.size() > 1 && header[0].empty()) leftOut.insert(0);
            for (const std::string& column : layout.ignore)
                if (FindCsvColumn(header, column) < header.size()) leftOut.insert(FindCsvColumn(header, column));
            const std::size_t columns = header.size() - leftOut.size();
            const std::size_t features = model.featureNames.size();
            // Without names the count decides: for a model of 4 features, 5 remaining columns mean
            // a class column and 4 mean none. With a class column named by the user, only 5 will
            // do.
            labelled = !given.target.empty() || columns == features + 1;
            if (columns != features + (labelled ? 1 : 0))
                Fail(fileName, headerLine,
                     std::to_string(columns) + " columns, but the model takes " + std::to_string(features) +
                         " features (and perhaps a class column)");
        }
        // The parser reads the file from its start, header included. Reading the header of a very
        // short file can leave the stream in a failed state, in which seekg would do nothing, so
        // the flags are cleared first.
        in.clear();
        in.seekg(0);
        data = ParseCsv(in, fileName, layout, labelled ? CsvClassColumn::Chosen : CsvClassColumn::Absent);
    } else {
        labelled = true;
        data = ParsePatterns(in, fileName);
    }
    if (data.NumFeatures() != model.featureNames.size())
        Fail(fileName, data.cases.front().line,
             std::to_string(data.NumFeatures()) + " features, but the model takes " +
                 std::to_string(model.featureNames.size()));
    if (!labelled) return data;
    if (format == DataFormat::Csv) {
        std::map<std::string, unsigned> numbers;
        // emplace keeps the first entry, so a label that occurs twice in the model stands for its
        // lower class number.
        for (unsigned i = 0; i < model.classLabels.size(); ++i) numbers.emplace(model.classLabels[i], i);
        // The numbers the parser gave are replaced by the model's: with model labels "a", "b", a
        // case labelled "b" becomes class 1 even if the file holds no "a".
        for (DataCase& c : data.cases) {
            const auto found = numbers.find(c.label);
            if (found != numbers.end()) {
                c.classNumber = found->second;
                continue;
            }
            // The classes of pattern lines are numbers too.
            const bool digits =
                !c.label.empty() && c.label.size() <= 4 && c.label.find_first_not_of("0123456789") == std::string::npos;
            // The limit of four digits keeps stoul in range. With three classes "2" and "02" both
            // mean class 2, while "3" is refused.
            if (model.format == DataFormat::Patterns && digits && std::stoul(c.label) < model.classLabels.size()) {
                c.classNumber = static_cast<unsigned>(std::stoul(c.label));
                continue;
            }
            Fail(fileName, c.line, "class label \"" + c.label + "\" is not a class of the model");
        }
    } else {
        for (const DataCase& c : data.cases)
            if (c.classNumber >= model.classLabels.size())
                Fail(fileName, c.line,
                     "class number " + std::to_string(c.classNumber) + " is beyond the model's classes 0 to " +
                         std::to_string(model.classLabels.size() - 1));
    }
    // Reports made from this data now name the classes as the model does, including classes that
    // no case of the file has.
    data.classLabels = model.classLabels;
    return data;
}

Predictions PredictWithModel(const Model& model, const Dataset& data) {
    if (model.IsEnsemble()) {
        std::vector<Predictions> members;
        // Each member gets the same unscaled data, because it applies its own scaling and reads
        // its own program.
        for (const Model& member : model.members) members.push_back(PredictWithModel(member, data));
        return Combine(members, model.MemberReadouts(), static_cast<unsigned>(model.classLabels.size()), model.combine);
    }
    Quorin::Config<double> config;
    // The register and feature counts are set before ReadProgram receives the configuration.
    // `config` is declared ahead of the program and the environment, which were given its address,
    // so it is destroyed after them.
    config.numRegisters = model.numRegisters;
    config.numOutputRegisters = model.numOutputs;
    config.numFeatures = static_cast<unsigned>(model.featureNames.size());
    std::unique_ptr<Quorin::MultiClassProgram<double>> program;
    try {
        program.reset(Quorin::ReadProgram(model.program, &config));
    } catch (const std::string& e) {
        // The library throws a plain std::string, which RunPredict's handler for std::exception
        // would not catch.
        throw ModelError(e);
    }
    Quorin::FitnessEnvironment<double> environment(&config);
    // The values themselves, not a pattern line's text of them: the same bits,
    // without printing and reading every feature again.
    for (const DataCase& c : data.cases)
        environment.AddCase(new Quorin::MultiClassFitnessCase<double>(c.classNumber, model.scaling.Apply(data, c)));
    // Classify works on the predictions that Predict returns, so the order matters.
    Predictions predictions = model.readout->Predict(*program, environment);
    model.readout->Classify(predictions);
    return predictions;
}

int RunPredict(const PredictSettings& s, std::ostream& out, std::ostream& err) {
    if (s.format != "auto" && s.format != "patterns" && s.format != "csv") {
        err << "quorin predict: --format must be auto, patterns or csv, not " << s.format << std::endl;
        return 2;
    }
    Model model;
    Dataset data;
    bool labelled = false;
    Predictions predictions;
    std::string reading = s.model;  // named when memory runs out
    try {
        try {
            model = LoadModel(s.model);
        } catch (const ModelError& e) {
            // A folder or a .json file in the place of the data suggests swapped arguments, so the
            // message gains a hint. Either exception then reaches the outer handlers.
            const std::filesystem::path other = s.dataFile;
            std::error_code error;
            if (std::filesystem::is_directory(other, error) || other.extension() == ".json")
                throw ModelError(std::string(e.what()) + "; the model comes first: quorin predict MODEL DATA");
            throw;
        }
        // The file's layout as the run read its training file, unless given.
        const std::string delimiter = s.delimiter.empty() ? RunOption(model, "delimiter", "auto") : s.delimiter;
        // An option left empty falls back to the one the model's run used, and then to the
        // default: a run made with a decimal comma needs no --decimal here.
        const std::string decimal = s.decimal.empty() ? RunOption(model, "decimal", ".") : s.decimal;
        const std::string columns = CheckCsvOptions(s.target, s.ignore, delimiter, decimal);
        if (!columns.empty()) {
            err << "quorin predict: " << columns << std::endl;
            return 2;
        }
        // From here on, running out of memory is reported with the data file's name and size, also
        // while predicting.
        reading = s.dataFile;
        data = LoadDataForModel(model, s.dataFile, FormatOf(s.format, s.dataFile),
                                CsvLayoutOf(s.target, s.ignore, delimiter, decimal), labelled);
        predictions = PredictWithModel(model, data);
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler has to stand before the general
        // one. The error code keeps file_size from throwing; a size that cannot be found is passed
        // on as 0.
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(reading, error);
        err << "quorin predict: " << ReadingMemoryMessage(reading, error ? 0 : size) << std::endl;
        return 2;
    } catch (const std::exception& e) {
        err << "quorin predict: " << e.what() << std::endl;
        return 2;
    }

    // The whole table is built in memory first, so the output file is not opened, and thus not
    // emptied, until every row is complete.
    std::ostringstream table;
    const bool rowNumbers = data.format == DataFormat::Csv && !data.caseNames;
    table << (rowNumbers ? "row" : "name") << ",predicted";
    // An ensemble's scores are its class probabilities (the shares of the
    // votes, or the members' mean).
    const std::size_t numScores = model.IsEnsemble() ? model.classLabels.size() : model.NumberOfOutputs();
    if (s.scores)
        for (std::size_t r = 0; r < numScores; ++r) table << (model.IsEnsemble() ? ",p" : ",r") << r;
    table << "\n";
    for (std::size_t i = 0; i < data.cases.size(); ++i) {
        // Row numbers count the cases from 1, without the header line.
        table << (rowNumbers ? std::to_string(i + 1) : CsvField(data.cases[i].name)) << ","
              << CsvField(PredictedLabel(model, predictions.classes[i]));
        if (s.scores)
            for (std::size_t r = 0; r < numScores; ++r) table << "," << ExactText(predictions.registers[i].at(r));
        table << "\n";
    }

    // The table alone on standard output stays a CSV file.
    std::ostream& report = s.output.empty() ? err : out;
    if (s.output.empty()) {
        // The flush pushes buffered text out, so that a write error shows in the check that
        // follows.
        out << table.str() << std::flush;
        if (!out) {
            err << "quorin predict: cannot write the predictions to standard output" << std::endl;
            return 1;
        }
    } else {
        std::ofstream file(s.output, std::ios::binary | std::ios::trunc);
        if (file) file << table.str();
        file.close();  // a full disk may show only here
        if (!file) {
            err << "quorin predict: " << s.output << ": cannot write the predictions (" << std::strerror(errno) << ")"
                << std::endl;
            return 1;
        }
    }
    // Reached only once the table is written. Without true classes there is nothing to compare,
    // and the table is the whole result.
    if (labelled) {
        report << "Accuracy: " << Accuracy(CountCorrect(data, predictions.classes), data.NumCases()) << "\n\n"
               << "Confusion matrix (rows: true class, columns: predicted class):\n"
               << ConfusionMatrix(data, predictions.classes, model.NumberOfOutputs()) << std::flush;
    }
    return 0;
}

}  // namespace QuorinTool
