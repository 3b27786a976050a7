#include "model/Readout.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "FitnessMeasure.h"
#include "model/ModelExport.h"
#include "model/ModelFile.h"

namespace QuorinTool {

namespace {

using nlohmann::json;

constexpr double infinity = std::numeric_limits<double>::infinity();

/// The first largest of `scores`, NaN counting as minus infinity; 0 when
/// all are NaN.
unsigned FirstLargest(const std::vector<double>& scores) {
    unsigned best = 0;
    for (unsigned c = 1; c < scores.size(); ++c)
        if (scores[c] > scores[best] || (std::isnan(scores[best]) && !std::isnan(scores[c]))) best = c;
    return best;
}

/// A softmax of `scores` at `beta` (1 / temperature) into `out`: NaN and
/// minus infinity weigh nothing; infinite scores share the whole. All
/// weightless gives the uniform distribution.
void Softmax(const std::vector<double>& scores, double beta, std::vector<double>& out) {
    out.assign(scores.size(), 0.0);
    double top = -infinity;
    for (double s : scores)
        if (s > top) top = s;
    double total = 0;
    for (std::size_t c = 0; c < scores.size(); ++c) {
        const double s = scores[c];
        if (std::isnan(s) || s == -infinity) continue;
        out[c] = top == infinity ? (s == infinity ? 1.0 : 0.0) : std::exp(beta * (s - top));
        total += out[c];
    }
    if (!(total > 0)) {
        out.assign(scores.size(), 1.0 / static_cast<double>(scores.size()));
        return;
    }
    for (double& p : out) p /= total;
}

/// The training cases whose every score is finite, with their scores.
struct ScoredCases {
    std::vector<std::vector<double>> scores;
    std::vector<unsigned> classes;
    std::vector<double> weights;  ///< one per case, or empty: each 1
    double spread = 0;            ///< the largest of max - min over the cases
};

/// A largest-register rule: the class is the first output register holding
/// the largest value; its scores are the class registers. Scored by the
/// count of misses, or with --fitness margin the misses plus a margin loss.
class LargestReadout : public IReadout {
public:
    explicit LargestReadout(bool marginFitness) : margin(marginFitness) {}

    const char* Name() const override { return "largest"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<LargestReadout>(*this); }

    void Configure(Quorin::Config<double>& config, double marginWeight, double numCases) const override {
        // The margin loss of all cases together adds at most marginWeight.
        if (margin) config.marginWeight = marginWeight / numCases;
    }
    bool FitnessCountsMisses() const override { return !margin; }
    const char* OneProcessOnly() const override {
        return margin ? "its sum of fractions depends on the order of the cases" : nullptr;
    }

    // Predict names the largest register already.
    void Classify(Predictions&) const override {}

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        for (unsigned c = 0; c < numClasses && c < registers.size(); ++c) scores[c] = registers[c];
        return scores;
    }

    void Save(nlohmann::ordered_json&) const override {}

    const char* ExportRegistersRole() const override { return ", the largest of which names the class. Throws\n"; }
    bool PredictsRegisterIndex() const override { return true; }
    const char* ListingRule() const override { return "the largest names the class"; }
    void ExportData(std::ostream&, const std::string&, unsigned) const override {}
    void ExportPredict(std::ostream& out, const std::string& scores) const override {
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

protected:
    void FitRule(const Predictions&, const std::vector<unsigned>&) override {}
    void LoadRule(const json&, unsigned) override {}

private:
    bool margin = false;
};

/// A centroid coordinate: a number, or "nan", "inf" or "-inf", which JSON
/// numbers cannot hold.
json CentroidValue(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return ExactNumber(value);
}

double ReadCentroidValue(const json& value, const std::string& where) {
    if (value == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (value == "inf") return infinity;
    if (value == "-inf") return -infinity;
    if (!value.is_number()) throw std::invalid_argument(where + " is neither a number nor \"nan\", \"inf\", \"-inf\"");
    return value.get<double>();
}

/// The class centroids of the output registers of `training`, a row per
/// class, case `i` being of class `classes[i]`, summed in case order as
/// CentroidFitnessMeasure sums them.
std::vector<double> TrainingCentroids(const Predictions& training, const std::vector<unsigned>& classes) {
    const unsigned dimensions = training.registers.empty() ? 0 : static_cast<unsigned>(training.registers[0].size());
    std::vector<double> points;
    for (const std::vector<double>& point : training.registers) points.insert(points.end(), point.begin(), point.end());
    return Quorin::CentroidFitnessMeasure<double>::Centroids(points, classes, dimensions);
}

/// Every prediction becomes the class of the nearest of `centroids` (a row
/// per class), or the number of classes for a case without a finite
/// distance to any ("other").
void ClassifyByCentroids(Predictions& predictions, const std::vector<double>& centroids) {
    using Measure = Quorin::CentroidFitnessMeasure<double>;
    for (std::size_t i = 0; i < predictions.classes.size(); ++i) {
        const std::vector<double>& point = predictions.registers[i];
        const unsigned dimensions = static_cast<unsigned>(point.size());
        const unsigned nearest = Measure::Nearest(point.data(), centroids, dimensions);
        predictions.classes[i] = nearest != Measure::noClass || dimensions == 0
                                     ? nearest
                                     : static_cast<unsigned>(centroids.size() / dimensions);
    }
}

/// A nearest-centroid rule over the output registers: each class's centroid
/// is the mean of its training cases' registers, as the library's
/// CentroidFitnessMeasure finds it while scoring, and a case goes to the
/// nearest (squared Euclidean distance, the lowest class on a tie, NaN never
/// nearest; none: "other"). Its scores are the distances, negated.
class CentroidReadout : public IReadout {
public:
    const char* Name() const override { return "centroid"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<CentroidReadout>(*this); }

    void Configure(Quorin::Config<double>& config, double, double) const override { config.centroidFitness = true; }
    bool FitnessCountsMisses() const override { return true; }
    const char* OneProcessOnly() const override { return "the class centroids are means over every case"; }

    void Classify(Predictions& predictions) const override { ClassifyByCentroids(predictions, centroids); }

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        const std::size_t size = registers.size();
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t c = 0; c < numClasses && size > 0 && (c + 1) * size <= centroids.size(); ++c) {
            // The distance as Nearest sums it.
            double distance = 0;
            for (std::size_t r = 0; r < size; ++r) {
                const double difference = registers[r] - centroids[c * size + r];
                distance += difference * difference;
            }
            scores[c] = -distance;
        }
        return scores;
    }

