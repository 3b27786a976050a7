// The extension module quorin._quorin: fitting and applying classifiers from
// numpy arrays. The scikit-learn estimator in the quorin package is built on
// it; nothing here is meant to be called directly.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Fitting.h"
#include "commands/EvolveCommand.h"
#include "data/DataLoader.h"
#include "run/Checkpoint.h"
#include "settings/OptionTable.h"
#include "threads/ParallelFor.h"

namespace py = pybind11;

namespace {

using QuorinPython::FittedModel;
using Features = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Classes = py::array_t<unsigned, py::array::c_style | py::array::forcecast>;
using Weights = py::array_t<double, py::array::c_style | py::array::forcecast>;

/// Thrown on the fitting thread when Python has an error pending (Ctrl-C, or
/// an exception from the progress callback): unwinds the fit, which frees
/// everything, and the error is raised once the GIL is back.
struct PythonErrorPending {};

// A `columns` of 0 accepts a table of any width, as a fit needs, since there the data sets the
// number of features; predict and decide pass the model's own count. With a model of 4 features,
// an array of shape (10, 3) gives "expected 4 features, got 3". The dimension is checked first
// because shape(1) exists only with a second axis.
void CheckFeatures(const Features& x, unsigned columns) {
    if (x.ndim() != 2) throw py::value_error("expected a two-dimensional array of features");
    if (columns != 0 && x.shape(1) != columns)
        throw py::value_error("expected " + std::to_string(columns) + " features, got " + std::to_string(x.shape(1)));
}

/// Fits, and returns the model with the exception a signal handler raised
/// during the fit (None when none did): a signal stops the fit after the
/// generation then running, and the caller gets the best program so far.
py::tuple FitArrays(const Features& x, const Classes& y, std::vector<std::string> featureNames,
                    std::vector<std::string> classLabels, const QuorinTool::EvolveSettings& settings,
                    const py::object& observer, const FittedModel* resume, const std::optional<Weights>& weights) {
    // Everything is checked before raw pointers are taken: Fit gets a single row count, from `x`,
    // and reads that many entries through the class and weight pointers as well, so a shorter
    // array would be read past its end.
    CheckFeatures(x, 0);
    if (y.ndim() != 1 || y.shape(0) != x.shape(0))
        throw py::value_error("expected one class number for every row of features");
    // A model read by from_json has no state until its `state` property is set, so it cannot be
    // continued before that. Only the presence of a state is checked here.
    if (resume != nullptr && !resume->state) throw py::value_error("the model to continue holds no population");
    if (weights && (weights->ndim() != 1 || weights->shape(0) != x.shape(0)))
        throw py::value_error("expected one weight for every row of features");
    // The data borrows the numpy buffers and copies no cases. The c_style and forcecast flags of
    // the parameter types make the buffers contiguous, row-major and of the right element type,
    // whatever the caller passed, and the references to the arrays keep them alive until this
    // function returns.
    QuorinPython::TrainingData data;
    data.features = x.data();
    data.rows = static_cast<std::size_t>(x.shape(0));
    data.columns = static_cast<std::size_t>(x.shape(1));
    data.classes = y.data();
    // Without weights the pointer stays null, which TrainingData reads as every row counting once.
    if (weights) data.weights = weights->data();
    data.featureNames = std::move(featureNames);
    data.classLabels = std::move(classLabels);

    // Declared outside the block that releases the GIL, so that the lambda can fill it during the
    // fit and it is still there for the returned tuple. It is a Python reference, so it is
    // assigned and destroyed only with the GIL held.
    py::object interruption = py::none();
    // Runs on the fitting thread after each logged generation. Signals come before the progress
    // callback, so the generation at which a signal stops the fit is not reported to `observer`.
    // The two kinds of error end differently: a signal's exception becomes a return value beside
    // the model, while the callback's own exception discards the fit and is raised.
    const QuorinPython::GenerationObserver watch = [&observer,
                                                    &interruption](const QuorinPython::GenerationRecord& record) {
        // The GIL was released around Fit, and both the signal check and the callback touch the
        // interpreter. The guard gives it back on every way out of the lambda, including the
        // throws.
        py::gil_scoped_acquire gil;
        // Python notes a signal when it arrives but runs its handler only when asked to. Without
        // this call a fit with no callback would run no Python code, and Ctrl-C would have no
        // effect until the end. A nonzero result means that a handler raised.
        if (PyErr_CheckSignals() != 0) {
            // Constructing this takes the pending error out of the interpreter, so none is left
            // set when Fit returns normally after StopFit. Only the exception object is kept.
            py::error_already_set raised;
            interruption = raised.value();
            throw QuorinPython::StopFit();
        }
        if (observer.is_none()) return;
        try {
            // The cast copies the record, so Python code may keep it after the callback returns.
            observer(py::cast(record));
        } catch (py::error_already_set& error) {
            // Puts the error back as the thread's pending one, so that the C++ exception crossing
            // the fit carries no Python references while the GIL is released. The handler around
            // Fit runs on the same thread and picks it up there.
            error.restore();
            throw PythonErrorPending();
        }
    };

    // Stays null unless Fit returns, and it is turned into a Python object only after the GIL is
    // back.
    std::unique_ptr<FittedModel> fitted;
    try {
        // Released inside the try block, so that unwinding takes the GIL back before the handler
        // below runs. Releasing it also matters for waiting: a second fit waits for the first to
        // end, and if it held the GIL meanwhile, the first could never enter its observer, and
        // neither would finish.
        py::gil_scoped_release release;
        fitted = QuorinPython::Fit(data, settings, watch, resume != nullptr ? resume->state.get() : nullptr);
    } catch (const PythonErrorPending&) {
        // With no argument this fetches the pending error that the observer restored, and so
        // raises the callback's original exception in Python.
        throw py::error_already_set();
    }
    // Ownership of the model passes to the Python object. The second element is None or the
    // signal's exception, which the caller may raise after keeping the model.
    return py::make_tuple(py::cast(std::move(fitted)), interruption);
}

/// The history as statistics.csv's columns, under its names.
py::dict History(const FittedModel& model) {
    const std::vector<QuorinPython::GenerationRecord>& history = model.history;
    // Builds one array from a pointer to a member of the row. The element type follows the field,
    // so counts stay integers and means stay floating point. front() appears only inside decltype,
    // which is not evaluated, so an empty history gives arrays of length 0.
    const auto column = [&history](auto field) {
        using Value = std::decay_t<decltype(history.front().row.*field)>;
        py::array_t<Value> values(static_cast<py::ssize_t>(history.size()));
        Value* out = values.mutable_data();
        for (const auto& record : history) *out++ = record.row.*field;
        return values;
    };
    using Row = QuorinTool::GenerationStatistics;
    py::dict columns;
    columns["generation"] = column(&Row::generation);
    columns["best_fitness"] = column(&Row::bestFitness);
    columns["mean_fitness"] = column(&Row::meanFitness);
    columns["best_accuracy"] = column(&Row::bestAccuracy);
    columns["diversity"] = column(&Row::distinctPrograms);
    columns["population"] = column(&Row::programs);
    columns["mean_length"] = column(&Row::meanLength);
    columns["mean_effective_length"] = column(&Row::meanEffectiveLength);
    columns["seconds"] = column(&Row::seconds);
    // The first record decides whether the column exists at all, so without validation the key is
    // missing rather than filled with zeros. The emptiness test must come first, as front() needs
    // an element.
    if (!history.empty() && history.front().row.validationAccuracy) {
        py::array_t<double> values(static_cast<py::ssize_t>(history.size()));
        double* out = values.mutable_data();
        // Keeps the column as long as the others: a later record without a value would read as 0
        // instead of throwing.
        for (const auto& record : history) *out++ = record.row.validationAccuracy.value_or(0);
        columns["validation_accuracy"] = values;
    }
    return columns;
}

}  // namespace

