#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Config.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "commands/EvolveCommand.h"
#include "files/CheckedFile.h"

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
/// the system's reason when it cannot be read, or when it is not a regular
/// file (a FIFO or a device would never end).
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
    double elapsedSeconds = 0;      ///< wall time of every part of the run so far
    bool finished = false;          ///< the generation was the run's last
    bool solved = false;            ///< a program had reached the threshold
    FileIdentity training;
    bool hasTest = false;
    FileIdentity test;
    std::vector<Quorin::ProgramDescription<double>> programs;
    std::optional<ValidationChoice> chosen;  ///< with a validation hold-out
};

/// The checkpoint as compact JSON text, with a checksum of its own.
std::string CheckpointJson(const Checkpoint& checkpoint);

/// Writes to `file` (left uncommitted) what CheckpointJson gives for
/// `checkpoint` with `programs` in place of its own programs, which are not
/// read: each program is described as it is written, and neither the whole
/// text nor the descriptions are held. Throws as CheckpointJson does, and
/// std::runtime_error when the file cannot be written.
void WriteCheckpoint(AtomicFile& file, const Checkpoint& checkpoint,
                     const std::vector<Quorin::IProgram<double>*>& programs);

/// The checkpoint in `text` (this form, or the older one of an object per
/// instruction); `fileName` names it in messages. Every field is checked for
/// its type and range: the generation within the run's limit, the draws
/// within what that many generations can draw, a program for each place,
/// each of 1 to the maximum length. Throws ModelError ("FILE: "field"
/// reason") for text that is not a checkpoint or does not match its checksum.
Checkpoint ParseCheckpoint(const std::string& text, const std::string& fileName);

/// The checkpoint file of `run`, a run folder or the file itself, and in
/// `folder` the run folder.
std::filesystem::path CheckpointFile(const std::string& run, std::filesystem::path& folder);

/// The checkpoint in `file`, a regular file of its own (no link). Throws
/// ModelError naming the file when it cannot be read or used.
Checkpoint LoadCheckpoint(const std::filesystem::path& file);

/// LoadCheckpoint of CheckpointFile(run, folder).
Checkpoint LoadCheckpoint(const std::string& run, std::filesystem::path& folder);

/// Checks what the checkpoint can only be checked against once the run's
/// data is read: every program runs under `config` with operations of the
/// run's instruction set, and its "statistics-bytes" ends the block of its
/// generation in `statisticsLog`. Throws ModelError naming `fileName` and
/// the field.
void CheckCheckpointForRun(const Checkpoint& checkpoint, Quorin::Config<double>& config, const EvolveSettings& s,
                           const std::filesystem::path& statisticsLog, const std::string& fileName);

/// Seeds Rand with `seed` and makes `draws` raw draws, as Rand::Replay does,
/// but stops early at a request to stop (a signal), returning that signal;
/// 0 once every draw is made.
int ReplayDraws(unsigned seed, unsigned long long draws);

/// The summary of `folder` is a finished run's (or false when it cannot be
/// read).
bool SummaryIsFinished(const std::filesystem::path& folder);

}  // namespace QuorinTool
