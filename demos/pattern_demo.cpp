// Builds a multi-class fitness case from a pattern line, once with the
// constructor and once with Generate, and prints what was read.
#include <iostream>
#include <memory>
#include <string>

#include "FitnessCase.h"

namespace {

void PrintCase(const std::string& line, const Quorin::IFitnessCase<double>& fitnessCase) {
    std::cout << "Pattern file line: \"" << line << "\"" << std::endl;
    std::cout << "Featuers 0 through 4: " << fitnessCase.F(0) << " " << fitnessCase.F(1) << " " << fitnessCase.F(2)
              << " " << fitnessCase.F(3) << " " << fitnessCase.F(4) << std::endl;
}

}  // namespace

int main() {
    using namespace Quorin;
    std::cout << "Constructs an example MultiClassFitnessCase to test the Fitness Case classes" << std::endl;
    const std::string line = "name x y 1 className 5 4 3 2 1";

    std::unique_ptr<IFitnessCase<double>> fitnessCase(new MultiClassFitnessCase<double>(line));
    PrintCase(line, *fitnessCase);
    std::cout << "FC Class: " << dynamic_cast<MultiClassFitnessCase<double>*>(fitnessCase.get())->ClassNumber() << "\n"
              << std::endl;

    fitnessCase.reset();  // the first case goes before the second is made
    fitnessCase.reset(MultiClassFitnessCase<double>::Generate(line));
    std::cout << "Now testing the generate function:" << std::endl;
    PrintCase(line, *fitnessCase);
    std::cout << "FC Class: " << dynamic_cast<MultiClassFitnessCase<double>*>(fitnessCase.get())->ClassNumber()
              << std::endl;
    return 0;
}
