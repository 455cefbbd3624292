// directory/dirload.cpp - the directory read from its TOML file (Debian's toml++, built
// into this file alone with its exceptions off) and checked whole: profiles first, then the
// pagers, then the groups, which are expanded to their pagers with every circle and every
// group past DIRGROUPPAGERS refused. The first fault names the file, the line and the key.
// Loading allocates freely (start-up, or the reloader's own thread); what it leaves are the
// directory's fixed tables, in pages of their own. The parsed document of a large file is
// many times the tables (some 80 MiB for 100,000 pagers, where the tables take 6 MiB), and
// the heap it leaves behind is given back to the system once the load is over.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/text.h"
#include "directory/dirsearch.h"

namespace {

constexpr size_t TABLEHEAD = 16;        // before a table: its mapping's size (and alignment)

// DIRTABLE - a zeroed table of n records of size bytes (at least one) in pages of its own,
// so that it goes back to the system whole when it is freed and never sits among the heap
// blocks a load leaves behind; nullptr when there is no memory
void *DIRTABLE(size_t n, size_t size)
{
    const size_t bytes = TABLEHEAD + (n > 0 ? n : 1) * size;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    memcpy(p, &bytes, sizeof bytes);
    return static_cast<char *>(p) + TABLEHEAD;
}

// DIRTABLEFREE - a table of DIRTABLE given back (nullptr: none)
void DIRTABLEFREE(void *table)
{
    if (table == nullptr)
        return;
    char *p = static_cast<char *>(table) - TABLEHEAD;
    size_t bytes;
    memcpy(&bytes, p, sizeof bytes);
    munmap(p, bytes);
}

// dirreader - what the load has found so far, and the first fault
struct dirreader {
    const char *path;
    char *why;                          // DIRWHYLEN bytes
    bool bad;
    directory *d;
    std::vector<dirpager> pagers;
    std::vector<int> pagerline;         // each pager's line, for the messages
    struct group {
        std::string name;
        int line;
        std::vector<std::string> members;
        std::vector<int> memberlines;
        int state;                      // 0 not expanded, 1 being expanded, 2 done
        std::vector<dirmember> pagers;
    };
    std::vector<group> groups;
};

// FAULT - the first reason the directory cannot be used: "FILE, line N: KEY: what"
void FAULT(dirreader &r, int line, const std::string &key, const char *fmt, const std::string &arg = "")
{
    if (r.bad)
        return;
    r.bad = true;
    char what[DIRWHYLEN];
    snprintf(what, sizeof what, fmt, arg.c_str());
    char shown[DIRNAMELEN * 3 + 16];
    CLEANTEXT(shown, key.c_str());
    int n = snprintf(r.why, DIRWHYLEN, "%s, line %d: %s: ", r.path, line, shown);
    if (n > 0 && n < DIRWHYLEN) {
        size_t w = strnlen(what, size_t(DIRWHYLEN - n - 1));
        memcpy(r.why + n, what, w);
        r.why[size_t(n) + w] = '\0';
    }
}

int LINEOF(const toml::node &n)
{
    return int(n.source().begin.line);
}

int LINEOF(const toml::key &k)
{
    return int(k.source().begin.line);
}

// FOLD - name in lower case, the form names are compared in
std::string FOLD(std::string_view name)
{
    std::string s(name);
    for (char &c : s)
        c = ASCIILOWER(c);
    return s;
}

// NAMEFAULT - why name cannot be a name, or nullptr
const char *NAMEFAULT(std::string_view name)
{
    if (name.empty() || name.size() > size_t(DIRNAMELEN - 1))
        return "a name is 1 to 32 letters, digits, '.', '-' and '_'";
    bool digits = true;
    for (char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != '_')
            return "a name is 1 to 32 letters, digits, '.', '-' and '_'";
        digits = digits && digit;
    }
    return digits ? "a name of digits alone would be read as a pager id" : nullptr;
}

