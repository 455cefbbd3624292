// tap/ixosend.cpp - the page function of the gateway proper (placeholder)
#include "tap/tap.h"

const bool TESTMODE = false;
