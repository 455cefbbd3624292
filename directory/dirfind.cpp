// directory/dirfind.cpp - finding what a recipient reaches: an id, a pager's name or a
// group's, by binary search in the directory's sorted tables; nothing is allocated
#include <cstring>

#include "core/text.h"
#include "directory/dirsearch.h"

directory *DIRECTORY = nullptr;
static std::atomic<directory *> DIROFFERED{nullptr};
std::atomic<int> DIRPAGERS{0}, DIRGROUPS{0}, DIRPROFILECOUNT{0};

namespace {

// FINDGROUP - the index of the group called name, or -1
int FINDGROUP(const directory &d, const char *name)
{
    return SORTEDFIND(d.ngroups, [&](int i) { return NAMECMP(d.groups[i].name, name); });
}

// FINDID - the index of the pager whose id is id, or -1
int FINDID(const directory &d, const char *id)
{
    const int i = SORTEDFIND(d.npagers, [&](int k) { return strcmp(d.pagers[d.byid[k]].id, id); });
    return i < 0 ? -1 : int(d.byid[i]);
}

// PROFILEOF - the profile a pager of profile index i gets (-1: the default one, if any)
pageprofile PROFILEOF(const directory &d, int i)
{
    if (i < 0)
        i = d.defprofile;
    return i >= 0 ? d.profiles[i].page : pageprofile{};
}

// PICK - pager p of d (or the bare id, p < 0) as a transaction keeps it
void PICK(dirpick &out, const directory &d, int p, const char *id, bool named)
{
    out = dirpick{};
    if (p >= 0) {
        COPYTEXT(out.id, d.pagers[p].id);
        if (named)
            COPYTEXT(out.name, d.pagers[p].name);
        out.profile = PROFILEOF(d, d.pagers[p].profile);
    } else {
        COPYTEXT(out.id, id);
        out.profile = PROFILEOF(d, -1);
    }
}

} // namespace

bool DIRISID(const char *text)
{
    size_t n = strspn(text, "0123456789");
    return n >= 1 && n <= size_t(PAGERLEN - 1) && text[n] == '\0';
}

bool DIRNAMEOK(const char *text)
{
    size_t n = strspn(text, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_");
    return n >= 1 && n <= size_t(DIRNAMELEN - 1) && text[n] == '\0' && strspn(text, "0123456789") < n;
}

dirverdict DIRRESOLVE(const directory *d, const char *who, dirpick *picks, int room, int *count)
{
    *count = 0;
    if (DIRISID(who)) {
        if (room < 1)
            return DIR_FOUND;
        if (d == nullptr) {
            picks[0] = dirpick{};
            COPYTEXT(picks[0].id, who);
        } else {
            int p = FINDID(*d, who);
            PICK(picks[0], *d, p, who, false);
        }
        *count = 1;
        return DIR_FOUND;
    }
    if (d == nullptr || !DIRNAMEOK(who))
        return DIR_INVALID;
    int p = PAGERINDEX(*d, who);
    if (p >= 0) {
        if (room >= 1) {
            PICK(picks[0], *d, p, nullptr, true);
            *count = 1;
        }
        return DIR_FOUND;
    }
    int g = FINDGROUP(*d, who);
    if (g < 0)
        return DIR_UNKNOWN;
    const dirgroup &grp = d->groups[g];
    int n = grp.count < room ? grp.count : room;
    for (int i = 0; i < n; i++) {
        const dirmember &m = d->members[grp.first + uint32_t(i)];
        // a bare id in a group still has its pager's name and profile when the directory has it
        int pager = m.pager >= 0 ? m.pager : FINDID(*d, m.id);
        PICK(picks[i], *d, pager, m.id, true);
    }
    *count = n;
    return DIR_FOUND;
}

void DIRINSTALL(directory *d)
{
    directory *old = DIRECTORY;
    DIRECTORY = d;
    DIRPAGERS.store(d != nullptr ? d->npagers : 0);
    DIRGROUPS.store(d != nullptr ? d->ngroups : 0);
    DIRPROFILECOUNT.store(d != nullptr ? d->nprofiles : 0);
    DIRFREE(old);
}

void DIROFFER(directory *d)
{
    DIRFREE(DIROFFERED.exchange(d));
}

void DIRTAKE()
{
    if (directory *d = DIROFFERED.exchange(nullptr))
        DIRINSTALL(d);
}

bool DIRNAMED(const transmsg &tp, const char *who)
{
    for (int j = 0; j < tp.totrcpts && j < MAXRCPTS; j++)
        if (NAMECMP(tp.rcpt[j], who) == 0)
            return true;
    return false;
}

diradd DIRADD(transmsg &tp, const char *who)
{
    static dirpick picks[DIRGROUPPAGERS];       // the network task's alone
    int count = 0;
    dirverdict v = DIRRESOLVE(DIRECTORY, who, picks, DIRGROUPPAGERS, &count);
    if (v == DIR_INVALID)
        return ADD_INVALID;
    if (v == DIR_UNKNOWN)
        return ADD_UNKNOWN;
    if (DIRNAMED(tp, who))
        return ADD_OK;                           // named again: paged once
    if (tp.totrcpts >= MAXRCPTS)
        return ADD_RCPTS;
    int fresh = 0;
    bool have[DIRGROUPPAGERS];
    for (int p = 0; p < count; p++) {
        have[p] = false;
        for (int i = 0; i < tp.npagers; i++)
            if (strcmp(tp.pagers[i].id, picks[p].id) == 0)
                have[p] = true;
        fresh += have[p] ? 0 : 1;
    }
    if (tp.npagers + fresh > MAXPAGERS)
        return ADD_PAGERS;
    const int j = tp.totrcpts;
    COPYTEXT(tp.rcpt[j], who);
    tp.totrcpts++;
    for (int p = 0; p < count; p++) {
        if (have[p]) {
            for (int i = 0; i < tp.npagers; i++)
                if (strcmp(tp.pagers[i].id, picks[p].id) == 0)
                    tp.pagers[i].rcpts |= uint8_t(1u << j);
            continue;
        }
        pagerref &r = tp.pagers[tp.npagers++];
        r = pagerref{};
        COPYTEXT(r.id, picks[p].id);
        COPYTEXT(r.name, picks[p].name);
        r.profile = picks[p].profile;
        r.rcpts = uint8_t(1u << j);
    }
    return ADD_OK;
}
