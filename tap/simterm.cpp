// tap/simterm.cpp - the simulated terminal of tonewire-sim (placeholder)
#include "tap/tap.h"

const bool TESTMODE = true;