PYBIND11_MODULE(_quorin, m) {
    m.doc() = "Quorin's linear genetic programming classifier (the quorin package wraps it)";
    // With these base classes, Python code that catches ValueError or MemoryError also catches the
    // library's errors.
    py::register_exception<QuorinTool::DataError>(m, "DataError", PyExc_ValueError);
    py::register_exception<QuorinTool::ModelError>(m, "ModelError", PyExc_ValueError);
    py::register_exception<QuorinPython::NotEnoughMemory>(m, "NotEnoughMemory", PyExc_MemoryError);
    // The library reports its own faults as std::string.
    py::register_exception_translator([](std::exception_ptr thrown) {
        // Only a std::string is handled. Any other exception leaves this function again, which is
        // how pybind11 knows to try the next translator.
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const std::string& message) {
            PyErr_SetString(PyExc_RuntimeError, message.c_str());
        }
    });

    // The estimator's parameters are the rows of the tool's option table
    // that name one: each is a property of the settings under its
    // parameter's name, and options() describes them for the Python side.
    using QuorinTool::EvolveSettings;
    // Kept in a variable because the loop below adds the properties to the class one by one.
    py::class_<EvolveSettings> settings(m, "Settings",
                                        "The settings of quorin evolve, under the estimator's parameter names");
    settings.def(py::init<>());
    py::list optionRows;
    for (const QuorinTool::OptionRow& row : QuorinTool::EvolveOptions()) {
        if (row.pythonName.empty()) continue;
        // The field is a variant of member pointers of different types, so the lambda is compiled
        // once for each of them, and `Value` is the type of the setting itself.
        std::visit(
            [&](auto member) {
                using Value = std::decay_t<decltype(std::declval<EvolveSettings&>().*member)>;
                // The accessors live as long as the class, long after this loop, so they capture
                // the member pointer by value and not the row.
                settings.def_property(
                    row.pythonName.c_str(), [member](const EvolveSettings& s) { return s.*member; },
                    [member](EvolveSettings& s, Value value) { s.*member = value; });
                py::dict described;
                described["python"] = row.pythonName;
                described["option"] = row.Flag();
                described["json"] = row.jsonKey;
                // The kind comes from the C++ type of the field: a bool becomes "switch", and
                // whatever is not unsigned, double or bool falls through to "text".
                described["kind"] = std::is_same_v<Value, unsigned> ? "count"
                                    : std::is_same_v<Value, double> ? "number"
                                    : std::is_same_v<Value, bool>   ? "switch"
                                                                    : "text";
                // The default is read from a freshly constructed EvolveSettings, so it cannot
                // drift from what Settings() holds. Rows marked zeroIsAutomatic show None instead.
                // Both branches have to be py::object for the conditional to compile.
                described["default"] =
                    row.zeroIsAutomatic ? py::object(py::none()) : py::cast(EvolveSettings().*member);
                described["help"] = row.help;
                optionRows.append(described);
            },
            row.field);
    }
    // Made in the same loop as the properties, so each entry's "python" name is an attribute of
    // Settings. A tuple keeps callers from changing the shared table.
    m.attr("options") = py::tuple(optionRows);
    m.def("available_cores", &Quorin::AvailableCores, "The cores this process may use");

    using Record = QuorinPython::GenerationRecord;
    py::class_<Record>(m, "GenerationRecord", "The statistics of one generation")
        .def_property_readonly("generation", [](const Record& r) { return r.row.generation; })
        .def("progress_line", &QuorinPython::ProgressLine);
    m.def("progress_header", &QuorinPython::ProgressHeader);

    // No constructor is bound: Python gets a Model from from_json or from fit. Both hand over a
    // unique_ptr, which is the holder pybind11 uses by default.
    py::class_<FittedModel>(m, "Model", "The best program of a fit, as the tool's model.json holds it")
        .def_static("from_json", &FittedModel::FromJson, py::arg("text"), py::arg("source"),
                    "The model in the text of a model.json")
        .def("to_json", &FittedModel::Json, "The text of the tool's model.json")
        .def_property_readonly("num_features", &FittedModel::NumFeatures)
        .def_property_readonly("num_classes", &FittedModel::NumClasses)
        .def_property_readonly("num_registers", &FittedModel::NumRegisters)
        .def_property_readonly("feature_names", [](const FittedModel& f) { return f.model.featureNames; })
        .def_property_readonly("class_labels", [](const FittedModel& f) { return f.model.classLabels; })
        .def_property_readonly(
            "readout", [](const FittedModel& f) { return std::string(f.model.readout->Name()); },
            "The rule that turns the output registers into a class")
        .def_property_readonly(
            "temperature", [](const FittedModel& f) { return f.model.readout->Temperature(); },
            "The temperature of the probabilities' softmax")
        .def_property_readonly(
            "options", [](const FittedModel& f) { return f.model.options.dump(); },
            "The settings of the fit, as JSON text")
        .def_readonly("generations_run", &FittedModel::generationsRun)
        .def_readonly("reached_threshold", &FittedModel::reachedThreshold)
        .def_readonly("stopped", &FittedModel::stopped, "Whether a signal stopped the fit early")
        .def_property(
            "state",
            [](const FittedModel& f) -> py::object {
                // The text is made anew at every read, so a caller that needs it more than once
                // should keep it.
                if (!f.state) return py::none();
                return py::cast(QuorinTool::CheckpointJson(*f.state));
            },
            [](FittedModel& f, const py::object& text) {
                // The new checkpoint is parsed completely before it replaces the old one, so text
                // that ParseCheckpoint rejects with an exception leaves the model's state as it
                // was. A model from from_json that is given a state here can then be passed to fit
                // as `resume`.
                if (text.is_none())
                    f.state.reset();
                else
                    f.state = std::make_shared<const QuorinTool::Checkpoint>(
                        QuorinTool::ParseCheckpoint(text.cast<std::string>(), "a pickled LGPClassifier"));
            },
            "Where the fit left its population, as checkpoint JSON text, for a later fit to continue; None for "
            "a model read from a file")
        .def_readonly("training_correct", &FittedModel::trainingCorrect)
        .def_readonly("training_cases", &FittedModel::trainingCases)
        .def_property_readonly("program_text", &FittedModel::ProgramText)
        .def_property_readonly("feature_usage", &FittedModel::FeatureUsage,
                               "How often the simplified best program reads each feature")
        .def_property_readonly("history", &History)
        .def(
            "predict",
            [](const FittedModel& model, const Features& x) {
                // Predict gets a bare pointer and a row count and takes NumFeatures() values for
                // each row, so the width has to be right before the call.
                CheckFeatures(x, model.NumFeatures());
                const auto rows = static_cast<std::size_t>(x.shape(0));
                const QuorinTool::Predictions predictions = model.Predict(x.data(), rows);
                py::array_t<unsigned> classes(static_cast<py::ssize_t>(rows));
                // An ensemble's are its class probabilities: the shares of the votes, or the members' mean.
                const unsigned width = model.model.IsEnsemble() ? model.NumClasses() : model.NumOutputs();
                // One row for each case, so 100 cases and a width of 3 give shape (100, 3). The
                // width has to match the length of each registers[i], because the copy below reads
                // that many values from it.
                py::array_t<double> registers({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
                // These views skip the bounds check on each element, so the loops must stay within
                // the `rows` and `width` the arrays were made with.
                auto c = classes.mutable_unchecked<1>();
                auto r = registers.mutable_unchecked<2>();
                for (std::size_t i = 0; i < rows; ++i) {
                    c(i) = predictions.classes[i];
                    for (unsigned j = 0; j < width; ++j) r(i, j) = predictions.registers[i][j];
                }
                return py::make_tuple(classes, registers);
            },
            "The predicted class number (the readout's; the number of classes for none) and every output "
            "register, for every row of raw features")
        .def(
            "decide",
            [](const FittedModel& model, const Features& x) {
                CheckFeatures(x, model.NumFeatures());
                const auto rows = static_cast<std::size_t>(x.shape(0));
                const QuorinTool::Predictions predictions = model.Predict(x.data(), rows);
                const auto size = static_cast<py::ssize_t>(rows);
                // One column for each class in every case, unlike predict, whose width for a
                // single program is the number of output registers.
                const auto width = static_cast<py::ssize_t>(model.NumClasses());
                py::array_t<double> scores({size, width}), probabilities({size, width});
                auto s = scores.mutable_unchecked<2>();
                auto p = probabilities.mutable_unchecked<2>();
                const QuorinTool::IReadout& readout = *model.model.readout;
                for (std::size_t i = 0; i < rows; ++i) {
                    // An ensemble scores and weighs each class by its probability.
                    const bool ensemble = model.model.IsEnsemble();
                    // For an ensemble both outputs are the same numbers: members' probabilities of
                    // 0.2, 0.5 and 0.3 appear as the scores and again as the probabilities. For a
                    // single program the readout derives each from the registers, and
                    // Probabilities also takes the class already predicted.
                    const std::vector<double> decision =
                        ensemble ? predictions.registers[i] : readout.Scores(predictions.registers[i]);
                    const std::vector<double> chances =
                        ensemble ? predictions.registers[i]
                                 : readout.Probabilities(predictions.registers[i], predictions.classes[i]);
                    // Reads one entry for each class from both vectors, so a readout must return
                    // at least NumClasses() values from Scores and from Probabilities.
                    for (py::ssize_t c = 0; c < width; ++c) {
                        s(i, c) = decision[c];
                        p(i, c) = chances[c];
                    }
                }
                py::array_t<unsigned> classes(size);
                auto k = classes.mutable_unchecked<1>();
                for (std::size_t i = 0; i < rows; ++i) k(i) = predictions.classes[i];
                return py::make_tuple(scores, probabilities, classes);
            },
            "The readout's decision scores and class probabilities (n_samples, n_classes) and predicted class "
            "numbers for every row of raw features")
        .def("header", &FittedModel::Header, py::arg("comments"), py::arg("namespace_name"),
             "The exported C++ header, with these opening comment lines");

    // The names follow the parameter order of FitArrays, which they must match by position. A None
    // for `resume` arrives as a null pointer and a None for `weights` as an empty optional. The
    // arrays are converted before FitArrays is entered, with the GIL still held.
    m.def("fit", &FitArrays, py::arg("x"), py::arg("y"), py::arg("feature_names"), py::arg("class_labels"),
          py::arg("settings"), py::arg("observer") = py::none(), py::arg("resume") = nullptr,
          py::arg("weights") = py::none(),
          "Evolves a classifier, or continues the fit of `resume`; the GIL is released while it runs, and the "
          "observer is called with every generation's record; `weights`, when given, counts each row as that many "
          "cases. Returns the model and the exception a signal "
          "raised, which stopped the fit early, or None");
}
