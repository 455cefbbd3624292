// platform/outfile.h - a file that others read while the gateway rewrites it (the metrics
// for a monitoring collector): each version replaces the last whole, so a reader never
// sees half of one. The programs link outfile.cpp; unit tests link a fake.
#pragma once
#include <cstddef>

// FILE_REPLACE - make path hold the n bytes of text: they go to a temporary file beside it
// (path and ".tmp"), which is then renamed over it. The file is readable by every user.
// Result: 0, or the errno of the step that failed (nothing is left behind then).
[[nodiscard]] int FILE_REPLACE(const char *path, const char *text, size_t n);