// ONEOF - the index of text among the words of choices (nullptr-terminated), or -1
int ONEOF(std::string_view text, const char *const *choices)
{
    for (int i = 0; choices[i] != nullptr; i++)
        if (text == choices[i])
            return i;
    return -1;
}

// WORDKEY - a key that takes one word of choices into *field
void WORDKEY(dirreader &r, const std::string &key, const toml::node &v, const char *const *choices,
             const char *shown, uint8_t *field)
{
    const toml::value<std::string> *s = v.as_string();
    int i = s != nullptr ? ONEOF(s->get(), choices) : -1;
    if (i < 0) {
        FAULT(r, LINEOF(v), key, "not one of %s", shown);
        return;
    }
    *field = uint8_t(i);
}

// NUMBERKEY - a key that takes a whole number from min to max
bool NUMBERKEY(dirreader &r, const std::string &key, const toml::node &v, int64_t min, int64_t max,
               int64_t *n)
{
    const toml::value<int64_t> *i = v.as_integer();
    if (i == nullptr || i->get() < min || i->get() > max) {
        char range[64];
        snprintf(range, sizeof range, "not a whole number from %lld to %lld", static_cast<long long>(min),
                 static_cast<long long>(max));
        FAULT(r, LINEOF(v), key, "%s", range);
        return false;
    }
    *n = i->get();
    return true;
}

constexpr const char *KINDS[] = {"alpha", "numeric", "tone", nullptr};
constexpr const char *LETTERS[] = {"as-is", "upper", nullptr};
constexpr const char *CHARSETS[] = {"ascii", "iso646-de", nullptr};
constexpr const char *LONGS[] = {"cut", "split", nullptr};
constexpr int SPLITPARTS = 3;           // parts of a split message when the profile says none

// ROUTE - a profile's lines, in the order its pages try them: each a line of the settings
void ROUTE(dirreader &r, const std::string &key, const toml::node &v, pageprofile &p)
{
    const toml::array *a = v.as_array();
    if (a == nullptr || a->empty() || a->size() > size_t(PROFROUTE)) {
        FAULT(r, LINEOF(v), key, "not a list of 1 to 16 lines of the settings ([\"north\", \"carrier\"])");
        return;
    }
    p.nroute = 0;
    for (const toml::node &one : *a) {
        const toml::value<std::string> *name = one.as_string();
        int line = name != nullptr ? CONFIGLINE(name->get().c_str()) : -1;
        if (line < 0) {
            FAULT(r, LINEOF(one), key, "names no line of the settings (%s)",
                  name != nullptr ? name->get() : std::string("not a name in quotes"));
            return;
        }
        for (int i = 0; i < p.nroute; i++)
            if (p.route[i] == line) {
                FAULT(r, LINEOF(one), key, "names line %s twice", name->get());
                return;
            }
        p.route[p.nroute++] = uint8_t(line);
    }
}

