// The web door's tests run as the gateway proper (TESTMODE false): /health reads the
// terminal's state, as in the real program
#include "core/shared_state.h"

const bool TESTMODE = false;
