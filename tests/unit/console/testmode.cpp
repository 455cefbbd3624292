// The console tests run as the gateway proper (TESTMODE false); the status screen of the
// test-mode build is asked for through CONSTATUS(true).
#include "core/shared_state.h"

const bool TESTMODE = false;