// PROFILE - one [profile.NAME] table
void PROFILE(dirreader &r, const toml::key &name, const toml::table &t)
{
    directory &d = *r.d;
    const std::string where = "profile." + std::string(name.str());
    if (const char *why = NAMEFAULT(name.str())) {
        FAULT(r, LINEOF(name), where, "%s", why);
        return;
    }
    if (d.nprofiles >= DIRPROFILES) {
        FAULT(r, LINEOF(name), where, "more than %s profiles", std::to_string(DIRPROFILES));
        return;
    }
    dirprofile &p = d.profiles[d.nprofiles];
    p = dirprofile{};
    COPYTEXT(p.name, std::string(name.str()).c_str());
    p.page.parts = SPLITPARTS;
    bool haslength = false;
    for (auto &&[k, v] : t) {
        const std::string key = where + "." + std::string(k.str());
        int64_t n;
        if (k.str() == "length") {
            if (NUMBERKEY(r, key, v, PROFLENMIN, PROFLENMAX, &n))
                p.page.length = uint16_t(n);
            haslength = true;
        } else if (k.str() == "kind") {
            WORDKEY(r, key, v, KINDS, "\"alpha\", \"numeric\" or \"tone\"", &p.page.kind);
        } else if (k.str() == "letters") {
            WORDKEY(r, key, v, LETTERS, "\"as-is\" or \"upper\"", &p.page.letters);
        } else if (k.str() == "charset") {
            WORDKEY(r, key, v, CHARSETS, "\"ascii\" or \"iso646-de\"", &p.page.charset);
        } else if (k.str() == "long") {
            WORDKEY(r, key, v, LONGS, "\"cut\" or \"split\"", &p.page.longmode);
        } else if (k.str() == "parts") {
            if (NUMBERKEY(r, key, v, 1, PROFPARTSMAX, &n))
                p.page.parts = uint8_t(n);
        } else if (k.str() == "lines") {
            ROUTE(r, key, v, p.page);
        } else {
            FAULT(r, LINEOF(k), key,
                  "not a key of a profile (length, kind, letters, charset, long, parts, lines)");
        }
    }
    if (!haslength && p.page.kind != PROF_TONE)
        FAULT(r, LINEOF(name), where, "no length (the characters one page shows, 10 to 250)");
    if (p.page.kind == PROF_TONE && p.page.length == 0)
        p.page.length = PROFLENMIN;     // a tone pager shows nothing, yet has a profile
    for (int i = 0; i < d.nprofiles; i++)
        if (FOLD(d.profiles[i].name) == FOLD(p.name))
            FAULT(r, LINEOF(name), where, "a second profile of this name");
    if (FOLD(p.name) == "default")
        d.defprofile = int16_t(d.nprofiles);
    d.nprofiles++;
}

// FINDPROFILE - the index of the profile called name, or -1
int FINDPROFILE(const directory &d, std::string_view name)
{
    std::string folded = FOLD(name);
    for (int i = 0; i < d.nprofiles; i++)
        if (FOLD(d.profiles[i].name) == folded)
            return i;
    return -1;
}

