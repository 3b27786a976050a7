#include "model/Prediction.h"

namespace QuorinTool {

Predictions Predict(Quorin::MultiClassProgram<double>& program, Quorin::FitnessEnvironment<double>& cases,
                    bool keepRegisters) {
    Predictions predictions;
    predictions.classes.reserve(cases.NumberOfCases());
    program.MarkIntrons();
    for (bool more = cases.LoadFirstCase(); more; more = cases.LoadNextCase()) {
        cases.ZeroRegisters();
        program.Execute(cases);
        predictions.classes.push_back(program.OutputRegisters().LargestRegisterIndex());
        if (keepRegisters) predictions.registers.push_back(program.OutputRegisters().values);
    }
    return predictions;
}

std::vector<double> TrainingCentroids(const Predictions& training, const std::vector<unsigned>& classes) {
    const unsigned dimensions = training.registers.empty() ? 0 : static_cast<unsigned>(training.registers[0].size());
    std::vector<double> points;
    for (const std::vector<double>& point : training.registers) points.insert(points.end(), point.begin(), point.end());
    return Quorin::CentroidFitnessMeasure<double>::Centroids(points, classes, dimensions);
}

void ClassifyByCentroids(Predictions& predictions, const std::vector<double>& centroids) {
    for (std::size_t i = 0; i < predictions.classes.size(); ++i) {
        const std::vector<double>& point = predictions.registers[i];
        const unsigned dimensions = static_cast<unsigned>(point.size());
        const unsigned nearest = Quorin::CentroidFitnessMeasure<double>::Nearest(point.data(), centroids, dimensions);
        predictions.classes[i] = nearest != Quorin::CentroidFitnessMeasure<double>::noClass || dimensions == 0
                                     ? nearest
                                     : static_cast<unsigned>(centroids.size() / dimensions);
    }
}

}  // namespace QuorinTool
