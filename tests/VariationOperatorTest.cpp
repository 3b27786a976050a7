/*
 * Checks the mutation and crossover operators of a population by predicting each offspring
 * exactly. Parents are built as strings of letters, one per instruction, so moved, replaced and
 * new instructions can be read off the result. A test replays an operator's random draws on the
 * same seed, works out the expected letters with plain string edits, then reseeds and runs the
 * real operator. Comparing the next raw draw afterwards shows whether the operator used exactly
 * the predicted number of draws. Both sides share the global `std::rand` sequence, so the order of
 * seeding, predicting and breeding matters throughout.
 */
#include "Population.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::RawDrawAfter;

namespace {

typedef MultiClassProgram<double> Program;
// Points to a const operator inherited from the population base, so one type serves both the
// scripted population and the tournament population. The returned raw pointer belongs to the
// caller; the tests wrap it in a `unique_ptr` or delete it.
typedef Program* (IPopulation<Program, double>::*Operator)() const;

/// An argument that prints as one letter, so that an instruction reads
/// "r[0] = A + A;" and the segments an operator moves can be followed.
class LetterArgument : public IInstructionArgument<double> {
public:
    explicit LetterArgument(char value) : letter(value) {}
    double Value(const FitnessEnvironment<double>&) const override { return 0; }
    // The copy keeps its letter, so an instruction that was cloned from a parent can still be
    // traced to it.
    IInstructionArgument<double>* Clone() const override { return new LetterArgument(*this); }
    std::string ToString() const override { return std::string(1, letter); }
    int ArgumentType() const override { return 0; }
    // Letters have no meaningful index, so a caller that asks for one gets a thrown string rather
    // than an invented number.
    unsigned ArgumentIndex() const override { throw std::string("LetterArgument has no index."); }

private:
    char letter;
};

/// The letter of the next argument made by the configuration; every
/// instruction an operator creates reads N.
char nextLetter = 'N';
// Reads the global at the moment of the call, which lets a test choose the letter of each
// instruction just before creating it.
IInstructionArgument<double>* NextLetter(Config<double>*) { return new LetterArgument(nextLetter); }
IInstructionOperation<double>* FailingOperation(Config<double>*) { throw std::string("factory failed"); }

/// Parents picked by a fixed script of indices, without random draws.
class Scripted : public IPopulation<Program, double> {
public:
    explicit Scripted(Config<double>* configuration) : IPopulation<Program, double>(configuration) {}
    void Adopt(std::unique_ptr<Program> program) {
        // The pointer is stored before it is released, so the program is still owned by `program`
        // if `push_back` throws.
        programs.push_back(program.get());
        program.release();
    }
    void IteratePopulation() override {}
    Program* At(unsigned i) const { return ProgramAt(i); }
    // Hands out parents in script order and starts over at the end, so {0, 1} gives 0, 1, 0, 1 and
    // so on. The script must not be empty, because its size is the divisor. An index past the last
    // program yields null.
    Program* SelectProgByFitness() const override {
        const unsigned index = script[picks % script.size()];
        ++picks;
        return index < programs.size() ? ProgramAt(index) : nullptr;
    }

