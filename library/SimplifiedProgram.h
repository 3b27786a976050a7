#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "InstructionOperation.h"
#include "OperationTable.h"
#include "ProgramDescription.h"
#include "detail/IntronMarking.h"

namespace Quorin {

/// A comparison that must hold for its statement to run.
template <class T>
struct SimplifiedGuard {
    std::string operation = "<";  ///< the symbol of a conditional row of OperationTable
    ArgumentDescription<T> first;
    ArgumentDescription<T> second;
};

/// destination = first operation second, or destination = first when
/// `operation` is empty; it runs when every guard holds.
template <class T>
struct SimplifiedStatement {
    std::vector<SimplifiedGuard<T>> guards;
    unsigned destination = 0;
    std::string operation;  ///< a non-conditional row's symbol, or "" for a copy of `first`
    ArgumentDescription<T> first;
    ArgumentDescription<T> second;  ///< unused by a copy
};

/// The effective part of a program, rewritten for a reader: only the
/// instructions the intron marking keeps; registers read before any write
/// taken as the zeros they hold; constant arithmetic and comparisons of
/// constants folded; copies passed on to their readers; writes nothing reads
/// removed; and identities applied where they hold for every value. The
/// result leaves the same output registers, bit for bit, as the program run
/// as the library runs it, for every input: NaN (of a quiet kind),
/// infinities and signed zeros included. A chain of conditionals becomes the
/// guards of the statement it guards, since the skip rule runs that
/// statement exactly when every condition of the chain holds.
template <class T>
class SimplifiedProgram {
public:
    /// The simplified form of `program` over `registers` registers, the
    /// first `outputs` of which are results. With `negativeZeroFeatures`
    /// false the caller promises that no feature value is -0 (a feature
    /// scaled as 2 * q - 1 never is), which lets x + 0 be x for a feature.
    /// Reads the instructions, not their intron flags. Throws a std::string
    /// for an operation outside OperationTable, or a register index beyond
    /// `registers`.
    SimplifiedProgram(const ProgramDescription<T>& program, unsigned registers, unsigned outputs,
                      bool negativeZeroFeatures = true)
        : numRegisters(registers),
          numOutputs(outputs < registers ? outputs : registers),
          featuresMayBeNegativeZero(negativeZeroFeatures) {
        Check(program);
        Fold(Chains(program));
        RemoveDeadStores();
    }

    const std::vector<SimplifiedStatement<T>>& Statements() const { return statements; }
    unsigned NumberOfRegisters() const { return numRegisters; }
    unsigned NumberOfOutputs() const { return numOutputs; }

    /// How often each of `numFeatures` features is read (guards included).
    std::vector<unsigned> FeatureUsage(unsigned numFeatures) const {
        std::vector<unsigned> usage(numFeatures, 0);
        const auto count = [&](const ArgumentDescription<T>& argument) {
            if (argument.type == 1 && argument.index < numFeatures) ++usage[argument.index];
        };
        for (const SimplifiedStatement<T>& statement : statements) {
            for (const SimplifiedGuard<T>& guard : statement.guards) {
                count(guard.first);
                count(guard.second);
            }
            count(statement.first);
            if (!statement.operation.empty()) count(statement.second);
        }
        return usage;
    }

    /// The output registers for `features` (one value per feature the
    /// program reads, at least), from zeroed registers.
    std::vector<T> Outputs(const std::vector<T>& features) const {
        std::vector<T> r(numRegisters, T(0));
        const auto value = [&](const ArgumentDescription<T>& argument) {
            return argument.type == 0   ? argument.value
                   : argument.type == 1 ? features.at(argument.index)
                                        : r[argument.index];
        };
        for (const SimplifiedStatement<T>& statement : statements) {
            bool runs = true;
            for (const SimplifiedGuard<T>& guard : statement.guards)
                runs = runs && Apply(Row(guard.operation), value(guard.first), value(guard.second)) != T(0);
            if (!runs) continue;
            r[statement.destination] =
                statement.operation.empty()
                    ? value(statement.first)
                    : Apply(Row(statement.operation), value(statement.first), value(statement.second));
        }
        r.resize(numOutputs);
        return r;
    }