// ISID - 1 to 7 digits
bool ISID(std::string_view text)
{
    if (text.empty() || text.size() > size_t(PAGERLEN - 1))
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// PAGER - one [pager.NAME] table
void PAGER(dirreader &r, const toml::key &name, const toml::table &t)
{
    const std::string where = "pager." + std::string(name.str());
    if (const char *why = NAMEFAULT(name.str())) {
        FAULT(r, LINEOF(name), where, "%s", why);
        return;
    }
    dirpager p{};
    COPYTEXT(p.name, std::string(name.str()).c_str());
    p.profile = -1;
    bool hasid = false;
    for (auto &&[k, v] : t) {
        const std::string key = where + "." + std::string(k.str());
        if (k.str() == "id") {
            const toml::value<std::string> *s = v.as_string();
            if (s == nullptr || !ISID(s->get()))
                FAULT(r, LINEOF(v), key, "not a pager id in quotes, 1 to 7 digits (\"1234567\")");
            else
                COPYTEXT(p.id, s->get().c_str());
            hasid = true;
        } else if (k.str() == "profile") {
            const toml::value<std::string> *s = v.as_string();
            int i = s != nullptr ? FINDPROFILE(*r.d, s->get()) : -1;
            if (i < 0)
                FAULT(r, LINEOF(v), key, "no profile of this name (%s)",
                      s != nullptr ? s->get() : std::string("not a name in quotes"));
            p.profile = int16_t(i);
        } else if (v.is_table()) {
            FAULT(r, LINEOF(k), key, "not a key of a pager (a name with a dot is written in quotes: "
                                     "[pager.\"dr.smith\"])");
        } else {
            FAULT(r, LINEOF(k), key, "not a key of a pager (id, profile)");
        }
    }
    if (!hasid)
        FAULT(r, LINEOF(name), where, "no id");
    if (r.pagers.size() >= size_t(DIRPAGERSMAX)) {
        FAULT(r, LINEOF(name), where, "more than %s pagers", std::to_string(DIRPAGERSMAX));
        return;
    }
    r.pagers.push_back(p);
    r.pagerline.push_back(LINEOF(name));
}

// GROUP - one [group.NAME] table: its members are resolved once every pager is known
void GROUP(dirreader &r, const toml::key &name, const toml::table &t)
{
    const std::string where = "group." + std::string(name.str());
    if (const char *why = NAMEFAULT(name.str())) {
        FAULT(r, LINEOF(name), where, "%s", why);
        return;
    }
    dirreader::group g;
    g.name = std::string(name.str());
    g.line = LINEOF(name);
    g.state = 0;
    bool hasmembers = false;
    for (auto &&[k, v] : t) {
        const std::string key = where + "." + std::string(k.str());
        if (k.str() != "members") {
            FAULT(r, LINEOF(k), key, v.is_table() ? "not a key of a group (a name with a dot is written in "
                                                    "quotes: [group.\"icu.oncall\"])"
                                                  : "not a key of a group (members)");
            continue;
        }
        hasmembers = true;
        const toml::array *a = v.as_array();
        if (a == nullptr || a->empty()) {
            FAULT(r, LINEOF(v), key, "not a list of names and ids ([\"dr.smith\", \"7654321\"])");
            continue;
        }
        for (const toml::node &m : *a) {
            const toml::value<std::string> *s = m.as_string();
            if (s == nullptr) {
                FAULT(r, LINEOF(m), key, "a member that is not a name or an id in quotes");
                continue;
            }
            if (!ISID(s->get()) && NAMEFAULT(s->get()) != nullptr) {
                FAULT(r, LINEOF(m), key, "\"%s\" is neither a pager id nor a name", s->get());
                continue;
            }
            g.members.push_back(s->get());
            g.memberlines.push_back(LINEOF(m));
        }
    }
    if (!hasmembers)
        FAULT(r, LINEOF(name), where, "no members");
    if (r.groups.size() >= size_t(DIRGROUPSMAX)) {
        FAULT(r, LINEOF(name), where, "more than %s groups", std::to_string(DIRGROUPSMAX));
        return;
    }
    r.groups.push_back(std::move(g));
}

// EXPAND - group gi's pagers, with those of the groups it holds, once each by id; a circle
// or more than DIRGROUPPAGERS pagers is a fault. byname: the groups' indices by folded name.
void EXPAND(dirreader &r, size_t gi, const std::vector<std::pair<std::string, size_t>> &byname)
{
    dirreader::group &g = r.groups[gi];
    if (g.state == 2 || r.bad)
        return;
    const std::string where = "group." + g.name;
    if (g.state == 1) {
        FAULT(r, g.line, where, "a circle: the group holds itself through its members");
        return;
    }
    g.state = 1;
    auto add = [&](const dirmember &m, int line) {
        for (const dirmember &have : g.pagers)
            if (strcmp(have.id, m.id) == 0)
                return;
        if (g.pagers.size() >= size_t(DIRGROUPPAGERS)) {
            FAULT(r, line, where + ".members", "more than %s pagers with the groups it holds",
                  std::to_string(DIRGROUPPAGERS));
            return;
        }
        g.pagers.push_back(m);
    };
    for (size_t i = 0; i < g.members.size() && !r.bad; i++) {
        const std::string &m = g.members[i];
        const int line = g.memberlines[i];
        if (ISID(m)) {
            dirmember one{};
            one.pager = -1;
            COPYTEXT(one.id, m.c_str());
            add(one, line);
            continue;
        }
        int p = PAGERINDEX(*r.d, m.c_str());
        if (p >= 0) {
            dirmember one{};
            one.pager = p;
            COPYTEXT(one.id, r.d->pagers[p].id);
            add(one, line);
            continue;
        }
        std::string folded = FOLD(m);
        auto it = std::lower_bound(byname.begin(), byname.end(), std::make_pair(folded, size_t(0)));
        if (it == byname.end() || it->first != folded) {
            FAULT(r, line, where + ".members", "\"%s\" is no pager or group of the directory", m);
            return;
        }
        EXPAND(r, it->second, byname);
        for (const dirmember &one : r.groups[it->second].pagers)
            add(one, line);
    }
    g.state = 2;
}

// READFILE - the whole file at path into text, at most DIRFILEMAX bytes; false with why
bool READFILE(const char *path, std::string &text, dirreader &r)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st{};
    const char *why = nullptr;
    if (fd < 0)
        why = strerror(errno);
    else if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > DIRFILEMAX)
        why = "larger than 64 MiB";
    if (why == nullptr) {
        text.resize(size_t(st.st_size));
        size_t have = 0;
        while (have < text.size()) {
            ssize_t n = read(fd, text.data() + have, text.size() - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                why = n < 0 ? strerror(errno) : "the file shrank while it was read";
                break;
            }
            have += size_t(n);
        }
    }
    if (fd >= 0)
        close(fd);
    if (why != nullptr) {
        snprintf(r.why, DIRWHYLEN, "%s: %s", path, why);
        return false;
    }
    return true;
}

