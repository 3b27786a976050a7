/*
 * Checks that a model exported as a C++ header predicts exactly what the library predicts, and
 * tests the parts this rests on: number literals, feature scaling and the building of fitness
 * cases. The last test brings these together. It scales the data, makes random and evolved
 * programs, exports each one and builds a single driver over the headers. The driver gets raw
 * features while the library gets scaled ones, and both results are written in the same text
 * format, so one string comparison decides.
 */
#include "model/ModelExport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quorin.h"
#include "TestSupport.h"
#include "commands/EvolveCommand.h"
#include "data/DataLoader.h"
#include "data/FeatureScaling.h"
#include "model/Prediction.h"
#include "report/Report.h"

using QuorinTool::DataError;
using QuorinTool::DataFormat;
using QuorinTool::Dataset;
using QuorinTool::FeatureScaling;
using Program = Quorin::MultiClassProgram<double>;

namespace {

class ToolExportTest : public QuorinTest::Seeded {};

Dataset Csv(const std::string& text, const std::string& fileName) {
    std::istringstream in(text);
    return QuorinTool::ParseCsv(in, fileName);
}

// Gives the message of a DataError, or an empty string when the action finishes normally, so a
// missing error shows up as a text mismatch. Exceptions of unrelated types pass through.
std::string DataErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DataError& e) {
        return e.what();
    }
    return "";
}

// The operator == treats 0.0 and -0.0 as equal, so the sign is compared as well. A NaN never
// equals itself and gives false.
bool SameBits(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

TEST_F(ToolExportTest, DoubleLiteralsReadBackExactly) {
    // Among these, 0.30000000000000004 differs from 0.3 only in its last digits, -0.0 must keep
    // its sign, 1e-310 and 4.9e-324 are denormal, and 1.7976931348623157e308 is the largest finite
    // double.
    const double values[] = {0.1,
                             -0.25,
                             1,
                             -0.0,
                             0.30000000000000004,
                             1e-310,
                             4.9e-324,
                             1.7976931348623157e308,
                             -0.45936614274978638,
                             1e22,
                             123456789012345678.0};
    for (double value : values) {
        const std::string literal = QuorinTool::DoubleLiteral(value);
        EXPECT_NE(literal.find_first_of(".e"), std::string::npos) << literal;  // a double, never an int
        EXPECT_TRUE(SameBits(std::strtod(literal.c_str(), nullptr), value)) << literal;
    }
    EXPECT_EQ(QuorinTool::DoubleLiteral(1), "1.0");
    EXPECT_EQ(QuorinTool::DoubleLiteral(-0.25), "-0.25");
}

TEST_F(ToolExportTest, ScalingMapsTheTrainingRangeOntoMinusOneToOne) {
    const Dataset training = Csv("a,b,c,class\n1,5,7,x\n3,5,8,y\n2,5,9,x\n", "s.csv");
    const FeatureScaling scaling = FeatureScaling::Fit(training);
    EXPECT_EQ(scaling.Minimum(), (std::vector<double>{1, 5, 7}));
    // Column b is constant, so its width is 0. In the others a value x maps to 2 * (x - minimum) /
    // width - 1: in column a, 1 gives -1, 3 gives 1, and 5, outside the range, gives 2 * 4 / 2 - 1
    // = 3.
    EXPECT_EQ(scaling.Width(), (std::vector<double>{2, 0, 2}));
    EXPECT_EQ(scaling.Apply(training, training.cases[0]), (std::vector<double>{-1, 0, -1}));
    EXPECT_EQ(scaling.Apply(training, training.cases[1]), (std::vector<double>{1, 0, 0}));
    EXPECT_EQ(scaling.Apply(training, training.cases[2]), (std::vector<double>{0, 0, 1}));
    // Outside the training range the map goes on linearly; a constant stays 0.
    EXPECT_EQ(scaling.Apply(0, 5), 3);
    EXPECT_EQ(scaling.Apply(1, -100), 0);
    // A default constructed scaling leaves values as they are, so the constant 5 stays 5 here
    // instead of becoming 0.
    const FeatureScaling identity;
    EXPECT_TRUE(identity.IsIdentity());
    EXPECT_EQ(identity.Apply(training, training.cases[1]), (std::vector<double>{3, 5, 8}));
}

TEST_F(ToolExportTest, ScalingRefusesValuesItCannotRepresent) {
    // The range is 1e308 - (-1e308) = 2e308, beyond the largest double of about 1.8e308, so no
    // finite width exists.
    const Dataset wide = Csv("a,class\n-1e308,x\n1e308,y\n", "w.csv");
    EXPECT_EQ(DataErrorOf([&] { FeatureScaling::Fit(wide); }),
              "w.csv: feature a spans a range too large to scale (run without scaling)");
    const Dataset narrow = Csv("a,class\n0,x\n1e-300,y\n", "n.csv");
    // A width of 1e-300 is tiny but not 0, so Fit accepts it. Dividing 1e10 by it would give 1e310
    // and overflow, so the refusal comes when the scaling is applied.
    const FeatureScaling scaling = FeatureScaling::Fit(narrow);
    // The blank line counts in the numbering: cases[1] comes from the fourth line of the text, and
    // that is the line the message must name.
    const Dataset far = Csv("a,class\n0.5,x\n\n1e10,x\n", "t.csv");
    EXPECT_EQ(DataErrorOf([&] { scaling.Apply(far, far.cases[1]); }),
              "t.csv:4: feature a lies too far outside the training range to scale");
}

TEST_F(ToolExportTest, FitnessCasesCarryTheExactValues) {
    const std::vector<double> features = {0.1, -0.0, 4.9e-324, 1.7976931348623157e308, -2.5, 1.0 / 3.0, 5.1};
    // MakeFitnessCase returns a raw pointer that the caller must free, here through unique_ptr and
    // in the loop below through delete.
    std::unique_ptr<Quorin::MultiClassFitnessCase<double>> made(QuorinTool::MakeFitnessCase(7, features));
    EXPECT_EQ(made->ClassNumber(), 7u);
    ASSERT_EQ(made->NumberOfFeatures(), features.size());
    for (unsigned i = 0; i < features.size(); ++i) EXPECT_TRUE(SameBits(made->F(i), features[i])) << i;
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        // The bad value is the second of two, and the message counts features from 0, hence
        // "feature 1". If nothing is thrown, the case is deleted and rejected stays false.
        bool rejected = false;
        try {
            delete QuorinTool::MakeFitnessCase(1, {0.5, bad});
        } catch (const std::runtime_error& error) {
            rejected = std::string(error.what()) == "MakeFitnessCase - feature 1 is not a finite number";
        }
        EXPECT_TRUE(rejected) << bad;
    }
}