    std::vector<unsigned> script{0, 1};
    // Mutable because selection is const. It counts picks since the last reset, which also reveals
    // whether an operator went back for new parents.
    mutable unsigned picks = 0;
};

/// Replays the raw draws behind `Rand::Int` after a seed value and counts them.
class Draws {
public:
    // Reseeds the global generator, so creating an object abandons any sequence in progress; code
    // that runs afterwards has to seed again.
    explicit Draws(unsigned seed) { std::srand(seed); }
    unsigned Int(unsigned n) {
        // A range of zero gives 0 without touching the generator, whereas a range of one also
        // gives 0 but uses up a draw. The predicted counts depend on this difference.
        if (n == 0) return 0;
        ++count;
        return static_cast<unsigned>(std::rand()) % n;
    }
    void Skip(unsigned n) {
        // The values are discarded; a range of one is enough to advance the generator and the
        // count.
        for (unsigned i = 0; i < n; ++i) Int(1);
    }
    unsigned count = 0;
};

/// Draws of one new instruction under the fixture's configuration: the
/// operation, the destination and the two sources.
const unsigned instructionDraws = 4;

// Removes one randomly placed letter at a time, and each draw ranges over the length left at that
// point. Going from 5 letters to 3 draws from 5 and then from 4; a string that already fits draws
// nothing.
void Cull(std::string& letters, unsigned size, Draws& draws) {
    while (letters.size() > size) letters.erase(draws.Int(static_cast<unsigned>(letters.size())), 1);
}

/// The offspring of CrossoverFree: a segment of `first` removed and a
/// segment of `second` inserted in reverse; an empty parent gives an empty
/// segment without a draw.
std::string FreeOffspring(std::string first, const std::string& second, unsigned maxSize, Draws& draws) {
    const unsigned n = static_cast<unsigned>(first.size()), m = static_cast<unsigned>(second.size());
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (n > 0) {
        // With two or more instructions the segment never starts at the last one, since `a` is at
        // most n - 2. With a single instruction the range is zero, so `a` is 0 without a draw.
        a = draws.Int(n - 1);
        // The end is exclusive and lies in a + 1 to n, so a parent that is not empty always
        // contributes at least one instruction.
        b = a + 1 + draws.Int(n - a);
    }
    if (m > 0) {
        c = draws.Int(m - 1);
        d = c + 1 + draws.Int(m - c);
    }
    std::string donated = second.substr(c, d - c);
    std::reverse(donated.begin(), donated.end());
    // For "ABCD" with a = 1, b = 3 and "VWXYZ" with c = 0, d = 2, the donated "VW" is turned into
    // "WV" and the result is "AWVD".
    first.replace(a, b - a, donated);
    Cull(first, maxSize, draws);
    return first;
}

class VariationOperatorTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        nextLetter = 'N';
        // One register and one operation leave the sources as the only thing that tells
        // instructions apart, which is why the letters alone can describe a program.
        config.numRegisters = 1;
        config.argumentFactories->AddElement(NextLetter, 1.0);
        config.operationFactories->AddElement(InstructionOperationPlus<double>::Generate, 1.0);
        // Large enough that no offspring is culled unless a test lowers it.
        config.maxProgramSize = 100;
        population.reset(new Scripted(&config));  // populationSize 0: no programs of its own
    }

    /// A program of one instruction per letter, fitness current.
    std::unique_ptr<Program> Build(const std::string& letters) {
        // Starts with no instructions; the loop appends them one by one.
        std::unique_ptr<Program> program(new Program(0, &config));
        for (char letter : letters) {
            // Must be set before the instruction is constructed, since its sources are made by the
            // factory that reads this letter. Both sources get the same one.
            nextLetter = letter;
            std::unique_ptr<Instruction<double>> instruction(new Instruction<double>(&config));
            program->RawAccessToTheInternalInstructions().push_back(instruction.get());
            instruction.release();
        }
        // Restored so that whatever an operator creates later reads N and stands out from the
        // parents' letters.
        nextLetter = 'N';
        // Starting from a current fitness gives the check for a stale offspring something to
        // distinguish.
        program->FitnessStatusReference() = true;
        return program;
    }

    // The position in the list becomes the index that the script refers to.
    void Parents(const std::vector<std::string>& parents) {
        for (const std::string& letters : parents) population->Adopt(Build(letters));
    }

    /// One letter per instruction; an instruction whose two sources differ
    /// shows as "(xy)".
    static std::string Letters(const IProgram<double>& program) {
        // Only the sources are shown. An instruction with sources A and A reads "A", one with A
        // and N reads "(AN)".
        std::string letters;
        for (const Instruction<double>* instruction : program.ConstRawAccessToTheInternalInstructions()) {
            const std::string first = instruction->FirstArgument()->ToString();
            const std::string second = instruction->SecondArgument()->ToString();
            letters += first == second ? first : "(" + first + second + ")";
        }
        return letters;
    }

    /// Every program of the population with its fitness status.
    std::string Snapshot() const {
        std::string text;
        for (unsigned i = 0; i < population->Size(); ++i) {
            Program* program = population->At(i);
            text += Letters(*program) + (program->FitnessStatusReference() ? "+ " : "- ");
        }
        return text;
    }

    /// Runs `breed` on seed values 1 to 40 and compares the offspring, the
    /// number of draws and the number of parent picks with `expect`, which
    /// replays the draws. The parents must stay as they were.
    void CheckOverSeeds(Operator breed, unsigned picks, const std::function<std::string(Draws&)>& expect) {
        const std::string before = Snapshot();
        for (unsigned seed = 1; seed <= 40; ++seed) {
            Draws draws(seed);
            // The prediction is completed first because it consumes the same global generator that
            // the operator will use.
            const std::string expected = expect(draws);
            population->picks = 0;
            // Returns to the start of the sequence, so the operator sees the very draws that were
            // just replayed.
            Rand::Init(seed);
            // `unique_ptr` has no `->*`, hence the call through `get()`.
            std::unique_ptr<Program> offspring((population.get()->*breed)());
            // Taken directly after breeding, before anything else can draw. It equals the raw draw
            // after `draws.count` steps only if the operator consumed that many.
            const int next = std::rand();
            EXPECT_EQ(Letters(*offspring), expected) << "seed " << seed;
            EXPECT_EQ(next, RawDrawAfter(seed, draws.count)) << "seed " << seed;
            EXPECT_EQ(population->picks, picks) << "seed " << seed;
            EXPECT_FALSE(offspring->FitnessStatusReference()) << "seed " << seed;
            EXPECT_EQ(Snapshot(), before) << "seed " << seed;
        }
    }

    Config<double> config;
    std::unique_ptr<Scripted> population;
};

