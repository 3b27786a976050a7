/*
 * Builds models from random programs over the iris training data, writes them as JSON and checks
 * that reading them back loses nothing. The fixture loads the data, fits the scaling and makes the
 * library's configuration; RandomModel turns these into a model, which the tests pass through
 * ModelJson and ParseModel. Some tests compare the result with what the library itself computes,
 * others edit the JSON first to reach readouts that a random model does not have or to provoke a
 * refusal. Settings and number conversion are tested separately, since a model file depends on
 * both. The last test covers the feature names added to program text and needs no model.
 */
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Quorin.h"
#include "TestSupport.h"
#include "commands/EvolveCommand.h"
#include "commands/PredictCommand.h"
#include "data/DataLoader.h"
#include "data/FeatureScaling.h"
#include "report/RunSummary.h"
#include "settings/SettingsJson.h"

using nlohmann::json;
using QuorinTool::Model;
using QuorinTool::ModelError;
using Program = Quorin::MultiClassProgram<double>;

namespace {

// Holds what a model is made from, built anew for every test. The declared order follows the order
// in SetUp: the scaling and the configuration are both derived from the training set.
class ToolModelFileTest : public QuorinTest::Seeded {
protected:
    // The base class is set up first, then the data is parsed, because Fit needs the parsed cases
    // and MakeConfig needs the class and feature counts taken from them. Changing the order would
    // fit a scaling to an empty set.
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        std::istringstream in(QuorinTest::ReadFile(std::string(QUORIN_DATA_DIR) + "/iris.train.csv"));
        training = QuorinTool::ParseCsv(in, "iris.train.csv");
        scaling = QuorinTool::FeatureScaling::Fit(training);
        config = QuorinTest::MakeConfig(training.NumClasses(), training.NumFeatures());
    }

    /// The model of a random program of `length` instructions.
    Model RandomModel(unsigned length, std::unique_ptr<Program>& program) {
        // The program goes to the caller through the reference so that a test can run it beside
        // the model made from it. A program already held there is destroyed, so a test that calls
        // this again must be done with the earlier one.
        program.reset(new Program(length, config.get()));
        return QuorinTool::MakeModel(*program, training, config->numRegisters, scaling,
                                     QuorinTool::SettingsToJson(QuorinTool::EvolveSettings()));
    }

    QuorinTool::Dataset training;
    QuorinTool::FeatureScaling scaling;
    std::unique_ptr<Quorin::Config<double>> config;
};

// Comparing doubles with == would take 0.0 and -0.0 for the same number and a NaN for different
// from itself; comparing bit patterns does neither. The copy through memcpy is the defined way to
// see the bits, where reading through a cast pointer would break the aliasing rules.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST_F(ToolModelFileTest, NumbersReadBackToTheSameBits) {
    // Values at which a conversion to text is likely to slip: the sign of zero, fractions without
    // a finite binary form, the smallest subnormal, the smallest normal magnitude, the largest
    // double, and the neighbour of 1 that differs from it in the last bit. The widened 0.1f is
    // about 0.10000000149, so it must not come back as 0.1.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.1,
                                  1.0 / 3,
                                  2.0 / 3 - 1,
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  std::nextafter(1.0, 2.0),
                                  static_cast<double>(0.1f)};
    std::uint64_t state = 88172645463325252ull;  // xorshift: bit patterns of every exponent
    // Each round scrambles the state and takes it as the bits of a double. The state must start
    // above zero, since shifts and exclusive ors keep zero at zero and would then yield the same
    // value every time.
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double value;
        std::memcpy(&value, &state, sizeof value);
        // A pattern whose exponent bits are all ones is an infinity or a NaN, about 1 in 2048 or
        // some ten of the 20000 draws. These are left out because ExactNumber throws on them, as
        // checked at the end of the test.
        if (std::isfinite(value)) values.push_back(value);
    }
    for (double value : values) {
        // The number is put in an array and taken through dump and parse, so the check covers the
        // text as it would stand in a file and not just the value in memory. The text is also
        // printed if the bits differ.
        const std::string text = json::array({QuorinTool::ExactNumber(value)}).dump();
        ASSERT_EQ(Bits(json::parse(text)[0].get<double>()), Bits(value)) << text;
    }
    // JSON has no literal for these values, and the JSON library would write them as null without
    // complaint. ExactNumber has to throw instead, so that such a value cannot vanish on the way
    // to a file.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_THROW(QuorinTool::ExactNumber(bad), std::invalid_argument);
}