TEST_F(ToolExportTest, MovedCasesKeepClassesAndFeatureCountInTheSet) {
    Dataset data = Csv("a,b,class\n1,5,y\n3,-0.25,x\n2,6,y\n", "m.csv");
    Quorin::Config<double> config;
    config.numRegisters = 2;
    Quorin::FitnessEnvironment<double> environment(&config);
    QuorinTool::MoveCases(environment, data);
    // Moving empties data.cases, yet the counts and class numbers must still be available. Label y
    // comes first in the text but is class 1, and x is class 0, so the expected classes are 1, 0,
    // 1.
    EXPECT_TRUE(data.cases.empty());
    EXPECT_EQ(data.NumCases(), 3u);
    EXPECT_EQ(data.NumFeatures(), 2u);
    EXPECT_EQ((std::vector<unsigned>{data.ClassOf(0), data.ClassOf(1), data.ClassOf(2)}),
              (std::vector<unsigned>{1, 0, 1}));
    ASSERT_EQ(environment.NumberOfCases(), 3u);
    // LoadCase selects the case that CurrentCase and ReadFeature then look at, so it must come
    // before them. The cast below relies on the environment holding multi-class cases.
    environment.LoadCase(1);
    const auto* moved = static_cast<const Quorin::MultiClassFitnessCase<double>*>(environment.CurrentCase());
    EXPECT_EQ(moved->ClassNumber(), 0u);
    EXPECT_EQ(environment.ReadFeature(0), 3);
    EXPECT_EQ(environment.ReadFeature(1), -0.25);
}

