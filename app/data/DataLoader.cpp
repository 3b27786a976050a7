/*
 * Turns a data file into a Dataset, from pattern lines or from CSV with a header row. LoadDataset
 * checks and opens the file and hands the stream to ParsePatterns or ParseCsv, which read it line
 * by line and stop with a DataError at the first fault. When several processes share the cases,
 * each one reads the whole file but keeps only the cases its CaseShare holds; the classes of the
 * other cases are still collected, so that the processes agree on the class numbers.
 * MatchToTraining comes last, once both the training and the test set are loaded.
 */
#include "data/DataLoader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "detail/PatternLine.h"

namespace QuorinTool {

namespace {

// The line number goes into the error as well as into its text, because the handler in
// ParsePatterns decides by it whether to add a hint.
[[noreturn]] void Fail(const std::string& fileName, unsigned line, const std::string& reason) {
    DataError error(fileName + ":" + std::to_string(line) + ": " + reason);
    error.line = line;
    throw error;
}

// For faults that belong to no single line, such as a file without cases; `line` keeps its
// default.
[[noreturn]] void Fail(const std::string& fileName, const std::string& reason) {
    throw DataError(fileName + ": " + reason);
}

// A fixed set of characters, so that the splitting of lines does not change with the locale as
// std::isspace could.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// An empty line counts as blank too, since all_of holds for an empty range.
bool IsBlankLine(const std::string& line) { return std::all_of(line.begin(), line.end(), IsBlank); }

/// The next line without its "\n" and a final "\r"; false at the end.
bool ReadLine(std::istream& in, std::string& line, const std::string& fileName) {
    if (!std::getline(in, line)) {
        // A failed read and the end of the file both stop getline. Without this test a file cut
        // short by a read error would pass for a complete, smaller one.
        if (in.bad()) Fail(fileName, "read error");
        return false;
    }
    // Only one "\r" goes, so files with Windows line ends read like the others.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

/// Quotes `text` for a message, with control bytes shown as escapes so that
/// a message stays on one line.
std::string Quoted(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string quoted = "'";
    for (unsigned char c : text) {
        // The loop variable is unsigned so that bytes from 0x80 up are not taken for negative and
        // escaped: UTF-8 text passes through unchanged. A tab, 0x09, becomes \x09.
        if (c < 0x20 || c == 0x7f) {
            quoted += "\\x";
            quoted += digits[c >> 4];
            quoted += digits[c & 15];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "'";
}

// OutOfRange is kept apart from NotANumber because the messages differ, and because the header
// check of ParseCsv counts a number that is too large as a number all the same.
enum class NumberStatus { Ok, NotANumber, OutOfRange };

/// Reads `text` with the same formatted extraction the library uses for
/// features, so an accepted value is exactly the value the library would
/// read; the whole text must be consumed.
/// `classic`: whether the global locale is the classic one, which a reader
/// of many numbers asks once.
NumberStatus ParseNumber(const std::string& text, double& value, bool classic) {
    if (text.empty()) return NumberStatus::NotANumber;
#if defined(__GLIBC__)
    // A plain number reads as the stream reads it without making one, which
    // costs more than the reading; the stream fails only where the value is
    // out of range.
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // The shortcut holds for the classic locale only, since a stream follows the global locale in
    // what it takes for a number. Text that is not plain falls through to the stream below.
    if (classic && Quorin::detail::patternLine::IsPlainNumber(begin, end)) {
        const double read = Quorin::detail::patternLine::PlainValue(begin, end);
        // An infinite result means overflow. The value is set to the largest one of its sign,
        // which is what the stream leaves behind, so both ways give the caller the same pair of
        // status and value.
        if (std::isinf(read)) {
            value = read < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
            return NumberStatus::OutOfRange;
        }
        value = read;
        return NumberStatus::Ok;
    }
#endif
    std::istringstream in(text);
    in >> value;
    if (in.fail()) {
        // An overflowing number fails with the largest value of its sign.
        const bool overflow =
            value == std::numeric_limits<double>::max() || value == -std::numeric_limits<double>::max();
        return overflow ? NumberStatus::OutOfRange : NumberStatus::NotANumber;
    }
    // Extraction stops at the first character that does not fit, so "1.5x" yields 1.5 with the x
    // unread. Only reaching the end of the text proves that nothing was left over.
    return in.eof() ? NumberStatus::Ok : NumberStatus::NotANumber;
}

// Asks for the locale on each call, which suits the few numbers of a header; ParsePatterns asks
// once and passes the answer along.
NumberStatus ParseNumber(const std::string& text, double& value) {
    return ParseNumber(text, value, std::locale() == std::locale::classic());
}

/// The blank-separated fields of `line` into `tokens`, whose strings are
/// reused from line to line.
void SplitOnBlanks(const std::string& line, std::vector<std::string>& tokens) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (i > start) {
            // The vector grows only when this line has more fields than it has strings; otherwise
            // assign writes into the memory a string already has.
            if (count == tokens.size()) tokens.emplace_back();
            tokens[count++].assign(line, start, i - start);
        }
    }
    // Drops what an earlier, longer line left behind: after 9 fields, a line of 7 must not show
    // the last two of the old ones.
    tokens.resize(count);
}

/// The blanks trimmed around a CSV field: spaces and tabs, but for a tab
/// that separates the fields.
bool IsFieldBlank(char c, char delimiter) { return c == ' ' || (c == '\t' && delimiter != '\t'); }

// Text of nothing but blanks gives an empty string, as `begin` stops at `end`.
std::string Trim(const std::string& text, char delimiter) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsFieldBlank(text[begin], delimiter)) ++begin;
    while (end > begin && IsFieldBlank(text[end - 1], delimiter)) --end;
    return text.substr(begin, end - begin);
}

/// Splits one CSV line into trimmed fields; a quoted field keeps its blanks.
std::vector<std::string> SplitCsv(const std::string& line, char delimiter, const std::string& fileName,
                                  unsigned lineNumber) {
    // Each pass of the outer loop reads one field and stops at the delimiter or the end of the
    // line. A line always gives at least one field, and empty fields are kept: "a,,b" gives three.
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && IsFieldBlank(line[i], delimiter)) ++i;
        std::string field;
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (true) {
                // A quoted field has to end on its own line, because the text was split into lines
                // before it came here. A line break inside quotes therefore ends up as this error.
                if (i >= line.size())
                    Fail(fileName, lineNumber, "unterminated quoted field " + std::to_string(fields.size() + 1));
                if (line[i] == '"') {
                    // A doubled quote stands for one quote character, so "a""b" in quotes reads as
                    // a"b. A single quote ends the field.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            while (i < line.size() && IsFieldBlank(line[i], delimiter)) ++i;
            // After the closing quote only blanks may come before the delimiter. Text there would
            // otherwise be lost without notice.
            if (i < line.size() && line[i] != delimiter)
                Fail(fileName, lineNumber,
                     "text after the closing quote of field " + std::to_string(fields.size() + 1));
        } else {
            std::size_t start = i;
            while (i < line.size() && line[i] != delimiter) {
                // Quotes are special only at the start of a field, so 5"x is refused rather than
                // guessed at.
                if (line[i] == '"')
                    Fail(fileName, lineNumber, "a quote inside unquoted field " + std::to_string(fields.size() + 1));
                ++i;
            }
            field = Trim(line.substr(start, i - start), delimiter);
        }
        fields.push_back(field);
        // The test comes before the step over the delimiter. A line that ends in a delimiter thus
        // goes round once more and gives a final empty field: "a,b," has three fields, not two.
        if (i >= line.size()) break;
        ++i;  // the delimiter
    }
    return fields;
}