    void Save(nlohmann::ordered_json& model) const override {
        json rows = json::array();
        for (std::size_t c = 0; dimensions > 0 && c * dimensions < centroids.size(); ++c) {
            json row = json::array();
            for (std::size_t r = 0; r < dimensions; ++r) row.push_back(CentroidValue(centroids[c * dimensions + r]));
            rows.push_back(row);
        }
        model["centroids"] = rows;
    }

    std::string ExportIncludes() const override { return "#include <limits>\n"; }
    const char* ExportRegistersRole() const override {
        return ", a point whose nearest centroid names the class. Throws\n";
    }
    bool PredictsRegisterIndex() const override { return false; }
    const char* ListingRule() const override { return "the class is that of the nearest training centroid"; }

    void ExportData(std::ostream& out, const std::string& scores, unsigned numOutputs) const override {
        out << "/// The mean of Registers over each class's training cases, a row per class.\n";
        out << "constexpr double centroids[numClasses][" << scores << "] = {\n";
        for (std::size_t c = 0; c < numClasses; ++c) {
            out << "    {";
            for (unsigned r = 0; r < numOutputs; ++r) {
                const double value = c * numOutputs + r < centroids.size() ? centroids[c * numOutputs + r]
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

    void ExportPredict(std::ostream& out, const std::string& scores) const override {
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
    }

protected:
    void FitRule(const Predictions& training, const std::vector<unsigned>& classes) override {
        dimensions = training.registers.empty() ? 0 : static_cast<unsigned>(training.registers[0].size());
        centroids = TrainingCentroids(training, classes);
    }

    void LoadRule(const json& root, unsigned numOutputs) override {
        dimensions = numOutputs;
        centroids.clear();
        const json rows = root.value("centroids", json());
        if (!rows.is_array() || rows.size() != numClasses)
            throw std::invalid_argument("\"centroids\" must hold a row per class");
        for (std::size_t c = 0; c < rows.size(); ++c) {
            const std::string where = "\"centroids\"[" + std::to_string(c) + "]";
            if (!rows[c].is_array() || rows[c].size() != numOutputs)
                throw std::invalid_argument(where + " must hold a value per output register");
            for (std::size_t r = 0; r < rows[c].size(); ++r)
                centroids.push_back(ReadCentroidValue(rows[c][r], where + "[" + std::to_string(r) + "]"));
        }
    }

private:
    std::vector<double> centroids;
    unsigned dimensions = 0;
};

}  // namespace

void IReadout::Fit(const Predictions& training, const std::vector<unsigned>& classes, unsigned classCount,
                   const std::vector<double>& weights) {
    FitClassifier(training, classes, classCount);
    FitTemperature(training, classes, weights);
}

void IReadout::FitClassifier(const Predictions& training, const std::vector<unsigned>& classes, unsigned classCount) {
    numClasses = classCount;
    FitRule(training, classes);
}

void IReadout::Load(const json& root, unsigned classes, unsigned numOutputs) {
    numClasses = classes;
    LoadRule(root, numOutputs);
    temperature = 1;
    if (root.contains("temperature")) {
        const json& value = root["temperature"];
        if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>()))
            throw std::invalid_argument("\"temperature\" must be a number above 0");
        temperature = value.get<double>();
    }
}

std::vector<double> IReadout::Probabilities(const std::vector<double>& registers, unsigned predicted) const {
    const std::vector<double> scores = Scores(registers);
    std::vector<double> p;
    if (scores.empty()) return p;
    Softmax(scores, 1 / temperature, p);
    const unsigned target = predicted < scores.size() ? predicted : FirstLargest(scores);
    // Rounding may tie or, for a rule whose choice is not its largest score,
    // reverse what the rule chose: the chosen class is made the first
    // largest, at the cost of an ulp or a swap.
    const unsigned top = FirstLargest(p);
    if (p[top] > p[target]) std::swap(p[top], p[target]);
    for (unsigned c = 0; c < target; ++c)
        if (p[c] >= p[target]) p[c] = std::nextafter(p[target], 0.0);
    return p;
}

void IReadout::FitTemperature(const Predictions& training, const std::vector<unsigned>& classes,
                              const std::vector<double>& weights) {
    // The likelihood of a softmax at 1 / temperature is concave in 1 /
    // temperature, so its slope, which rises with it, is bisected. Cases
    // with a score that is not finite do not take part.
    ScoredCases cases;
    for (std::size_t i = 0; i < training.registers.size() && i < classes.size(); ++i) {
        if (classes[i] >= numClasses) continue;
        std::vector<double> scores = Scores(training.registers[i]);
        double low = infinity, high = -infinity;
        bool finite = true;
        for (double s : scores) {
            finite = finite && std::isfinite(s);
            low = std::min(low, s);
            high = std::max(high, s);
        }
        if (!finite) continue;
        cases.spread = std::max(cases.spread, high - low);
        cases.scores.push_back(std::move(scores));
        cases.classes.push_back(classes[i]);
        if (!weights.empty()) cases.weights.push_back(weights[i]);
    }
    temperature = 1;
    if (cases.scores.empty() || !(cases.spread > 0) || !std::isfinite(cases.spread)) return;
    std::vector<double> p;
    // The slope of the negative log likelihood at `beta`.
    const auto slope = [&](double beta) {
        double total = 0;
        for (std::size_t i = 0; i < cases.scores.size(); ++i) {
            const std::vector<double>& scores = cases.scores[i];
            Softmax(scores, beta, p);
            double expected = 0;
            for (std::size_t c = 0; c < scores.size(); ++c) expected += p[c] * scores[c];
            const double term = expected - scores[cases.classes[i]];
            const double weight = cases.weights.empty() ? 1 : cases.weights[i];
            if (!Quorin::detail::IsWholeWeight(weight))
                total += weight * term;
            else
                // As that many copies of the case, one after another.
                for (double copy = 0; copy < weight; ++copy) total += term;
        }
        return total;
    };
    // Between a hundred-thousandth of the spread and a hundred-thousand
    // times it: beyond, the probabilities are uniform or certain anyway.
    const double lowest = 1e-5 / cases.spread, highest = 1e5 / cases.spread;
    double low = lowest, high = 1 / cases.spread;
    if (slope(low) >= 0) {
        temperature = 1 / low;
        return;
    }
    while (slope(high) < 0 && high < highest) {
        low = high;
        high *= 2;
    }
    if (high >= highest) high = highest;
    for (int i = 0; i < 60 && high - low > 1e-12 * high; ++i) {
        const double middle = (low + high) / 2;
        (slope(middle) < 0 ? low : high) = middle;
    }
    temperature = 1 / ((low + high) / 2);
}

const std::vector<ReadoutRow>& ReadoutTable::Rows() {
    static const std::vector<ReadoutRow> rows = {
        {"largest", "misses margin",
         [](const std::string& fitness) { return std::unique_ptr<IReadout>(new LargestReadout(fitness == "margin")); }},
        {"centroid", "centroid", [](const std::string&) { return std::unique_ptr<IReadout>(new CentroidReadout); }},
    };
    return rows;
}

std::unique_ptr<IReadout> ReadoutTable::Named(const std::string& name) {
    for (const ReadoutRow& row : Rows())
        if (name == row.name) return row.make("");
    throw std::invalid_argument("\"readout\" is \"" + name + "\", which this tool does not know");
}

namespace {

std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words(1);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ')
            words.emplace_back();
        else
            words.back() += *p;
    }
    return words;
}

}  // namespace

std::unique_ptr<IReadout> ReadoutTable::ForFitness(const std::string& fitness) {
    for (const ReadoutRow& row : Rows())
        for (const std::string& word : Words(row.fitnesses))
            if (word == fitness) return row.make(fitness);
    return nullptr;
}

std::string ReadoutTable::FitnessNames() {
    std::vector<std::string> names;
    for (const ReadoutRow& row : Rows())
        for (const std::string& word : Words(row.fitnesses)) names.push_back(word);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

}  // namespace QuorinTool
