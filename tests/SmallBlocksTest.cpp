#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quorin.h"
#include "TestSupport.h"

// Programs and their parts live in blocks kept per thread for reuse. A block
// may be freed on another thread than the one that made it, and a caller's
// own class of another size shares the allocation functions.

namespace {

using namespace Quorin;

/// An argument of the caller's own, larger than the library's.
class WideConstant : public InstructionArgumentConstant<double> {
public:
    WideConstant(Config<double>* configuration, double constant)
        : InstructionArgumentConstant<double>(configuration, constant),
          extra{constant, constant, constant, constant, constant} {}
    IInstructionArgument<double>* Clone() const override { return new WideConstant(*this); }
    double extra[5];
};

typedef MultiClassProgram<double> Program;

TEST(SmallBlocksTest, PartsOutliveTheThreadsThatMadeOrFreedThem) {
    std::unique_ptr<Config<double>> config = QuorinTest::MakeConfig(3, 2);
    Rand::Init(3);
    std::vector<std::unique_ptr<Program>> made(20);
    std::vector<std::string> texts;
    for (auto& program : made) {
        program.reset(new Program(12, config.get()));
        texts.push_back(program->ToString(false, false));
    }
    // Copies made on a thread of their own, which ends before they are used.
    std::vector<std::unique_ptr<Program>> copies(made.size());
    std::thread([&] {
        for (std::size_t i = 0; i < made.size(); ++i) copies[i].reset(new Program(*made[i]));
    }).join();
    // The originals deleted on another thread, which keeps their blocks
    // until it ends.
    std::thread([&] {
        for (auto& program : made) program.reset();
    }).join();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Program>> again;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            again.emplace_back(new Program(*copies[i]));
            ASSERT_EQ(again.back()->ToString(false, false), texts[i]);
        }
        std::vector<std::unique_ptr<IInstructionArgument<double>>> wide;
        for (int k = 0; k < 50; ++k) wide.emplace_back(new WideConstant(config.get(), k + 0.5));
        for (int k = 0; k < 50; ++k) {
            const auto* argument = static_cast<const WideConstant*>(wide[k].get());
            ASSERT_EQ(argument->ConstantValue(), k + 0.5);
            ASSERT_EQ(argument->extra[4], k + 0.5);
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i]->ToString(false, false), texts[i]);
}

}  // namespace