/// The separator of comma, semicolon and tab that `header` holds most often
/// outside quotes; the first on a tie, a comma for none.
char DetectDelimiter(const std::string& header) {
    const char candidates[] = {',', ';', '\t'};
    std::size_t counts[3] = {0, 0, 0};
    bool quoted = false;
    for (char c : header) {
        // A doubled quote inside a quoted name flips the state twice and so leaves it as it was.
        // For a;b;"c,d" the comma is not counted and the semicolon wins with 2 to 0.
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        for (int k = 0; k < 3; ++k)
            if (c == candidates[k]) ++counts[k];
    }
    int best = 0;
    for (int k = 1; k < 3; ++k)
        if (counts[k] > counts[best]) best = k;
    return candidates[best];
}

/// How a CSV file writes a value that is not there: empty, NA, N/A or NaN.
bool IsMissing(const std::string& field) {
    std::string lower;
    // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
    // bytes of UTF-8 text can be as plain char.
    for (char c : field) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.empty() || lower == "na" || lower == "n/a" || lower == "nan";
}

/// Reads a CSV number with the decimal mark `decimal`, as ParseNumber does.
NumberStatus ParseCsvNumber(const std::string& text, char decimal, double& value) {
    if (decimal == '.') return ParseNumber(text, value);
    // With another decimal mark a point has no meaning, so it is refused instead of being read as
    // one. With a comma as the mark, "2,5" becomes "2.5" and reads as 2.5, while "1.234,5" is not
    // a number.
    if (text.find('.') != std::string::npos) return NumberStatus::NotANumber;
    std::string pointed = text;
    std::replace(pointed.begin(), pointed.end(), decimal, '.');
    return ParseNumber(pointed, value);
}

/// What a CSV column is for.
enum class ColumnRole { Feature, Class, CaseName, Ignored };

