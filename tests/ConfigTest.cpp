/*
 * Checks the configuration record: what a new one contains, that it owns its two factory
 * collections, and that components look up its fields when they use them. The record is passed by
 * pointer and may change after a component was built from it, so the tests alter fields between
 * calls and watch the result.
 */
#include "Config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "TestSupport.h"

using Quorin::Config;
using Quorin::FitnessEnvironment;
using Quorin::IInstructionArgument;
using Quorin::InstructionArgumentFeature;
using Quorin::InstructionArgumentRegister;
using Quorin::InstructionOperationPlus;

namespace {

class ConfigTest : public QuorinTest::Seeded {};

static_assert(!std::is_copy_constructible_v<Config<double>>, "a record owns its collections");
static_assert(!std::is_copy_assignable_v<Config<double>>, "a record owns its collections");
static_assert(std::has_virtual_destructor_v<Config<double>>, "deleted through any pointer");

TEST_F(ConfigTest, NewRecordHasTwoEmptyCollectionsAndEmptyLogNames) {
    Config<double> config;
    ASSERT_NE(config.argumentFactories, nullptr);
    ASSERT_NE(config.operationFactories, nullptr);
    EXPECT_EQ(config.argumentFactories->Size(), 0u);
    EXPECT_EQ(config.argumentFactories->TotalWeight(), 0.0);
    EXPECT_EQ(config.operationFactories->Size(), 0u);
    EXPECT_EQ(config.operationFactories->TotalWeight(), 0.0);
    EXPECT_EQ(config.populationLogPrefix, "");
    EXPECT_EQ(config.statisticsLogName, "");
}

TEST_F(ConfigTest, DeletingAFilledRecordLeavesTheFactoriesUsable) {
    // The sanitizer build checks that both collections are freed.
    std::unique_ptr<Config<double>> filled(new Config<double>());
    filled->argumentFactories->AddElement(&InstructionArgumentRegister<double>::Generate, 1);
    filled->operationFactories->AddElement(&InstructionOperationPlus<double>::Generate, 2);
    // Copies the factory out of the collection before the record is deleted; a reference into
    // Elements() would dangle after the reset.
    Quorin::ArgumentFactory<double> factory = filled->argumentFactories->Elements()[0].second;
    // The refused element must not be stored, which the size of 1 afterwards confirms.
    QuorinTest::ExpectThrowsMessage([&] { filled->argumentFactories->AddElement(factory, -1); },
                                    "Quorin::WeightedCollection::AddElement - negative weight not allowed");
    EXPECT_EQ(filled->argumentFactories->Size(), 1u);
    filled.reset();

    Config<double> other;
    other.numRegisters = 4;
    std::unique_ptr<IInstructionArgument<double>> made(factory(&other));
    // 2 is the type number reported by an argument that the register factory made.
    EXPECT_EQ(made->ArgumentType(), 2);

    // Deletes a record whose collections were never filled, the other case its destructor has to
    // handle.
    std::unique_ptr<Config<double>> unfilled(new Config<double>());
    unfilled.reset();
}

TEST_F(ConfigTest, ComponentsReadTheFieldsWhenTheyUseThem) {
    Config<double> config;
    config.numRegisters = 2;
    config.numFeatures = 1;
    // Built while the count is 2, so lowering the count to 1 later stays within the registers it
    // has, and one zero is printed.
    FitnessEnvironment<double> before(&config);

    config.numRegisters = 3;
    FitnessEnvironment<double> after(&config);
    EXPECT_EQ(after.ToString(), "R: 0 0 0 \nF: \nNumber of cases loaded: 0");
    // The earlier environment reads the count afresh, within its own bank.
    config.numRegisters = 1;
    EXPECT_EQ(before.ToString(), "R: 0 \nF: \nNumber of cases loaded: 0");

    config.numFeatures = 1000;
    std::srand(1);
    // Takes the first number of the sequence for seed 1. Both calls share the C library's
    // generator, so it must be seeded again before Generate; otherwise Generate would get the
    // second number. The large feature count leaves little chance of a match by accident.
    unsigned raw = static_cast<unsigned>(std::rand());
    Quorin::Rand::Init(1);
    std::unique_ptr<IInstructionArgument<double>> feature(InstructionArgumentFeature<double>::Generate(&config));
    EXPECT_EQ(feature->ArgumentIndex(), raw % 1000);
}

}  // namespace
