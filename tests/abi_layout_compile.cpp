// A translation unit of the layout checks alone: compiled for every target (Linux and Windows in their builds,
// macOS x86_64 by a test with the bundle's compiler and flags), and by the mutation test against altered copies
// of our declarations to show that the checks do catch a moved field and a dropped slot.
#include "tests/abi_layout_checks.h"
