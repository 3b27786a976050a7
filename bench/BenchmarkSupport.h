#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quorin.h"
#include "detail/CompiledEvaluation.h"

namespace QuorinBench {

/// A MultiClassProgram in all but its dynamic type, so that its evaluation
/// takes the instruction-by-instruction virtual path, as every evaluation
/// did before the compiled path existed.
class VirtualPathProgram : public Quorin::MultiClassProgram<double> {
public:
    VirtualPathProgram(unsigned size, Quorin::Config<double>* configuration)
        : Quorin::MultiClassProgram<double>(size, configuration) {}
    explicit VirtualPathProgram(const Quorin::MultiClassProgram<double>& source)
        : Quorin::MultiClassProgram<double>(source) {}
};

/// Both operations and all three argument kinds at weight 1.
inline void UseLibraryParts(Quorin::Config<double>& config, unsigned numRegisters, unsigned numFeatures) {
    using namespace Quorin;
    config.numRegisters = numRegisters;
    config.numFeatures = numFeatures;
    config.operationFactories->AddElement(InstructionOperationPlus<double>::Generate, 1);
    config.operationFactories->AddElement(InstructionOperationIflt<double>::Generate, 1);
    config.argumentFactories->AddElement(InstructionArgumentConstant<double>::Generate, 1);
    config.argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, 1);
    config.argumentFactories->AddElement(InstructionArgumentRegister<double>::Generate, 1);
}

/// Pattern lines of `count` cases in `numClasses` noisy clusters of
/// `numFeatures` features, the same for the same arguments. Drawn from a
/// generator of its own, so the library's random sequence is untouched.
inline std::vector<std::string> SyntheticPatterns(unsigned count, unsigned numClasses, unsigned numFeatures) {
    std::mt19937 generator(12345u + count * 31u + numClasses * 7u + numFeatures);
    std::uniform_real_distribution<double> centre(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::vector<std::vector<double>> centres(numClasses, std::vector<double>(numFeatures));
    for (auto& row : centres)
        for (double& value : row) value = centre(generator);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned classNumber = i % numClasses;
        std::ostringstream line;
        line << "s" << i << " 0 0 " << classNumber << " c" << classNumber;
        for (unsigned f = 0; f < numFeatures; ++f) line << " " << centres[classNumber][f] + noise(generator);
        lines.push_back(line.str());
    }
    return lines;
}

/// The lines of a bundled data file.
inline std::vector<std::string> DataPatterns(const std::string& name) {
    std::ifstream in(std::string(QUORIN_DATA_DIR) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

inline void AddCases(Quorin::FitnessEnvironment<double>& environment, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) environment.AddCase(Quorin::MultiClassFitnessCase<double>::Generate(line));
}

/// The number of instructions not marked as introns.
inline unsigned EffectiveSize(const Quorin::IProgram<double>& program) {
    unsigned count = 0;
    for (const Quorin::Instruction<double>* instruction : program.ConstRawAccessToTheInternalInstructions())
        count += !instruction->isIntron;
    return count;
}

/// Evaluates every program again while alive, instead of reusing the
/// results of programs with the same effective instructions: for timing
/// evaluation itself on programs a benchmark evaluates over and over.
class Uncached {
public:
    Uncached() { Quorin::detail::evaluationCacheEnabled = false; }
    ~Uncached() { Quorin::detail::evaluationCacheEnabled = true; }
    Uncached(const Uncached&) = delete;
    Uncached& operator=(const Uncached&) = delete;
};

/// A new temporary folder, removed with it.
class LogFolder {
public:
    LogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorin-bench-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~LogFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string Name(const std::string& file) const { return (path / file).string(); }
    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path path;
};

}  // namespace QuorinBench