// A model written and read again predicts what the library computes for the
// program it came from, register for register, bit for bit.
TEST_F(ToolModelFileTest, AModelReadBackPredictsWhatTheLibraryComputes) {
    std::istringstream in(QuorinTest::ReadFile(std::string(QUORIN_DATA_DIR) + "/iris.test.csv"));
    QuorinTool::Dataset test = QuorinTool::ParseCsv(in, "iris.test.csv");
    // The test set is matched to the training set before any case is read from it, so that the
    // feature columns and class numbers used below are those the model was made with.
    QuorinTool::MatchToTraining(training, test);
    Quorin::FitnessEnvironment<double> cases(config.get());
    // The library gets features already scaled with the training set's minima and widths.
    // PredictWithModel below gets the unscaled test set, so the two agree when the scaling read
    // from the model does the same arithmetic.
    for (const QuorinTool::DataCase& c : test.cases)
        cases.AddCase(QuorinTool::MakeFitnessCase(c.classNumber, scaling.Apply(test, c)));
    for (unsigned length : {1u, 5u, 20u, 60u}) {
        std::unique_ptr<Program> program;
        const Model written = RandomModel(length, program);
        // The second argument names the source in error messages; no file of that name is opened
        // here, as the text comes straight from ModelJson.
        const Model read = QuorinTool::ParseModel(QuorinTool::ModelJson(written), "model.json");
        EXPECT_EQ(read.program, written.program);
        EXPECT_EQ(read.featureNames, training.featureNames);
        EXPECT_EQ(read.classLabels, training.classLabels);
        EXPECT_EQ(read.columnNames, training.columnNames);
        EXPECT_EQ(read.scaling.Minimum(), scaling.Minimum());
        EXPECT_EQ(read.scaling.Width(), scaling.Width());
        // Writing the model that was read must give the same text again. This catches a part of
        // the file that is lost or altered in reading but is not compared by name above.
        EXPECT_EQ(QuorinTool::ModelJson(read), QuorinTool::ModelJson(written));

        const QuorinTool::Predictions predicted = QuorinTool::PredictWithModel(read, test);
        program->MarkIntrons();
        EXPECT_EQ(predicted.registers, QuorinTest::RegistersOnEveryCase(*program, cases)) << length;
        // The library's own scoring counts the same errors.
        program->UpdateFitness(cases);
        // A comparison counts as 1 when the predicted class is wrong and 0 when it is right, so
        // three wrong cases give 3. The fitness must equal this plain count, not a rate, and
        // predictions must stand in the order of the cases for the indices to match.
        unsigned errors = 0;
        for (std::size_t i = 0; i < test.cases.size(); ++i) errors += predicted.classes[i] != test.cases[i].classNumber;
        EXPECT_EQ(program->Fitness(), errors) << length;
    }
}

TEST_F(ToolModelFileTest, SettingsReadBackAsWritten) {
    // The changed values are ones that a careless conversion would spoil: a file name with a
    // space, a flag switched off, and 0.1 and 1/3, which need their full digits to come back
    // equal.
    QuorinTool::EvolveSettings settings;
    settings.trainFile = "a b.csv";
    settings.population = 7;
    settings.threshold = 0.1;
    settings.ifltWeight = 1.0 / 3;
    settings.scale = false;
    // The settings go through text and not just through a JSON value in memory, since digits can
    // be lost only when the numbers are printed and parsed.
    const QuorinTool::EvolveSettings read =
        QuorinTool::SettingsFromJson(json::parse(QuorinTool::SettingsToJson(settings).dump()));
    EXPECT_EQ(QuorinTool::SettingsToJson(read), QuorinTool::SettingsToJson(settings));
    // The comparison above would still hold if writing rounded both sides alike. Comparing the
    // weight with its source shows that the value itself survived.
    EXPECT_EQ(read.ifltWeight, settings.ifltWeight);
    // The double braces make an object with one key. A negative population has to be refused, not
    // converted to some other count.
    EXPECT_THROW(QuorinTool::SettingsFromJson(json{{"population", -1}}), std::invalid_argument);
}

