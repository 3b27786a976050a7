/*
 * Words the results of a classification as plain text: accuracy, class names and an aligned
 * confusion matrix. The functions hold no state and take predictions as a vector in the order of
 * the data's cases, which must have an entry for each case, as it is indexed without a check.
 */
#include "report/Report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace QuorinTool {

std::string Accuracy(unsigned correct, unsigned total) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f (%u of %u)", total ? double(correct) / total : 0.0, correct, total);
    return text;
}

unsigned CountCorrect(const Dataset& data, const std::vector<unsigned>& predicted) {
    unsigned correct = 0;
    for (std::size_t i = 0; i < data.NumCases(); ++i)
        if (predicted[i] == data.ClassOf(i)) ++correct;
    return correct;
}

std::string ClassName(const Dataset& data, unsigned classNumber) {
    const std::string number = std::to_string(classNumber);
    // `classNumber` indexes the labels directly, so it must be below their number.
    const std::string& label = data.classLabels[classNumber];
    return label.empty() || label == number ? number : number + " " + label;
}

std::string ConfusionMatrix(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers) {
    const unsigned classes = data.NumClasses();
    const bool other = registers > classes ||
                       std::any_of(predicted.begin(), predicted.end(), [classes](unsigned p) { return p >= classes; });
    const unsigned columns = other ? classes + 1 : classes;
    std::vector<std::vector<unsigned>> counts(classes, std::vector<unsigned>(columns, 0));
    // The minimum sends each prediction beyond the classes to the last column: with 3 classes and
    // 4 columns, a predicted 5 lands in column 3, "other". Without that column no prediction
    // exceeds the last class, and the minimum changes nothing.
    for (std::size_t i = 0; i < data.NumCases(); ++i) ++counts[data.ClassOf(i)][std::min(predicted[i], columns - 1)];
    std::size_t labelWidth = 0;
    for (unsigned c = 0; c < classes; ++c) labelWidth = std::max(labelWidth, ClassName(data, c).size());
    std::size_t cellWidth = 5;
    for (unsigned c = 0; c < columns; ++c) {
        // The 2 extra characters keep neighbouring columns apart: a count of 1234 asks for a width
        // of 6.
        for (unsigned r = 0; r < classes; ++r) cellWidth = std::max(cellWidth, std::to_string(counts[r][c]).size() + 2);
        const std::size_t title = c < classes ? std::to_string(c).size() : std::string("other").size();
        cellWidth = std::max(cellWidth, title + 2);
    }
    std::ostringstream out;
    out << std::string(labelWidth, ' ');
    for (unsigned c = 0; c < columns; ++c)
        out << std::setw(static_cast<int>(cellWidth)) << (c < classes ? std::to_string(c) : std::string("other"));
    out << "\n";
    for (unsigned r = 0; r < classes; ++r) {
        // Alignment stays set on a stream, unlike the width, so it is put back to the right for
        // the counts.
        out << std::left << std::setw(static_cast<int>(labelWidth)) << ClassName(data, r) << std::right;
        for (unsigned c = 0; c < columns; ++c) out << std::setw(static_cast<int>(cellWidth)) << counts[r][c];
        out << "\n";
    }
    return out.str();
}

}  // namespace QuorinTool