TEST_F(VariationOperatorTest, MacroMutationReplacesOneInstruction) {
    Parents({"ABCD"});
    CheckOverSeeds(&Scripted::MacroMutation, 1, [](Draws& draws) {
        std::string letters = "ABCD";
        // The position is drawn before the new instruction, so five draws are used in all.
        // Position 2 gives "ABND".
        letters[draws.Int(4)] = 'N';
        draws.Skip(instructionDraws);
        return letters;
    });
}

TEST_F(VariationOperatorTest, MicroMutationMutatesOneInstructionInPlace) {
    // With one register and one operation only a source can change, and its
    // replacement is drawn once.
    Parents({"ABCD"});
    CheckOverSeeds(&Scripted::MicroMutation, 1, [](Draws& draws) {
        const std::string parent = "ABCD";
        const unsigned position = draws.Int(4);
        // Parts 0 and 1 leave the text unchanged and cost no further draw. Part 2 replaces the
        // first source and part 3 the second: at position 1 that gives "A(NB)CD" or "A(BN)CD".
        const unsigned part = draws.Int(4);
        std::string letters;
        for (unsigned i = 0; i < 4; ++i) {
            if (i != position || part < 2) {
                letters += parent[i];
                continue;
            }
            draws.Skip(1);
            letters += part == 2 ? std::string("(N") + parent[i] + ")" : std::string("(") + parent[i] + "N)";
        }
        return letters;
    });
}

TEST_F(VariationOperatorTest, CrossoverFreeInsertsTheDonatedSegmentReversed) {
    Parents({"ABCD", "VWXYZ"});
    CheckOverSeeds(&Scripted::CrossoverFree, 2,
                   [](Draws& draws) { return FreeOffspring("ABCD", "VWXYZ", 100, draws); });
}

TEST_F(VariationOperatorTest, CrossoverFreeCullsToTheMaximumLength) {
    // The four-letter parent already exceeds this limit; only the offspring is cut down to it.
    config.maxProgramSize = 3;
    Parents({"ABCD", "VWXYZ"});
    CheckOverSeeds(&Scripted::CrossoverFree, 2, [](Draws& draws) { return FreeOffspring("ABCD", "VWXYZ", 3, draws); });
}

