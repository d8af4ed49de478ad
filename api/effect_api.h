/* The host's effect API for code that needs its records, commands and callback tables: one include for both. */
#ifndef VELLUMBRA_API_EFFECT_API_H
#define VELLUMBRA_API_EFFECT_API_H

#include "api/effect.h"
#include "api/effect_callbacks.h"

#endif
