#pragma once

#include <memory>
#include <string>
#include <vector>

#include "WeightedCollection.h"

namespace Quorin {

template <class T>
class Config;
template <class T>
class IInstructionArgument;
template <class T>
class IInstructionOperation;
template <class T>
class IFitnessMeasure;

/// A generator of random instruction arguments; the caller owns the result.
template <class T>
using ArgumentFactory = IInstructionArgument<T>* (*)(Config<T>*);

/// A generator of instruction operations; the caller owns the result.
template <class T>
using OperationFactory = IInstructionOperation<T>* (*)(Config<T>*);

/// A maker of the fitness measure of a new program; the caller owns the
/// result.
template <class T>
using MeasureFactory = IFitnessMeasure<T>* (*)(Config<T>*);

/// The settings of a run, shared by address with every component built from
/// it. Components read the fields whenever they need them, so a change is
/// seen by everything built or run afterwards. Owns its two factory
/// collections; not copyable.
template <class T>
class Config {
public:
    /// Both collections empty, both log names empty, numbers zero.
    Config()
        : numRegisters(0),
          numOutputRegisters(0),
          numFeatures(0),
          solutionThreshold(),
          argumentFactories(nullptr),
          operationFactories(nullptr),
          minInitialSize(0),
          maxInitialSize(0),
          maxProgramSize(0),
          populationSize(0),
          numGenerations(0),
          populationLogInterval(0),
          marginWeight(),
          centroidFitness(false),
          measureFactory(nullptr) {
        std::unique_ptr<WeightedCollection<OperationFactory<T>>> operations(
            new WeightedCollection<OperationFactory<T>>());
        argumentFactories = new WeightedCollection<ArgumentFactory<T>>();
        operationFactories = operations.release();
    }

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    virtual ~Config() {
        delete operationFactories;
        delete argumentFactories;
    }

    unsigned numRegisters;  ///< registers per bank; indices 0 .. numRegisters - 1
    /// How many of the registers, the first ones, are class outputs; the
    /// rest are working registers, zeroed for every case like the others
    /// but never read as a result. 0 (the default), or any number from
    /// numRegisters up: every register is an output.
    unsigned numOutputRegisters;
    unsigned numFeatures;                                         ///< features per fitness case
    T solutionThreshold;                                          ///< a fitness at or below this is a solution
    WeightedCollection<ArgumentFactory<T>>* argumentFactories;    ///< owned
    WeightedCollection<OperationFactory<T>>* operationFactories;  ///< owned
    unsigned minInitialSize;                                      ///< shortest program of a new population
    unsigned maxInitialSize;          ///< longest program of a new population (before the ramp's overflow)
    unsigned maxProgramSize;          ///< every offspring is culled to this length
    unsigned populationSize;          ///< programs in a new population
    unsigned numGenerations;          ///< the evolution runs generations 1 .. numGenerations
    unsigned populationLogInterval;   ///< dump the population every this many generations (0: never)
    std::string populationLogPrefix;  ///< start of every population dump's file name
    std::string statisticsLogName;    ///< statistics log file name, without ".txt"
    /// 0 (the default): a MultiClassProgram's fitness is its count of
    /// misses. Above 0: it is scored by MarginFitnessMeasure, each case
    /// adding up to this much beside its miss.
    T marginWeight;
    /// false (the default): as marginWeight says. true: a MultiClassProgram
    /// is scored by CentroidFitnessMeasure, and marginWeight is not read.
    bool centroidFitness;
    /// Empty (the default): every case counts once. Otherwise case i of an
    /// evaluation counts caseWeights[i] times (a case past the end once): a
    /// MultiClassProgram is scored by WeightedFitnessMeasure, with a
    /// marginWeight above 0 by WeightedMarginFitnessMeasure, with
    /// centroidFitness by WeightedCentroidFitnessMeasure.
    std::vector<T> caseWeights;
    /// null (the default): as centroidFitness and marginWeight say. Else a
    /// MultiClassProgram is scored by the measure this makes, which copies
    /// itself with its `Clone`: the hook of a readout of the caller's own.
    MeasureFactory<T> measureFactory;

    /// The number of class-output registers: `numOutputRegisters` when it
    /// is from 1 to below numRegisters, else numRegisters.
    unsigned NumberOfOutputs() const {
        return numOutputRegisters != 0 && numOutputRegisters < numRegisters ? numOutputRegisters : numRegisters;
    }
};

}  // namespace Quorin
