// Shows the weighted collection refusing a negative weight, then counts 1000
// weighted draws from four texts weighted 0, 1, 2 and 3.
#include <iostream>
#include <map>
#include <string>

#include "Rand.h"
#include "WeightedCollection.h"

// Seeds the generator, offers the collection a weight it refuses, then fills it with four valid
// weights and tallies the draws.
int main() {
    using namespace Quorin;
    std::cout << "Testing Quorin::WeightedCollection<T>" << std::endl;
    std::cout << "Selecting a random element from 4 1000 times and reporting the counts of each" << std::endl;
    std::cout << std::endl;

    Rand::Init();
    WeightedCollection<std::string> collection;
    // AddElement throws a std::string, not a std::exception, so the handler has to name that type.
    try {
        collection.AddElement("weight:-1", -1);
    } catch (std::string message) {
        std::cout << "Tried to add a negative weight and caught the error. Message:" << std::endl;
        std::cout << "\t" << message << std::endl;
        std::cout << std::endl;
    }
    collection.AddElement("weight:0", 0);
    collection.AddElement("weight:1", 1);
    collection.AddElement("weight:2", 2);
    collection.AddElement("weight:3", 3);

    // Entering every key first makes a text that is never drawn print as 0.
    std::map<std::string, unsigned> counts;
    counts["weight:0"] = 0;
    counts["weight:1"] = 0;
    counts["weight:2"] = 0;
    counts["weight:3"] = 0;
    // The weights sum to 6, so about 0, 167, 333 and 500 draws are expected.
    for (unsigned i = 0; i <= 999; ++i) ++counts[collection.GetRandomElement()];
    for (const auto& entry : counts) std::cout << entry.first << " = " << entry.second << std::endl;
    return 0;
}
