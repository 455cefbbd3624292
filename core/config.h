// core/config.h - the settings of TONEWIRE.CFG: one record with every key and its default,
// and the reader that fills it, character by character, by the file's rules.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int CFG_TEXT = 80;          // a key or a value: 79 characters and the terminator
constexpr int MAXGATEWAYS = 12;       // routers
constexpr int MAXNAMESERVERS = 10;
constexpr int MAXCOOKIES = 10;
constexpr int INCLUDE_DEPTH = 8;      // files included within included files, at most

struct cfgroute {
    uint32_t router;                  // addresses in host byte order
    uint32_t network;                 // 0: every destination
    uint32_t mask;
};

struct gatewaycfg {
    char cfgname[13];                 // the file name handed over by CONFIGINIT
    uint32_t myip;                    // MY_IP / IP: the address the services listen on, 0 all
    bool bootp;                       // MY_IP asked for BOOTP: every address is used
    uint32_t netmask;
    cfgroute gateways[MAXGATEWAYS];
    int ngateways;
    uint32_t nameservers[MAXNAMESERVERS];
    int nnameservers;
    uint32_t cookies[MAXCOOKIES];
    int ncookies;
    char domainslist[CFG_TEXT];
    char hostname[51];                // its first 50 characters are kept
    uint16_t sockdelay;
    uint8_t ethaddr[6];               // ETHIP: this machine's interface ...
    uint32_t ethip;                   // ... and the address it gives
    uint16_t mss;
    uint32_t bootpserver;
    uint16_t bootpto;
    uint16_t domainto;
    uint16_t inactive;
    uint16_t multihomes;
    char accesscode[CFG_TEXT];        // SNPP_ACCESS_CODE; empty: STAT and EXIT always refused
    uint16_t smtpport;
    uint16_t snppport;
    char serialport[CFG_TEXT];
};

extern gatewaycfg CONFIG;

// CONFIGINIT - record the file name (at most 12 characters) and set every default
void CONFIGINIT(const char *name);
// TCP_CONFIG - read the file: path nullptr searches for it (the directory that the
// environment variable of the file's name gives, the program's directory, the current
// directory). Result: 0 when a file was read, -1 when none could be opened.
int TCP_CONFIG(const char *path);
// CONFIG_READ - read settings from an open file; depth counts the includes around it
void CONFIG_READ(FILE *in, int depth);
// CONFIG_RESOLVE - turns a host name into an address (0 when it cannot); CONFIG_OPEN opens
// an included file. Both are replaceable, so the reader can be tried without the world.
extern uint32_t (*CONFIG_RESOLVE)(const char *host);
extern FILE *(*CONFIG_OPEN)(const char *path);
