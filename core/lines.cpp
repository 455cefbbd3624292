// core/lines.cpp - the lines' records
#include "core/lines.h"

#include <cstdio>

#include "core/text.h"
#include "platform/clock.h"

linerec LINES[MAXLINES];
int NLINES = 1;
thread_local constinit linerec *CURLINE = &LINES[0];

bool LINESNAMED()
{
    return CONFIG.sections;
}

void LINESINIT()
{
    NLINES = CONFIG.nlines > 0 ? CONFIG.nlines : 1;
    for (int i = 0; i < MAXLINES; i++) {
        linerec &l = LINES[i];
        l.index = i;
        l.cfg = &CONFIG.lines[i];
        l.up.store(false);
        l.answering.store(true);
        l.inbatch.store(false);
        l.lastaccepted.store(0);
        l.failedlogons.store(0);
        l.sent.store(0);
        l.failed.store(0);
        l.procout.store(0);
        l.procstart.store(0);
        l.beat.store(0);
        l.downuntil.store(0);
        l.failures = 0;
        l.held.store(false);
        l.lastanswer[0] = '\0';
        l.lastanswerat = 0;
    }
}

void LINEANSWER(linerec &l, const char *text)
{
    std::lock_guard<std::mutex> g(l.answerlock);
    CLEANTEXT(l.lastanswer, text);
    l.lastanswerat = TIMENOW();
}

const char *LINEPREFIX(const linerec &l)
{
    static thread_local char prefix[CFG_LINENAME + 8];
    if (!LINESNAMED())
        return "";
    snprintf(prefix, sizeof prefix, "line %s: ", l.cfg->name);
    return prefix;
}

linerec *LINEFIND(const char *name)
{
    int i = CONFIGLINE(name);
    return i >= 0 && i < NLINES ? &LINES[i] : nullptr;
}
