// Rectangle helpers shared by the stand-in host's layer checkouts and its frame loop.
#pragma once

#include <algorithm>

#include "api/effect_api.h"

namespace vbhost {

inline bool isEmpty(const PF_LRect &r) { return r.left >= r.right || r.top >= r.bottom; }

inline PF_LRect intersect(const PF_LRect &a, const PF_LRect &b) {
    PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    if (isEmpty(r)) r = PF_LRect{0, 0, 0, 0};
    return r;
}

}  // namespace vbhost
