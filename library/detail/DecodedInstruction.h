#pragma once

#include "../OperationTable.h"

namespace Quorin {
namespace detail {

/// One source of an instruction as the compiled path reads it: the
/// library's argument type code (0 constant, 1 feature, 2 register) with the
/// index, or the constant's value.
template <class T>
struct DecodedOperand {
    unsigned char kind;
    unsigned index;
    T value;
};

/// What the compiled path read from an instruction's parts, kept with the
/// instruction so that it is read once: the parts of an instruction of the
/// library's own class change only in `Mutate`, which forgets it.
template <class T>
struct DecodedInstruction {
    enum : unsigned char { unread, declined, read };
    unsigned char state = unread;  ///< declined: a part the compiled path does not take
    bool conditional = false;
    OperationKernel kernel = OperationKernel::add;
    unsigned destination = 0;
    DecodedOperand<T> first{};
    DecodedOperand<T> second{};
};

/// The compiled path's access to an instruction's record.
struct DecodedInstructionAccess;

}  // namespace detail
}  // namespace Quorin
