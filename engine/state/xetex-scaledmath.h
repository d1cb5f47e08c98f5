// Scaled arithmetic and random numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Fills two_to_the and spec_log, the constant tables of the logarithm behind
// norm_rand (done at the start of every run).
void fill_arithmetic_tables();
int32_t tex_round(double r);
int32_t half(int32_t x);
scaled mult_and_add(int32_t n, scaled x, scaled y, scaled max_answer);
scaled x_over_n(scaled x, int32_t n);
scaled xn_over_d(scaled x, int32_t n, int32_t d);
scaled round_xn_over_d(scaled x, int32_t n, int32_t d);
void init_randoms(int32_t seed);
int32_t unif_rand(int32_t x);
int32_t norm_rand();
int32_t get_microinterval();

}  // namespace qx
