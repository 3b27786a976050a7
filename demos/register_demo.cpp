// Writes known values into a fitness environment's registers and reads two
// of them back.
#include <iostream>
#include <memory>

#include "Config.h"
#include "FitnessEnvironment.h"

int main() {
    using namespace Quorin;
    std::unique_ptr<Config<double>> config(new Config<double>());
    config->numRegisters = 10;
    config->numFeatures = 5;
    {
        FitnessEnvironment<double> environment(config.get());
        for (unsigned i = 0; i < 10; ++i) environment.WriteRegister(i, 100 + i);
        double last = environment.ReadRegister(9);
        double first = environment.ReadRegister(0);
        std::cout << "If the register values are 100 and 109 then it all works: " << first << "\t" << last << std::endl;
    }
    return 0;
}