    /// The value of `row`'s operation on `a` and `b`, as every evaluation
    /// path computes it; a comparison gives 1 or 0.
    static T Apply(const OperationRow<T>& row, T a, T b) {
        switch (row.kernel) {
            case OperationKernel::add:
                return a + b;
            case OperationKernel::subtract:
                return a - b;
            case OperationKernel::multiply:
                return a * b;
            case OperationKernel::divide:
                return InstructionOperationDivide<T>::Quotient(a, b);
            case OperationKernel::lessThan:
                return a < b ? T(1) : T(0);
        }
        return T(0);
    }

    /// The row of `symbol`, which the constructor checked.
    static const OperationRow<T>& Row(const std::string& symbol) { return *OperationTable<T>::OfSymbol(symbol); }

private:
    unsigned numRegisters;
    unsigned numOutputs;
    bool featuresMayBeNegativeZero;
    std::vector<SimplifiedStatement<T>> statements;

    /// What a register is known to hold at a point of the program: a
    /// constant, a feature or another register's value (`same` true, with
    /// `as` that argument), or something only the register itself holds.
    struct Known {
        bool same = false;
        ArgumentDescription<T> as;
        bool mayBeNegativeZero = true;  ///< read where `same` is false
    };

    static bool IsNegativeZero(T value) { return value == T(0) && std::signbit(value); }
    static bool IsPositiveZero(T value) { return value == T(0) && !std::signbit(value); }
    static bool IsConstant(const ArgumentDescription<T>& a, bool (*test)(T)) { return a.type == 0 && test(a.value); }
    static bool IsOne(T value) { return value == T(1); }
    static bool IsPlainDivisor(T value) { return value == T(0) || !std::isfinite(value) || value == T(1); }
    static bool Equal(const ArgumentDescription<T>& a, const ArgumentDescription<T>& b) {
        // Constants compare by bits: 0 and -0 differ.
        return a.type == b.type && a.index == b.index &&
               (a.type != 0 || (a.value == b.value && std::signbit(a.value) == std::signbit(b.value)));
    }

    static bool Repeats(const std::vector<SimplifiedGuard<T>>& guards, const SimplifiedGuard<T>& guard) {
        for (const SimplifiedGuard<T>& earlier : guards)
            if (earlier.operation == guard.operation && Equal(earlier.first, guard.first) &&
                Equal(earlier.second, guard.second))
                return true;
        return false;
    }

    void Check(const ProgramDescription<T>& program) const {
        for (std::size_t i = 0; i < program.instructions.size(); ++i) {
            const InstructionDescription<T>& made = program.instructions[i];
            const std::string where =
                "Quorin::SimplifiedProgram::SimplifiedProgram - instruction " + std::to_string(i + 1) + ": ";
            if (OperationTable<T>::OfSymbol(made.operation) == nullptr)
                throw where + "unknown operation \"" + made.operation + "\"";
            for (const ArgumentDescription<T>* argument : {&made.first, &made.second})
                if (argument->type == 2 && argument->index >= numRegisters)
                    throw where + "register r[" + std::to_string(argument->index) + "] beyond the " +
                        std::to_string(numRegisters) + " registers";
        }
    }