// A run of the earlier defaults saves the keys model.json files have always
// held; an option added later is saved only where it is not at its earlier
// default, so that older files read back as they were written.
TEST_F(ToolModelFileTest, SavedSettingsKeepTheKeysOfOlderFiles) {
    // Collects the top-level keys in a set, so that the order in which they are written does not
    // matter. Comparing whole sets makes a missing key fail as much as an extra one.
    const auto keys = [](const QuorinTool::EvolveSettings& settings) {
        std::set<std::string> names;
        const json saved = QuorinTool::SettingsToJson(settings);
        for (const auto& item : saved.items()) names.insert(item.key());
        return names;
    };
    std::set<std::string> always = {"train",
                                    "test",
                                    "format",
                                    "scale",
                                    "population",
                                    "generations",
                                    "min-initial-length",
                                    "max-initial-length",
                                    "max-length",
                                    "registers",
                                    "threshold",
                                    "seed",
                                    "constant-weight",
                                    "feature-weight",
                                    "register-weight",
                                    "plus-weight",
                                    "iflt-weight",
                                    "output",
                                    "dump-interval",
                                    "model-namespace"};
    EXPECT_EQ(keys(QuorinTool::EarlierDefaults()), always);
    // Five options are moved away from the earlier defaults, but three keys are expected to
    // appear. The thread count and the checkpoint interval leave no key, so the set grows from 20
    // to 23 names.
    QuorinTool::EvolveSettings changed = QuorinTool::EarlierDefaults();
    changed.minusWeight = 0;
    changed.calculationRegisters = 2;
    changed.fitness = "margin";
    changed.threads = 3;
    changed.checkpointSeconds = 5;
    always.insert({"minus-weight", "calculation-registers", "fitness"});
    EXPECT_EQ(keys(changed), always);
    const QuorinTool::EvolveSettings read = QuorinTool::SettingsFromJson(QuorinTool::SettingsToJson(changed));
    EXPECT_EQ(read.minusWeight, 0);
    // The times weight was left at its earlier default, so its key is not in the saved settings.
    // What is tested here is the value that a missing key reads as.
    EXPECT_EQ(read.timesWeight, QuorinTool::EvolveSettings().timesWeight);
    EXPECT_EQ(read.threads, 0u);  // how a run went, not what it is
    // An older file's default run was a run of the largest register on one
    // register per class, whatever today's defaults are.
    const QuorinTool::EvolveSettings older =
        QuorinTool::SettingsFromJson(QuorinTool::SettingsToJson(QuorinTool::EarlierDefaults()));
    EXPECT_EQ(older.fitness, "misses");
    EXPECT_EQ(older.minRegisters, 0u);
}