/// True when `text` is an optionally signed run of decimal digits that fits
/// a long long.
bool AsInteger(const std::string& text, long long& value) {
    std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // Catches the empty text and a lone sign, for which the loop below would find no fault.
    if (start == text.size()) return false;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    // The digits alone do not settle it: std::stoll throws for a value beyond long long, and such
    // a label then counts as text.
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

/// Lines of cases another process holds are skimmed: a line that every
/// process accepts gives its class without a string being made, and any
/// other goes the whole way, so that a fault reads as one process reports
/// it.

/// The class number of a pattern line when it plainly passes every check
/// but those of its numbers: at least six fields, a class number below
/// `maxClasses` that an earlier line has named, and `numFeatures` fields
/// after the class name. False otherwise.
bool SkimPatternLine(const std::string& line, std::size_t numFeatures, const std::vector<bool>& named,
                     unsigned& classNumber) {
    // Counts the fields without copying them and reads only the fourth, the class number. On
    // success the caller adds the number to the classes and leaves the line; on false it runs the
    // full checks, so being too strict here costs time but never a wrong result.
    std::size_t fields = 0, i = 0;
    unsigned number = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (++fields != 4) continue;
        std::size_t digit = start;
        while (digit < i && line[digit] == '0') ++digit;
        // Leading zeros are skipped first, so "0007" is 7. More than four digits that count are
        // left to the full check, which also keeps `number` from overflowing.
        if (i - digit > 4) return false;
        for (; digit < i; ++digit) {
            if (line[digit] < '0' || line[digit] > '9') return false;
            number = number * 10 + unsigned(line[digit] - '0');
        }
    }
    // An unnamed class number must go the whole way, since the line that first uses it supplies
    // the class label. Subtracting 5 cannot wrap, because fewer than 6 fields are ruled out before
    // it.
    if (fields < 6 || fields - 5 != numFeatures || number >= maxClasses || number >= named.size() || !named[number])
        return false;
    classNumber = number;
    return true;
}

/// The label of a CSV row when it plainly passes every check but those of
/// its numbers: no quote, `numFields` fields, and in the class column
/// `classIndex` a label of `known`. Its number there is `order`.
bool SkimCsvRow(const std::string& line, char delimiter, std::size_t numFields, std::size_t classIndex,
                const std::map<std::string, unsigned, std::less<>>& known, unsigned& order) {
    // A quote may hide delimiters or stand for itself, which the plain search below would get
    // wrong, so SplitCsv has to read such a row.
    if (line.find('"') != std::string::npos) return false;
    std::size_t fields = 0, start = 0;
    std::string_view label;
    while (true) {
        std::size_t end = line.find(delimiter, start);
        if (end == std::string::npos) end = line.size();
        if (fields++ == classIndex) {
            std::size_t first = start, last = end;
            while (first < last && IsFieldBlank(line[first], delimiter)) ++first;
            while (last > first && IsFieldBlank(line[last - 1], delimiter)) --last;
            label = std::string_view(line).substr(first, last - first);
        }
        // Tested on `end`, so a delimiter at the end of the line still leads to one more, empty
        // field, and the count agrees with that of SplitCsv.
        if (end == line.size()) break;
        start = end + 1;
    }
    if (fields != numFields) return false;
    // The map compares with std::less<>, which lets it be searched by string_view without building
    // a string. An unknown label, the empty one included, is left to the full check.
    const auto found = known.find(label);
    if (found == known.end()) return false;
    order = found->second;
    return true;
}

/// The distinct labels in class-number order: numeric when every label is
/// an integer (equal values ordered by their text), by bytes otherwise.
std::vector<std::string> SortedLabels(const std::set<std::string>& distinct) {
    // The set hands its labels over in byte order, which is already the answer as soon as one
    // label is no integer. Otherwise "1", "10", "2" becomes 1, 2, 10, and "01" comes before "1"
    // because pairs of equal value compare by text.
    std::vector<std::string> labels(distinct.begin(), distinct.end());
    std::vector<std::pair<long long, std::string>> numeric;
    for (const std::string& label : labels) {
        long long value = 0;
        if (!AsInteger(label, value)) return labels;
        numeric.emplace_back(value, label);
    }
    std::sort(numeric.begin(), numeric.end());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = numeric[i].second;
    return labels;
}

}  // namespace

Dataset ParsePatterns(std::istream& in, const std::string& fileName) {
    return ParsePatterns(in, fileName, CaseShare());
}

