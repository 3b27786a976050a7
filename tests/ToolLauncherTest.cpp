/*
 * Checks how the tool works out, from environment variables alone, whether an MPI launcher started
 * it and how many processes run. ReadLauncher asks for variables through a callback, so each table
 * row supplies its own environment and the real one plays no part. The record it returns is
 * compared field by field, and a hand-filled one then goes to NoMpiMessage to pin the text shown
 * to the user.
 */
#include "run/Launcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TestSupport.h"

namespace {

class ToolLauncherTest : public QuorinTest::Seeded {};

// What each launcher's environment tells a build without MPI.
TEST_F(ToolLauncherTest, LaunchersEnvironmentsTellHowManyProcessesThereAre) {
    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        bool launched;
        // 0 when the environment gives no usable count: no launcher, a rank alone, "two", or more
        // digits than fit.
        unsigned processes;
        unsigned rank;
        // Not simply processes > 1: PMIX_RANK=1 gives no count, but a rank of 1 implies a rank 0
        // beside it.
        bool several;
    } cases[] = {
        {"alone", {}, false, 0, 0, false},
        {"mpirun -np 1",
         {{"OMPI_COMM_WORLD_SIZE", "1"}, {"OMPI_COMM_WORLD_RANK", "0"}, {"PMIX_RANK", "0"}},
         true,
         1,
         0,
         false},
        {"mpirun -np 2, first", {{"OMPI_COMM_WORLD_SIZE", "2"}, {"OMPI_COMM_WORLD_RANK", "0"}}, true, 2, 0, true},
        {"mpirun -np 2, second", {{"OMPI_COMM_WORLD_SIZE", "2"}, {"OMPI_COMM_WORLD_RANK", "1"}}, true, 2, 1, true},
        {"a PMI launcher", {{"PMI_SIZE", "4"}, {"PMI_RANK", "3"}}, true, 4, 3, true},
        {"PMIx, a rank alone", {{"PMIX_RANK", "1"}}, true, 0, 1, true},
        {"PMIx, the first rank alone", {{"PMIX_RANK", "0"}}, true, 0, 0, false},
        {"not a number", {{"OMPI_COMM_WORLD_SIZE", "two"}}, true, 0, 0, false},
        {"too large to be a count", {{"PMI_SIZE", "99999999999999999999"}}, true, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QuorinTool::LaunchedAs launched = QuorinTool::ReadLauncher([&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            // The pointer stays valid because the map in `cases` outlives the call.
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(launched.launched, c.launched);
        EXPECT_EQ(launched.processes, c.processes);
        EXPECT_EQ(launched.rank, c.rank);
        EXPECT_EQ(launched.Several(), c.several);
    }
    QuorinTool::LaunchedAs two;
    two.launched = true;
    two.processes = 2;
    EXPECT_EQ(QuorinTool::NoMpiMessage(two),
              "quorin: this build has no MPI, and an MPI launcher started 2 processes of it, each of which would run "
              "the whole run alone; run quorin without mpirun, or build it with MPI (cmake --preset mpi)");
}

}  // namespace
