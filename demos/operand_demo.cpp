// Makes random constant, feature and register arguments and prints their
// values and texts, then shows that clones print like their sources.
#include <iostream>
#include <memory>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"

// Generates five rounds of constant, feature and register arguments from one configuration, then
// clones one of each and prints source and clone side by side. Constants and registers are
// evaluated against an environment whose registers are filled beforehand. The feature and register
// counts are set before the environment and the arguments are made from the configuration.
int main() {
    using namespace Quorin;
    typedef std::unique_ptr<IInstructionArgument<double>> Argument;

    std::cout << "Testing to-string functionality and random generation 5 times:" << std::endl;
    std::unique_ptr<Config<double>> config(new Config<double>());
    config->numFeatures = 5;
    config->numRegisters = 10;
    FitnessEnvironment<double> environment(config.get());
    // Register i holds 100 + i, so an argument for register 3 shows the value 103 and the printed
    // value can be checked against the printed text.
    for (unsigned i = 0; i < 10; ++i) environment.WriteRegister(i, 100 + i);

    for (int pass = 0; pass < 5; ++pass) {
        Argument constant(InstructionArgumentConstant<double>::Generate(config.get()));
        Argument feature(InstructionArgumentFeature<double>::Generate(config.get()));
        Argument reg(InstructionArgumentRegister<double>::Generate(config.get()));
        std::cout << "\tConstant:\t" << constant->Value(environment) << "\t" << constant->ToString() << std::endl;
        // The environment holds no case, so a feature has no value to show.
        std::cout << "\tFeature:\t"
                  << "not-poss"
                  << "\t" << feature->ToString() << std::endl;
        std::cout << "\tRegister:\t" << reg->Value(environment) << "\t" << reg->ToString() << std::endl;
        std::cout << "\n";
    }

    std::cout << "Testing cloning:";
    Argument constant(InstructionArgumentConstant<double>::Generate(config.get()));
    Argument feature(InstructionArgumentFeature<double>::Generate(config.get()));
    Argument reg(InstructionArgumentRegister<double>::Generate(config.get()));
    // Each clone gets its own owning pointer, which requires Clone to return a separate object; a
    // shared one would be deleted twice by the resets below.
    Argument constantClone(constant->Clone());
    Argument featureClone(feature->Clone());
    Argument regClone(reg->Clone());
    std::cout << "\nConstant (orig=copy):\t" << constant->ToString() << " = " << constantClone->ToString();
    std::cout << "\nFeature (orig=copy):\t" << feature->ToString() << " = " << featureClone->ToString();
    std::cout << "\nRegister (orig=copy):\t" << reg->ToString() << " = " << regClone->ToString() << std::endl;

    // Sources, then clones, then the configuration; the environment last.
    constant.reset();
    feature.reset();
    reg.reset();
    constantClone.reset();
    featureClone.reset();
    regClone.reset();
    config.reset();
    return 0;
}
