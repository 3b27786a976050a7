/*
 * Prints a saved model as readable text or as a single C or Python function. The model is loaded
 * once and a plain model becomes a list of one member, so that the same loop simplifies, names and
 * lists each program. Whatever is thrown on the way ends as a message on `err` and the return
 * value 2.
 */
#include "commands/ShowCommand.h"

#include <exception>
#include <vector>

#include "SimplifiedProgram.h"
#include "model/ModelFile.h"
#include "model/ProgramListing.h"

namespace QuorinTool {

int RunShow(const ShowSettings& s, std::ostream& out, std::ostream& err) {
    try {
        const Model model = LoadModel(s.model);
        // Refused before anything is written, so `out` stays empty when an ensemble is asked for
        // as a function.
        if (model.IsEnsemble() && s.format != "text") {
            err << "quorin show: " << s.model << " is an ensemble of " << model.members.size()
                << " programs, which one function cannot hold; its model.h computes them all, and --format text "
                   "lists each"
                << std::endl;
            return 2;
        }
        const std::vector<Model> members = model.IsEnsemble() ? model.members : std::vector<Model>{model};
        for (std::size_t k = 0; k < members.size(); ++k) {
            const Model& member = members[k];
            const Quorin::SimplifiedProgram<double> program = Simplify(member);
            ListingNames names;
            names.features = member.featureNames;
            names.classes = member.classLabels;
            names.rule = member.readout->Rule();
            if (s.format == "c" || s.format == "python") {
                out << ProgramListing(program, member.scaling, names,
                                      s.format == "c" ? ListingFormat::c : ListingFormat::python)
                    << std::flush;
                // An ensemble was turned away above for these formats, so the list has one member
                // here and the function is the whole output.
                return 0;
            }
            if (model.IsEnsemble())
                out << (k ? "\n" : "") << "Member " << k + 1 << " of " << members.size() << " (combined by "
                    << model.combine << "):\n";
            out << ProgramHeading(member.scaling) << ProgramListing(program, member.scaling, names, ListingFormat::text)
                << "\nFeatures used: "
                << FeatureUsageText(program.FeatureUsage(static_cast<unsigned>(names.features.size())), names.features)
                << "\n"
                << std::flush;
        }
    } catch (const std::exception& e) {
        err << "quorin show: " << e.what() << std::endl;
        // Text of earlier members may already be on `out`, since each member is flushed as it is
        // done.
        return 2;
    } catch (const std::string& e) {
        // A thrown std::string is no std::exception, so it needs a handler of its own.
        err << "quorin show: " << e << std::endl;
        return 2;
    }
    return 0;
}

}  // namespace QuorinTool