// Checks a held line in a fixed order: number of fields, class number, each feature, then the
// number of features against the first case. The first check that fails gives the message, so a
// line with both a bad number and a missing field is reported for the number.
Dataset ParsePatterns(std::istream& in, const std::string& fileName, const CaseShare& share) {
    Dataset data;
    data.share = share;
    data.fileName = fileName;
    data.format = DataFormat::Patterns;
    std::vector<bool> named;
    unsigned firstLine = 0;
    std::string line;
    // Whether the line that failed was checked in full, its numbers
    // included, or only as far as every process checks it.
    bool held = true;
    std::size_t count = 0;  // cases so far, the other processes' included
    std::vector<std::string> tokens;
    const bool classic = std::locale() == std::locale::classic();
    try {
        for (unsigned lineNumber = 1; ReadLine(in, line, fileName); ++lineNumber) {
            if (IsBlankLine(line)) continue;
            // Asked by the case's place in the file, not by its line, so blank lines do not shift
            // the shares.
            held = data.share.Holds(count);
            unsigned skimmed = 0;
            // The first case always goes the whole way, because it sets the number of features
            // that the later lines must have.
            if (!held && count > 0 && SkimPatternLine(line, data.NumFeatures(), named, skimmed)) {
                data.classes.push_back(skimmed);
                ++count;
                continue;
            }
            SplitOnBlanks(line, tokens);
            if (tokens.size() < 6)
                Fail(fileName, lineNumber,
                     "expected at least 6 fields (name x y class_number class_name features...), found " +
                         std::to_string(tokens.size()));
            const std::string& classText = tokens[3];
            if (!std::all_of(classText.begin(), classText.end(), [](char c) { return c >= '0' && c <= '9'; }))
                Fail(fileName, lineNumber, "class number " + Quoted(classText) + " is not an unsigned integer");
            // Leading zeros are cut before the length is judged: "0012" leaves "12", and "000"
            // leaves nothing and counts as "0". The length test stands before std::stoul, which
            // would throw on a very long run of digits.
            const std::size_t digits = classText.find_first_not_of('0');
            const std::string significant = digits == std::string::npos ? "0" : classText.substr(digits);
            if (significant.size() > 4 || std::stoul(significant) >= maxClasses)
                Fail(fileName, lineNumber,
                     "class number " + Quoted(classText) + " is too large (at most " + std::to_string(maxClasses - 1) +
                         ")");
            DataCase c;
            c.line = lineNumber;
            c.classNumber = static_cast<unsigned>(std::stoul(significant));
            c.name = tokens[0];
            c.label = tokens[4];
            // A case that another process holds gets no features. Its numbers are not even read,
            // which is why the error carries `wholeLine`.
            if (held) c.features.reserve(tokens.size() - 5);
            for (std::size_t i = 5; held && i < tokens.size(); ++i) {
                double value = 0;
                switch (ParseNumber(tokens[i], value, classic)) {
                    case NumberStatus::Ok:
                        break;
                    case NumberStatus::OutOfRange:
                        Fail(fileName, lineNumber,
                             "field " + std::to_string(i + 1) + " is out of range: " + Quoted(tokens[i]));
                    case NumberStatus::NotANumber:
                        Fail(fileName, lineNumber,
                             "field " + std::to_string(i + 1) + " is not a number: " + Quoted(tokens[i]));
                }
                c.features.push_back(value);
            }
            const std::size_t features = tokens.size() - 5;
            if (count == 0) {
                firstLine = lineNumber;
                // The first case may belong to another process, so with a share its number of
                // features is recorded apart from the cases.
                if (data.share.parts > 1) data.featureCount = static_cast<unsigned>(features);
            } else if (features != data.NumFeatures()) {
                Fail(fileName, lineNumber,
                     std::to_string(features) + " features, but line " + std::to_string(firstLine) + " has " +
                         std::to_string(data.NumFeatures()));
            }
            // Class numbers may come in any order and with gaps. If the first case has class 3,
            // four labels are made and 0 to 2 stay empty; `named` tells such a gap from a class
            // that has been seen.
            if (c.classNumber >= data.classLabels.size()) {
                data.classLabels.resize(c.classNumber + 1);
                named.resize(c.classNumber + 1, false);
            }
            // The first name given to a class number becomes its label. A later line with another
            // name for that number is accepted and does not change it.
            if (!named[c.classNumber]) {
                data.classLabels[c.classNumber] = c.label;
                named[c.classNumber] = true;
            }
            // With a share `classes` gets one entry per case of the file, while `cases` gets only
            // the held ones, so an index into one is not an index into the other.
            if (data.share.parts > 1) data.classes.push_back(c.classNumber);
            if (held) data.cases.push_back(std::move(c));
            ++count;
        }
    } catch (DataError& error) {
        error.wholeLine = held;
        // A CSV file read as pattern lines fails on its first line.
        if (count == 0 && error.line != 0 && line.find_first_of(",;") != std::string::npos) {
            // The hint needs a new error with a longer text, so the line and `wholeLine` have to
            // be copied over or they would be lost.
            DataError hinted(std::string(error.what()) + "; the line looks like CSV: use --format csv");
            hinted.line = error.line;
            hinted.wholeLine = error.wholeLine;
            throw hinted;
        }
        throw;
    }
    if (count == 0) Fail(fileName, "no cases");
    // Pattern lines carry no feature names, so they become f1, f2 and so on, counted from 1.
    for (unsigned i = 0; i < data.NumFeatures(); ++i) data.featureNames.push_back("f" + std::to_string(i + 1));
    return data;
}