/// Every bit of `value`, as the driver prints it.
std::string HexFloat(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// One pair of data sets with the settings its programs are made with. Scenarios fills the fields
// by position, so their order matters, and the last two may be left out.
struct Scenario {
    std::string name;
    Dataset training;
    Dataset test;
    bool scale;
    // Output registers beyond one per class. With three classes, 1 extra and 2 working registers,
    // a program has 4 output registers and 6 in all.
    unsigned extraRegisters;
    bool allOperations = false;     ///< the subtraction, multiplication and division too
    unsigned workingRegisters = 0;  ///< registers after the outputs
};

Dataset Load(const std::string& file) {
    const std::string path = std::string(QUORIN_DATA_DIR) + "/" + file;
    return QuorinTool::LoadDataset(path, QuorinTool::FormatForFileName(path));
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> scenarios;
    Dataset irisTrain = Load("iris.train.pat"), irisTest = Load("iris.test.pat");
    // Matching comes before the scenarios copy the pair, because a later change would not reach
    // the copies.
    QuorinTool::MatchToTraining(irisTrain, irisTest);
    Dataset wineTrain = Load("wine.train.pat"), wineTest = Load("wine.test.pat");
    QuorinTool::MatchToTraining(wineTrain, wineTest);
    scenarios.push_back({"iris", irisTrain, irisTest, true, 0});
    scenarios.push_back({"wine", wineTrain, wineTest, true, 0});
    scenarios.push_back({"wine_raw_extra_register", wineTrain, wineTest, false, 1});
    scenarios.push_back({"iris_all_operations", irisTrain, irisTest, true, 0, true});
    scenarios.push_back({"iris_working_registers", irisTrain, irisTest, true, 0, true, 3});
    scenarios.push_back({"wine_raw_working_registers", wineTrain, wineTest, false, 1, true, 2});
    // A feature that is constant in training maps to 0, whatever the test holds.
    Dataset constantTrain = irisTrain, constantTest = irisTest;
    for (auto& c : constantTrain.cases) c.features.push_back(7.0);
    for (std::size_t i = 0; i < constantTest.cases.size(); ++i)
        constantTest.cases[i].features.push_back(i % 2 ? 7.0 : 9.5);
    constantTrain.featureNames.push_back("constant");
    scenarios.push_back({"iris_constant_feature", constantTrain, constantTest, true, 0});
    return scenarios;
}

// Compiles every exported header, the simplified program, into one program
// and checks that, given the raw features of each test case and of
// thousands of other rows, every Predict returns the class and every
// Registers the very bits the library computes for the scaled case.
TEST_F(ToolExportTest, ExportedHeadersPredictWhatTheLibraryPredicts) {
    QuorinTest::TempDirectory directory;
    std::ostringstream driver, expected;
    driver << "#include <cstdio>\n#include <cstdlib>\n#include <fstream>\n#include <sstream>\n#include <stdexcept>\n"
              "#include <string>\n#include <vector>\n";
    // The statements for main are gathered apart from driver, because driver gains an #include for
    // each model and main must follow them all.
    std::ostringstream body;
    bool nested = false;
    unsigned modelCount = 0;
    for (const Scenario& scenario : Scenarios()) {
        SCOPED_TRACE(scenario.name);
        const FeatureScaling scaling = scenario.scale ? FeatureScaling::Fit(scenario.training) : FeatureScaling();
        Quorin::Config<double> config;
        config.numRegisters = scenario.training.NumClasses() + scenario.extraRegisters + scenario.workingRegisters;
        config.numOutputRegisters = scenario.training.NumClasses() + scenario.extraRegisters;
        config.numFeatures = scenario.training.NumFeatures();
        config.solutionThreshold = 0;
        config.argumentFactories->AddElement(Quorin::InstructionArgumentConstant<double>::Generate, 1);
        config.argumentFactories->AddElement(Quorin::InstructionArgumentFeature<double>::Generate, 2);
        config.argumentFactories->AddElement(Quorin::InstructionArgumentRegister<double>::Generate, 2);
        config.operationFactories->AddElement(Quorin::InstructionOperationPlus<double>::Generate, 1);
        config.operationFactories->AddElement(Quorin::InstructionOperationIflt<double>::Generate, 1);
        if (scenario.allOperations) {
            config.operationFactories->AddElement(Quorin::InstructionOperationMinus<double>::Generate, 1);
            config.operationFactories->AddElement(Quorin::InstructionOperationTimes<double>::Generate, 1);
            config.operationFactories->AddElement(Quorin::InstructionOperationDivide<double>::Generate, 1);
        }
        config.minInitialSize = 10;
        config.maxInitialSize = 40;
        config.maxProgramSize = 60;
        config.populationSize = 40;
        config.numGenerations = 5;
        config.populationLogInterval = 100;
        // The scenarios share one directory, so the log names carry the scenario's name.
        config.statisticsLogName = scenario.name;
        config.populationLogPrefix = scenario.name;
        Quorin::FitnessEnvironment<double> training(&config), test(&config);
        QuorinTool::AddCases(training, scenario.training, scaling.Apply(scenario.training));
        QuorinTool::AddCases(test, scenario.test, scaling.Apply(scenario.test));

        // Random programs, rich in conditionals, and one evolved program.
        std::vector<std::unique_ptr<Program>> programs;
        // Six lengths from 1 up to 60, the maxProgramSize set above. With the evolved program that
        // makes seven per scenario.
        for (unsigned length : {1u, 8u, 30u, 40u, 40u, 60u}) programs.emplace_back(new Program(length, &config));
        Quorin::GenerationalTournamentPopulation<Program, double> population(&config);
        population.Evolve(training);
        programs.emplace_back(new Program(*population.GetFittestProgram()));

        // The test rows, then rows no data set holds: far outside the
        // training range, signed zeros, denormals and training values.
        Dataset rows = scenario.test;
        // The seed depends on the number of test rows alone, so a failing row can be drawn again
        // on the next run.
        std::mt19937 random(static_cast<unsigned>(rows.cases.size()));
        for (unsigned n = 0; n < 2000; ++n) {
            // The test case gives the row its class and number of features; each feature value is
            // then replaced by one of the five kinds below.
            QuorinTool::DataCase row = scenario.test.cases[n % scenario.test.cases.size()];
            for (std::size_t i = 0; i < row.features.size(); ++i) {
                const double near = scenario.training.cases[random() % scenario.training.cases.size()].features[i];
                const double sign = random() % 2 ? 1.0 : -1.0;
                switch (random() % 5) {
                    case 0:
                        // The factor lies between -1 and 3, so a training value of 5 becomes
                        // something from -5 to 15.
                        row.features[i] = near * (1 + std::uniform_real_distribution<double>(-2, 2)(random));
                        break;
                    case 1:
                        row.features[i] = sign * 0.0;
                        break;
                    case 2:
                        // Magnitudes run from 1e2 to 1e300. The room left below about 1.8e308
                        // matters because Apply refuses a value that overflows when scaled.
                        row.features[i] = sign * std::pow(10.0, std::uniform_real_distribution<double>(2, 300)(random));
                        break;
                    case 3:
                        // The product is at most about 4.9e-321, still denormal, and it is exact
                        // because it is a whole multiple of the smallest step.
                        row.features[i] = sign * std::numeric_limits<double>::denorm_min() * (1 + random() % 1000);
                        break;
                    default:
                        row.features[i] = near;
                        break;
                }
            }
            rows.cases.push_back(row);
        }
        Quorin::FitnessEnvironment<double> checked(&config);
        QuorinTool::AddCases(checked, rows, scaling.Apply(rows));

        const std::string casesFile = "cases_" + scenario.name + ".txt";
        std::ofstream cases(casesFile);
        // 17 significant digits for a double, enough for the driver to read back the same bits
        // from decimal text.
        cases.precision(std::numeric_limits<double>::max_digits10);
        for (const auto& c : rows.cases) {
            for (double value : c.features) cases << value << " ";
            cases << "\n";
        }
        cases.close();

        std::set<unsigned> distinct;
        for (std::size_t k = 0; k < programs.size(); ++k) {
            QuorinTool::ModelDescription description;
            // A namespace per model lets the headers stand together in one driver. The name, such
            // as Model_iris_0, is also the file name and starts the model's output.
            description.namespaceName = "Model_" + scenario.name + "_" + std::to_string(k);
            description.comments = {"model " + std::to_string(k) + " of " + scenario.name};
            description.featureNames = scenario.training.featureNames;
            description.classLabels = scenario.training.classLabels;
            const std::string header = QuorinTool::ExportHeader(*programs[k], scaling, description);
            nested = nested || header.find(" && ") != std::string::npos;
            std::ofstream(description.namespaceName + ".h") << header;
            driver << "#include \"" << description.namespaceName << ".h\"\n";

            const QuorinTool::Predictions predicted = QuorinTool::Predict(*programs[k], checked);
            distinct.insert(predicted.classes.begin(), predicted.classes.end());
            const std::string& ns = description.namespaceName;
            // For each model the driver prints its name and first class label, then the class and
            // registers of each row, and at the end one word. The expected text is built below
            // with the same order and spacing, so a change to one needs the same change to the
            // other.
            body << "    std::printf(\"" << ns << " %s\", " << ns << "::ClassName(0));\n";
            body << "    for (const auto& row : Read(\"" << casesFile << "\")) {\n";
            body << "        std::printf(\" %u\", " << ns << "::Predict(row));\n";
            body << "        for (double value : " << ns << "::Registers(row)) std::printf(\" %a\", value);\n";
            body << "    }\n";
            // One feature too many must raise invalid_argument; otherwise the driver prints
            // "accepted" and the texts differ.
            body << "    try { " << ns << "::Predict(std::vector<double>(" << ns
                 << "::numFeatures + 1)); std::printf(\" accepted\\n\"); }\n";
            body << "    catch (const std::invalid_argument&) { std::printf(\" refused\\n\"); }\n";
            expected << ns << " " << scenario.training.classLabels[0];
            for (unsigned i = 0; i < predicted.NumCases(); ++i) {
                expected << " " << predicted.classes[i];
                for (double value : predicted.registers[i]) expected << " " << HexFloat(value);
            }
            expected << " refused\n";
            // The accuracy a report prints and the error count the run scored
            // (on the compiled path when it applies) must agree.
            programs[k]->UpdateFitness(test);
            const QuorinTool::Predictions onTest = QuorinTool::Predict(*programs[k], test);
            // Fitness here is the number of wrong predictions: with 50 cases and 48 correct, both
            // sides are 2. UpdateFitness has to run first, on the same test cases that Predict is
            // given.
            EXPECT_EQ(programs[k]->Fitness(),
                      double(onTest.NumCases() - QuorinTool::CountCorrect(scenario.test, onTest.classes)))
                << description.namespaceName;
            ++modelCount;
        }
        EXPECT_GT(distinct.size(), 1u) << "the programs should not all predict one class";
    }
    EXPECT_TRUE(nested) << "no exported statement is guarded by a chain of conditionals";

    // Read must stand after the includes and before main, which calls it. It takes the fields as
    // strings and converts them with strtod, so denormals come through.
    driver << "static std::vector<std::vector<double>> Read(const char* name) {\n"
              "    std::vector<std::vector<double>> rows;\n"
              "    std::ifstream in(name);\n"
              "    for (std::string line; std::getline(in, line);) {\n"
              "        std::istringstream fields(line);\n"
              "        std::vector<double> row;\n"
              "        for (std::string field; fields >> field;) row.push_back(std::strtod(field.c_str(), nullptr));\n"
              "        rows.push_back(row);\n"
              "    }\n"
              "    return rows;\n"
              "}\n\n"
              "int main() {\n"
           << body.str() << "    return 0;\n}\n";
    std::ofstream("driver.cpp") << driver.str();

    // The option -ffp-contract=off keeps the compiler from fusing a product and a sum into one
    // operation with a single rounding, which could change the last bits of a register. -Werror
    // turns a warning in an exported header into a failure.
    const std::string compile =
        std::string(QUORIN_CXX_COMPILER) +
        " -std=c++17 -O2 -ffp-contract=off -Wall -Wextra -Wpedantic -Wshadow -Werror -I. driver.cpp -o driver 2>&1";
    const QuorinTest::CommandResult compiled = QuorinTest::RunCommand(compile);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    const QuorinTest::CommandResult run = QuorinTest::RunCommand("./driver");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected.str());
    // Seven scenarios with seven programs each. A new scenario or program length changes this
    // count.
    EXPECT_EQ(modelCount, 49u);
}

}  // namespace
