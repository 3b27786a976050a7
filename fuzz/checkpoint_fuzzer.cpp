// Fuzzes the checkpoint reader: every input is either refused with a message
// naming the file, or a checkpoint whose every field is in range and that
// writes itself back to a text read as the same checkpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/ModelFile.h"
#include "run/Checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    QuorinTool::Checkpoint checkpoint;
    try {
        checkpoint = QuorinTool::ParseCheckpoint(text, "checkpoint.json");
    } catch (const QuorinTool::ModelError& error) {
        if (std::string(error.what()).compare(0, 17, "checkpoint.json: ") != 0) std::abort();
        return 0;
    }
    if (checkpoint.generation > checkpoint.settings.generations) std::abort();
    if (checkpoint.programs.size() != checkpoint.settings.population) std::abort();
    for (const auto& program : checkpoint.programs)
        if (program.instructions.empty() || program.instructions.size() > checkpoint.settings.maxLength) std::abort();
    const std::string written = QuorinTool::CheckpointJson(checkpoint);
    const QuorinTool::Checkpoint again = QuorinTool::ParseCheckpoint(written, "again.json");
    if (QuorinTool::CheckpointJson(again) != written) std::abort();
    return 0;
}
