#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuorinTool {

/// The two kinds of data file the tool reads.
enum class DataFormat {
    Patterns,  ///< pattern lines: "name x y class_number class_name f1 ... fn"
    Csv        ///< a header row, then one case a row; the columns as a CsvLayout says
};

/// How the columns of a CSV file are read. The defaults read every file the
/// tool has always read as it did.
struct CsvLayout {
    /// The class column: a header name, or else a column number counted
    /// from 1; empty: the column named `class`, or else the last one.
    std::string target;
    /// Columns that are neither a feature nor the class, each a header name
    /// or else a column number counted from 1.
    std::vector<std::string> ignore;
    /// The field separator; 0: the one of comma, semicolon and tab that the
    /// header holds most often outside quotes (the first of them on a tie, a
    /// comma for none).
    char delimiter = 0;
    /// The decimal mark of the numbers: '.' or ','. With ',' a '.' is no
    /// part of a number.
    char decimal = '.';
    /// Empty: every column but the class, the ignored ones and a case name
    /// column is a feature, in the file's order. Otherwise the features are
    /// these columns, found by name in any order of the file, and every other
    /// column but the class is left out (the columns a model takes).
    std::vector<std::string> features;
};

/// An input file that cannot be used. The message names the file and, where
/// there is one, the line: "FILE:LINE: reason" or "FILE: reason".
class DataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// The line the message names; 0 when it names the file alone.
    unsigned line = 0;
    /// False for a fault found on a line whose case another process of the
    /// run holds (see CaseShare): its numbers were not checked here.
    bool wholeLine = true;
    /// Of the faults the processes of a run find in one file, the lowest is
    /// the one a single process finds: a fault of the file before any of a
    /// line, then by line, a line checked whole before one checked in part.
    long ReportOrder() const { return line == 0 ? 0 : 2 * long(line) + (wholeLine ? 0 : 1); }
};

/// One validated case.
struct DataCase {
    unsigned line = 0;             ///< line of the file it came from, counted from 1
    std::string name;              ///< pattern lines: the first field; CSV: the case name column's text, or empty
    std::string label;             ///< the class label (CSV) or class name token (pattern lines) as written
    unsigned classNumber = 0;      ///< index into Dataset::classLabels
    std::vector<double> features;  ///< raw values, as the library's stream extraction reads them
    double weight = 1;             ///< how many cases it counts as (see EvolveSettings::weightColumn)
};

/// The cases of a file one process of a run keeps: case i (counted from 0
/// in file order) when i % parts == part; of the others only the class.
/// Every line is read, but only the lines of its own cases are parsed
/// whole: of another process's case the class is read in passing, and the
/// line is checked as far as every process checks it (all but its numbers)
/// only when that reading finds it out of the plain. The first fault of
/// the file is the lowest any process finds (DataError::ReportOrder).
struct CaseShare {
    unsigned part = 0;
    unsigned parts = 1;
    bool Holds(std::size_t i) const { return parts <= 1 || i % parts == part; }
};

/// A whole validated file: every case has the same number of features and a
/// class number below `classLabels.size()`.
struct Dataset {
    std::string fileName;
    DataFormat format = DataFormat::Patterns;
    unsigned headerLine = 0;                ///< CSV: line of the header row; pattern lines: 0
    std::vector<std::string> columnNames;   ///< CSV: every header name, class column included
    std::vector<std::string> featureNames;  ///< CSV: the feature columns' names; pattern lines: "f1" ...
    std::string classColumn;                ///< CSV: name of the class column
    /// CSV: the first column is unnamed (as pandas writes its index and R
    /// its row names) and holds the cases' names.
    bool caseNames = false;
    std::vector<std::string> ignoredColumns;  ///< CSV: the names of the columns left out, in file order
    char delimiter = ',';                     ///< CSV: the field separator read
    /// The text of each class number. CSV: the distinct labels in sorted
    /// order (numerically when all are integers). Pattern lines: 0 up to the
    /// largest class number, each with the first class name seen for it
    /// (empty when the number does not occur).
    std::vector<std::string> classLabels;
    std::vector<DataCase> cases;
    /// Doubts about the file that do not stop a run, each naming the file.
    std::vector<std::string> warnings;
    /// The cases `cases` holds: all, or read with a share, that share.
    CaseShare share;
    /// Read with a share of several parts: the class number of every case of
    /// the file in order (`cases` holds the share's alone). Otherwise empty.
    std::vector<unsigned> classes;
    /// Read with a share of several parts: the features of every case;
    /// otherwise 0, and those of the first case count.
    unsigned featureCount = 0;

    /// Every case of the file, held or not.
    unsigned NumCases() const { return static_cast<unsigned>(classes.empty() ? cases.size() : classes.size()); }
    /// The class number of case `i` of the file.
    unsigned ClassOf(std::size_t i) const { return classes.empty() ? cases[i].classNumber : classes[i]; }
    unsigned NumFeatures() const {
        if (featureCount != 0) return featureCount;
        return cases.empty() ? 0 : static_cast<unsigned>(cases.front().features.size());
    }
    unsigned NumClasses() const { return static_cast<unsigned>(classLabels.size()); }
};

/// Class numbers and distinct labels stay below this bound: every class
/// needs a register in every program.
constexpr unsigned maxClasses = 1000;