TEST_F(VariationOperatorTest, CrossoverFreeWithAnEmptyParent) {
    Parents({"", "WXY"});
    CheckOverSeeds(&Scripted::CrossoverFree, 2, [](Draws& draws) { return FreeOffspring("", "WXY", 100, draws); });
    // Swaps the roles: now the first parent loses a segment and the empty one donates nothing, so
    // the offspring can end up empty too.
    population->script = {1, 0};
    CheckOverSeeds(&Scripted::CrossoverFree, 2, [](Draws& draws) { return FreeOffspring("WXY", "", 100, draws); });
}

TEST_F(VariationOperatorTest, CrossoverGACopiesAnEquallyLongSegmentFromAnIndependentPosition) {
    Parents({"ABCD", "WXYZ"});
    CheckOverSeeds(&Scripted::CrossoverGA, 2, [](Draws& draws) {
        std::string letters = "ABCD";
        const unsigned a = draws.Int(4);
        // The length may be zero, as `b` ranges from `a` to 4; the offspring then equals the first
        // parent.
        const unsigned b = a + draws.Int(4 - a + 1);
        const unsigned length = b - a;
        // The range depends on the length so that the donor segment stays inside its parent. With
        // a = 1, b = 3 and c = 2, "BC" is replaced by "YZ" and the result is "AYZD".
        const unsigned c = draws.Int(4 - length + 1);
        letters.replace(a, length, std::string("WXYZ").substr(c, length));
        return letters;
    });
}

TEST_F(VariationOperatorTest, CrossoverHomologousCopiesTheSamePositions) {
    Parents({"ABCD", "WXYZ"});
    CheckOverSeeds(&Scripted::CrossoverHomologous, 2, [](Draws& draws) {
        std::string letters = "ABCD";
        const unsigned a = draws.Int(4);
        const unsigned b = a + draws.Int(4 - a + 1);
        // The same bounds serve both parents, so no third draw is needed: a = 1 and b = 3 give
        // "AXYD".
        letters.replace(a, b - a, std::string("WXYZ").substr(a, b - a));
        return letters;
    });
}

TEST_F(VariationOperatorTest, CrossoversOfUnequalLengthsFallBackToCrossoverFreeWithNewParents) {
    Parents({"ABC", "WXYZ"});
    population->script = {0, 1, 1, 0};  // the fallback's parents come in the other order
    // Four picks are expected: two parents whose lengths differ, then two fresh ones. No draw is
    // spent before the fallback, so the replay begins directly with the free crossover.
    for (Operator breed : {&Scripted::CrossoverGA, &Scripted::CrossoverHomologous})
        CheckOverSeeds(breed, 4, [](Draws& draws) { return FreeOffspring("WXYZ", "ABC", 100, draws); });
}

TEST_F(VariationOperatorTest, AddRandomInstructionInsertsAnywhereThenCulls) {
    Parents({"ABC"});
    for (unsigned maxSize : {100u, 3u}) {
        // The population already exists at this point, so the new limit takes effect only because
        // the operator reads it through the shared configuration.
        config.maxProgramSize = maxSize;
        CheckOverSeeds(&Scripted::AddRandomInstruction, 1, [maxSize](Draws& draws) {
            std::string letters = "ABC";
            // Three instructions offer four places, the one after the last included. Under the
            // limit of 3 one letter is then culled, which may be the new N itself.
            letters.insert(draws.Int(4), "N");
            draws.Skip(instructionDraws);
            Cull(letters, maxSize, draws);
            return letters;
        });
    }
}

TEST_F(VariationOperatorTest, RemoveRandomInstructionRemovesOne) {
    Parents({"ABCD"});
    CheckOverSeeds(&Scripted::RemoveRandomInstruction, 1, [](Draws& draws) {
        std::string letters = "ABCD";
        letters.erase(draws.Int(4), 1);
        return letters;
    });
}

TEST_F(VariationOperatorTest, RemoveRandomInstructionFallsBackToMacroMutationOnOneInstruction) {
    Parents({"A", "WX"});
    // The single instruction "A" is not removed. A second pick supplies "WX" for the macro
    // mutation, and the first parent costs no draw.
    CheckOverSeeds(&Scripted::RemoveRandomInstruction, 2, [](Draws& draws) {
        std::string letters = "WX";
        letters[draws.Int(2)] = 'N';
        draws.Skip(instructionDraws);
        return letters;
    });
}

