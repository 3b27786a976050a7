#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ProgramDescription.h"
#include "commands/EvolveCommand.h"

namespace QuorinTool {

/// The name of a run's checkpoint inside its folder.
constexpr const char* checkpointFileName = "checkpoint.json";

/// What a data file was when a run read it, to tell whether it changed.
struct FileIdentity {
    std::string path;          ///< as the run was given it
    std::string absolutePath;  ///< where it was, whatever the current folder
    std::uintmax_t size = 0;
    std::string checksum;  ///< 64-bit FNV-1a of the content, in hexadecimal

    bool SameContent(const FileIdentity& other) const { return size == other.size && checksum == other.checksum; }
};

/// The identity of the file at `path` now. Throws std::runtime_error with
/// the system's reason when it cannot be read.
FileIdentity IdentifyFile(const std::string& path);

/// With a validation hold-out: the program the run returns so far.
struct ValidationChoice {
    unsigned generation = 0;  ///< the generation whose best it was
    unsigned correct = 0;     ///< validation cases it classifies correctly
    Quorin::ProgramDescription<double> program;
};

/// Everything a run needs to go on as if it had never stopped: its
/// settings, the generation last logged, the random draws made up to then,
/// the length of the statistics log, the data's identity and every program
/// in its place with exact constants, intron flags and fitness.
struct Checkpoint {
    EvolveSettings settings;
    unsigned generation = 0;        ///< 0: the initial population
    unsigned long long draws = 0;   ///< raw draws since seeding with settings.seed
    std::uintmax_t statistics = 0;  ///< bytes of statistics.txt
    FileIdentity training;
    bool hasTest = false;
    FileIdentity test;
    std::vector<Quorin::ProgramDescription<double>> programs;
    std::optional<ValidationChoice> chosen;  ///< with a validation hold-out
};

/// The checkpoint as compact JSON text.
std::string CheckpointJson(const Checkpoint& checkpoint);

/// The checkpoint in `text`; `fileName` names it in messages. Throws
/// ModelError ("FILE: reason") for text that is not a checkpoint.
Checkpoint ParseCheckpoint(const std::string& text, const std::string& fileName);

/// The checkpoint file of `run`, a run folder or the file itself. Throws
/// ModelError naming the file when it cannot be read or used.
Checkpoint LoadCheckpoint(const std::string& run, std::filesystem::path& folder);

}  // namespace QuorinTool
