// mail/mimecode.h - the transfer encodings of mail text: base64 (RFC 2045 6.8, and the B
// of encoded words), quoted-printable (RFC 2045 6.7) and the Q of encoded words (RFC 2047)
#pragma once
#include <cstddef>
#include <cstdint>

// mimebase64 - base64 read so far: the bits of a group of four characters not yet complete
struct mimebase64 {
    uint32_t bits;
    uint8_t count;               // characters of the group held
};

// MIMEBASE64 - n characters of base64 text into bytes at out (room for n * 3 / 4 + 2):
// characters outside the alphabet are passed over, "=" ends a group early. Result: bytes.
size_t MIMEBASE64(mimebase64 &st, const char *in, size_t n, unsigned char *out);
// MIMEBASE64END - the text has ended: the bytes of a group cut short (at most 2) at out
size_t MIMEBASE64END(mimebase64 &st, unsigned char *out);
// MIMEQP - one line of quoted-printable text into bytes at out (room for the line's
// length): transport padding dropped, "=XX" a byte, any other "=" itself. *soft: the line
// ends with "=", so the text goes on without a line end. Result: bytes.
size_t MIMEQP(const char *line, unsigned char *out, bool *soft);
// MIMEQWORD - the n characters of an encoded word's Q text into bytes at out: "_" is a
// blank, "=XX" a byte. Result: bytes.
size_t MIMEQWORD(const char *in, size_t n, unsigned char *out);
