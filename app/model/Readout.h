#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "Program.h"
#include "model/Prediction.h"

namespace QuorinTool {

/// How the rules fitted on covariances shrink each covariance towards its
/// mean variance times the identity: a tenth of the way, or by the weight
/// Ledoit and Wolf estimate from the cases (at least a millionth); the
/// common one shrinks every class's covariance of the quadratic
/// discriminants by one weight towards one variance, the classes' mean
/// (the pooled covariance as ledoitWolf does).
enum class Shrinkage { tenth, ledoitWolf, ledoitWolfCommon };

/// The training cases the probabilities' temperature is fitted on: those
/// whose every score is finite, `width` scores a case one after another (a
/// million cases take one block rather than a million), and their classes.
struct TemperatureCases {
    std::vector<double> scores;
    std::size_t width = 0;
    std::vector<unsigned> classes;

    std::size_t Size() const { return classes.size(); }
    /// Makes what every pass reads: each case's largest score, which the
    /// passes subtract from its scores as they read them (a second copy of
    /// the scores would take as much again as the scores themselves).
    void Shift();
    /// After Shift: each case's term of the slope of the negative log
    /// likelihood at `beta` (its softmax's expected score less the score of
    /// its class) for the cases from `first` to before `last`, into `terms`.
    /// A term depends on its case alone, so any process may compute it.
    void Terms(double beta, std::size_t first, std::size_t last, double* terms) const;
    /// After Shift: the slope at `beta` (the terms summed with `weights`, as
    /// the fit takes them; empty: each 1) from a cheaper exp, its rise with
    /// beta in `rise`, and in `bound` how far the fit's exact sum of `Terms`
    /// may lie from it, here or at any beta on the same side: an estimate
    /// below -bound means that sum is negative at beta and below, above
    /// bound that it is positive at beta and above.
    double Estimate(double beta, const std::vector<double>& weights, double& bound, double& rise) const;

private:
    std::vector<double> tops;
};

/// Fills `terms` with every case's term at `beta`, in case order, as
/// `TemperatureCases::Terms` gives them: the fit sums them itself, so who
/// computes them never changes the temperature. Empty: this process alone.
typedef std::function<void(const TemperatureCases& cases, double beta, std::vector<double>& terms)> TemperatureTermsFn;

/// Whether the fit settles the passes' signs by `TemperatureCases::Estimate`
/// where it can (the same temperature, fewer exact sums); false, the exact
/// sums alone, for the tests and benchmarks that compare the two.
inline bool temperatureEstimates = true;

/// The rule that turns a program's output registers into a class: how the
/// library scores programs under it, what it learns from the training cases
/// after evolution, how it classifies, scores and gives probabilities, and
/// how it is saved in model.json and written as model.h code. Everything
/// else asks the rule, never which rule it is. Adding a rule is one class
/// and one row of `ReadoutTable`.
class IReadout {
public:
    virtual ~IReadout() = default;

    /// The row name, as model.json's "readout" holds it.
    virtual const char* Name() const = 0;
    virtual std::unique_ptr<IReadout> Clone() const = 0;

    /// Sets the library's fitness for this rule in `config`: the measure
    /// every evaluation path (compiled, threads, processes) scores with.
    /// `marginWeight` is the weight of a margin loss, `numCases` the number
    /// of training cases (with case weights, their total weight).
    virtual void Configure(Quorin::Config<double>& config, double marginWeight, double numCases) const = 0;

    /// Why the fitness cannot be shared by several processes, each scoring
    /// its own cases, or null when it can.
    virtual const char* OneProcessOnly() const = 0;

    /// Whether the rule fits covariances, which its Shrinkage shrinks.
    virtual bool Shrinks() const { return false; }
    /// Whether its fit iterates towards an optimum, each pass over every
    /// case: a fit that costs many times a covariance's.
    virtual bool FitIterates() const { return false; }

    /// Whether a program's fitness under Configure's measure is exactly its
    /// number of misclassified training cases.
    virtual bool FitnessCountsMisses() const = 0;

    /// Learns what the rule needs from the registers of the training cases
    /// (case i of class `classes[i]`), then the temperature of the
    /// probabilities. `numClasses` classes.
    /// With `weights` (one per case; empty: each 1), a case of weight w
    /// counts in the rule and in the temperature's likelihood as w copies
    /// of it in its place would: bit for bit for whole weights up to
    /// Quorin::detail::maxWeightedCopies (a weight of 0 leaves the case
    /// out), and in proportion to its weight otherwise.
    /// `share`, when set, computes the temperature's terms (as under mpirun,
    /// with the other processes).
    void Fit(const Predictions& training, const std::vector<unsigned>& classes, unsigned numClasses,
             const std::vector<double>& weights = {}, const TemperatureTermsFn& share = nullptr);
    /// Fit without the temperature: enough to classify.
    void FitClassifier(const Predictions& training, const std::vector<unsigned>& classes, unsigned numClasses,
                       const std::vector<double>& weights = {});

    /// The class of every prediction, from its registers: a number below
    /// the number of classes, or at least that for none.
    virtual void Classify(Predictions& predictions) const = 0;

    /// One decision score per class, the largest naming the class the rule
    /// would choose among them; NaN never wins.
    virtual std::vector<double> Scores(const std::vector<double>& registers) const = 0;

