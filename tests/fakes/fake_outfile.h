// tests/fakes/fake_outfile.h - files replaced through platform/outfile.h, kept in memory;
// a test can make the writes fail with an errno of its choice
#pragma once
#include <string>

std::string FAKE_FILE(const std::string &path);   // what path holds ("" when never written)
int FAKE_FILE_WRITES();                            // replacements that succeeded so far
void FAKE_FILE_FAIL(int err);                      // from now on every write fails so; 0 heals
void FAKE_FILE_DURING(void (*move)());             // run once inside the next write, as another
                                                   // task would move a figure meanwhile
void FAKE_FILE_RESET();                            // no files, no writes, no failure
