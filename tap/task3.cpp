// tap/task3.cpp - the delivery task (placeholder until the terminal link lands)
#include "core/shared_state.h"
#include "tap/tap.h"

void TASK3()
{
    while (GATEWAYSTATE() == STARTING)
        T_DELAY(1);
    while (GATEWAYSTATE() == RUNNING) {
        if (WAIT_MAIL(TRANSMAIL, 2) == nullptr)
            continue;
    }
}
