// directory/directory.h - the directory of DIRECTORY_FILE: pager models (profiles), pagers
// by name, and groups of names and ids. A directory is read whole from its TOML file and
// checked whole (every name, profile, member and circle) before it is used; it is then
// fixed tables sorted for lookup, so finding a name never allocates. The network task
// resolves the names a client gives; what a page needs of a pager (its id, its name, its
// profile) is copied into the transaction, so the delivery tasks never read a directory and
// a reload can swap it at a safe point of the network task's turn.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "core/pages.h"
#include "core/shared_state.h"

constexpr int DIRNAMELEN = NAMELEN;     // a name: 1 to 32 letters, digits, '.', '-', '_'
constexpr int DIRPROFILES = 64;         // profiles of one directory, at most
constexpr int DIRPAGERSMAX = 200000;    // pagers, at most
constexpr int DIRGROUPSMAX = 10000;     // groups, at most
constexpr int DIRGROUPPAGERS = 64;      // pagers one group reaches, with the groups it holds
constexpr long DIRFILEMAX = 64L << 20;  // the file, at most: 100,000 pagers take some 6 MiB
constexpr int DIRWHYLEN = 512;          // why a directory cannot be used: file, line, key, what

// dirprofile - a pager model: its name and what its pages are
struct dirprofile {
    char name[DIRNAMELEN];
    pageprofile page;
};

// dirpager - a pager: its name as written, its id, and its profile (-1: the default one)
struct dirpager {
    char name[DIRNAMELEN];
    char id[PAGERLEN];
    int16_t profile;
};

// dirmember - one pager a group reaches: a pager of the directory, or an id named bare
struct dirmember {
    int32_t pager;                      // index into pagers; -1: the id alone
    char id[PAGERLEN];
};

// dirgroup - a group: its name and its pagers, expanded at load (members[first..first+count))
struct dirgroup {
    char name[DIRNAMELEN];
    uint32_t first;
    uint16_t count;
};

// directory - one directory as loaded; its tables are its own and never change
struct directory {
    char path[CFG_PATH];
    int nprofiles;
    dirprofile profiles[DIRPROFILES];
    int16_t defprofile;                 // [profile.default]; -1: none, the settings rule
    int npagers;
    dirpager *pagers;                   // sorted by name in any case
    uint32_t *byid;                     // pager indices sorted by id
    int ngroups;
    dirgroup *groups;                   // sorted by name in any case
    int nmembers;
    dirmember *members;
};

// dirpick - one pager a recipient reaches, as a transaction keeps it
struct dirpick {
    char id[PAGERLEN];
    char name[DIRNAMELEN];              // "" when the client gave the id itself
    pageprofile profile;                // length 0: no profile
};

// What resolving a recipient found
enum dirverdict : int {
    DIR_FOUND = 0,                      // picks holds its pagers
    DIR_INVALID = 1,                    // neither an id nor a name: refused as an invalid id
    DIR_UNKNOWN = 2,                    // a name the directory does not hold
};

// DIRLOAD - read and check the directory at path; nullptr with why (file, line, key and
// what) when it cannot be used. Allocates: start-up and the reloader only.
directory *DIRLOAD(const char *path, char (&why)[DIRWHYLEN]);
// DIRFREE - give a directory's memory back
void DIRFREE(directory *d);

// DIRNAMEOK - whether text is a name a directory may hold (not an id: digits alone are one)
bool DIRNAMEOK(const char *text);
// DIRISID - whether text is a pager id: 1 to 7 digits
bool DIRISID(const char *text);
// DIRRESOLVE - the pagers recipient who reaches in d (nullptr: no directory, ids alone), at
// most room into picks: an id (with its pager's name and profile when the directory holds
// it, else the default profile), a pager's name, or a group's name. *count: pagers found.
dirverdict DIRRESOLVE(const directory *d, const char *who, dirpick *picks, int room, int *count);

// What adding a recipient to a transaction did
enum diradd : int {
    ADD_OK = 0,                         // its pagers are in (a repeated one is in once)
    ADD_INVALID = 1,                    // neither an id nor a name
    ADD_UNKNOWN = 2,                    // a name the directory does not hold
    ADD_RCPTS = 3,                      // the transaction has its MAXRCPTS recipients
    ADD_PAGERS = 4,                     // its pagers would take the transaction past MAXPAGERS
};
// DIRNAMED - whether who is already a recipient of tp (an id or a name, in any case)
bool DIRNAMED(const transmsg &tp, const char *who);
// DIRADD - recipient who (an id or a name) joins tp, by the directory in force: its pagers,
// each once however often it is reached; a recipient named again changes nothing
diradd DIRADD(transmsg &tp, const char *who);

// The directory in force, used by the network task alone; the figures for the status
// screen, STAT and the metrics are readable from every task
extern directory *DIRECTORY;
extern std::atomic<int> DIRPAGERS, DIRGROUPS, DIRPROFILECOUNT;
// DIRINSTALL - d becomes the directory in force (nullptr: none); the one it replaces is
// freed. The network task calls it between turns.
void DIRINSTALL(directory *d);
// DIROFFER - a directory loaded anew (the main line, at SIGUSR1), for the network task to
// take at its next turn; one offered before and not yet taken is freed. DIRTAKE - the network
// task takes what was offered, if anything, into force.
void DIROFFER(directory *d);
void DIRTAKE();
