// platform/tcpline.h - inside the stack: the line logic of a connection (platform/tcptext.cpp:
// lines ready and taken, lines skipped in bulk, the pause after a wrong secret) is one piece
// of code for the real stack (platform/tcp.cpp) and its fake (tests/fakes/fake_tcp.cpp).
// Each of those two gives it what only it can do: the receive, and its count of activity.
#pragma once
#include "platform/tcp.h"

// TCP_PULL - move what the client has sent into s.rx, as far as it has room (given by each
// implementation of the stack)
void TCP_PULL(tcp_Socket &s);
// TCP_NOTE - count one step of activity for TCP_ACTIVITY (given by each implementation)
void TCP_NOTE();
// TCP_DETACH - s without a connection: its line state, its pause and its queued replies gone
void TCP_DETACH(tcp_Socket &s);
