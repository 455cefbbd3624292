// tests/fakes/fake_console.h - console output captured as text, keys from a queue
#pragma once
#include <string>

std::string FAKE_CONSOLE_TAKE();        // what was printed since the last take
void FAKE_KEYS(const std::string &keys);
