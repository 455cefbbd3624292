// spool/spoolcli.h - tonewire --queue list|show ID|cancel ID|retry ID on the spool at url
#pragma once

// SPOOLCLI - the operator's command (its words after --queue); the program's exit status:
// 0 done, 1 the spool or the message cannot be had, 2 the words are wrong
int SPOOLCLI(const char *url, int expireseconds, int argc, char **argv);