    /// The effective instructions as statements with their chains of
    /// conditionals as guards. An effective conditional is always followed
    /// by an effective instruction, so introns never meet a false condition
    /// and leaving them out keeps the skip rule's chains as they were.
    std::vector<SimplifiedStatement<T>> Chains(const ProgramDescription<T>& program) const {
        const std::vector<InstructionDescription<T>>& list = program.instructions;
        struct Parts {
            const std::vector<InstructionDescription<T>>& list;
            std::vector<unsigned char>& effective;
            bool Conditional(std::size_t k) const { return Row(list[k].operation).conditional; }
            unsigned Destination(std::size_t k) const { return list[k].destination; }
            bool FirstIsRegister(std::size_t k) const { return list[k].first.type == 2; }
            unsigned FirstIndex(std::size_t k) const { return list[k].first.index; }
            bool SecondIsRegister(std::size_t k) const { return list[k].second.type == 2; }
            unsigned SecondIndex(std::size_t k) const { return list[k].second.index; }
            void SetEffective(std::size_t k, bool value) { effective[k] = value; }
        };
        std::vector<unsigned char> effective(list.size(), 0);
        Parts parts{list, effective};
        std::vector<unsigned char> live;
        detail::MarkEffective(parts, list.size(), numRegisters, numOutputs, live);

        std::vector<SimplifiedStatement<T>> chains;
        SimplifiedStatement<T> pending;
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (!effective[k]) continue;
            const InstructionDescription<T>& made = list[k];
            if (Row(made.operation).conditional) {
                pending.guards.push_back({made.operation, made.first, made.second});
                continue;
            }
            pending.destination = made.destination;
            pending.operation = made.operation;
            pending.first = made.first;
            pending.second = made.second;
            chains.push_back(pending);
            pending = SimplifiedStatement<T>();
        }
        return chains;
    }

    /// `argument` with what its register is known to hold put in.
    static ArgumentDescription<T> Substituted(const ArgumentDescription<T>& argument, const std::vector<Known>& known) {
        if (argument.type == 2 && known[argument.index].same) return known[argument.index].as;
        return argument;
    }

    bool MayBeNegativeZero(const ArgumentDescription<T>& argument, const std::vector<Known>& known) const {
        if (argument.type == 0) return IsNegativeZero(argument.value);
        if (argument.type == 1) return featuresMayBeNegativeZero;
        const Known& held = known[argument.index];
        return held.same ? MayBeNegativeZero(held.as, known) : held.mayBeNegativeZero;
    }

    /// The one argument `statement` copies when an identity that holds for
    /// every value applies, else null.
    const ArgumentDescription<T>* Identity(const SimplifiedStatement<T>& statement,
                                           const std::vector<Known>& known) const {
        const ArgumentDescription<T>& a = statement.first;
        const ArgumentDescription<T>& b = statement.second;
        switch (Row(statement.operation).kernel) {
            case OperationKernel::add:
                // x + -0 is x for every x; x + 0 is not x for x = -0.
                if (IsConstant(b, IsNegativeZero)) return &a;
                if (IsConstant(a, IsNegativeZero)) return &b;
                if (IsConstant(b, IsPositiveZero) && !MayBeNegativeZero(a, known)) return &a;
                if (IsConstant(a, IsPositiveZero) && !MayBeNegativeZero(b, known)) return &b;
                return nullptr;
            case OperationKernel::subtract:
                if (IsConstant(b, IsPositiveZero)) return &a;
                if (IsConstant(b, IsNegativeZero) && !MayBeNegativeZero(a, known)) return &a;
                return nullptr;
            case OperationKernel::multiply:
                if (IsConstant(b, IsOne)) return &a;
                if (IsConstant(a, IsOne)) return &b;
                return nullptr;
            case OperationKernel::divide:
                // A zero or non-finite divisor passes the first operand on.
                return IsConstant(b, IsPlainDivisor) ? &a : nullptr;
            case OperationKernel::lessThan:
                return nullptr;
        }
        return nullptr;
    }

    /// Whether the result of `statement`, computed, may be -0.
    bool ResultMayBeNegativeZero(const SimplifiedStatement<T>& statement, const std::vector<Known>& known) const {
        if (statement.operation.empty()) return MayBeNegativeZero(statement.first, known);
        switch (Row(statement.operation).kernel) {
            case OperationKernel::add:  // -0 only from -0 + -0
                return MayBeNegativeZero(statement.first, known) && MayBeNegativeZero(statement.second, known);
            case OperationKernel::subtract:  // -0 only from -0 - 0
                return MayBeNegativeZero(statement.first, known);
            default:
                return true;
        }
    }