std::vector<std::string> ReadCsvHeader(std::istream& in, const std::string& fileName, unsigned& headerLine) {
    char delimiter = ',';
    return ReadCsvHeader(in, fileName, CsvLayout(), headerLine, delimiter);
}

std::vector<std::string> ReadCsvHeader(std::istream& in, const std::string& fileName, const CsvLayout& layout,
                                       unsigned& headerLine, char& delimiter) {
    std::string line;
    unsigned lineNumber = 0;
    while (ReadLine(in, line, fileName)) {
        ++lineNumber;
        // A byte order mark can stand only at the very start of the file. Left in place it would
        // become part of the first column's name, and a search for that name would fail.
        if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (IsBlankLine(line)) continue;
        // Blank lines before the header are counted, so that ParseCsv can go on from this number
        // and name the right line in its messages.
        headerLine = lineNumber;
        // A zero in the layout means that no separator was chosen, and the header decides.
        delimiter = layout.delimiter != 0 ? layout.delimiter : DetectDelimiter(line);
        return SplitCsv(line, delimiter, fileName, lineNumber);
    }
    Fail(fileName, "no header row");
}

// A column is looked up by name first and by its number, from 1, only if no name fits. With the
// header "a,3,b", "3" finds the second column, while "1" finds the first. The size of the header
// stands for "not found", so callers must test for it before using the result as an index.
std::size_t FindCsvColumn(const std::vector<std::string>& header, const std::string& column) {
    const auto named = std::find(header.begin(), header.end(), column);
    if (named != header.end()) return static_cast<std::size_t>(named - header.begin());
    long long number = 0;
    if (column.empty() || column[0] == '+' || column[0] == '-' || !AsInteger(column, number)) return header.size();
    return number >= 1 && static_cast<unsigned long long>(number) <= header.size()
               ? static_cast<std::size_t>(number - 1)
               : header.size();
}

Dataset ParseCsv(std::istream& in, const std::string& fileName) {
    return ParseCsv(in, fileName, CsvClassColumn::Chosen);
}

Dataset ParseCsv(std::istream& in, const std::string& fileName, CsvClassColumn classColumn) {
    return ParseCsv(in, fileName, classColumn, CaseShare());
}

Dataset ParseCsv(std::istream& in, const std::string& fileName, CsvClassColumn classColumn, const CaseShare& share) {
    return ParseCsv(in, fileName, CsvLayout(), classColumn, share);
}