    /// A distribution over the classes: a softmax of `Scores` divided by the
    /// temperature, whose first largest entry is `predicted` when it names
    /// a class (else the first largest score's). A score that is NaN counts
    /// as minus infinity; when a score is infinite, its class and any equal
    /// share the whole.
    std::vector<double> Probabilities(const std::vector<double>& registers, unsigned predicted) const;

    /// The temperature of the probabilities: fitted by maximum likelihood on
    /// the training cases, 1 for a model saved without one.
    double Temperature() const { return temperature; }
    /// Whether the scores are fitted log odds already, whose softmax is the
    /// rule's own probabilities: Fit then keeps the temperature at 1.
    virtual bool ScoresAreLogOdds() const { return false; }
    void SetTemperature(double value) { temperature = value; }

    unsigned NumClasses() const { return numClasses; }

    /// Threads a fit may use, at least 1; what it learns is the same for
    /// any count.
    unsigned FitThreads() const { return fitThreads; }
    void SetFitThreads(unsigned count) { fitThreads = count == 0 ? 1 : count; }

    /// Whether the rule reads the case's features, as the program reads
    /// them, beside the output registers (after them, in feature order).
    bool BesideFeatures() const { return besideFeatures; }
    void SetBesideFeatures(bool value) { besideFeatures = value; }
    /// What the rule reads of each case of `cases`: `program`'s predictions,
    /// with the features when it reads them.
    Predictions Predict(Quorin::MultiClassProgram<double>& program, Quorin::FitnessEnvironment<double>& cases) const;

    /// Writes the rule's section of model.json into `model`, and reads it
    /// back from `root` for a model of `numClasses` classes and `numOutputs`
    /// output registers; throws std::invalid_argument naming what is wrong.
    virtual void Save(nlohmann::ordered_json& model) const = 0;
    void Load(const nlohmann::json& root, unsigned classes, unsigned numOutputs);

    /// model.h: extra #include lines, the constants the rule needs (after
    /// ClassName), the last words of Registers' comment, and Predict.
    /// `scores` names the constant that counts the `numOutputs` values the
    /// rule reads, which Predict gets from PointCall().
    virtual std::string ExportIncludes() const { return ""; }
    virtual void ExportData(std::ostream& out, const std::string& scores, unsigned numOutputs) const = 0;
    virtual const char* ExportRegistersRole() const = 0;
    virtual void ExportPredict(std::ostream& out, const std::string& scores) const = 0;
    /// model.h: writes `Scores(features)`, which returns the numbers of
    /// `Scores` for what the rule reads of `features`, bit for bit (one per
    /// class); `scores` as for ExportPredict.
    virtual void ExportScores(std::ostream& out, const std::string& scores) const = 0;
    /// How the registers name the class, in the words of a program listing.
    virtual const char* ListingRule() const = 0;
    /// ListingRule, saying so when the rule reads the features too.
    std::string Rule() const {
        return std::string(ListingRule()) + (besideFeatures ? ", reading the features beside the registers" : "");
    }
    /// Whether model.h says that Predict returns a number below the output
    /// registers.
    virtual bool PredictsRegisterIndex() const = 0;

protected:
    IReadout() = default;
    IReadout(const IReadout&) = default;

    /// `weights` as for Fit.
    virtual void FitRule(const Predictions& training, const std::vector<unsigned>& classes,
                         const std::vector<double>& weights) = 0;
    virtual void LoadRule(const nlohmann::json& root, unsigned numOutputs) = 0;

    /// model.h's call that gives the values the rule reads.
    const char* PointCall() const { return besideFeatures ? "ReadoutInputs(features)" : "Registers(features)"; }

    unsigned numClasses = 0;
    double temperature = 1;
    bool besideFeatures = false;
    unsigned fitThreads = 1;

private:
    void FitTemperature(const Predictions& training, const std::vector<unsigned>& classes,
                        const std::vector<double>& weights, const TemperatureTermsFn& share);
};

/// The registered rules, by name and by the --fitness values they serve.
struct ReadoutRow {
    const char* name;       ///< model.json's "readout"
    const char* fitnesses;  ///< the --fitness values scored under it, separated by spaces; "": only a final readout
    /// A new readout scoring with `fitness` (one of `fitnesses`; "" for a
    /// saved model).
    std::unique_ptr<IReadout> (*make)(const std::string& fitness, Shrinkage shrink);
};

struct ReadoutTable {
    static const std::vector<ReadoutRow>& Rows();
    /// A new readout of the row named `name`; throws std::invalid_argument
    /// for a name no row has.
    static std::unique_ptr<IReadout> Named(const std::string& name, Shrinkage shrink = Shrinkage::tenth);
    /// A new readout of the row that serves the --fitness value `fitness`,
    /// or null.
    static std::unique_ptr<IReadout> ForFitness(const std::string& fitness, Shrinkage shrink = Shrinkage::tenth);
    /// The shrinkage --shrinkage names: "fixed", "ledoit-wolf" or
    /// "ledoit-wolf-common"; throws
    /// std::invalid_argument for another.
    static Shrinkage ShrinkageNamed(const std::string& name);
    /// Every --fitness value, in row order, for messages: "a, b or c".
    static std::string FitnessNames();
    /// Every row's name, in row order, as FitnessNames lists them.
    static std::string Names();
};

}  // namespace QuorinTool
