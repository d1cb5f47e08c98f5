// Mixed-direction reversal at ship-out: edge nodes.
#include "xetex-lrdir.h"

#include "xetex.h"

namespace qx {

int32_t new_edge(small_number s, scaled w) {
    int32_t p = get_node(edge_node_size);
    type(p) = edge_node;
    subtype(p) = static_cast<uint16_t>(s);
    width(p) = w;
    edge_dist(p) = 0;
    return p;
}

}  // namespace qx
