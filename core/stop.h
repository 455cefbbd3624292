// core/stop.h - the orderly stop's hand-over between the tasks and the main line. The
// delivery task finishes the transaction in flight; the network task says when it can post
// no more; only then does the main line answer what still waits in the mailbox, so a
// transaction posted in the pass that met the stop is answered too; and every task is
// ended and joined before anything the tasks share is taken down.
#pragma once
#include <atomic>
#include <cstdint>

// NETPOSTSOVER - set by the network task once its running passes are over: it posts no
// transaction from then on (its stopping passes answer a finished message themselves)
extern std::atomic<bool> NETPOSTSOVER;
// NETPOSTSDONE - the network task's word that it posts no more; the main line is woken
void NETPOSTSDONE();
// LINKALLOWANCE - the ticks the transaction in progress may still take by the watchdog's
// measure (a short while when the link is idle or the measure is spent)
[[nodiscard]] int64_t LINKALLOWANCE();
// STOPTASKS - the main line's part of the stop, once a task has asked for it: the delivery
// task ends within the link's allowance (else it is ended, and its transaction fails and
// is answered); once the network task posts no more (or has ended, or drainticks have
// passed), whatever waits in the mailbox is answered as not sent; the network task has
// drainticks more to give its clients their last answers; then the three tasks are ended
// and joined. Their wake-up descriptors stay open: DELETE_TASK closes them once no thread
// is left that could use them.
void STOPTASKS(int64_t drainticks);
