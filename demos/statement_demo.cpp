// Runs five random instructions on a register bank, printing each with its
// result, then shows mutation and cloning.
#include <iomanip>
#include <iostream>
#include <memory>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"

// Builds random instructions from one configuration and puts them through execution, mutation and
// cloning in turn. The executed ones share a single environment, so a register written by one is
// seen by those after it, and the environment is printed before and after to show the combined
// effect. The factories must be filled before the first instruction is constructed, since its
// parts are drawn from them.
int main() {
    using namespace Quorin;
    typedef std::unique_ptr<Instruction<double>> InstructionPtr;

    std::unique_ptr<Config<double>> config(new Config<double>());
    config->numFeatures = 1;
    config->numRegisters = 10;
    config->argumentFactories->AddElement(InstructionArgumentConstant<double>::Generate, 1.0);
    config->argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, 1.0);
    config->argumentFactories->AddElement(InstructionArgumentRegister<double>::Generate, 1.0);
    config->operationFactories->AddElement(InstructionOperationPlus<double>::Generate, 1.0);
    config->operationFactories->AddElement(InstructionOperationIflt<double>::Generate, 1.0);
    FitnessEnvironment<double> environment(config.get());
    for (unsigned i = 0; i < 10; ++i) environment.WriteRegister(i, 100 + i);
    // A feature argument needs a case to read from, so one is added before anything executes. The
    // line gives class 1 and the single feature 1.5, matching numFeatures.
    environment.AddCase(new MultiClassFitnessCase<double>("name x y 1 fun 1.5"));

    std::cout << "Creating 5 random instructions and applying them to registers, printing them.\n"
              << "NB: All instructions are executed, but their true/false nature is printed." << std::endl;
    std::cout << "Starting FitnessEnvironment:" << std::endl;
    std::cout << environment.ToString() << std::endl;
    for (int i = 0; i < 5; ++i) {
        InstructionPtr instruction(new Instruction<double>(config.get()));
        std::cout << "\tInstruction:\t" << instruction->ToString(false);
        // The result is false only for a conditional that does not hold. It is just printed, so
        // the next instruction runs either way.
        bool result = instruction->Execute(environment);
        std::cout << "\t1 = true conditional or any other instruction: " << result << std::endl;
    }
    std::cout << "Resulting FitnessEnvironment:" << std::endl;
    std::cout << environment.ToString() << std::endl << std::endl;

    std::cout << "Testing the mutate functionality: " << std::endl;
    for (int i = 0; i < 5; ++i) {
        InstructionPtr instruction(new Instruction<double>(config.get()));
        std::cout << "Instruction: " << std::setw(27) << instruction->ToString(false);
        // Mutation changes the instruction in place, so the original text has to be printed before
        // this call.
        instruction->Mutate();
        std::cout << "\t\tMutant: " << std::setw(27) << instruction->ToString(false) << std::endl;
    }

    InstructionPtr instruction(new Instruction<double>(config.get()));
    std::cout << "\nNow testing Instruction::Clone function..." << std::endl;
    std::cout << "Instruction: " << std::setw(27) << instruction->ToString(false) << std::endl;
    for (int i = 0; i < 5; ++i) {
        // Every clone is taken from the same unchanged instruction, so all five lines should match
        // the one printed above.
        InstructionPtr clone(instruction->Clone());
        std::cout << "\tClone: " << std::setw(27) << clone->ToString(false) << std::endl;
    }

    // The environment, which deletes its case, goes last.
    instruction.reset();
    config.reset();
    return 0;
}