TEST_F(VariationOperatorTest, EmptyParents) {
    Parents({""});
    // Each pick returns the one empty program, so the crossovers see two parents of equal length
    // zero and stay off the fallback.
    population->script = {0};
    const struct {
        const char* name;
        Operator breed;
        const char* letters;
        unsigned draws;
    } cases[] = {
        {"MacroMutation", &Scripted::MacroMutation, "", 0},
        {"MicroMutation", &Scripted::MicroMutation, "", 0},
        {"CrossoverFree", &Scripted::CrossoverFree, "", 0},
        {"CrossoverGA", &Scripted::CrossoverGA, "", 2},  // segment end and donor start, each Int(1)
        {"CrossoverHomologous", &Scripted::CrossoverHomologous, "", 1},
        {"AddRandomInstruction", &Scripted::AddRandomInstruction, "N", 1 + instructionDraws},
        {"RemoveRandomInstruction", &Scripted::RemoveRandomInstruction, "", 0},
    };
    for (const auto& c : cases) {
        Rand::Init(3);
        std::unique_ptr<Program> offspring((population.get()->*c.breed)());
        const int next = std::rand();
        EXPECT_EQ(Letters(*offspring), c.letters) << c.name;
        EXPECT_EQ(next, RawDrawAfter(3, c.draws)) << c.name;
        EXPECT_FALSE(offspring->FitnessStatusReference()) << c.name;
    }
}

TEST_F(VariationOperatorTest, OffspringOutliveTheirParents) {
    Parents({"ABCD", "WXYZ"});
    std::vector<std::unique_ptr<Program>> offspring;
    for (Operator breed :
         {&Scripted::MacroMutation, &Scripted::MicroMutation, &Scripted::CrossoverFree, &Scripted::CrossoverGA,
          &Scripted::CrossoverHomologous, &Scripted::AddRandomInstruction, &Scripted::RemoveRandomInstruction})
        offspring.emplace_back((population.get()->*breed)());
    std::vector<std::string> texts;
    // The texts are recorded while the parents still exist. Reading them again after the
    // population is destroyed shows that no offspring depends on an instruction owned by a parent.
    for (const auto& program : offspring) texts.push_back(program->ToString(true, true));
    population.reset();
    for (std::size_t i = 0; i < offspring.size(); ++i) EXPECT_EQ(offspring[i]->ToString(true, true), texts[i]);
}

