// console/task2.cpp - the console task (placeholder: q and e only)
#include "console/console.h"
#include "core/shared_state.h"
#include "platform/console.h"

void TASK2()
{
    while (GATEWAYSTATE() == STARTING)
        T_DELAY(1);
    while (GATEWAYSTATE() != STOPPING) {
        int ch = KEY_WAIT(1);
        if (ch == 'q' || ch == 'e') {
            STOPGATEWAY();
            return;
        }
    }
}