    /// Puts known values into every statement, folds what they fix, and
    /// keeps the statements that may change a register.
    void Fold(const std::vector<SimplifiedStatement<T>>& chains) {
        std::vector<Known> known(numRegisters);
        for (Known& zero : known) {
            zero.same = true;
            zero.as.type = 0;
            zero.as.value = T(0);
        }
        for (const SimplifiedStatement<T>& chain : chains) {
            SimplifiedStatement<T> statement;
            bool runs = true;
            for (const SimplifiedGuard<T>& original : chain.guards) {
                SimplifiedGuard<T> guard{original.operation, Substituted(original.first, known),
                                         Substituted(original.second, known)};
                const OperationRow<T>& row = Row(guard.operation);
                if (guard.first.type == 0 && guard.second.type == 0) {
                    if (Apply(row, guard.first.value, guard.second.value) == T(0)) runs = false;
                } else if (row.kernel == OperationKernel::lessThan && Equal(guard.first, guard.second)) {
                    runs = false;  // x < x holds for no x, NaN included
                } else if (!Repeats(statement.guards, guard)) {
                    statement.guards.push_back(guard);  // a repeated test adds nothing: tests change nothing
                }
            }
            if (!runs) continue;
            statement.destination = chain.destination;
            statement.operation = chain.operation;
            statement.first = Substituted(chain.first, known);
            statement.second = Substituted(chain.second, known);
            if (statement.first.type == 0 && statement.second.type == 0) {
                const T value = Apply(Row(statement.operation), statement.first.value, statement.second.value);
                // Only finite values are written as constants.
                if (std::isfinite(value)) {
                    statement.operation.clear();
                    statement.first.value = value;
                }
            } else if (const ArgumentDescription<T>* copied = Identity(statement, known)) {
                statement.first = *copied;
                statement.operation.clear();
            }
            if (statement.operation.empty()) statement.second = ArgumentDescription<T>();

            const unsigned d = statement.destination;
            // A register given what it holds already is left as it is.
            if (statement.operation.empty() && ((statement.first.type == 2 && statement.first.index == d) ||
                                                (known[d].same && Equal(known[d].as, statement.first))))
                continue;
            Known after;
            after.mayBeNegativeZero = ResultMayBeNegativeZero(statement, known);
            if (statement.guards.empty()) {
                if (statement.operation.empty()) {
                    after.same = true;
                    after.as = statement.first;
                    after.mayBeNegativeZero = MayBeNegativeZero(statement.first, known);
                }
            } else {
                after.mayBeNegativeZero = after.mayBeNegativeZero || MayBeNegativeZero(ArgumentOf(d), known);
            }
            // Holders of register d's old value hold it themselves now.
            for (Known& other : known)
                if (other.same && other.as.type == 2 && other.as.index == d) {
                    other.same = false;
                    other.mayBeNegativeZero = known[d].mayBeNegativeZero;
                }
            known[d] = after;
            statements.push_back(statement);
        }
    }

    static ArgumentDescription<T> ArgumentOf(unsigned r) {
        ArgumentDescription<T> argument;
        argument.type = 2;
        argument.index = r;
        return argument;
    }

    /// Drops the writes that no later statement reads and no output keeps.
    void RemoveDeadStores() {
        std::vector<unsigned char> live(numRegisters, 0);
        for (unsigned r = 0; r < numOutputs; ++r) live[r] = 1;
        std::vector<SimplifiedStatement<T>> kept;
        for (std::size_t k = statements.size(); k-- > 0;) {
            const SimplifiedStatement<T>& statement = statements[k];
            if (!live[statement.destination]) continue;
            if (statement.guards.empty()) live[statement.destination] = 0;
            const auto reads = [&](const ArgumentDescription<T>& argument) {
                if (argument.type == 2) live[argument.index] = 1;
            };
            for (const SimplifiedGuard<T>& guard : statement.guards) {
                reads(guard.first);
                reads(guard.second);
            }
            reads(statement.first);
            if (!statement.operation.empty()) reads(statement.second);
            kept.push_back(statement);
        }
        statements.assign(kept.rbegin(), kept.rend());
    }
};

}  // namespace Quorin
