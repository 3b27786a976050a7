// Shows a generational tournament population: random programs with random
// fitness, sorting, the fittest program, two tournament selections, one
// generation step, and the offspring of every variation operator.
#include <iostream>
#include <memory>
#include <string>

#include "Config.h"
#include "GenerationalTournamentPopulation.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Population.h"
#include "Program.h"

// Fills one configuration by hand, builds a population of ten from it and prints that population
// at each stage, then swaps it for a population of one and applies each breeding operator to that.
// Both populations receive the configuration as a raw pointer, so it is declared before them and
// destroyed after them. No program is run on any case here, so RandomiseFitness has to come before
// the sorting and the selections that depend on fitness.
int main() {
    using namespace Quorin;
    typedef double T;
    typedef MultiClassProgram<T> Program;
    typedef GenerationalTournamentPopulation<Program, T> Population;
    // Points to a const member function of the base class. A pointer to the derived Population
    // converts to that base when the operator is called through it.
    typedef Program* (IPopulation<Program, T>::*Operator)() const;

    std::cout << "Testing GenerationalTournamentPopulation and IPopulation" << std::endl;
    std::cout << "Generating a population of size 10 in size range of [2,4]." << std::endl;

    std::unique_ptr<Config<T>> config(new Config<T>());
    config->numRegisters = 4;
    config->numFeatures = 4;
    // Equal weights give each argument kind a chance of 1 in 3, and each of the two operations
    // below 1 in 2. The factories must be in place before a population is constructed, because the
    // constructor already generates its programs.
    config->argumentFactories->AddElement(InstructionArgumentConstant<T>::Generate, 1.0);
    config->argumentFactories->AddElement(InstructionArgumentFeature<T>::Generate, 1.0);
    config->argumentFactories->AddElement(InstructionArgumentRegister<T>::Generate, 1.0);
    config->operationFactories->AddElement(InstructionOperationPlus<T>::Generate, 1.0);
    config->operationFactories->AddElement(InstructionOperationIflt<T>::Generate, 1.0);
    config->minInitialSize = 2;
    config->maxInitialSize = 4;
    config->maxProgramSize = 4;
    config->populationSize = 10;
    config->numGenerations = 50;

    std::unique_ptr<Population> population(new Population(config.get()));
    population->RandomiseFitness();

    std::cout << "Proportion-elite = 0.25, population-size = 10 -> should be two individuals\n"
              << "selected through elitism. Number actually selected: " << 2u << "\n\n"
              << std::endl;
    std::cout << "Programs unsorted, in order generated:\n" << population->ToString(true, false) << "\n\n" << std::endl;
    population->SortFittestFirst();
    std::cout << "Programs in ascending order of fitness, fittest first:\n"
              << population->ToString(true, false) << "\n\n"
              << std::endl;
    // The fittest program stays the population's own, so it is only read here and not deleted. Ten
    // programs guarantee there is one; an empty population would give null.
    std::cout << "The Fittest Program Is:\n"
              << population->GetFittestProgram()->ToString(true, false) << "\n\n"
              << std::endl;

    // The block labelled "First:" shows the program selected second.
    const std::string selectedFirst = population->SelectProgByFitness()->ToString(true, false);
    // The two draws are independent, so both may return the same program.
    const std::string selectedSecond = population->SelectProgByFitness()->ToString(true, false);
    std::cout << "Now tournament-selecting two programs independently of each other by fitness:\n"
              << "First:\n"
              << selectedSecond << "\n\n"
              << "Second:\n"
              << selectedFirst << "\n\n"
              << std::endl;

    population->IteratePopulation();
    std::cout << "Result of applying the IPopulation::IteratePopulation method:\n"
              << population->ToString(true, false) << "\n\n"
              << std::endl;
    // Drops the old population before the settings change. Resetting straight to a new one would
    // construct the second while the first still existed.
    population.reset();

    // With a single program, both parents of a crossover are that program, so every offspring can
    // be compared with the text printed below.
    config->populationSize = 1;
    config->minInitialSize = 4;
    config->maxInitialSize = 4;
    population.reset(new Population(config.get()));
    std::cout << "Now testing each evolutionary operator individually on a population of one:\n"
              << population->ToString(true, false) << "\n"
              << std::endl;

    const struct {
        const char* header;
        Operator breed;
    } operators[] = {
        {"MacroMutation:\n", &IPopulation<Program, T>::MacroMutation},
        {"MicroMutation:\n", &IPopulation<Program, T>::MicroMutation},
        {"CrossoverFree:\n", &IPopulation<Program, T>::CrossoverFree},
        {"CrossoverGA:\n", &IPopulation<Program, T>::CrossoverGA},
        {"CrossoverHomologous:\n", &IPopulation<Program, T>::CrossoverHomologous},
        {"AddRandomInstruction:\n", &IPopulation<Program, T>::AddRandomInstruction},
        {"RemoveRandomInstruction:\n", &IPopulation<Program, T>::RemoveRandomInstruction},
    };
    for (const auto& entry : operators) {
        // The operator returns a new program that the caller must delete. The inner parentheses
        // are needed because a call binds tighter than ->*.
        std::unique_ptr<Program> offspring((population.get()->*entry.breed)());
        std::cout << entry.header << offspring->ToString(true, false) << "\n" << std::endl;
    }
    return 0;
}
