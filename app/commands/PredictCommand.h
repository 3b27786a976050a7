#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "data/DataLoader.h"
#include "model/ModelFile.h"
#include "model/Prediction.h"

namespace QuorinTool {

/// Every setting of `quorin predict`.
struct PredictSettings {
    std::string model;            ///< a model.json or a run folder holding one
    std::string dataFile;         ///< the cases to classify
    std::string format = "auto";  ///< "auto" (by extension), "patterns" or "csv"
    std::string output;           ///< the predictions' CSV file; empty: standard output
    bool scores = false;          ///< a column per output register
};

/// Reads `fileName` as `format` for `model`: its features must be the
/// model's (pattern lines: their number; CSV: the header names the model's
/// features, with or without its class column, in the training file's
/// order). Class labels that the data holds become the model's class
/// numbers. Sets `labelled` to whether the data holds classes. Throws
/// DataError naming the file and the line for data the model cannot take.
Dataset LoadDataForModel(const Model& model, const std::string& fileName, DataFormat format, bool& labelled);

/// Runs the model's program on every case of `data` (raw features, scaled
/// here) with the library, as a run scores it. Throws DataError for a case
/// that cannot be scaled, and ModelError for a program the model's features
/// and registers cannot run.
Predictions PredictWithModel(const Model& model, const Dataset& data);

/// Runs `quorin predict`: writes a CSV of one row per case (the case's name
/// or row number, the predicted class label and, with scores, the
/// registers) to the output file or `out`; with labelled data the accuracy
/// and the confusion matrix go to `out`, or to `err` when the CSV does.
/// Returns 0 on success, 1 when the output cannot be written, 2 for a model
/// or data file that cannot be used.
int RunPredict(const PredictSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace QuorinTool
