/*
 * Turns per-generation statistics into comma-separated text, reads that text back, and keeps the
 * file on disk that holds it. StatisticsFile writes a header, then one StatisticsRow per Append;
 * LoadStatistics reads a whole file and hands its text to ParseStatistics. Writer and parser share
 * the header constants and one column order, and numbers are written so that they read back to the
 * same double. A last line without its newline counts as cut short: the parser flags it and the
 * continuing constructor drops it.
 */
#include "report/RunStatistics.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include "files/CheckedFile.h"

namespace QuorinTool {

namespace {

// The column order is fixed in three places that must change together: this text, the appends in
// StatisticsRow and the switch in ParseStatistics.
const char* const header =
    "generation,best_fitness,mean_fitness,best_accuracy,diversity,population,mean_length,mean_effective_length,"
    "seconds";
// Starts with a comma because it is glued straight onto `header`.
const char* const validationColumn = ",validation_accuracy";
// Columns in `header` alone; ParseStatistics adds one when the validation column is present.
const std::size_t fieldCount = 9;

}  // namespace

namespace {

/// Writes ShortestNumber(value) of a finite `value` at `out` (room for 40
/// bytes) and returns its end: "%.*g" at the first precision that reads
/// back. Where the C library writes numbers with a decimal point,
/// std::to_chars gives printf's text and starts at the digits of the
/// shortest form, below which no precision can read back.
char* WriteShortest(char* out, double value) {
    if (std::strcmp(std::localeconv()->decimal_point, ".") == 0) {
        char shortest[40];
        const char* end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
        int digits = 0;
        // Counts mantissa digits only, stopping at the exponent: 0.25 is "2.5e-01" here, so the
        // search starts at precision 2 and "0.25" is accepted at once.
        for (const char* p = shortest; p != end && *p != 'e'; ++p) digits += *p >= '0' && *p <= '9';
        for (int precision = std::max(digits, 1); precision <= 17; ++precision) {
            char* written = std::to_chars(out, out + 40, value, std::chars_format::general, precision).ptr;
            double back = 0;
            std::from_chars(out, written, back);
            // 17 significant digits identify any double, so the loop returns at the latest there.
            if (back == value || precision == 17) return written;
        }
    }
    // Under another decimal point snprintf and strtod follow the same locale, so the round trip is
    // still a valid test.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(out, 40, "%.*g", precision, value);
        if (std::strtod(out, nullptr) == value) break;
    }
    return out + std::strlen(out);
}

/// Appends ShortestNumber(value).
void AppendShortest(std::string& text, double value) {
    // NaN and the infinities are spelled out here because WriteShortest takes finite values only;
    // its equality test could never succeed for NaN. ReadDouble takes these spellings back through
    // strtod.
    if (std::isnan(value)) {
        text += "nan";
    } else if (std::isinf(value)) {
        text += value > 0 ? "inf" : "-inf";
    } else {
        char number[40];
        text.append(number, WriteShortest(number, value));
    }
}

void AppendUnsigned(std::string& text, unsigned value) {
    char digits[16];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

std::string ShortestNumber(double value) {
    std::string text;
    AppendShortest(text, value);
    return text;
}

namespace {

bool ReadUnsigned(const std::string& field, unsigned& value) {
    // Ten digits hold the largest 32-bit value, and the cap keeps strtoull far from overflow.
    // "4294967296" passes this test and is refused by the UINT_MAX comparison where unsigned has
    // 32 bits.
    if (field.empty() || field.size() > 10) return false;
    // strtoull would accept leading blanks and a sign, and would wrap "-1" to a huge value, so
    // only digits get through.
    for (char c : field)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const unsigned long long read = std::strtoull(field.c_str(), nullptr, 10);
    if (read > UINT_MAX) return false;
    value = static_cast<unsigned>(read);
    return true;
}

bool ReadDouble(const std::string& field, double& value) {
    // strtod skips leading white space by itself, so a blank in front has to be refused
    // beforehand.
    if (field.empty() || std::isspace(static_cast<unsigned char>(field[0]))) return false;
    char* end = nullptr;
    value = std::strtod(field.c_str(), &end);
    // The whole field must be consumed: "1.5x" stops at the x and fails, though `value` has
    // already been set.
    return end == field.c_str() + field.size();
}

// Gives one field more than there are commas, so an empty line yields one empty field and the
// result is never empty. Quotes have no special meaning.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

}  // namespace

std::string StatisticsHeader(bool validation) {
    return std::string(header) + (validation ? validationColumn : "") + "\n";
}

std::string StatisticsRow(const GenerationStatistics& row) {
    char seconds[400];  // "%.3f" of the largest double: 309 digits and more
    std::snprintf(seconds, sizeof seconds, "%.3f", row.seconds);
    std::string text;
    AppendUnsigned(text, row.generation);
    for (const double value : {row.bestFitness, row.meanFitness, row.bestAccuracy}) {
        text += ',';
        AppendShortest(text, value);
    }
    for (const unsigned count : {row.distinctPrograms, row.programs}) {
        text += ',';
        AppendUnsigned(text, count);
    }
    for (const double value : {row.meanLength, row.meanEffectiveLength}) {
        text += ',';
        AppendShortest(text, value);
    }
    text += ',';
    text += seconds;
    // The tenth field appears only when the value is set. It has to agree with the flag given to
    // StatisticsHeader, since ParseStatistics refuses a complete row whose field count differs
    // from the header's.
    if (row.validationAccuracy) {
        text += ',';
        AppendShortest(text, *row.validationAccuracy);
    }
    text += '\n';
    return text;
}

// Walks the text line by line: the first line settles the column count, and each later one is
// split, converted and checked against the row before it. Any violation throws StatisticsError
// with file name and line number. Empty input gives a table without rows, not an error.
StatisticsTable ParseStatistics(std::istream& in, const std::string& fileName) {
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    StatisticsTable table;
    if (content.empty()) return table;
    const auto fail = [&](std::size_t line, const std::string& reason) {
        throw StatisticsError(fileName + ":" + std::to_string(line) + ": " + reason);
    };
    std::size_t start = 0;
    for (std::size_t number = 1; start < content.size(); ++number) {
        const std::size_t end = content.find('\n', start);
        const bool complete = end != std::string::npos;
        const std::string line = content.substr(start, complete ? end - start : std::string::npos);
        start = complete ? end + 1 : content.size();
        if (number == 1) {
            const std::string withValidation = std::string(header) + validationColumn;
            const auto matches = [&](const std::string& expected) {
                // A complete header must match exactly, while a cut one need only be a beginning
                // of the expected text.
                return complete ? line == expected : expected.compare(0, line.size(), line) == 0;
            };
            // A cut header that fits both is read as the shorter.
            table.validation = !matches(header) && matches(withValidation);
            if (!matches(header) && !table.validation)
                fail(1, "not the header of a statistics file (" + std::string(header) + ")");
            table.truncated = !complete;
            continue;
        }
        const std::size_t expected = fieldCount + (table.validation ? 1 : 0);
        std::vector<std::string> fields = Split(line);
        // A cut line may have too few fields but not too many.
        if (fields.size() > expected || (complete && fields.size() != expected))
            fail(number, std::to_string(fields.size()) + " fields instead of " + std::to_string(expected));
        // The last field of a cut line may be cut itself.
        const std::size_t checked = complete ? fields.size() : fields.size() - 1;
        GenerationStatistics row;
        // For a cut "12,0.5,0." `checked` is 2: 12 and 0.5 are verified, the last piece is
        // ignored.
        for (std::size_t i = 0; i < checked; ++i) {
            const std::string& field = fields[i];
            bool ok = false;
            switch (i) {
                case 0:
                    ok = ReadUnsigned(field, row.generation);
                    break;
                case 1:
                    ok = ReadDouble(field, row.bestFitness);
                    break;
                case 2:
                    ok = ReadDouble(field, row.meanFitness);
                    break;
                case 3:
                    ok = ReadDouble(field, row.bestAccuracy);
                    break;
                case 4:
                    ok = ReadUnsigned(field, row.distinctPrograms);
                    break;
                case 5:
                    ok = ReadUnsigned(field, row.programs);
                    break;
                case 6:
                    ok = ReadDouble(field, row.meanLength);
                    break;
                case 7:
                    ok = ReadDouble(field, row.meanEffectiveLength);
                    break;
                case 8:
                    ok = ReadDouble(field, row.seconds);
                    break;
                default:
                    // The optional needs a value before ReadDouble can write through the reference
                    // to it.
                    row.validationAccuracy = 0.0;
                    ok = ReadDouble(field, *row.validationAccuracy);
                    break;
            }
            if (!ok) fail(number, "field " + std::to_string(i + 1) + " is not a number: \"" + field + "\"");
        }
        // Generations must rise strictly, though gaps are allowed: 3 then 5 passes, 3 then 3
        // fails. The `checked` tests here and below keep fields that a cut line lacks out of the
        // comparisons.
        if (checked >= 1 && !table.rows.empty() && row.generation <= table.rows.back().generation)
            fail(number, "generation " + std::to_string(row.generation) + " does not follow generation " +
                             std::to_string(table.rows.back().generation));
        if (checked >= 6 && row.distinctPrograms > row.programs) fail(number, "more distinct programs than programs");
        // Even a cut line with all its fields is left out of the rows, because its last number may
        // lack digits.
        if (!complete) {
            table.truncated = true;
            break;
        }
        table.rows.push_back(row);
    }
    return table;
}

StatisticsTable LoadStatistics(const std::string& fileName) {
    std::string text;
    try {
        text = ReadRegularFile(fileName, false);
    } catch (const std::runtime_error& e) {
        // Read failures are rethrown as the type that parse errors have, so callers can handle
        // both alike.
        throw StatisticsError(e.what());
    }
    std::istringstream in(text);
    return ParseStatistics(in, fileName);
}

StatisticsFile::StatisticsFile(const std::string& name, bool validation)
    : fileName(name), out(new AppendedFile(name, true)) {
    Write(StatisticsHeader(validation));
}

// Continues an existing file: with `keepThrough` 5 and rows 4, 5, 6, it keeps 4 and 5. Rows are
// copied as text under a newly made header, so `validation` must suit the rows already there.
StatisticsFile::StatisticsFile(const std::string& name, unsigned keepThrough, bool validation) : fileName(name) {
    // The rows a continued run logs again go; so does a line cut short.
    std::string kept = StatisticsHeader(validation);
    {
        std::istringstream in(ReadRegularFile(name, false));
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            // Skips the old header, which `kept` already replaces, and a last line that ended at
            // end of file instead of at a newline.
            if (first || in.eof()) {
                first = false;
                continue;
            }
            const std::size_t comma = line.find(',');
            const std::string generation = line.substr(0, comma);
            // The digit and length tests come before std::stoull, which would throw on text that
            // is no number or is out of range. The first row that fails ends the copy, so later
            // rows go too.
            if (comma == std::string::npos || generation.empty() ||
                generation.find_first_not_of("0123456789") != std::string::npos || generation.size() > 10 ||
                std::stoull(generation) > keepThrough)
                break;
            kept += line + "\n";
        }
    }
    // The old text has been read completely by now; the file is opened for writing only after
    // that.
    out.reset(new AppendedFile(name, true));
    Write(kept);
}

StatisticsFile::~StatisticsFile() = default;

// The row is handed to the file before `afterRow`, if set, is called, so a write that throws
// leaves the callback uncalled.
void StatisticsFile::Append(const GenerationStatistics& row) {
    Write(StatisticsRow(row));
    if (afterRow) afterRow(row);
}

// Append does not call this, so the caller chooses when to sync.
void StatisticsFile::Sync() { out->Sync(); }

void StatisticsFile::Write(const std::string& text) { out->Append(text); }

}  // namespace QuorinTool
