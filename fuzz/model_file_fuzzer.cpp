// Fuzzes the model file reader: every input is either refused with a message
// naming the file, or a model that writes itself back unchanged and runs on
// a case without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/PredictCommand.h"
#include "data/DataLoader.h"
#include "model/ModelFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    QuorinTool::Model model;
    try {
        model = QuorinTool::ParseModel(text, "model.json");
    } catch (const QuorinTool::ModelError& error) {
        if (std::string(error.what()).compare(0, 12, "model.json: ") != 0) std::abort();
        return 0;
    }
    const std::string written = QuorinTool::ModelJson(model);
    if (QuorinTool::ModelJson(QuorinTool::ParseModel(written, "again.json")) != written) std::abort();

    QuorinTool::Dataset data;
    data.fileName = "cases";
    data.featureNames = model.featureNames;
    data.classLabels = model.classLabels;
    QuorinTool::DataCase c;
    c.line = 1;
    c.features.assign(model.featureNames.size(), 0.5);
    data.cases.push_back(c);
    try {
        const QuorinTool::Predictions predicted = QuorinTool::PredictWithModel(model, data);
        if (predicted.classes.size() != 1 || predicted.classes[0] >= model.numRegisters) std::abort();
    } catch (const QuorinTool::DataError&) {
        // A scaled value beyond double's range: refused like a data file's.
    }
    return 0;
}