TEST_F(VariationOperatorTest, AFailingNewInstructionLeavesTheParentsAlone) {
    Parents({"ABCD"});
    // The pick counter is not reset between the two operators, so a script of only 0 keeps the
    // second from being sent to an index that has no program.
    population->script = {0};
    const std::string before = Snapshot();
    // Replaced only after the parents are built, because building them needs a working operation
    // factory.
    QuorinTest::ReplaceFactories(config.operationFactories, {FailingOperation});
    ExpectThrowsMessage([&] { delete population->MacroMutation(); }, "factory failed");
    ExpectThrowsMessage([&] { delete population->AddRandomInstruction(); }, "factory failed");
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(VariationOperatorTest, AnEmptyPopulationHasNoParentToGive) {
    typedef GenerationalTournamentPopulation<Program, double> Population;
    // The fixture leaves the population size at 0. The tournament population is used because the
    // scripted one replaces the parent selection that is under test here.
    Population empty(&config);
    const struct {
        const char* name;
        Operator breed;
    } cases[] = {
        {"MacroMutation", &Population::MacroMutation},
        {"MicroMutation", &Population::MicroMutation},
        {"CrossoverFree", &Population::CrossoverFree},
        {"CrossoverGA", &Population::CrossoverGA},
        {"CrossoverHomologous", &Population::CrossoverHomologous},
        {"AddRandomInstruction", &Population::AddRandomInstruction},
        {"RemoveRandomInstruction", &Population::RemoveRandomInstruction},
    };
    for (const auto& c : cases)
        ExpectThrowsMessage([&] { delete (empty.*c.breed)(); },
                            std::string("Quorin::IPopulation::") + c.name + " - no program to select a parent from");
}

/// In a population of one program every pick returns it without a draw, so
/// the crossovers combine the program with itself.
class SingleProgramTest : public VariationOperatorTest {
protected:
    typedef GenerationalTournamentPopulation<Program, double> Population;

    void SetUp() override {
        // The base sets up its scripted population first, so the size of 1 set below does not give
        // that one a program.
        VariationOperatorTest::SetUp();
        config.populationSize = 1;
        config.maxProgramSize = 4;
    }

    /// A population of one program with the instructions of `letters`.
    std::unique_ptr<Population> Single(const std::string& letters) {
        // Set before construction so that the population's own program is created with as many
        // instructions as will be swapped in.
        config.minInitialSize = config.maxInitialSize = static_cast<unsigned>(letters.size());
        std::unique_ptr<Population> single(new Population(&config));
        std::unique_ptr<Program> built = Build(letters);
        // Exchanging the instruction lists leaves each instruction with one owner; the randomly
        // generated ones go away with `built`.
        std::swap(single->GetFittestProgram()->RawAccessToTheInternalInstructions(),
                  built->RawAccessToTheInternalInstructions());
        return single;
    }
};

TEST_F(SingleProgramTest, CrossoverFreeOnOneInstructionDrawsTwice) {
    std::unique_ptr<Population> single = Single("A");
    const Instruction<double>* only = single->GetFittestProgram()->ConstRawAccessToTheInternalInstructions()[0];
    Rand::Init(4);
    std::unique_ptr<Program> offspring(single->CrossoverFree());
    const int next = std::rand();
    // Each parent has one instruction, so its segment start costs nothing and its segment end
    // costs one draw, which makes two for the pair.
    EXPECT_EQ(next, RawDrawAfter(4, 2));
    EXPECT_EQ(Letters(*offspring), "A");
    // The text is the same, but the instruction must be a separate object, since parent and
    // offspring are destroyed independently.
    EXPECT_NE(offspring->ConstRawAccessToTheInternalInstructions()[0], only);
}

TEST_F(SingleProgramTest, CrossoversWithItselfNeverFallBack) {
    std::unique_ptr<Population> single = Single("ABCD");
    const Program* parent = single->GetFittestProgram();
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Rand::Init(seed);
        std::unique_ptr<Program> homologous(single->CrossoverHomologous());
        int next = std::rand();
        EXPECT_EQ(next, RawDrawAfter(seed, 2));
        // Copying positions of a program onto themselves changes nothing, whatever segment is
        // drawn.
        EXPECT_EQ(Letters(*homologous), "ABCD");
        for (unsigned i = 0; i < 4; ++i)
            EXPECT_NE(homologous->ConstRawAccessToTheInternalInstructions()[i],
                      parent->ConstRawAccessToTheInternalInstructions()[i]);

        Draws draws(seed);
        std::string expected = "ABCD";
        const unsigned a = draws.Int(4);
        const unsigned b = a + draws.Int(4 - a + 1);
        const unsigned c = draws.Int(4 - (b - a) + 1);
        // The donor may start elsewhere, so the text can change even with one parent: a = 0, b =
        // 2, c = 1 gives "BCCD".
        expected.replace(a, b - a, std::string("ABCD").substr(c, b - a));
        // Needed again because the replay above has advanced the shared generator.
        Rand::Init(seed);
        std::unique_ptr<Program> ga(single->CrossoverGA());
        next = std::rand();
        EXPECT_EQ(next, RawDrawAfter(seed, 3));
        EXPECT_EQ(Letters(*ga), expected);

        // Runs on from wherever the generator stands; the length is 3 whichever instruction goes.
        std::unique_ptr<Program> removed(single->RemoveRandomInstruction());
        EXPECT_EQ(removed->Size(), 3u);
    }
}

}  // namespace