// Works in three steps: the header gives each column a role, the rows are read by those roles, and
// the classes are numbered at the end. Without a chosen class column the rows are read the same
// way, but no column is taken as the class.
Dataset ParseCsv(std::istream& in, const std::string& fileName, const CsvLayout& layout, CsvClassColumn classColumn,
                 const CaseShare& share) {
    Dataset data;
    data.share = share;
    data.fileName = fileName;
    data.format = DataFormat::Csv;
    data.columnNames = ReadCsvHeader(in, fileName, layout, data.headerLine, data.delimiter);
    const bool labelled = classColumn == CsvClassColumn::Chosen;
    std::string line;
    unsigned lineNumber = data.headerLine;
    const std::vector<std::string>& names = data.columnNames;
    if (labelled && names.size() < 2)
        Fail(fileName, data.headerLine,
             "the header needs at least two columns (features and class), found " + std::to_string(names.size()));
    std::vector<ColumnRole> roles(names.size(), ColumnRole::Feature);
    // The place of each feature column among the features.
    std::vector<std::size_t> slots(names.size(), 0);
    std::set<std::string> seen;
    std::set<std::string> labels;
    // Whether the line that failed was checked in full, its numbers
    // included, or only as far as every process checks it.
    bool held = true;
    std::size_t count = 0;  // cases so far, the other processes' included
    // With a share: the labels in the order first seen, and each case's
    // label by that order.
    std::map<std::string, unsigned, std::less<>> seenOrder;
    std::vector<std::string> seenLabels;
    try {
        // An empty name is allowed for the first column only, and marks it as the names of the
        // cases. A header of one empty column does not count, since nothing would be left to read.
        data.caseNames = names.size() > 1 && names[0].empty();
        if (data.caseNames) roles[0] = ColumnRole::CaseName;
        for (std::size_t i = data.caseNames ? 1 : 0; i < names.size(); ++i) {
            if (names[i].empty()) Fail(fileName, data.headerLine, "column " + std::to_string(i + 1) + " has no name");
            if (!seen.insert(names[i]).second)
                Fail(fileName, data.headerLine, "duplicate column name " + Quoted(names[i]));
        }
        // A file without a header would lose its first case to column
        // names; an unnamed first column is a header's mark.
        double ignored = 0;
        if (!data.caseNames && std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                return ParseNumber(name, ignored) != NumberStatus::NotANumber;
            }))
            Fail(fileName, data.headerLine,
                 "the header row holds only numbers; the first row of a CSV file must name the columns");
        const auto columnOf = [&](const std::string& column, const std::string& what) {
            const std::size_t index = FindCsvColumn(names, column);
            if (index == names.size())
                Fail(fileName, data.headerLine, "no column " + Quoted(column) + " " + what + " in the header");
            return index;
        };
        // The value for "none" lies past the last column, so comparing a real index with it, as
        // the loop over `ignore` does, never matches by accident.
        std::size_t classIndex = names.size();  // none
        if (labelled) {
            if (!layout.target.empty()) {
                classIndex = columnOf(layout.target, "for the class");
            } else {
                // Without a target the column named exactly "class" is taken, wherever it stands,
                // and the last one otherwise: "class,a,b" gives the first column, "a,b,c" the
                // third.
                classIndex = names.size() - 1;
                const auto named = std::find(names.begin(), names.end(), "class");
                if (named != names.end()) classIndex = static_cast<std::size_t>(named - names.begin());
            }
            // A target can get here by number: "1" finds the unnamed first column.
            if (roles[classIndex] == ColumnRole::CaseName)
                Fail(fileName, data.headerLine, "column 1 holds the case names, not the class");
            roles[classIndex] = ColumnRole::Class;
            data.classColumn = names[classIndex];
        }
        for (const std::string& column : layout.ignore) {
            const std::size_t index = columnOf(column, "to ignore");
            if (index == classIndex)
                Fail(fileName, data.headerLine,
                     "column " + Quoted(names[index]) + " is the class and cannot be ignored");
            // Only a feature column changes its role. Naming the column of case names, or the same
            // column twice, does no harm.
            if (roles[index] == ColumnRole::Feature) roles[index] = ColumnRole::Ignored;
        }
        if (layout.features.empty()) {
            for (std::size_t i = 0; i < names.size(); ++i)
                if (roles[i] == ColumnRole::Feature) {
                    slots[i] = data.featureNames.size();
                    data.featureNames.push_back(names[i]);
                }
        } else {
            // The features take the order of the layout, not that of the file, and `slots` leads
            // from one to the other. With the header "b,a,class" and the features a, b, the slot
            // of column b is 1 and that of column a is 0.
            std::vector<bool> chosen(names.size(), false);
            std::string lacking;
            for (const std::string& feature : layout.features) {
                const auto named = std::find(names.begin(), names.end(), feature);
                const std::size_t index = static_cast<std::size_t>(named - names.begin());
                // A wanted feature that is the class, holds the case names or was ignored counts
                // as lacking. The names are gathered so that one message lists them together.
                if (named == names.end() || roles[index] != ColumnRole::Feature) {
                    lacking += (lacking.empty() ? "" : ", ") + Quoted(feature);
                    continue;
                }
                chosen[index] = true;
                slots[index] = data.featureNames.size();
                data.featureNames.push_back(feature);
            }
            if (!lacking.empty()) Fail(fileName, data.headerLine, "the header lacks the feature columns " + lacking);
            for (std::size_t i = 0; i < names.size(); ++i)
                if (roles[i] == ColumnRole::Feature && !chosen[i]) roles[i] = ColumnRole::Ignored;
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            if (roles[i] == ColumnRole::Ignored) data.ignoredColumns.push_back(names[i]);
        if (data.featureNames.empty()) Fail(fileName, data.headerLine, "no feature column is left");

        while (ReadLine(in, line, fileName)) {
            ++lineNumber;
            if (IsBlankLine(line)) continue;
            held = data.share.Holds(count);
            unsigned skimmed = 0;
            // Skimming finds its result in the class column, so rows of unlabelled data are always
            // split in full, as is the first row.
            if (!held && count > 0 && labelled &&
                SkimCsvRow(line, data.delimiter, names.size(), classIndex, seenOrder, skimmed)) {
                data.classes.push_back(skimmed);
                ++count;
                continue;
            }
            const std::vector<std::string> fields = SplitCsv(line, data.delimiter, fileName, lineNumber);
            if (fields.size() != names.size())
                Fail(fileName, lineNumber,
                     "expected " + std::to_string(names.size()) + " fields as in the header, found " +
                         std::to_string(fields.size()));
            DataCase c;
            // Messages count rows as cases, from 1 after the header, which differs from the line
            // number as soon as there are blank lines.
            c.line = lineNumber;
            // Built only for a message.
            const auto row = [count] { return "row " + std::to_string(count + 1); };
            if (held) c.features.resize(data.featureNames.size());
            for (std::size_t i = 0; i < fields.size(); ++i) {
                switch (roles[i]) {
                    case ColumnRole::Class:
                        if (fields[i].empty())
                            Fail(fileName, lineNumber,
                                 "missing class label in " + row() + ", column " + Quoted(names[i]));
                        c.label = fields[i];
                        // Inside the switch, continue moves on to the next field of the row. Only
                        // a feature breaks out of the switch and reaches the reading of the number
                        // below.
                        continue;
                    case ColumnRole::CaseName:
                        c.name = fields[i];
                        continue;
                    case ColumnRole::Ignored:
                        continue;
                    case ColumnRole::Feature:
                        break;
                }
                // Another process reads this number and reports it if it is bad; here only the
                // shape of the row and its class are checked.
                if (!held) continue;
                double value = 0;
                switch (ParseCsvNumber(fields[i], layout.decimal, value)) {
                    case NumberStatus::Ok:
                        break;
                    case NumberStatus::OutOfRange:
                        Fail(fileName, lineNumber,
                             "column " + Quoted(names[i]) + " is out of range: " + Quoted(fields[i]));
                    case NumberStatus::NotANumber: {
                        // Looked for only here: no missing value reads as a
                        // number.
                        if (IsMissing(fields[i]))
                            Fail(fileName, lineNumber,
                                 "missing value in " + row() + ", column " + Quoted(names[i]) + ": " +
                                     Quoted(fields[i]));
                        // A number with the other decimal mark says which
                        // one the file uses.
                        const char other = layout.decimal == '.' ? ',' : '.';
                        double readOther = 0;
                        // With a point as the mark, "1,5" fails at first but reads as 1.5 with a
                        // comma, so the message can name the option to use. Text such as "abc"
                        // fails both ways and gets no such hint.
                        const bool marked = fields[i].find(other) != std::string::npos &&
                                            ParseCsvNumber(fields[i], other, readOther) == NumberStatus::Ok;
                        // Text in the first row of a column the default
                        // rule made a feature may be the class, or an id.
                        const std::string chosen =
                            count == 0 && labelled && layout.target.empty() && layout.features.empty()
                                ? " (the class column is " + Quoted(data.classColumn) +
                                      "; --target names another, --ignore leaves a column out)"
                                : std::string();
                        Fail(fileName, lineNumber,
                             "column " + Quoted(names[i]) + " is not a number: " + Quoted(fields[i]) +
                                 (marked ? std::string(" (the decimal mark is '") + layout.decimal + "'; --decimal " +
                                               other + " reads it)"
                                         : chosen));
                    }
                }
                c.features[slots[i]] = value;
            }
            // The label is inserted before the size is tested, so exactly `maxClasses` labels pass
            // and the next new one fails. Skimmed rows need no entry here, as their label is
            // already known.
            if (labelled && labels.insert(c.label).second && labels.size() > maxClasses)
                Fail(fileName, lineNumber, "more than " + std::to_string(maxClasses) + " distinct class labels");
            if (data.share.parts > 1) {
                if (count == 0) data.featureCount = static_cast<unsigned>(data.featureNames.size());
                // emplace leaves a known label alone and returns its entry, so the number pushed
                // below is the old one for a known label and the next free one for a new label.
                const auto found = seenOrder.emplace(c.label, static_cast<unsigned>(seenLabels.size()));
                if (found.second) seenLabels.push_back(c.label);
                data.classes.push_back(found.first->second);
            }
            if (held) data.cases.push_back(std::move(c));
            ++count;
        }
    } catch (DataError& error) {
        error.wholeLine = held;
        throw;
    }
    if (count == 0) Fail(fileName, "no cases");
    // Both conditions must hold: enough distinct labels, and more than one for every two cases. Of
    // 100 cases, 50 labels are not too many by the second test, but 51 are. It stays a warning,
    // and the data is still returned.
    if (labels.size() >= continuousClassWarning && labels.size() * 2 > count)
        data.warnings.push_back(
            fileName + ": the class column " + Quoted(data.classColumn) + " has " + std::to_string(labels.size()) +
            " distinct values in " + std::to_string(count) +
            " cases; it looks like a continuous target, and every value becomes a class of its own");
    // The numbers follow the sorted labels, so they can be given only after the last row. Each
    // process has seen the labels of the whole file and so arrives at the same numbers.
    data.classLabels = SortedLabels(labels);
    std::map<std::string, unsigned> numbers;
    for (unsigned i = 0; i < data.classLabels.size(); ++i) numbers[data.classLabels[i]] = i;
    // Unlabelled cases have an empty label, for which the map makes a new entry of 0, so they all
    // get class number 0 while `classLabels` stays empty.
    for (DataCase& c : data.cases) c.classNumber = numbers[c.label];
    // Translates the order of first sight into the final numbers. If "b" was seen before "a", the
    // classes 0, 1, 0 stand for b, a, b; `renumbered` is then 1, 0 and they become 1, 0, 1.
    std::vector<unsigned> renumbered(seenLabels.size());
    for (std::size_t i = 0; i < seenLabels.size(); ++i) renumbered[i] = numbers[seenLabels[i]];
    for (unsigned& number : data.classes) number = renumbered[number];
    return data;
}

