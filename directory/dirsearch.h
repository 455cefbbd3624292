// directory/dirsearch.h - the directory's own look-ups in its sorted tables, shared by the
// reader that sorts them and the finder that searches them (not for other rooms)
#pragma once

#include "core/text.h"
#include "directory/directory.h"

// NAMECMP - names in any case, as the directory sorts and finds them
inline int NAMECMP(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = ASCIILOWER(*a), y = ASCIILOWER(*b);
        if (x != y || x == '\0')
            return int(static_cast<unsigned char>(x)) - int(static_cast<unsigned char>(y));
    }
}

// SORTEDFIND - the entry i of n, sorted by order(i), for which order(i) is 0; -1 if none.
// order(i) compares entry i with what is sought, as strcmp does.
template <class Order>
int SORTEDFIND(int n, Order order)
{
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = order(mid);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// PAGERINDEX - the index of the pager called name among the sorted pagers, or -1
inline int PAGERINDEX(const directory &d, const char *name)
{
    return SORTEDFIND(d.npagers, [&](int i) { return NAMECMP(d.pagers[i].name, name); });
}
