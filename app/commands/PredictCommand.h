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
    std::string target;           ///< CSV: the class column; empty: the model's
    std::string ignore;           ///< CSV: columns left out besides those the model does not take
    std::string delimiter;        ///< CSV: the field separator; empty: the model's run's
    std::string decimal;          ///< CSV: the decimal mark; empty: the model's run's
    std::string output;           ///< the predictions' CSV file; empty: standard output
    bool scores = false;          ///< a column per output register
};

/// Reads `fileName` as `format` for `model`: its features must be the
/// model's (pattern lines: their number; CSV of a model of pattern lines:
/// their number, with or without a class column; CSV of a CSV model: the
/// header names the model's features in any order, and other columns are
/// left out). The class column is the layout's target, or else the model's;
/// without one in the header the data is unlabelled. Class labels that the
/// data holds become the model's class numbers. Sets `labelled` to whether
/// the data holds classes. Throws DataError naming the file and the line for
/// data the model cannot take.
Dataset LoadDataForModel(const Model& model, const std::string& fileName, DataFormat format, bool& labelled);
Dataset LoadDataForModel(const Model& model, const std::string& fileName, DataFormat format, const CsvLayout& layout,
                         bool& labelled);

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
