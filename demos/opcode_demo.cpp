// Makes one addition and one if-less-than and prints their symbols.
#include <iostream>
#include <memory>

#include "Config.h"
#include "InstructionOperation.h"

// Generates both operations from one default configuration and prints each one's text, holding
// every returned object in a unique_ptr because the caller owns it.
int main() {
    using namespace Quorin;
    std::cout << "Generating 2 InstructionOperation* & converting them to strings" << std::endl;
    std::unique_ptr<Config<double>> config(new Config<double>());
    std::unique_ptr<IInstructionOperation<double>> plus(InstructionOperationPlus<double>::Generate(config.get()));
    std::cout << "\tInstructionOperationPlus: " << plus->ToString() << std::endl;
    std::unique_ptr<IInstructionOperation<double>> iflt(InstructionOperationIflt<double>::Generate(config.get()));
    std::cout << "\tInstructionOperationIflt: " << iflt->ToString() << std::endl;

    // Both operations outlive the configuration they were generated from and are destroyed after
    // it.
    config.reset();
    plus.reset();
    iflt.reset();
    return 0;
}
