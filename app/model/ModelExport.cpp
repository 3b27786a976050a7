#include "model/ModelExport.h"

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "model/ProgramListing.h"

namespace QuorinTool {

namespace {

/// Text safe inside a // comment: no line breaks, no trailing backslash that
/// would splice the next line.
std::string CommentText(const std::string& text) {
    std::string safe;
    for (unsigned char c : text) safe += (c < 0x20 || c == 0x7f || c == '\\') ? '?' : static_cast<char>(c);
    return safe;
}

/// `text` as a C++ string literal; bytes outside printable ASCII become octal
/// escapes, so any label survives.
std::string StringLiteral(const std::string& text) {
    std::ostringstream out;
    out << '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out << '\\' << static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            // '?' too, so no trigraph-like sequence can form.
            out << '\\' << std::oct << std::setw(3) << std::setfill('0') << static_cast<unsigned>(c) << std::dec;
        } else {
            out << static_cast<char>(c);
        }
    }
    out << '"';
    return out.str();
}

}  // namespace

std::string DoubleLiteral(double value) {
    std::ostringstream out;
    out << std::setprecision(std::numeric_limits<double>::max_digits10) << value;
    std::string text = out.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string ExportHeader(const Quorin::MultiClassProgram<double>& program, const FeatureScaling& scaling,
                         const ModelDescription& description) {
    const std::size_t numFeatures = description.featureNames.size();
    const std::size_t numClasses = description.classLabels.size();
    const unsigned numRegisters = program.NumberOfRegisters();
    // With working registers, only the first registers are scores.
    const unsigned numOutputs = program.OutputRegisters().Size();
    const bool working = numOutputs < numRegisters;
    const IReadout& readout = *description.readout;
    // A readout beside the features reads the output registers, then the
    // features as the program reads them.
    const bool beside = readout.BesideFeatures();
    const char* const registerCount = working ? "numOutputs" : "numRegisters";
    const char* const scores = beside ? "numInputs" : registerCount;
    const std::string& ns = description.namespaceName;

    std::ostringstream out;
    for (const std::string& line : description.comments) out << "// " << CommentText(line) << "\n";
    out << "#pragma once\n\n";
    out << "#include <cstddef>\n" << readout.ExportIncludes() << "#include <stdexcept>\n#include <vector>\n\n";
    out << "namespace " << ns << " {\n\n";
    out << "/// Number of raw features Predict expects, in the order of the training file.\n";
    out << "constexpr std::size_t numFeatures = " << numFeatures << ";\n";
    out << "/// Number of classes of the training file.\n";
    out << "constexpr unsigned numClasses = " << numClasses << ";\n";
    if (working) {
        out << "/// Number of registers, the working registers after the outputs.\n";
        out << "constexpr unsigned numRegisters = " << numRegisters << ";\n";
        out << (readout.PredictsRegisterIndex()
                    ? "/// Number of output registers, the first ones; Predict returns a number below it.\n"
                    : "/// Number of output registers, the first ones.\n");
        out << "constexpr unsigned numOutputs = " << numOutputs << ";\n\n";
    } else {
        out << (readout.PredictsRegisterIndex() ? "/// Number of registers; Predict returns a number below it.\n"
                                                : "/// Number of registers.\n");
        out << "constexpr unsigned numRegisters = " << numRegisters << ";\n\n";
    }
    if (beside) {
        out << "/// Number of values the readout reads: the output registers, then the\n";
        out << "/// features as the program reads them.\n";
        out << "constexpr unsigned numInputs = " << numOutputs + numFeatures << ";\n\n";
    }

    out << "/// The label of class `classNumber`, or \"\" for a number without one.\n";
    out << "inline const char* ClassName(unsigned classNumber) {\n";
    out << "    static const char* const names[] = {";
    for (std::size_t i = 0; i < numClasses; ++i) out << (i ? ", " : "") << StringLiteral(description.classLabels[i]);
    out << "};\n";
    out << "    return classNumber < numClasses ? names[classNumber] : \"\";\n";
    out << "}\n\n";

    readout.ExportData(out, scores, static_cast<unsigned>(numOutputs + (beside ? numFeatures : 0)));

    out << "/// The registers the program leaves for the raw `features`: one score per\n";
    out << "/// " << (working ? "output register" : "register") << readout.ExportRegistersRole();
    out << "/// std::invalid_argument unless `features` holds numFeatures values.\n";
    out << "inline std::vector<double> Registers(const std::vector<double>& features) {\n";
    out << "    if (features.size() != numFeatures)\n";
    out << "        throw std::invalid_argument(\"" << ns << "::Registers - expected " << numFeatures
        << " features\");\n";
    if (scaling.IsIdentity())
        out << "    // The program reads the raw features.\n";
    else
        out << "    // Each feature mapped onto [-1, 1] by the training set's minimum and range.\n";
    // The features as the program reads them, in `cf`.
    const auto scaledFeatures = [&]() {
        out << "    const double cf[numFeatures] = {\n";
        for (std::size_t i = 0; i < numFeatures; ++i) {
            out << "        ";
            const std::string feature = "features[" + std::to_string(i) + "]";
            if (scaling.IsIdentity())
                out << feature;
            else if (scaling.Width()[i] == 0)
                out << "0.0";
            else
                out << "2.0 * ((" << feature << " - " << DoubleLiteral(scaling.Minimum()[i]) << ") / "
                    << DoubleLiteral(scaling.Width()[i]) << ") - 1.0";
            out << ",  // " << CommentText(description.featureNames[i]);
            if (!scaling.IsIdentity() && scaling.Width()[i] == 0) out << " (constant in the training set)";
            out << "\n";
        }
        out << "    };\n";
    };
    scaledFeatures();
    out << "    (void)cf;\n";
    out << "    double r[numRegisters] = {};\n";
    // The effective instructions, simplified: the same registers, bit for
    // bit, for every input.
    out << CStatements(
        Simplify(program, scaling), [](unsigned i) { return "cf[" + std::to_string(i) + "]"; }, "    ");
    out << "    return std::vector<double>(r, r + " << registerCount << ");\n";
    out << "}\n\n";
    if (beside) {
        out << "/// What the readout reads for the raw `features`: Registers, then the\n";
        out << "/// features as the program reads them. Throws std::invalid_argument\n";
        out << "/// unless `features` holds numFeatures values.\n";
        out << "inline std::vector<double> ReadoutInputs(const std::vector<double>& features) {\n";
        out << "    std::vector<double> inputs = Registers(features);\n";
        scaledFeatures();
        out << "    inputs.insert(inputs.end(), cf, cf + numFeatures);\n";
        out << "    return inputs;\n";
        out << "}\n\n";
    }
    readout.ExportPredict(out, scores);
    out << "}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace QuorinTool
