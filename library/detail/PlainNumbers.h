#pragma once

#include <charconv>
#include <locale>
#include <system_error>
#include <type_traits>

namespace Quorin {
namespace detail {

/// Whether numbers may be written by `std::to_chars`: a stream made now
/// takes the global locale, and prints as printf does in the "C" locale
/// only when that is the classic one.
inline bool NumbersPrintPlainly() { return std::locale() == std::locale::classic(); }

/// Writes into `buffer` what `InstructionArgumentConstant<T>::Text(value)`
/// gives under the classic global locale and returns the text's end, or
/// nullptr where only a stream prints it (another type, or no
/// `std::to_chars` for doubles). The general format at precision 6 is
/// printf's "%g", which is what a stream's default formatting asks for.
template <class T>
char* PrintConstantPlainly(char (&buffer)[64], T value) {
#if defined(__cpp_lib_to_chars)
    if constexpr (std::is_same<T, double>::value) {
        const std::to_chars_result written =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
        return written.ec == std::errc() ? written.ptr : nullptr;
    }
#endif
    (void)buffer;
    (void)value;
    return nullptr;
}

/// Whether `PrintConstantPlainly` prints every value of T.
template <class T>
constexpr bool printsPlainly =
#if defined(__cpp_lib_to_chars)
    std::is_same<T, double>::value;
#else
    false;
#endif

}  // namespace detail
}  // namespace Quorin
