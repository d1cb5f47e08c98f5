// Scaled arithmetic and random numbers.
#include "xetex-scaledmath.h"

#include "xetex-stub.h"

namespace qx {

int32_t tex_round(double /*r*/) { not_implemented("tex_round"); }
int32_t half(int32_t /*x*/) { not_implemented("half"); }
scaled mult_and_add(int32_t /*n*/, scaled /*x*/, scaled /*y*/, scaled /*max_answer*/) { not_implemented("mult_and_add"); }
scaled x_over_n(scaled /*x*/, int32_t /*n*/) { not_implemented("x_over_n"); }
scaled xn_over_d(scaled /*x*/, int32_t /*n*/, int32_t /*d*/) { not_implemented("xn_over_d"); }
scaled round_xn_over_d(scaled /*x*/, int32_t /*n*/, int32_t /*d*/) { not_implemented("round_xn_over_d"); }
void init_randoms(int32_t /*seed*/) { not_implemented("init_randoms"); }
int32_t unif_rand(int32_t /*x*/) { not_implemented("unif_rand"); }
int32_t norm_rand() { not_implemented("norm_rand"); }
int32_t get_microinterval() { not_implemented("get_microinterval"); }

}  // namespace qx