/// A CSV class column with at least this many distinct labels, more than
/// half as many as cases, is warned about: it looks like a measured value
/// rather than a class.
constexpr unsigned continuousClassWarning = 20;

/// Reads pattern lines from `in`; `fileName` only names the source in
/// messages. Blank lines are skipped (they still count for line numbers) and
/// a line may end in "\r". Every other line must hold at least six
/// whitespace-separated fields: name, x, y (any text), a class number (decimal
/// digits only, below `maxClasses`), a class name (any text) and one or more
/// features, each a whole finite number, as many as on the first case's line.
/// Throws DataError naming the file and the line at the first fault, or the
/// file alone when it holds no case or cannot be read; a fault on the first
/// line of a file that looks like CSV says so. Never reads past the stream
/// and accepts any bytes.
Dataset ParsePatterns(std::istream& in, const std::string& fileName);
/// ParsePatterns keeping the features of the cases of `share` only.
Dataset ParsePatterns(std::istream& in, const std::string& fileName, const CaseShare& share);

/// Reads a CSV file from `in` with the default layout; `fileName` only names
/// the source in messages. The first non-blank line is the header (a UTF-8
/// byte order mark is dropped); fields are separated by the layout's
/// delimiter, may be quoted with '"' (a doubled quote inside stands for one)
/// and are trimmed of blanks outside quotes. An unnamed first column holds
/// the case names. The class column is the layout's target; every other
/// column not ignored is a feature, and every cell of it must be a whole
/// finite number. An empty cell, NA, N/A or NaN (in any case) is refused as a
/// missing value, naming its row and column. Header names must be distinct
/// and non-empty but for the first, every row must have the header's number
/// of fields, and no class label may be empty. Class labels become class
/// numbers 0..k-1 in sorted order of the distinct labels (numerically when
/// every label is an integer, else by bytes). Throws DataError naming the
/// file and the line at the first fault, or the file alone when it holds no
/// case or cannot be read; a header row of numbers only is such a fault (the
/// file has no header). A class column that looks continuous is noted in
/// `warnings`. Never reads past the stream and accepts any bytes.
Dataset ParseCsv(std::istream& in, const std::string& fileName);

/// Where ParseCsv finds the class column.
enum class CsvClassColumn {
    Chosen,  ///< the column named `class`, or else the last one
    Absent   ///< there is none: every column is a feature, every case has the empty label and class 0
};

/// ParseCsv with the class column as `classColumn` says. Absent: the header
/// needs one column, `classColumn` and `classLabels` stay empty.
Dataset ParseCsv(std::istream& in, const std::string& fileName, CsvClassColumn classColumn);
/// ParseCsv keeping the features of the cases of `share` only.
Dataset ParseCsv(std::istream& in, const std::string& fileName, CsvClassColumn classColumn, const CaseShare& share);
/// ParseCsv with the columns of `layout`. Throws DataError naming the header
/// line for a target, ignored or feature column the header lacks, an
/// ignored class column, or no feature left.
Dataset ParseCsv(std::istream& in, const std::string& fileName, const CsvLayout& layout, CsvClassColumn classColumn,
                 const CaseShare& share = CaseShare());

/// Reads up to and including the header row of a CSV file, as ParseCsv
/// does, and returns its names; `headerLine` becomes its line. Throws
/// DataError like ParseCsv.
std::vector<std::string> ReadCsvHeader(std::istream& in, const std::string& fileName, unsigned& headerLine);
/// ReadCsvHeader with the delimiter of `layout`; `delimiter` becomes the one
/// used, found from the header when the layout leaves it open.
std::vector<std::string> ReadCsvHeader(std::istream& in, const std::string& fileName, const CsvLayout& layout,
                                       unsigned& headerLine, char& delimiter);

/// The index of the column `column` of `header` names: a header name, or
/// else a number counted from 1; header.size() for none.
std::size_t FindCsvColumn(const std::vector<std::string>& header, const std::string& column);

/// The format a file name implies: CSV for a ".csv" extension (any case),
/// pattern lines otherwise.
DataFormat FormatForFileName(const std::string& fileName);

/// Opens `fileName` and parses it as `format`. Throws DataError when the file
/// cannot be opened or its content is not valid.
Dataset LoadDataset(const std::string& fileName, DataFormat format);
/// LoadDataset keeping the features of the cases of `share` only.
Dataset LoadDataset(const std::string& fileName, DataFormat format, const CaseShare& share);
/// LoadDataset reading a CSV file with the columns of `layout`.
Dataset LoadDataset(const std::string& fileName, DataFormat format, const CsvLayout& layout,
                    const CaseShare& share = CaseShare());

/// Throws DataError naming `fileName` when something of that name exists
/// and is not a regular file: a FIFO or a device would be read for good.
void RefuseUnlessRegularFile(const std::string& fileName);

/// Makes `test` use the class numbering of `training`: both must be of the
/// same format with the same number of features (and, for CSV, the same
/// header), and every class of `test` must occur in `training` (CSV: the same
/// label; pattern lines: a class number below training's count). Rewrites the
/// class numbers and labels of `test`; throws DataError naming the test file
/// and the line otherwise.
void MatchToTraining(const Dataset& training, Dataset& test);

}  // namespace QuorinTool