// Only the last four characters count, in either case, so "DATA.CSV" is CSV. Names that are
// shorter or end otherwise are taken as pattern lines.
DataFormat FormatForFileName(const std::string& fileName) {
    if (fileName.size() < 4) return DataFormat::Patterns;
    std::string extension = fileName.substr(fileName.size() - 4);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".csv" ? DataFormat::Csv : DataFormat::Patterns;
}

// Keeps out pipes and devices, on which reading could wait without end. A path that does not
// exist, or whose status cannot be read, passes here so that opening it can report the reason.
// Symbolic links are followed.
void RefuseUnlessRegularFile(const std::string& fileName) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(fileName, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        Fail(fileName, "is not a regular file; data is read from regular files only");
}

Dataset LoadDataset(const std::string& fileName, DataFormat format) {
    return LoadDataset(fileName, format, CaseShare());
}

Dataset LoadDataset(const std::string& fileName, DataFormat format, const CaseShare& share) {
    return LoadDataset(fileName, format, CsvLayout(), share);
}

Dataset LoadDataset(const std::string& fileName, DataFormat format, const CsvLayout& layout, const CaseShare& share) {
    std::error_code error;
    // Comes before the general check, which would refuse a folder as well but with a less helpful
    // message.
    if (std::filesystem::is_directory(fileName, error)) Fail(fileName, "is a folder, not a data file");
    RefuseUnlessRegularFile(fileName);
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        // The stream does not say why; opening again does ("No such file or
        // directory", "Permission denied").
        const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        // errno is saved at once, since the calls that follow may change it. If the second attempt
        // succeeds there is no reason to give, and the message goes without one.
        const int reason = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        Fail(fileName, reason ? "cannot open the file: " + std::string(std::strerror(reason)) : "cannot open the file");
    }
    return format == DataFormat::Csv ? ParseCsv(in, fileName, layout, CsvClassColumn::Chosen, share)
                                     : ParsePatterns(in, fileName, share);
}

