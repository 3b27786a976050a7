#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "files/CheckedFile.h"

namespace QuorinTool {

/// One logged generation of a run: one row of statistics.csv. Generation 0
/// is the initial population.
struct GenerationStatistics {
    unsigned generation = 0;
    double bestFitness = 0;          ///< training errors of the fittest program
    double meanFitness = 0;          ///< the population's fitness sum divided by its size
    double bestAccuracy = 0;         ///< the fittest program's training accuracy, 0 to 1
    unsigned distinctPrograms = 0;   ///< distinct program texts, counted as the statistics log counts them
    unsigned programs = 0;           ///< the population's size
    double meanLength = 0;           ///< instructions per program
    double meanEffectiveLength = 0;  ///< instructions per program that are not introns
    double seconds = 0;              ///< wall time since evolving started
};

/// A statistics file that cannot be used. The message names the file and,
/// where there is one, the line: "FILE:LINE: reason" or "FILE: reason".
class StatisticsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The shortest text that reads back to `value`; nan, inf and -inf for the
/// values that are not finite.
std::string ShortestNumber(double value);

/// The header line of statistics.csv, line feed included.
std::string StatisticsHeader();

/// `row` as one line of statistics.csv, line feed included. Every number but
/// the time is written in the shortest form that reads back to the same
/// double (nan, inf and -inf for the values that are not finite); the time
/// in seconds with three decimals.
std::string StatisticsRow(const GenerationStatistics& row);

/// The rows read back from a statistics file.
struct StatisticsTable {
    std::vector<GenerationStatistics> rows;
    /// The file ended inside a line (a run stopped while writing it); that
    /// line is not among the rows.
    bool truncated = false;
};

/// Reads what StatisticsHeader and StatisticsRow wrote; `fileName` only names
/// the source in messages. The first line must be the header, and every
/// further line a row of nine fields whose numbers read back completely,
/// with generations strictly increasing and no more distinct programs than
/// programs. A last line without its line feed is dropped (an interrupted
/// write) once the fields it completed are checked; an empty file has no
/// rows. Throws StatisticsError naming the file and the line at the first
/// fault. Accepts any bytes.
StatisticsTable ParseStatistics(std::istream& in, const std::string& fileName);

/// Opens `fileName` and parses it with ParseStatistics. Throws
/// StatisticsError when it cannot be read, with the system's reason.
StatisticsTable LoadStatistics(const std::string& fileName);

/// statistics.csv while a run writes it: the header at once, then one row
/// per Append, each flushed, so that an interrupted run keeps every
/// generation it logged.
class StatisticsFile {
public:
    /// Creates (or empties) `fileName` and writes the header. Throws
    /// std::runtime_error, with the system's reason, when it cannot.
    explicit StatisticsFile(const std::string& fileName);
    ~StatisticsFile();
    /// Goes on with the `fileName` of a run continued after generation
    /// `keepThrough`: keeps the header and the rows up to that generation
    /// and appends after them.
    StatisticsFile(const std::string& fileName, unsigned keepThrough);

    /// Throws std::runtime_error when the row cannot be written. Then calls
    /// the function given to AfterEachRow, if any.
    void Append(const GenerationStatistics& row);

    /// Flushes the rows written so far to the disk.
    void Sync();

    /// `action` runs after every row written from now on, with that row.
    void AfterEachRow(std::function<void(const GenerationStatistics&)> action) { afterRow = std::move(action); }

private:
    void Write(const std::string& text);

    std::string fileName;
    std::unique_ptr<AppendedFile> out;
    std::function<void(const GenerationStatistics&)> afterRow;
};

}  // namespace QuorinTool
