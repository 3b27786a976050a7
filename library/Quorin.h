#pragma once

// The whole library in one include.
#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "FitnessMeasure.h"
#include "GenerationalTournamentPopulation.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Population.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "Rand.h"
#include "RegisterCollection.h"
#include "SimplifiedProgram.h"
#include "WeightedCollection.h"
