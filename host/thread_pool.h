// A pool of helper threads shared by every stand-in host in the process, to spread one call's iterations.
#pragma once

#include "api/effect_api.h"

#include <functional>

namespace vbhost {

// The most threads one spread may use, the caller included; larger requests are held to it.
constexpr int kMaxSpreadThreads = 64;

// Calls body(thread_index, i) once for every i in 0..iterations-1, on the calling thread (index 0) and on up to
// threads - 1 of the pool's helpers (indices 1..threads-1), and returns once every call has returned. The first
// error a call returns stops the handing out of further iterations and is returned. The pool keeps as many
// helpers as the largest spread asked for, so however many hosts spread at once, the helpers stay that many.
PF_Err SpreadIterations(int threads, A_long iterations, const std::function<PF_Err(int, A_long)> &body);

}  // namespace vbhost