// Each edit of a valid model file, and the message it is refused with.
// Centroids read back to the same bits, the values JSON numbers cannot hold
// included, and write out as they were read; so does the temperature. A
// model without a readout's name is read as it was written before names.
TEST_F(ToolModelFileTest, ReadoutsReadBackToTheSameBits) {
    std::unique_ptr<Program> program;
    // A random model is parsed back into JSON to serve as a valid base, to which the readout's
    // sections are then added by hand. The program itself plays no part in this test.
    json edited = json::parse(QuorinTool::ModelJson(RandomModel(6, program)));
    edited["readout"] = "centroid";
    // The matrix has a row per class and a value per output register. It mixes a negative zero, a
    // subnormal and a very large value with the three non-finite ones, which are spelled as
    // strings because JSON has no number for them.
    edited["centroids"] = json::parse(R"([[0.1, -0.0, 1e-310], ["nan", "inf", "-inf"], [3, 5e300, -7.25]])");
    edited["temperature"] = 0.1;
    const Model read = QuorinTool::ParseModel(edited.dump(), "m.json");
    EXPECT_STREQ(read.readout->Name(), "centroid");
    EXPECT_EQ(Bits(read.readout->Temperature()), Bits(0.1));
    const std::string text = QuorinTool::ModelJson(read);
    // JSON values compare as numbers, so the comparison on the next line would accept 0.0 in place
    // of -0.0. Searching the text is what shows that the sign was kept.
    EXPECT_NE(text.find("-0.0,"), std::string::npos);
    EXPECT_EQ(json::parse(text)["centroids"], edited["centroids"]);
    EXPECT_EQ(QuorinTool::ModelJson(QuorinTool::ParseModel(text, "m.json")), text);

    // Without its name the readout follows from what the file holds: centroids mean the centroid
    // readout, and their absence means the largest register. A missing temperature reads as 1.
    edited.erase("readout");
    edited.erase("temperature");
    const Model older = QuorinTool::ParseModel(edited.dump(), "m.json");
    EXPECT_STREQ(older.readout->Name(), "centroid");
    EXPECT_EQ(older.readout->Temperature(), 1);
    edited.erase("centroids");
    EXPECT_STREQ(QuorinTool::ParseModel(edited.dump(), "m.json").readout->Name(), "largest");
    // A model of the largest register must not write an empty or null section for centroids; the
    // key has to be absent, since its presence alone decides how an unnamed readout is read.
    EXPECT_EQ(QuorinTool::ModelJson(RandomModel(6, program)).find("centroids"), std::string::npos);

    // The sections of the covariance readouts, as exactly.
    const json matrix = json::parse(R"([[0.1, -0.0, 1e-310], ["nan", "inf", "-inf"], [3, 5e300, -7.25]])");
    // Pairs each readout with the sections it cannot be read without. With three classes and three
    // output registers, mahalanobis has one matrix of three rows for all classes, while qda has
    // nine rows, a 3 by 3 block per class. The values need not make sense as a fitted readout;
    // they only have to come back unchanged.
    const struct {
        const char* readout;
        std::vector<std::pair<const char*, json>> sections;
    } sectioned[] = {
        {"mahalanobis", {{"centroids", matrix}, {"cholesky", matrix}}},
        {"lda", {{"weights", matrix}, {"biases", json::parse(R"([-0.0, "-inf", 1e-310])")}}},
        {"logistic", {{"weights", matrix}, {"biases", json::parse(R"([-0.0, "-inf", 1e-310])")}}},
        {"qda",
         {{"centroids", matrix},
          {"cholesky", json::parse(R"([[1, 0, 0], [2, 3, 0], [4, 5, 6], [0.5, 0, 0], ["nan", 1, 0], [1, 1, 1],
                                       [7, 0, 0], [0, 7, 0], [0, 0, 7]])")},
          {"biases", json::parse(R"([-0.0, "-inf", 1e-310])")}}},
    };
    for (const auto& readout : sectioned) {
        SCOPED_TRACE(readout.readout);
        // Every readout starts from a new model, so that sections added for the one before, such
        // as its centroids, cannot remain and change what is read.
        json model = json::parse(QuorinTool::ModelJson(RandomModel(6, program)));
        model["readout"] = readout.readout;
        for (const auto& section : readout.sections) model[section.first] = section.second;
        const std::string written = QuorinTool::ModelJson(QuorinTool::ParseModel(model.dump(), "m.json"));
        // The non-finite entries are written as strings, so they compare equal here, where a NaN
        // held as a number would differ from itself. The text comparison after it also covers
        // signs of zero and how numbers are spelled.
        for (const auto& section : readout.sections) EXPECT_EQ(json::parse(written)[section.first], section.second);
        EXPECT_EQ(QuorinTool::ModelJson(QuorinTool::ParseModel(written, "m.json")), written);
    }
}