// Puts the test cases on the class numbers of the training set. The checks run from the coarse to
// the fine, format, columns, number of features, then classes, so that the first message names the
// broadest difference.
void MatchToTraining(const Dataset& training, Dataset& test) {
    const std::string& name = test.fileName;
    if (test.format != training.format)
        Fail(name, "the test file must be of the same format as the training file " + training.fileName);
    if (test.format == DataFormat::Csv) {
        if (test.columnNames.size() != training.columnNames.size())
            Fail(name, test.headerLine,
                 std::to_string(test.columnNames.size()) + " columns, but " +
                     std::to_string(training.columnNames.size()) + " in the training file " + training.fileName);
        // Names must agree place by place, because the features of both sets are matched by
        // position.
        for (std::size_t i = 0; i < training.columnNames.size(); ++i)
            if (test.columnNames[i] != training.columnNames[i])
                Fail(name, test.headerLine,
                     "column " + std::to_string(i + 1) + " is " + Quoted(test.columnNames[i]) + ", but " +
                         Quoted(training.columnNames[i]) + " in the training file " + training.fileName);
    }
    if (test.NumFeatures() != training.NumFeatures())
        Fail(name, test.cases.front().line,
             std::to_string(test.NumFeatures()) + " features, but " + std::to_string(training.NumFeatures()) +
                 " in the training file " + training.fileName);
    if (test.format == DataFormat::Csv) {
        std::map<std::string, unsigned> numbers;
        for (unsigned i = 0; i < training.NumClasses(); ++i) numbers[training.classLabels[i]] = i;
        // ParseCsv numbered these cases by the labels of the test file alone. With training labels
        // a, b, c and a test file that holds only b and c, those were 0 and 1 and become 1 and 2
        // here. A label unknown to the training set has no number to take.
        for (DataCase& c : test.cases) {
            auto found = numbers.find(c.label);
            if (found == numbers.end())
                Fail(name, c.line,
                     "class label " + Quoted(c.label) + " does not occur in the training file " + training.fileName);
            c.classNumber = found->second;
        }
    } else {
        // Pattern lines state their class numbers themselves, so these need only lie within the
        // training set's range; the class names are not compared.
        for (const DataCase& c : test.cases)
            if (c.classNumber >= training.NumClasses())
                Fail(name, c.line,
                     "class number " + std::to_string(c.classNumber) + " is beyond the classes 0 to " +
                         std::to_string(training.NumClasses() - 1) + " of the training file " + training.fileName);
    }
    // Replaced last, when each case has a number that is valid for these labels.
    test.classLabels = training.classLabels;
}

}  // namespace QuorinTool