// BUILD - the directory's fixed tables from what was read: pagers sorted by name (two of
// one name, or of one id, are a fault), groups sorted and expanded
void BUILD(dirreader &r)
{
    directory &d = *r.d;
    const size_t n = r.pagers.size();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++)
        order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return NAMECMP(r.pagers[a].name, r.pagers[b].name) < 0; });
    d.pagers = static_cast<dirpager *>(DIRTABLE(n, sizeof(dirpager)));
    d.byid = static_cast<uint32_t *>(DIRTABLE(n, sizeof(uint32_t)));
    if (d.pagers == nullptr || d.byid == nullptr) {
        snprintf(r.why, DIRWHYLEN, "%s: no memory for %zu pagers", r.path, n);
        r.bad = true;
        return;
    }
    std::vector<int> line(n);
    for (size_t i = 0; i < n; i++) {
        d.pagers[i] = r.pagers[order[i]];
        line[i] = r.pagerline[order[i]];
        if (i > 0 && NAMECMP(d.pagers[i - 1].name, d.pagers[i].name) == 0)
            FAULT(r, r.pagerline[order[i]], std::string("pager.") + d.pagers[i].name,
                  "a second pager of this name");
        d.byid[i] = uint32_t(i);
    }
    d.npagers = int(n);
    std::sort(d.byid, d.byid + n, [&](uint32_t a, uint32_t b) { return strcmp(d.pagers[a].id, d.pagers[b].id) < 0; });
    for (size_t i = 1; i < n && !r.bad; i++)
        if (strcmp(d.pagers[d.byid[i - 1]].id, d.pagers[d.byid[i]].id) == 0)
            FAULT(r, line[d.byid[i]], std::string("pager.") + d.pagers[d.byid[i]].name + ".id",
                  "%s", std::string("id ") + d.pagers[d.byid[i]].id + " is pager " +
                  d.pagers[d.byid[i - 1]].name + "'s too: each pager has an id of its own");
    // the groups: sorted by name, never a pager's name, then expanded
    std::vector<std::pair<std::string, size_t>> byname;
    for (size_t i = 0; i < r.groups.size(); i++)
        byname.emplace_back(FOLD(r.groups[i].name), i);
    std::sort(byname.begin(), byname.end());
    for (size_t i = 0; i < byname.size() && !r.bad; i++) {
        const dirreader::group &g = r.groups[byname[i].second];
        if (i > 0 && byname[i - 1].first == byname[i].first)
            FAULT(r, g.line, "group." + g.name, "a second group of this name");
        else if (PAGERINDEX(d, g.name.c_str()) >= 0)
            FAULT(r, g.line, "group." + g.name, "a pager of this name too: a name is a pager or a group");
    }
    for (size_t i = 0; i < r.groups.size() && !r.bad; i++)
        EXPAND(r, i, byname);
    if (r.bad)
        return;
    size_t members = 0;
    for (const dirreader::group &g : r.groups)
        members += g.pagers.size();
    d.groups = static_cast<dirgroup *>(DIRTABLE(byname.size(), sizeof(dirgroup)));
    d.members = static_cast<dirmember *>(DIRTABLE(members, sizeof(dirmember)));
    if (d.groups == nullptr || d.members == nullptr) {
        snprintf(r.why, DIRWHYLEN, "%s: no memory for %zu groups", r.path, byname.size());
        r.bad = true;
        return;
    }
    uint32_t at = 0;
    for (size_t i = 0; i < byname.size(); i++) {
        const dirreader::group &g = r.groups[byname[i].second];
        dirgroup &out = d.groups[i];
        COPYTEXT(out.name, g.name.c_str());
        out.first = at;
        out.count = uint16_t(g.pagers.size());
        for (const dirmember &m : g.pagers)
            d.members[at++] = m;
    }
    d.ngroups = int(byname.size());
    d.nmembers = int(at);
}