TEST_F(ToolModelFileTest, RefusesModelsItCannotUse) {
    std::unique_ptr<Program> program;
    const json valid = json::parse(QuorinTool::ModelJson(RandomModel(6, program)));
    // Each edit breaks one rule in an otherwise valid model, paired with the message expected for
    // it. An edit that broke two rules would tie the test to the order of the reader's checks.
    const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
        {[](json& m) { m = json::array(); }, "not a quorin model (no \"format\": \"quorin-model\")"},
        {[](json& m) { m["format"] = "other"; }, "not a quorin model (no \"format\": \"quorin-model\")"},
        {[](json& m) { m["formatVersion"] = 3; }, "model format version 3, but this tool reads 1 and 2"},
        // An ensemble holds its members' programs and readouts, not its own.
        {[](json& m) { m["formatVersion"] = 2; }, "the model has no \"combine\""},
        {[](json& m) {
             m["formatVersion"] = 2;
             m["combine"] = "median";
         },
         "\"combine\" is \"median\", which this tool does not know"},
        {[](json& m) {
             m["formatVersion"] = 2;
             m["combine"] = "vote";
             m["members"] = json::array();
         },
         "\"members\" must be an array of at least one member"},
        {[](json& m) {
             m["formatVersion"] = 2;
             m["combine"] = "vote";
             // The copy is taken before the members are set, so neither member contains members of
             // its own. The second lacks its program, and the message calls it member 2 because
             // members are counted from 1.
             json second = m;
             second.erase("program");
             m["members"] = json::array({m, second});
         },
         "member 2: the member has no \"program\""},
        {[](json& m) { m.erase("program"); }, "the model has no \"program\""},
        {[](json& m) { m["features"] = json::array(); }, "\"features\" is empty"},
        {[](json& m) { m["registers"] = 0; }, "\"registers\" must be 1 to 1000"},
        {[](json& m) { m["scaling"]["width"].erase(0); },
         "\"scaling\" must hold one minimum and one width per feature"},
        {[](json& m) { m["data"]["columns"][0] = "renamed"; },
         "\"data\".columns are not the features, the class column and the ignored columns"},
        {[](json& m) { m["data"]["ignoredColumns"] = {"elsewhere"}; },
         "\"data\".columns are not the features, the class column and the ignored columns"},
        {[](json& m) { m["data"]["ignoredColumns"] = "id"; }, "\"data\".ignoredColumns is not an array"},
        {[](json& m) {
             // The program has six instructions, so index 0 exists whatever was drawn. The message
             // counts instructions from 1 and thus names this one instruction 1.
             m["program"]["instructions"][0]["first"] = {{"memory", 1}};
         },
         "instruction 1.first has the unknown kind \"memory\""},
        {[](json& m) { m["program"]["instructions"][0]["destination"] = -1; },
         "instruction 1.destination is not an unsigned integer"},
        {[](json& m) {
             m["program"]["instructions"][0]["second"] = {{"constant", "1"}};
         },
         "instruction 1.second.constant is not a number"},
        {[](json& m) { m["program"]["instructions"][0].erase("intron"); }, "instruction 1 has no \"intron\""},
        {[](json& m) {
             m["readout"] = "centroid";
             m["centroids"] = json::array({{1, 2, 3}});
         },
         "\"centroids\" must hold a row per class"},
        {[](json& m) {
             m["readout"] = "centroid";
             // The last row is one value short of the three output registers. Unlike instructions,
             // rows and values are counted from 0 in the messages, so the third row is reported as
             // [2].
             m["centroids"] = json::array({{1, 2, 3}, {4, 5, 6}, {7, 8}});
         },
         "\"centroids\"[2] must hold a value per output register"},
        {[](json& m) {
             m["readout"] = "centroid";
             m["centroids"] = json::array({{1, 2, 3}, {4, 5, 6}, {7, 8, "x"}});
         },
         "\"centroids\"[2][2] is neither a number nor \"nan\", \"inf\", \"-inf\""},
        {[](json& m) { m["readout"] = "centroid"; }, "\"centroids\" must hold a row per class"},
        {[](json& m) {
             m["readout"] = "mahalanobis";
             m["centroids"] = json::array({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
             // Two rows are given where the three output registers call for three.
             m["cholesky"] = json::array({{1, 0, 0}, {0, 1, 0}});
         },
         "\"cholesky\" must hold 3 rows"},
        {[](json& m) {
             m["readout"] = "lda";
             m["weights"] = json::array({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
         },
         "\"biases\" must hold a value per class"},
        {[](json& m) {
             m["readout"] = "lda";
             m["weights"] = json::array({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
             m["biases"] = json::array({1, 2, "x"});
         },
         "\"biases\"[2] is neither a number nor \"nan\", \"inf\", \"-inf\""},
        {[](json& m) { m["readout"] = "nearest"; }, "\"readout\" is \"nearest\", which this tool does not know"},
        {[](json& m) { m["readoutFeatures"] = "yes"; }, "\"readoutFeatures\" must be true or false"},
        {[](json& m) { m["readoutFeatures"] = true; },
         "\"readoutFeatures\" is true, but readout \"largest\" reads the class registers alone"},
        // Beside the features, the readout reads more values than the
        // output registers.
        {[](json& m) {
             m["readout"] = "lda";
             m["readoutFeatures"] = true;
             // The rows would fit the three output registers alone, but with the four iris
             // features beside them a row needs 3 + 4 = 7 values.
             m["weights"] = json::array({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
             m["biases"] = json::array({1, 2, 3});
         },
         "\"weights\"[0] must hold 7 values"},
        {[](json& m) { m["temperature"] = 0; }, "\"temperature\" must be a number above 0"},
    };
    for (const auto& c : cases) {
        // The edit is applied to a copy, so the cases do not build on one another and can be added
        // or moved freely.
        json edited = valid;
        c.first(edited);
        try {
            QuorinTool::ParseModel(edited.dump(), "m.json");
            // Reached when nothing was thrown. The failure is recorded without ending the test, so
            // the remaining cases still run.
            ADD_FAILURE() << "accepted; expected " << c.second;
        } catch (const ModelError& e) {
            // The whole message is compared, including the source name in front, so a refusal for
            // another reason does not pass as the expected one.
            EXPECT_EQ(std::string(e.what()), "m.json: " + c.second);
        }
    }
    // Text cut off in the middle must surface as a ModelError too, not as the JSON library's own
    // exception, so that callers have one type to catch.
    EXPECT_THROW(QuorinTool::ParseModel("{\"format\": ", "m.json"), ModelError);
}

TEST(ToolSummaryTest, FeatureNamesFollowTheLinesThatReadThem) {
    const std::vector<std::string> names = {"length", "width"};
    // Names come in the order in which the line first reads them, each once, and a line that is
    // commented out gets them as well. A bare cf without an index, as in the signature, is no
    // read. With several lines, the note goes to the end of the line that reads the feature, not
    // to the end of the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\tr[0] = cf[1] + cf[0];", "\tr[0] = cf[1] + cf[0];  // cf[1] width, cf[0] length"},
        {"\t//r[0] = cf[1] + cf[1];", "\t//r[0] = cf[1] + cf[1];  // cf[1] width"},
        {"\tif(cf[7] < r[1])", "\tif(cf[7] < r[1])"},  // no such feature: nothing to name
        {"\tr[1] = r[0] + 0.5;", "\tr[1] = r[0] + 0.5;"},
        {"void Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {",
         "void Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {"},
        {"a cf[0]\nb\n}", "a cf[0]  // cf[0] length\nb\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuorinTool::WithFeatureNames(c.first, names), c.second);
}

}  // namespace
