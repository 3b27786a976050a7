#include "Rand.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace Quorin {

namespace {

// Only breeding draws, on one thread, so a plain counter suffices.
unsigned long long drawCount = 0;

int Draw() {
    ++drawCount;
    return std::rand();
}

}  // namespace

void Rand::Init() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    drawCount = 0;
}

void Rand::Init(unsigned seed) {
    std::srand(seed);
    drawCount = 0;
}

unsigned long long Rand::Draws() { return drawCount; }

void Rand::Replay(unsigned seed, unsigned long long draws) {
    Init(seed);
    for (unsigned long long i = 0; i < draws; ++i) Draw();
}

unsigned Rand::Int(unsigned n) {
    if (n == 0) return 0;  // no draw: callers rely on the draw count
    return static_cast<unsigned>(Draw()) % n;
}

unsigned Rand::Int() {
    // Two statements keep the draws in a defined order.
    unsigned first = static_cast<unsigned>(Draw());
    unsigned second = static_cast<unsigned>(Draw());
    return first + second;
}

float detail::UniformFromRaw(int raw) {
    // The product is exact in double (2^-31 is a power of two); the
    // single-precision rounding is what makes the top 64 raw values come out
    // as exactly 1.0.
    return static_cast<float>(static_cast<double>(raw) * 0x1p-31);
}

float Rand::Uniform() { return detail::UniformFromRaw(Draw()); }

double Rand::Normal(double mean, double standardDeviation) {
    double u1 = Uniform();
    double u2 = Uniform();
    double radius = std::sqrt(-2.0 * std::log(u1));
    double angle = 2.0 * 3.141592654 * u2;
    return mean + standardDeviation * radius * std::cos(angle);
}

template <>
double Rand::GenerateRandomConstant<double>() {
    // Kept in float arithmetic on purpose: printed constants depend on it.
    return 2 * Uniform() - 1;
}

template <>
unsigned Rand::GenerateRandomConstant<unsigned>() {
    return Int();
}

}  // namespace Quorin
