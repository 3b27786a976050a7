#pragma once

namespace Quorin {

/// The library's only source of randomness: static functions over the C
/// library's global generator (rand/srand). Every component draws through
/// these functions in a fixed order, so one seed reproduces a whole run.
class Rand {
public:
    Rand() = delete;

    /// Seeds the generator from the calendar clock (whole seconds).
    static void Init();
    /// Seeds the generator with `seed`.
    static void Init(unsigned seed);

    /// Raw draws since the latest Init (every Init starts the count at 0).
    static unsigned long long Draws();
    /// Seeds the generator with `seed` and makes `draws` raw draws, leaving
    /// it where a run seeded with `seed` stood after that many: a saved run
    /// continues with the numbers it would have drawn next.
    static void Replay(unsigned seed, unsigned long long draws);

    /// A raw draw modulo `n`; `Int(0)` is 0 and makes no draw.
    static unsigned Int(unsigned n);
    /// The sum of two successive raw draws (two draws; never wraps).
    static unsigned Int();
    /// A raw draw times 2^-31, rounded to single precision: [0, 1], one draw.
    static float Uniform();
    /// Box-Muller normal deviate with the given mean and standard deviation
    /// (two draws).
    static double Normal(double mean, double standardDeviation);

    /// A random constant of type T; specialised for double and unsigned.
    template <class T>
    static T GenerateRandomConstant();
};

/// `2 * Uniform() - 1`, evaluated in single precision and widened: [-1, 1].
template <>
double Rand::GenerateRandomConstant<double>();

/// The same as `Int()`.
template <>
unsigned Rand::GenerateRandomConstant<unsigned>();

namespace detail {

/// `raw` times 2^-31, rounded to the nearest single-precision value (ties to
/// even): the value `Rand::Uniform()` returns for the raw draw `raw`.
float UniformFromRaw(int raw);

}  // namespace detail

}  // namespace Quorin
