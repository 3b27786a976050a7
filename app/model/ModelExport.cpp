/*
 * Writes a fitted model, or an ensemble of them, as the text of a C++ header that predicts without
 * this program. Each model becomes a namespace with its counts, class names, readout data,
 * Registers and Predict, put out in that order so that names are declared before use. An ensemble
 * writes such a namespace per member and then one that combines them by vote or by mean, with
 * shared softmax helpers ahead of the members for a mean. The generated code repeats the
 * arithmetic of Combine and Vote, so a change to either rule has to be made in both places.
 */
#include "model/ModelExport.h"

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "model/Ensemble.h"
#include "model/ProgramListing.h"

namespace QuorinTool {

namespace {

/// Text safe inside a // comment: no line breaks, no trailing backslash that
/// would splice the next line.
std::string CommentText(const std::string& text) {
    std::string safe;
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn
    // negative and pass for control characters. A label such as a\b followed by a newline becomes
    // a?b?.
    for (unsigned char c : text) safe += (c < 0x20 || c == 0x7f || c == '\\') ? '?' : static_cast<char>(c);
    return safe;
}

/// `text` as a C++ string literal; bytes outside printable ASCII become octal
/// escapes, so any label survives.
std::string StringLiteral(const std::string& text) {
    std::ostringstream out;
    out << '"';
    // Octal escapes are padded to three digits, the most such an escape can take, so a digit that
    // follows in the label is not absorbed: byte 0xC3 followed by 1 becomes \3031 and reads back
    // as two characters. A hexadecimal escape has no such limit.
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
    // max_digits10 is 17 for an IEEE double, enough for the text to read back as the same value;
    // 0.1 is written as 0.10000000000000001.
    out << std::setprecision(std::numeric_limits<double>::max_digits10) << value;
    std::string text = out.str();
    // Without a point or an exponent the text would be an integer literal. 2 becomes 2.0, while
    // 1e+20 is left as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

namespace {

/// The opening comment, the guard and the #include lines, with `includes`
/// (whole lines) among them.
void WriteOpening(std::ostream& out, const std::vector<std::string>& comments, const std::string& includes) {
    // Every line passes through CommentText, as a line break inside one would put the rest of it
    // into the header as code.
    for (const std::string& line : comments) out << "// " << CommentText(line) << "\n";
    out << "#pragma once\n\n";
    // `includes` goes in unchanged between two directives, so when it is not empty it must end
    // with a newline.
    out << "#include <cstddef>\n" << includes << "#include <stdexcept>\n#include <vector>\n\n";
}

/// The counts of features and classes and ClassName, as every model.h
/// opens its namespace with.
void WriteCounts(std::ostream& out, std::size_t numFeatures, const std::vector<std::string>& classLabels) {
    out << "/// Number of raw features Predict expects, in the order of the training file.\n";
    out << "constexpr std::size_t numFeatures = " << numFeatures << ";\n";
    out << "/// Number of classes of the training file.\n";
    out << "constexpr unsigned numClasses = " << classLabels.size() << ";\n";
}

void WriteClassName(std::ostream& out, const std::vector<std::string>& classLabels) {
    out << "/// The label of class `classNumber`, or \"\" for a number without one.\n";
    out << "inline const char* ClassName(unsigned classNumber) {\n";
    out << "    static const char* const names[] = {";
    // Labels are written in class order, since the generated ClassName uses the class number as
    // the index into this array.
    for (std::size_t i = 0; i < classLabels.size(); ++i) out << (i ? ", " : "") << StringLiteral(classLabels[i]);
    out << "};\n";
    out << "    return classNumber < numClasses ? names[classNumber] : \"\";\n";
    out << "}\n\n";
}

/// The namespace of one program's model: its counts, ClassName, the
/// readout's data, Registers and Predict.
void WriteModelNamespace(std::ostream& out, const Quorin::MultiClassProgram<double>& program,
                         const FeatureScaling& scaling, const ModelDescription& description) {
    const std::size_t numFeatures = description.featureNames.size();
    const unsigned numRegisters = program.NumberOfRegisters();
    // With working registers, only the first registers are scores.
    const unsigned numOutputs = program.OutputRegisters().Size();
    // Decides whether numOutputs appears in the generated code at all. Without working registers
    // the outputs are all the registers, and numRegisters serves for both.
    const bool working = numOutputs < numRegisters;
    const IReadout& readout = *description.readout;
    // A readout beside the features reads the output registers, then the
    // features as the program reads them.
    const bool beside = readout.BesideFeatures();
    // These are names of constants in the generated header, not values, so each must match a
    // constant that is written below under the same condition.
    const char* const registerCount = working ? "numOutputs" : "numRegisters";
    const char* const scores = beside ? "numInputs" : registerCount;
    const std::string& ns = description.namespaceName;

    out << "namespace " << ns << " {\n\n";
    WriteCounts(out, numFeatures, description.classLabels);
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
        // Three outputs and four features make numInputs 7.
        out << "constexpr unsigned numInputs = " << numOutputs + numFeatures << ";\n\n";
    }

    WriteClassName(out, description.classLabels);

    // The readout receives the constant's name for the code it writes, and here its value too;
    // both must describe the same count.
    readout.ExportData(out, scores, static_cast<unsigned>(numOutputs + (beside ? numFeatures : 0)));

    out << "/// The registers the program leaves for the raw `features`: one score per\n";
    // The readout's text finishes this sentence. It has to supply the line break and lead into the
    // exception named on the next line, which starts a comment line of its own.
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
        // Writes the array by which the generated code maps raw features. With a minimum of 2 and
        // a width of 4, a feature of 5 becomes 2.0 * ((5 - 2) / 4) - 1.0 = 0.5. A width of zero is
        // written as 0.0, which avoids a division by zero. Regrouping the expression could change
        // the rounding and so the registers.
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
            // The comma comes before the comment, or it would be commented out. The feature name
            // goes through CommentText because it comes from the data and must not end the line
            // early.
            out << ",  // " << CommentText(description.featureNames[i]);
            if (!scaling.IsIdentity() && scaling.Width()[i] == 0) out << " (constant in the training set)";
            out << "\n";
        }
        out << "    };\n";
    };
    scaledFeatures();
    // Avoids an unused-variable warning when the simplified program reads no feature.
    out << "    (void)cf;\n";
    // The registers start at zero on every call, so the statements that follow may read one before
    // writing to it.
    out << "    double r[numRegisters] = {};\n";
    // The effective instructions, simplified: the same registers, bit for
    // bit, for every input.
    out << CStatements(
        Simplify(program, scaling), [](unsigned i) { return "cf[" + std::to_string(i) + "]"; }, "    ");
    // Returns the leading registers just up to the named count, which drops the working registers
    // behind the outputs.
    out << "    return std::vector<double>(r, r + " << registerCount << ");\n";
    out << "}\n\n";
    if (beside) {
        out << "/// What the readout reads for the raw `features`: Registers, then the\n";
        out << "/// features as the program reads them. Throws std::invalid_argument\n";
        out << "/// unless `features` holds numFeatures values.\n";
        out << "inline std::vector<double> ReadoutInputs(const std::vector<double>& features) {\n";
        // Registers must be called first: it throws for a wrong number of features, before the
        // array written next indexes into them. The array is written out a second time because the
        // one in Registers is local to that function.
        out << "    std::vector<double> inputs = Registers(features);\n";
        scaledFeatures();
        out << "    inputs.insert(inputs.end(), cf, cf + numFeatures);\n";
        out << "    return inputs;\n";
        out << "}\n\n";
    }
    // Predict comes last because it may use whatever was written above it, and `scores` tells the
    // readout which constant gives the length of its input.
    readout.ExportPredict(out, scores);
    out << "}  // namespace " << ns << "\n";
}

}  // namespace

