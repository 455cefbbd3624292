// tap/tap.h - the paging-terminal link: the serial line primitives (MD*), the TAP dialogue
// (IDIXO, IXOSEND, IXOCKSUM, IXORESP, IXOBYE) and the delivery task (TASK3). Only TASK3
// and the functions it calls touch the port, so nothing here takes a lock.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int LINEBUF = 255;          // the callers' receive buffers: 254 characters and the NUL
constexpr int TAPBLOCKLEN = 1024;     // room for a page block; the largest one is 254 characters
                                      // (a 7-digit id, 239 of text at PAGE_LENGTH 240, 8 of frame)
constexpr int CKSUMLEN = 4;           // a checksum: three characters and the NUL

// MDSENDCR - queue str and a CR: 1 when all of it was queued, 0 when a character was not
[[nodiscard]] int16_t MDSENDCR(const char *str);
// MDRECV - one line up to CR into str (LINEBUF characters), tout seconds per character,
// maxwatch interrupted waits in a row tolerated: characters stored, or -1
int16_t MDRECV(char *str, uint32_t tout, int16_t maxwatch);
// MDRECVX - the same up to the character terminator; CR is text here
int16_t MDRECVX(char *str, uint32_t tout, char terminator, int16_t maxwatch);
// MDDOWN - drop the line (RTS and DTR off) and discard everything buffered
void MDDOWN();
// MDPREP - raise the line (RTS and DTR on), let it settle, discard everything buffered; 1
int16_t MDPREP();

// IDIXO - log on to the terminal (with TAP_PASSWORD when it is set), within a time limit of
// its own: 1 logged on, 0 the logon failed and IXOFAULT says why
[[nodiscard]] int16_t IDIXO();
// IXOFAULT - why the last logon failed, for the journal (each line's task its own); never
// holds the password
extern thread_local constinit char IXOFAULT[LINEBUF];
// IXOSEND - send one page and classify the terminal's answer: IXO_ACCEPTED, IXO_FAILED or
// IXO_REFUSED, with the response text in response (LINEBUF characters)
int16_t IXOSEND(const char *pager, const char *message, char *response);
// IXOACKTEXT - the text the terminal sent with its ACK to the last block (a 214 with its
// length when it cut the page), "" none; written by IXOSEND
extern thread_local constinit char IXOACKTEXT[LINEBUF];
// IXOCKSUM - the three-character checksum of packet (STX through ETX) into schk; schk
char *IXOCKSUM(const char *packet, char *schk);
// IXORESP - the terminal's answer up to its control character, the text into str (LINEBUF
// characters): the control character (ACK, NAK, RS or EOT), or 0 when no answer came, or
// none ended within the time limit of a whole answer
int IXORESP(char *str);
// IXOBYE - log off: 1 when the whole logoff sequence was queued for the line (a pause after
// each of its halves; the terminal's farewell is not waited for), 0 when a character of it
// could not be queued
int16_t IXOBYE();
// TAPBLOCK - the page block for pager and message, STX through the checksum, terminated;
// every byte outside printable ASCII goes as a blank. Result: its length.
size_t TAPBLOCK(char (&block)[TAPBLOCKLEN], const char *pager, const char *message);

// TASK3 - the delivery task
void TASK3();
