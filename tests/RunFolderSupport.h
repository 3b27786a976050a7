#pragma once

// Comparing tool run folders: two runs of the same options and seed must
// leave the same files, byte for byte, but for what holds times.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace QuorinTest {

/// A checkpoint's text without its wall time and the checksum that covers
/// it (any other text as it is).
inline std::string CheckpointWithoutTimes(const std::string& text) {
    nlohmann::ordered_json checkpoint = nlohmann::ordered_json::parse(text, nullptr, false);
    if (checkpoint.is_discarded() || !checkpoint.is_object() || !checkpoint.contains("quorin-checkpoint")) return text;
    checkpoint.erase("elapsed-seconds");
    checkpoint.erase("fnv1a64");
    return checkpoint.dump();
}

/// Every file of a run folder by name, without what holds times: the
/// summary.json and report.html contents (kept as empty entries, so that a
/// missing one still shows), summary.txt from its "Wall time:" line on, and
/// the time column of statistics.csv and the checkpoint's wall time. The summary.txt line that starts with
/// `setupLinePrefix` (if given), one a run's setup such as its thread count
/// changes, is taken out and passed back in `setupLine`.
inline std::map<std::string, std::string> RunFolderFiles(const std::filesystem::path& folder,
                                                         const std::string& setupLinePrefix = "",
                                                         std::string* setupLine = nullptr) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::string content = ReadFile(entry.path().string());
        if (name == "summary.json" || name == "report.html") {
            content.clear();
        } else if (name == "summary.txt") {
            content = content.substr(0, content.find("Wall time:"));
            if (!setupLinePrefix.empty()) {
                const std::size_t start = content.find("\n" + setupLinePrefix);
                EXPECT_NE(start, std::string::npos) << folder << " has no line " << setupLinePrefix;
                if (start != std::string::npos) {
                    const std::size_t end = content.find('\n', start + 1);
                    if (setupLine != nullptr) *setupLine = content.substr(start + 1, end - start - 1);
                    content.erase(start, end - start);
                }
            }
        } else if (name == "checkpoint.json") {
            content = CheckpointWithoutTimes(content);
        } else if (name == "statistics.csv") {
            std::istringstream in(content);
            content.clear();
            for (std::string line; std::getline(in, line);) content += line.substr(0, line.rfind(',')) + "\n";
        }
        files[name] = content;
    }
    return files;
}

/// The generation titles of a statistics log, in order ("0", "1", ...).
inline std::vector<std::string> StatisticsTitles(const std::string& statistics) {
    std::vector<std::string> titles;
    std::istringstream in(statistics);
    const std::string bar = "############################## ";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, bar.size(), bar) == 0)
            titles.push_back(line.substr(bar.size(), line.size() - 2 * bar.size()));
    return titles;
}

}  // namespace QuorinTest