std::string ExportHeader(const Quorin::MultiClassProgram<double>& program, const FeatureScaling& scaling,
                         const ModelDescription& description) {
    std::ostringstream out;
    // The includes stand outside any namespace, which standard headers require, so the readout's
    // are collected here and not where its code is written.
    WriteOpening(out, description.comments, description.readout->ExportIncludes());
    WriteModelNamespace(out, program, scaling, description);
    return out.str();
}

namespace {

/// model.h of a mean ensemble: the softmax and the first largest, as
/// IReadout::Probabilities computes them, shared by the members.
void WriteProbabilityHelpers(std::ostream& out, const std::string& ns) {
    out << "/// What the members share to turn their scores into probabilities.\n";
    out << "namespace " << ns << "::combining {\n\n";
    out << "/// The first largest of `v`, NaN counting as minus infinity; 0 when all are NaN.\n";
    out << "inline unsigned FirstLargest(const std::vector<double>& v) {\n";
    out << "    unsigned best = 0;\n";
    out << "    for (unsigned c = 1; c < v.size(); ++c)\n";
    // A value that differs from itself is NaN. The second half of the test lets the first number
    // replace a NaN in the lead: for NaN, 2, 2 the result is 1, as the later 2 is not larger.
    out << "        if (v[c] > v[best] || (v[best] != v[best] && v[c] == v[c])) best = c;\n";
    out << "    return best;\n";
    out << "}\n\n";
    out << "/// A softmax of the scores `s` at `beta` (NaN and minus infinity weigh\n";
    out << "/// nothing, infinite scores share the whole, all weightless is uniform),\n";
    out << "/// with the class `predicted` (else the first largest score's) made the\n";
    out << "/// first largest.\n";
    out << "inline std::vector<double> Probabilities(const std::vector<double>& s, double beta, unsigned predicted) "
           "{\n";
    out << "    const double infinity = std::numeric_limits<double>::infinity();\n";
    out << "    std::vector<double> p(s.size(), 0.0);\n";
    out << "    double top = -infinity;\n";
    out << "    for (double v : s)\n";
    // NaN fails this comparison, so the top is the largest real score, or minus infinity when
    // there is none.
    out << "        if (v > top) top = v;\n";
    out << "    double total = 0.0;\n";
    out << "    for (std::size_t c = 0; c < s.size(); ++c) {\n";
    out << "        if (s[c] != s[c] || s[c] == -infinity) continue;\n";
    // Subtracting the top first makes the largest exponent 0 for a positive beta, so exp cannot
    // overflow. Scores 1000 and 999 at beta 1 weigh 1 and about 0.368, which become about 0.731
    // and 0.269. An infinite top has a branch of its own because infinity less infinity is NaN.
    out << "        p[c] = top == infinity ? (s[c] == infinity ? 1.0 : 0.0) : std::exp(beta * (s[c] - top));\n";
    out << "        total += p[c];\n";
    out << "    }\n";
    // Written as a negation so that a NaN total also takes the uniform branch.
    out << "    if (!(total > 0))\n";
    out << "        p.assign(s.size(), 1.0 / static_cast<double>(s.size()));\n";
    out << "    else\n";
    out << "        for (double& v : p) v /= total;\n";
    out << "    const unsigned target = predicted < s.size() ? predicted : FirstLargest(s);\n";
    out << "    const unsigned first = FirstLargest(p);\n";
    // Brings the probabilities into line with the class the readout named, which may differ from
    // the softmax's own. With 0.5, 0.3, 0.2 and class 2 named, the ends trade places to give 0.2,
    // 0.3, 0.5.
    out << "    if (p[first] > p[target]) std::swap(p[first], p[target]);\n";
    // A tie with a lower class would still lose under first largest. For 0.4, 0.4, 0.2 and class 1
    // named, the first 0.4 moves to the next double below it, so class 1 leads; the sum falls
    // short by that tiny step.
    out << "    for (unsigned c = 0; c < target; ++c)\n";
    out << "        if (p[c] >= p[target]) p[c] = std::nextafter(p[target], 0.0);\n";
    out << "    return p;\n";
    out << "}\n\n";
    out << "}  // namespace " << ns << "::combining\n\n";
}

}  // namespace

