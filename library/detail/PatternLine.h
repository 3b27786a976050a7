#pragma once

// Reading a pattern line "name x y classNumber className f0 f1 ...": by
// formatted stream extraction, the definition, and a quicker reading of the
// plain lines almost every file holds, which gives the same values.

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#if defined(__GLIBC__)
#include <locale.h>
#include <stdlib.h>
#endif

namespace Quorin {
namespace detail {

/// Stops at the first token that is not a number; malformed input is never
/// an error. A class number that cannot be read leaves 0.
template <class T>
void ReadPatternLineByStream(const std::string& line, unsigned& classNumber, std::vector<T>& features) {
    std::istringstream in(line);
    std::string ignored;
    in >> ignored >> ignored >> ignored;
    in >> classNumber;
    in >> ignored;
    T value;
    while (in && in >> value) features.push_back(value);
}

namespace patternLine {

inline bool IsSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

/// The token from `at`, moving `at` past it; false at the end of the line.
inline bool NextToken(const char*& at, const char* end, const char*& begin, const char*& stop) {
    while (at != end && IsSpace(*at)) ++at;
    if (at == end) return false;
    begin = at;
    while (at != end && !IsSpace(*at)) ++at;
    stop = at;
    return true;
}

/// Whether [begin, stop) is all of a number as stream extraction reads one:
/// a sign, digits with at most one point and at least one digit before any
/// exponent, and an exponent of a sign and at least one digit.
inline bool IsPlainNumber(const char* begin, const char* stop) {
    const char* at = begin;
    if (at != stop && (*at == '+' || *at == '-')) ++at;
    std::size_t digits = 0;
    while (at != stop && IsDigit(*at)) ++at, ++digits;
    if (at != stop && *at == '.') {
        ++at;
        while (at != stop && IsDigit(*at)) ++at, ++digits;
    }
    if (digits == 0) return false;
    if (at != stop && (*at == 'e' || *at == 'E')) {
        ++at;
        if (at != stop && (*at == '+' || *at == '-')) ++at;
        std::size_t exponentDigits = 0;
        while (at != stop && IsDigit(*at)) ++at, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    return at == stop;
}

#if defined(__GLIBC__)
/// The conversion the stream makes of what it read, `strtod` in the "C"
/// locale whatever the process's own; both conversions round correctly, so
/// the quicker one, where it reads the whole token, gives the same value.
/// Values out of range are left to `strtod`, as the stream sees them.
inline double PlainValue(const char* begin, const char* stop) {
#if defined(__cpp_lib_to_chars)
    double value = 0;
    const std::from_chars_result read = std::from_chars(*begin == '+' ? begin + 1 : begin, stop, value);
    if (read.ec == std::errc() && read.ptr == stop) return value;
#endif
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(std::string(begin, stop).c_str(), nullptr, cLocale);
}
#endif

}  // namespace patternLine

/// Reads a line as `ReadPatternLineByStream` does, with the same values,
/// when it is plain: the global locale the classic one, at least five
/// tokens, a class number of at most nine digits, and every feature token
/// up to the first out of range a whole number as the stream reads one.
/// False, with nothing changed, otherwise (and for any type but double).
template <class T>
bool ReadPlainPatternLine(const std::string& line, unsigned& classNumber, std::vector<T>& features) {
#if defined(__GLIBC__)
    if constexpr (std::is_same<T, double>::value) {
        using namespace patternLine;
        // The stream reads with the global locale's punctuation.
        if (!(std::locale() == std::locale::classic())) return false;
        const char* at = line.data();
        const char* const end = line.data() + line.size();
        const char* begin = nullptr;
        const char* stop = nullptr;
        for (int k = 0; k < 3; ++k)
            if (!NextToken(at, end, begin, stop)) return false;
        if (!NextToken(at, end, begin, stop) || stop - begin > 9) return false;
        unsigned number = 0;
        for (const char* c = begin; c != stop; ++c) {
            if (!IsDigit(*c)) return false;
            number = number * 10 + unsigned(*c - '0');
        }
        if (!NextToken(at, end, begin, stop)) return false;
        const std::size_t before = features.size();
        while (NextToken(at, end, begin, stop)) {
            if (!IsPlainNumber(begin, stop)) {
                features.resize(before);
                return false;
            }
            const double value = PlainValue(begin, stop);
            // There the stream fails, and reading stops.
            if (std::isinf(value)) break;
            features.push_back(value);
        }
        classNumber = number;
        return true;
    }
#endif
    (void)line;
    (void)classNumber;
    (void)features;
    return false;
}

}  // namespace detail
}  // namespace Quorin