// DIRREAD - DIRLOAD's work, with every temporary of the reader gone when it returns
directory *DIRREAD(const char *path, char (&why)[DIRWHYLEN])
{
    why[0] = '\0';
    dirreader r{};
    r.path = path;
    r.why = why;
    std::string text;
    if (!READFILE(path, text, r))
        return nullptr;
    directory *d = static_cast<directory *>(calloc(1, sizeof(directory)));
    if (d == nullptr) {
        snprintf(why, DIRWHYLEN, "%s: no memory for a directory", path);
        return nullptr;
    }
    COPYTEXT(d->path, path);
    d->defprofile = -1;
    r.d = d;
    {
        toml::parse_result doc = toml::parse(std::string_view(text), std::string_view(path));
        if (!doc) {
            const toml::parse_error &e = doc.error();
            snprintf(why, DIRWHYLEN, "%s, line %d: %.*s", path, int(e.source().begin.line),
                     int(e.description().size()), e.description().data());
            DIRFREE(d);
            return nullptr;
        }
        const toml::table &top = doc.table();
        // profiles first, so pagers may name one written after them
        for (int pass = 0; pass < 3 && !r.bad; pass++) {
            for (auto &&[k, v] : top) {
                const char *word = pass == 0 ? "profile" : pass == 1 ? "pager" : "group";
                if (pass == 0 && k.str() != "profile" && k.str() != "pager" && k.str() != "group")
                    FAULT(r, LINEOF(k), std::string(k.str()), "not a profile, pager or group table");
                if (k.str() != word)
                    continue;
                const toml::table *t = v.as_table();
                if (t == nullptr) {
                    FAULT(r, LINEOF(k), std::string(k.str()), "not a table ([%s.NAME])", word);
                    continue;
                }
                for (auto &&[name, entry] : *t) {
                    const toml::table *e = entry.as_table();
                    if (e == nullptr) {
                        FAULT(r, LINEOF(name), std::string(word) + "." + std::string(name.str()),
                              "not a table ([%s.NAME] with its keys)", word);
                        continue;
                    }
                    if (pass == 0)
                        PROFILE(r, name, *e);
                    else if (pass == 1)
                        PAGER(r, name, *e);
                    else
                        GROUP(r, name, *e);
                }
            }
        }
    }
    std::string().swap(text);
    if (!r.bad)
        BUILD(r);
    if (r.bad) {
        DIRFREE(d);
        return nullptr;
    }
    return d;
}

} // namespace

directory *DIRLOAD(const char *path, char (&why)[DIRWHYLEN])
{
    directory *d = DIRREAD(path, why);
    malloc_trim(0);                     // the document's heap back to the system
    return d;
}

void DIRFREE(directory *d)
{
    if (d == nullptr)
        return;
    DIRTABLEFREE(d->pagers);
    DIRTABLEFREE(d->byid);
    DIRTABLEFREE(d->groups);
    DIRTABLEFREE(d->members);
    free(d);
}