std::string ExportEnsembleHeader(const std::vector<ExportedMember>& members, const std::string& combine,
                                 const ModelDescription& description) {
    if (members.empty() || !IsCombineRule(combine))
        throw std::invalid_argument("ExportEnsembleHeader - no members, or no rule \"" + combine + "\"");
    const bool mean = combine == "mean";
    // The headers for exp and nextafter, for numeric_limits and for swap, all used by the shared
    // helpers that a mean writes.
    std::string includes = mean ? "#include <cmath>\n#include <limits>\n#include <utility>\n" : "";
    for (const ExportedMember& member : members) {
        std::istringstream lines(member.readout->ExportIncludes());
        // Taken line by line so that members with the same kind of readout do not repeat a header;
        // when two ask for the same one, it is written once, where it first came up.
        for (std::string line; std::getline(lines, line);)
            if (includes.find(line + "\n") == std::string::npos) includes += line + "\n";
    }
    std::ostringstream out;
    WriteOpening(out, description.comments, includes);
    const std::string& ns = description.namespaceName;
    if (mean) WriteProbabilityHelpers(out, ns);
    for (std::size_t k = 0; k < members.size(); ++k) {
        // A copy per member keeps the feature names and class labels common to the ensemble, while
        // the namespace and readout are replaced. Members are numbered from 1, so index 0 becomes
        // member1.
        ModelDescription member = description;
        member.namespaceName = ns + "::member" + std::to_string(k + 1);
        member.readout = members[k].readout;
        out << "/// Member " << k + 1 << " of the ensemble: a whole model of its own.\n";
        WriteModelNamespace(out, *members[k].program, members[k].scaling, member);
        out << "\n";
        // Voting needs nothing from a member but its Predict, which is already written.
        if (!mean) continue;
        const Quorin::MultiClassProgram<double>& program = *members[k].program;
        // Repeats the test made in WriteModelNamespace, because numOutputs is declared in the
        // member's namespace under that condition alone. The two must stay in step or the
        // generated code would name a constant that does not exist.
        const bool working = program.OutputRegisters().Size() < program.NumberOfRegisters();
        const char* const registerCount = working ? "numOutputs" : "numRegisters";
        // Opens the member's namespace again to add to it; Scores goes in ahead of the
        // Probabilities that calls it.
        out << "namespace " << member.namespaceName << " {\n\n";
        member.readout->ExportScores(out, member.readout->BesideFeatures() ? "numInputs" : registerCount);
        out << "/// The class probabilities for the raw `features`, as quorin predict gives\n";
        out << "/// them: a softmax of Scores at 1 / temperature, Predict's class the first\n";
        out << "/// largest.\n";
        out << "inline std::vector<double> Probabilities(const std::vector<double>& features) {\n";
        // The qualified name picks the shared helper, found in the enclosing ensemble namespace,
        // over the function being defined. The inverse temperature is worked out at export and
        // written as a literal, so a temperature of 2 appears as 0.5.
        out << "    return combining::Probabilities(Scores(features), "
            << DoubleLiteral(1 / member.readout->Temperature()) << ", Predict(features));\n";
        out << "}\n\n";
        out << "}  // namespace " << member.namespaceName << "\n\n";
    }
    out << "namespace " << ns << " {\n\n";
    // The ensemble repeats the counts and ClassName in its own namespace, so a caller need not
    // reach into a member for them.
    WriteCounts(out, description.featureNames.size(), description.classLabels);
    out << "/// Number of members, each a model of its own in namespace memberK.\n";
    out << "constexpr unsigned numMembers = " << members.size() << ";\n\n";
    WriteClassName(out, description.classLabels);
    if (mean) {
        out << "/// The mean of the members' class probabilities for the raw `features`.\n";
        out << "inline std::vector<double> Probabilities(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> p[numMembers] = {";
        // The calls are listed in member order, which fixes the order of the sums below.
        for (std::size_t k = 0; k < members.size(); ++k)
            out << (k ? ", " : "") << "member" << k + 1 << "::Probabilities(features)";
        out << "};\n";
        // Sums in member order and divides once at the end, as Combine does. Dividing each term
        // first would round differently.
        out << "    std::vector<double> mean(numClasses, 0.0);\n";
        out << "    for (unsigned m = 0; m < numMembers; ++m)\n";
        out << "        for (unsigned c = 0; c < numClasses; ++c) mean[c] += p[m][c];\n";
        out << "    for (double& value : mean) value /= static_cast<double>(numMembers);\n";
        out << "    return mean;\n";
        out << "}\n\n";
        out << "/// The class predicted for the raw `features`: the first largest of the\n";
        out << "/// members' mean class probabilities. Throws std::invalid_argument unless\n";
        out << "/// `features` holds numFeatures values.\n";
        out << "inline unsigned Predict(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> mean = Probabilities(features);\n";
        out << "    unsigned best = 0;\n";
        out << "    for (unsigned c = 1; c < numClasses; ++c)\n";
        // Strictly greater, so that equal means go to the lower class, as in Combine.
        out << "        if (mean[c] > mean[best]) best = c;\n";
        out << "    return best;\n";
        out << "}\n\n";
        out << "}  // namespace " << ns << "\n";
        // The mean header is complete here; what follows writes the voting Predict.
        return out.str();
    }
    out << "/// The class predicted for the raw `features`: each member's Predict gives\n";
    out << "/// its class one vote, and the class of the most votes wins; of classes with\n";
    out << "/// as many, the one voted for by the earliest member. numClasses when no member\n";
    out << "/// names a class. Throws std::invalid_argument unless `features` holds\n";
    out << "/// numFeatures values.\n";
    out << "inline unsigned Predict(const std::vector<double>& features) {\n";
    out << "    const unsigned votes[numMembers] = {";
    // Each member gets the raw features and does its own scaling, so members fitted with different
    // ranges can vote together.
    for (std::size_t k = 0; k < members.size(); ++k)
        out << (k ? ", " : "") << "member" << k + 1 << "::Predict(features)";
    out << "};\n";
    // The extra slot at the end takes the votes that name no class, which keeps the index in range
    // for any number a member returns.
    out << "    unsigned count[numClasses + 1] = {};\n";
    out << "    for (unsigned m = 0; m < numMembers; ++m) ++count[votes[m] < numClasses ? votes[m] : numClasses];\n";
    out << "    unsigned best = numClasses, most = 0;\n";
    // The same tie rule as Vote. Votes 2, 0, 2, 0, 1 count two each for classes 2 and 0, and class
    // 2 wins because the first member chose it. Votes for no class are skipped, so best stays
    // numClasses when there are no others.
    out << "    for (unsigned m = 0; m < numMembers; ++m)\n";
    out << "        if (votes[m] < numClasses && count[votes[m]] > most) {\n";
    out << "            best = votes[m];\n";
    out << "            most = count[best];\n";
    out << "        }\n";
    out << "    return best;\n";
    out << "}\n\n";
    out << "}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace QuorinTool
