#include "commands/ShowCommand.h"

#include <exception>

#include "SimplifiedProgram.h"
#include "model/ModelFile.h"
#include "model/ProgramListing.h"

namespace QuorinTool {

int RunShow(const ShowSettings& s, std::ostream& out, std::ostream& err) {
    try {
        const Model model = LoadModel(s.model);
        const Quorin::SimplifiedProgram<double> program = Simplify(model);
        ListingNames names;
        names.features = model.featureNames;
        names.classes = model.classLabels;
        names.rule = model.readout->Rule();
        if (s.format == "c" || s.format == "python") {
            out << ProgramListing(program, model.scaling, names,
                                  s.format == "c" ? ListingFormat::c : ListingFormat::python)
                << std::flush;
            return 0;
        }
        out << ProgramHeading(model.scaling) << ProgramListing(program, model.scaling, names, ListingFormat::text)
            << "\nFeatures used: "
            << FeatureUsageText(program.FeatureUsage(static_cast<unsigned>(names.features.size())), names.features)
            << "\n"
            << std::flush;
    } catch (const std::exception& e) {
        err << "quorin show: " << e.what() << std::endl;
        return 2;
    } catch (const std::string& e) {
        err << "quorin show: " << e << std::endl;
        return 2;
    }
    return 0;
}

}  // namespace QuorinTool
