/*
 * Runs the same seeded work with packed breeding and on instruction objects and expects equal
 * results, down to the written text. The first half compares whole evolutions: RunFiles returns
 * the logs of one run, and PackingOff puts the second run of each pair on objects. The second half
 * takes single programs, copies them into packed form through PackedCopyTest::Packed, and prints,
 * evaluates, edits or reads them beside their original. The breeding switch and the random
 * generator are shared by all runs, so runs must follow one another and each one seeds anew.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Quorin.h"
#include "RunFolderSupport.h"
#include "TestSupport.h"
#include "threads/ThreadedPopulation.h"

// The library's breeding holds its own programs' instructions packed, as
// plain records, until something asks for the instruction objects. Nothing
// may show it: these cases compare runs, texts, edits and evaluations with
// breeding on instruction objects.

namespace {

using namespace Quorin;
typedef MultiClassProgram<double> Program;
typedef GenerationalTournamentPopulation<Program, double> Population;

/// Breeds on instruction objects while alive.
class PackingOff {
public:
    PackingOff() { detail::packedBreedingEnabled = false; }
    // Sets the flag to true rather than to its earlier value, so of two nested objects the inner
    // one's end would already switch packing on again.
    ~PackingOff() { detail::packedBreedingEnabled = true; }
};

/// An instruction of a caller's own class: never packed.
class OwnInstruction : public Instruction<double> {
public:
    // Copies only the Instruction part of the source, so an instruction of another class can be
    // turned into this one with the same content.
    explicit OwnInstruction(const Instruction<double>& source) : Instruction<double>(source) {}
    // Keeps the class through copies. Without this override a cloned program would lose the type
    // that the dynamic_cast at the end of EditsThroughTheObjectsStayWithTheirProgram looks for.
    // The caller owns the result.
    Instruction<double>* Clone() const override { return new OwnInstruction(*this); }
};

/// A caller's population that, between generations, edits programs through
/// the raw instruction lists: it mutates one through a kept pointer, gives
/// another an instruction of its own class, and reads a third.
template <class Base>
class EditingPopulation : public Base {
public:
    using Base::Base;
    bool edits = false;

    void IteratePopulation() override {
        Base::IteratePopulation();
        // The edits below reach up to index 7, so they need at least 8 programs.
        if (!edits || this->Size() < 8) return;
        std::vector<Instruction<double>*>& mutated = this->programs[3]->RawAccessToTheInternalInstructions();
        if (!mutated.empty()) {
            mutated.front()->Mutate();
            // The mutation went through a bare pointer that the program does not see, so its
            // fitness status is cleared by hand; otherwise a fitness from before the edit could
            // count as current.
            this->programs[3]->FitnessStatusReference() = false;
        }
        std::vector<Instruction<double>*>& own = this->programs[5]->RawAccessToTheInternalInstructions();
        if (!own.empty()) {
            // The copy must exist before the original is deleted, since it is made from it.
            // release() then hands it to the list, which holds plain owning pointers. The content
            // stays the same, so the fitness status is left alone here.
            std::unique_ptr<Instruction<double>> replacement(new OwnInstruction(*own.back()));
            delete own.back();
            own.back() = replacement.release();
        }
        read += this->programs[7]->ConstRawAccessToTheInternalInstructions().size();
    }

    std::size_t read = 0;
};

// One row of the comparison table: what RunFiles varies between runs. Everything else, such as
// sizes, cases and log names, is fixed there.
struct Setting {
    const char* name;
    unsigned registers;  ///< output registers; working registers come on top
    unsigned workingRegisters;
    bool allOperations;
    double marginWeight;
    bool centroid;
    unsigned threads;  ///< 0: the population without the threads layer
    bool edits;
};

/// A whole run's files: name to contents.
std::map<std::string, std::string> RunFiles(const Setting& setting, unsigned seed) {
    // Has to come before the run and outlive it: the log names below carry no folder, yet the
    // files are read back from this one.
    QuorinTest::TempDirectory folder;
    // The total covers both kinds of register: 3 output and 2 working registers make 5, and
    // numOutputRegisters then marks 3 of them as outputs. Without working registers that field
    // keeps the value MakeConfig gave it.
    std::unique_ptr<Config<double>> config = QuorinTest::MakeConfig(setting.registers + setting.workingRegisters, 4);
    if (setting.workingRegisters > 0) config->numOutputRegisters = setting.registers;
    if (setting.allOperations)
        for (std::size_t row = 2; row < OperationTable<double>::size; ++row)
            config->operationFactories->AddElement(OperationTable<double>::Rows()[row].factory, 1);
    config->marginWeight = setting.marginWeight;
    config->centroidFitness = setting.centroid;
    config->populationSize = 120;
    config->numGenerations = 15;
    config->minInitialSize = 2;
    config->maxInitialSize = 12;
    config->maxProgramSize = 20;
    config->populationLogInterval = 5;
    config->solutionThreshold = -1;  // every generation runs
    config->statisticsLogName = "statistics";
    config->populationLogPrefix = "population";
    FitnessEnvironment<double> environment(config.get());
    // Four features per case, matching the 4 passed to MakeConfig, and two cases for each of the
    // classes 0, 1 and 2 in the fourth field. Three classes need the three or more output
    // registers that every setting has.
    const std::vector<std::string> lines = {"a 0 0 0 x 5.1 3.5 1.4 0.2", "a 0 0 1 y 7.0 3.2 4.7 1.4",
                                            "a 0 0 2 z 6.3 3.3 6.0 2.5", "a 0 0 0 x 4.9 3.0 1.4 0.2",
                                            "a 0 0 1 y 6.4 3.2 4.5 1.5", "a 0 0 2 z 5.8 2.7 5.1 1.9"};
    for (const std::string& line : lines) environment.AddCase(new MultiClassFitnessCase<double>(line));
    // Seeded right before the population is built, so that both runs of a pair draw the same
    // numbers from the start. Without it the second run would go on where the first had stopped.
    Rand::Init(seed);
    // The threads layer is a different base class, not an option, so the two cases need separate
    // objects and repeat the same steps.
    if (setting.threads == 0) {
        EditingPopulation<Population> population(config.get());
        population.edits = setting.edits;
        population.Evolve(environment);
    } else {
        EditingPopulation<ThreadedPopulation<Population>> population(config.get());
        population.edits = setting.edits;
        population.SetThreads(setting.threads);
        population.Evolve(environment);
    }
    // The population has been destroyed at the end of its branch by now, while the folder still
    // exists until the return.
    return QuorinTest::RunFolderFiles(folder.Path());
}

TEST(PackedProgramTest, ARunWritesTheSameLogsAsOnInstructionObjects) {
    const Setting settings[] = {
        {"addition and if-less-than", 3, 0, false, 0, false, 0, false},
        {"every operation, working registers", 3, 2, true, 0, false, 0, false},
        {"margin fitness", 3, 1, true, 0.5, false, 0, false},
        {"centroid fitness", 4, 0, true, 0, true, 0, false},
        {"three threads", 3, 2, true, 0, false, 3, false},
        {"a caller's edits between generations", 3, 1, true, 0, false, 0, true},
        {"a caller's edits, two threads", 3, 0, false, 0, false, 2, true},
    };
    for (const Setting& setting : settings) {
        for (unsigned seed : {1u, 2u}) {
            const std::map<std::string, std::string> packed = RunFiles(setting, seed);
            // Declared after the packed run and destroyed at the end of the loop body, so the next
            // seed starts with packing on again.
            PackingOff off;
            const std::map<std::string, std::string> objects = RunFiles(setting, seed);
            // Keeps two empty maps from passing as equal. Five fits one statistics log, the
            // initial population and one dump for each 5 of the 15 generations.
            EXPECT_EQ(packed.size(), 5u) << setting.name;
            EXPECT_EQ(packed, objects) << setting.name << ", seed " << seed;
        }
    }
}

class PackedCopyTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        Seeded::SetUp();
        config = QuorinTest::MakeConfig(3, 2);
        for (std::size_t row = 2; row < OperationTable<double>::size; ++row)
            config->operationFactories->AddElement(OperationTable<double>::Rows()[row].factory, 1);
        // The environment is given a bare pointer to the config. The config member is declared
        // first and so is destroyed last.
        environment.reset(new FitnessEnvironment<double>(config.get()));
        // Classes go round 0, 1, 2, four cases each; the first feature rises from -2 to 1.3 and
        // the second falls from 1 to 1/12.
        for (unsigned c = 0; c < 12; ++c)
            environment->AddCase(new MultiClassFitnessCase<double>(c % 3, {0.3 * c - 2, 1.0 / (c + 1)}));
    }

    // Only for sources made of the library's own instructions: the copy constructor's tag is a
    // request, and a program with a foreign instruction comes out as objects, which fails the
    // check here.
    std::unique_ptr<Program> Packed(const Program& source) {
        std::unique_ptr<Program> copy(new Program(source, detail::PackedCopy()));
        EXPECT_TRUE(detail::PackedAccess::IsPacked<double>(*copy));
        return copy;
    }

    std::unique_ptr<Config<double>> config;
    std::unique_ptr<FitnessEnvironment<double>> environment;
};

TEST_F(PackedCopyTest, APackedCopyReadsEvaluatesAndUnpacksAsTheObjectsDo) {
    Program original(40, config.get());
    // Evaluated before it is copied, so that the copy is compared with marks and an effective size
    // that come from a real evaluation.
    original.UpdateFitness(*environment);
    std::unique_ptr<Program> packed = Packed(original);
    EXPECT_EQ(packed->ToString(true, true), original.ToString(true, true));
    EXPECT_EQ(packed->Size(), original.Size());
    EXPECT_EQ(packed->EffectiveSize(), original.EffectiveSize());
    // Described as the objects are, and still packed afterwards.
    EXPECT_TRUE(Quorin::DescribeProgram<double>(*packed) == Quorin::DescribeProgram<double>(original));
    EXPECT_TRUE(detail::PackedAccess::IsPacked<double>(*packed));

    // Evaluated packed and after unpacking: the same fitness, registers and marks.
    std::unique_ptr<Program> evaluated = Packed(Program(original));
    evaluated->UpdateFitness(*environment);
    EXPECT_TRUE(detail::PackedAccess::IsPacked<double>(*evaluated));
    // Compared exactly, not within a tolerance: the packed evaluation has to reach the very same
    // doubles.
    EXPECT_EQ(evaluated->Fitness(), original.Fitness());
    EXPECT_EQ(evaluated->OutputRegisters().values, original.OutputRegisters().values);
    EXPECT_EQ(evaluated->ToString(true, true), original.ToString(true, true));

    // The virtual path unpacks and gives the same.
    QuorinTest::VirtualPathProgram virtualPath(*Packed(original));
    // The packed program it was built from was a temporary and is gone already, so this one must
    // stand on its own data.
    virtualPath.UpdateFitness(*environment);
    EXPECT_EQ(virtualPath.Fitness(), original.Fitness());

    // A public copy of a packed program holds objects of the same texts.
    Program objects(*packed);
    EXPECT_FALSE(detail::PackedAccess::IsPacked<double>(objects));
    EXPECT_EQ(objects.ToString(true, true), original.ToString(true, true));
    EXPECT_EQ(QuorinTest::IntronFlags(objects), QuorinTest::IntronFlags(original));
}

// Constants are printed with six significant digits, where rounding can change the notation:
// 999999.4 gives 999999, but 999999.5 gives 1e+06.
TEST_F(PackedCopyTest, PackedTextsPrintEveryConstantAsTheObjectsDo) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Where six significant digits round up into a longer number or another
    // notation, the extremes, and any bits at all.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1e-5,
                                  0.0001,
                                  9.99999e-5,
                                  9.999995e-5,
                                  123456,
                                  999999.5,
                                  999999.4,
                                  1e6,
                                  1e16,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  infinity,
                                  -infinity,
                                  nan,
                                  -nan,
                                  0.1 + 0.2,
                                  -1.5};
    // A fixed seed, so a failing bit pattern comes back on the next run. It is separate from Rand
    // and leaves the library's draws alone.
    std::mt19937_64 random(7);
    for (int k = 0; k < 2000; ++k) {
        const std::uint64_t bits = random();
        double value;
        // Copies the bits instead of converting the number, so subnormals, infinities and NaNs
        // with odd payloads can turn up too.
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    Program original(0, config.get());
    std::vector<Instruction<double>*>& list = original.RawAccessToTheInternalInstructions();
    for (std::size_t i = 0; i < values.size(); ++i) {
        IInstructionOperation<double>* operation =
            i % 2 ? static_cast<IInstructionOperation<double>*>(new InstructionOperationPlus<double>())
                  : new InstructionOperationIflt<double>();
        // Register i % 3 and feature i % 2 stay within the 3 registers and 2 features of the
        // config, because this program is evaluated further down.
        list.push_back(new Instruction<double>(config.get(), operation,
                                               new InstructionArgumentRegister<double>(config.get(), unsigned(i % 3)),
                                               new InstructionArgumentConstant<double>(config.get(), values[i]),
                                               new InstructionArgumentFeature<double>(config.get(), unsigned(i % 2))));
    }
    std::unique_ptr<Program> packed = Packed(original);
    EXPECT_EQ(packed->ToString(true, true), original.ToString(true, true));
    // Once evaluated, the objects' texts are written from what was read of
    // their parts.
    original.UpdateFitness(*environment);
    std::string lines;
    for (const Instruction<double>* instruction : original.ConstRawAccessToTheInternalInstructions())
        lines += "\t" + instruction->ToString(true) + "\n";
    // Searched for rather than compared whole, as the program's text may hold more than its
    // instruction lines.
    EXPECT_NE(original.ToString(false, true).find(lines), std::string::npos);
    packed = Packed(original);
    // Streams print with the global locale's punctuation.
    const std::locale previous = std::locale::global(QuorinTest::DecimalCommaLocale());
    const std::string packedText = packed->ToString(false, false);
    const std::string objectsText = original.ToString(false, false);
    // Put back before the checks, so that neither their messages nor later tests run under the
    // decimal comma.
    std::locale::global(previous);
    EXPECT_EQ(packedText, objectsText);
    // Shows that the comma locale really took effect, through the -1.5 among the values; with
    // points in both texts the comparison above would prove nothing about it.
    EXPECT_NE(objectsText.find("-1,5"), std::string::npos);
}

TEST_F(PackedCopyTest, PackedTextsPrintEveryIndexAndOperationAsTheObjectsDo) {
    // Indices of one digit, more, and the largest; every operation, plain
    // and commented out.
    const std::vector<unsigned> indices = {0, 9, 10, 99, 100, 65536, 4294967295u};
    // Only printed, never evaluated: the indices go far beyond the config's 3 registers and 2
    // features.
    Program original(0, config.get());
    std::vector<Instruction<double>*>& list = original.RawAccessToTheInternalInstructions();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        for (const OperationRow<double>& row : OperationTable<double>::Table()) {
            const unsigned index = indices[i];
            // Pairs each index with one three places on, wrapping round: 0 goes with 99, and
            // 4294967295 with 10. The two always differ, so swapped arguments would show in the
            // text.
            const unsigned other = indices[(i + 3) % indices.size()];
            list.push_back(new Instruction<double>(config.get(), row.factory(config.get()),
                                                   new InstructionArgumentRegister<double>(config.get(), index),
                                                   new InstructionArgumentFeature<double>(config.get(), other),
                                                   new InstructionArgumentRegister<double>(config.get(), index)));
            // Counted after the push, so the first instruction stays plain, the second is marked,
            // and so on in turn.
            list.back()->isIntron = list.size() % 2 == 0;
        }
    }
    std::unique_ptr<Program> packed = Packed(original);
    EXPECT_EQ(packed->ToString(true, true), original.ToString(true, true));
    EXPECT_EQ(packed->ToString(false, false), original.ToString(false, false));
}

TEST_F(PackedCopyTest, EditsThroughTheObjectsStayWithTheirProgram) {
    Program original(20, config.get());
    std::unique_ptr<Program> first = Packed(original);
    std::unique_ptr<Program> second = Packed(*first);
    const std::string text = original.ToString(true, true);

    // Asking for the objects unpacks one program for good.
    std::vector<Instruction<double>*>& list = second->RawAccessToTheInternalInstructions();
    EXPECT_FALSE(detail::PackedAccess::IsPacked<double>(*second));
    // Stays valid when the list shrinks below, since erasing moves the pointers and not the
    // instructions.
    Instruction<double>* kept = list[4];
    for (int i = 0; i < 5; ++i) kept->Mutate();
    // The list does not free what it points to, so the instruction is deleted first, while its
    // slot still names it, and the dangling slot is erased next.
    delete list[7];
    list.erase(list.begin() + 7);
    EXPECT_EQ(first->ToString(true, true), text);
    EXPECT_NE(second->ToString(true, true), text);

    // A packed copy of the edited program has its edits; later edits of the
    // kept instruction stay with the program it belongs to.
    std::unique_ptr<Program> third = Packed(*second);
    const std::string edited = second->ToString(true, true);
    EXPECT_EQ(third->ToString(true, true), edited);
    kept->Mutate();
    EXPECT_EQ(third->ToString(true, true), edited);
    EXPECT_NE(second->ToString(true, true), edited);

    // An instruction of a caller's own class is never packed.
    std::vector<Instruction<double>*>& own = second->RawAccessToTheInternalInstructions();
    std::unique_ptr<Instruction<double>> replacement(new OwnInstruction(*own[0]));
    delete own[0];
    own[0] = replacement.release();
    // Built directly and not through Packed, which expects a packed result. One foreign
    // instruction is enough to keep the whole copy on objects.
    Program objects(*second, detail::PackedCopy());
    EXPECT_FALSE(detail::PackedAccess::IsPacked<double>(objects));
    EXPECT_EQ(objects.ToString(true, true), second->ToString(true, true));
    EXPECT_NE(dynamic_cast<OwnInstruction*>(objects.RawAccessToTheInternalInstructions()[0]), nullptr);
}

TEST_F(PackedCopyTest, ReadersOnSeveralThreadsSeeOneListOfObjects) {
    Program original(30, config.get());
    std::unique_ptr<Program> packed = Packed(original);
    const Program& shared = *packed;
    // Sized before the threads start and written one slot per thread, so the readers need no lock.
    // The slot number is captured by value because the loop goes on changing it.
    std::vector<const std::vector<Instruction<double>*>*> seen(4);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t)
        readers.emplace_back([&, t] { seen[t] = &shared.ConstRawAccessToTheInternalInstructions(); });
    for (std::thread& reader : readers) reader.join();
    // Equal addresses mean that the first requests, made at the same time, all ended at one list
    // and no reader holds one that was replaced.
    for (const auto* list : seen) EXPECT_EQ(list, seen.front());
    EXPECT_EQ(seen.front()->size(), 30u);
    EXPECT_EQ(shared.ToString(true, true), original.ToString(true, true));
}

}  // namespace
