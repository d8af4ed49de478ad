// A synthesis header that reaches for a host-facing one: the layering check must refuse it.
#pragma once
#include "render/host_world.h"
