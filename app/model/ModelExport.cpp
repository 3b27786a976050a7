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
    const char* const scores = working ? "numOutputs" : "numRegisters";
    const std::string& ns = description.namespaceName;

    std::ostringstream out;
    for (const std::string& line : description.comments) out << "// " << CommentText(line) << "\n";
    out << "#pragma once\n\n";
    const bool centroids = !description.centroids.empty();
    out << "#include <cstddef>\n"
        << (centroids ? "#include <limits>\n" : "") << "#include <stdexcept>\n#include <vector>\n\n";
    out << "namespace " << ns << " {\n\n";
    out << "/// Number of raw features Predict expects, in the order of the training file.\n";
    out << "constexpr std::size_t numFeatures = " << numFeatures << ";\n";
    out << "/// Number of classes of the training file.\n";
    out << "constexpr unsigned numClasses = " << numClasses << ";\n";
    if (working) {
        out << "/// Number of registers, the working registers after the outputs.\n";
        out << "constexpr unsigned numRegisters = " << numRegisters << ";\n";
        out << (centroids ? "/// Number of output registers, the first ones.\n"
                          : "/// Number of output registers, the first ones; Predict returns a number below it.\n");
        out << "constexpr unsigned numOutputs = " << numOutputs << ";\n\n";
    } else {
        out << (centroids ? "/// Number of registers.\n"
                          : "/// Number of registers; Predict returns a number below it.\n");
        out << "constexpr unsigned numRegisters = " << numRegisters << ";\n\n";
    }

    out << "/// The label of class `classNumber`, or \"\" for a number without one.\n";
    out << "inline const char* ClassName(unsigned classNumber) {\n";
    out << "    static const char* const names[] = {";
    for (std::size_t i = 0; i < numClasses; ++i) out << (i ? ", " : "") << StringLiteral(description.classLabels[i]);
    out << "};\n";
    out << "    return classNumber < numClasses ? names[classNumber] : \"\";\n";
    out << "}\n\n";

    if (centroids) {
        const unsigned dimensions = numOutputs;
        out << "/// The mean of Registers over each class's training cases, a row per class.\n";
        out << "constexpr double centroids[numClasses][" << scores << "] = {\n";
        for (std::size_t c = 0; c < numClasses; ++c) {
            out << "    {";
            for (unsigned r = 0; r < dimensions; ++r) {
                const double value = c * dimensions + r < description.centroids.size()
                                         ? description.centroids[c * dimensions + r]
                                         : std::numeric_limits<double>::quiet_NaN();
                out << (r ? ", " : "");
                if (std::isnan(value))
                    out << "std::numeric_limits<double>::quiet_NaN()";
                else if (std::isinf(value))
                    out << (value < 0 ? "-" : "") << "std::numeric_limits<double>::infinity()";
                else
                    out << DoubleLiteral(value);
            }
            out << "},\n";
        }
        out << "};\n\n";
    }

    out << "/// The registers the program leaves for the raw `features`: one score per\n";
    out << "/// " << (working ? "output register" : "register")
        << (centroids ? ", a point whose nearest centroid names the class. Throws\n"
                      : ", the largest of which names the class. Throws\n");
    out << "/// std::invalid_argument unless `features` holds numFeatures values.\n";
    out << "inline std::vector<double> Registers(const std::vector<double>& features) {\n";
    out << "    if (features.size() != numFeatures)\n";
    out << "        throw std::invalid_argument(\"" << ns << "::Registers - expected " << numFeatures
        << " features\");\n";
    if (scaling.IsIdentity())
        out << "    // The program reads the raw features.\n";
    else
        out << "    // Each feature mapped onto [-1, 1] by the training set's minimum and range.\n";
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
    out << "    (void)cf;\n";
    out << "    double r[numRegisters] = {};\n";
    // The effective instructions, simplified: the same registers, bit for
    // bit, for every input.
    out << CStatements(
        Simplify(program, scaling), [](unsigned i) { return "cf[" + std::to_string(i) + "]"; }, "    ");
    out << "    return std::vector<double>(r, r + " << scores << ");\n";
    out << "}\n\n";
    if (centroids) {
        out << "/// The class predicted for the raw `features`: the class of the centroid\n";
        out << "/// nearest to Registers (squared Euclidean distance, the lowest class on a\n";
        out << "/// tie, a NaN distance never nearest), or numClasses when no distance is\n";
        out << "/// a number. Throws std::invalid_argument unless `features` holds\n";
        out << "/// numFeatures values.\n";
        out << "inline unsigned Predict(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> r = Registers(features);\n";
        out << "    unsigned best = numClasses;\n";
        out << "    double bestDistance = 0.0;\n";
        out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
        out << "        double distance = 0.0;\n";
        out << "        for (unsigned i = 0; i < " << scores << "; ++i) {\n";
        out << "            const double difference = r[i] - centroids[c][i];\n";
        out << "            distance += difference * difference;\n";
        out << "        }\n";
        out << "        if (distance == distance && (best == numClasses || distance < bestDistance)) {\n";
        out << "            best = c;\n";
        out << "            bestDistance = distance;\n";
        out << "        }\n";
        out << "    }\n";
        out << "    return best;\n";
        out << "}\n\n";
    } else {
        out << "/// The class predicted for the raw `features`: the first register holding\n";
        out << "/// the largest value. Throws std::invalid_argument unless `features` holds\n";
        out << "/// numFeatures values.\n";
        out << "inline unsigned Predict(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> r = Registers(features);\n";
        out << "    unsigned best = 0;\n";
        out << "    for (unsigned i = 1; i < " << scores << "; ++i)\n";
        out << "        if (r[i] > r[best]) best = i;\n";
        out << "    return best;\n";
        out << "}\n\n";
    }
    out << "}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace QuorinTool
