// mail/mimecode.cpp - base64, quoted-printable and Q decoding, lenient as mail readers are:
// nothing a sender gets wrong stops the text, a bad escape is kept as it is
#include "mail/mimecode.h"

#include <cstring>

namespace {

// CODEHEX - the value of hexadecimal digit c (either case), or -1
int CODEHEX(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// CODESEXTET - the value of base64 character c, or -1
int CODESEXTET(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// CODEESCAPE - whether in[0] is "=" with two hex digits after it (within n); the byte
size_t CODEESCAPE(const char *in, size_t n, unsigned char *byte)
{
    if (n < 3 || in[0] != '=')
        return 0;
    int hi = CODEHEX(in[1]), lo = CODEHEX(in[2]);
    if (hi < 0 || lo < 0)
        return 0;
    *byte = static_cast<unsigned char>(hi * 16 + lo);
    return 3;
}

} // namespace

size_t MIMEBASE64(mimebase64 &st, const char *in, size_t n, unsigned char *out)
{
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (in[i] == '=') {
            k += MIMEBASE64END(st, out + k);
            continue;
        }
        int v = CODESEXTET(in[i]);
        if (v < 0)
            continue;
        st.bits = (st.bits << 6) | uint32_t(v);
        if (++st.count == 4) {
            out[k++] = static_cast<unsigned char>(st.bits >> 16);
            out[k++] = static_cast<unsigned char>(st.bits >> 8);
            out[k++] = static_cast<unsigned char>(st.bits);
            st.bits = 0;
            st.count = 0;
        }
    }
    return k;
}

size_t MIMEBASE64END(mimebase64 &st, unsigned char *out)
{
    size_t k = 0;
    if (st.count == 2) {
        out[k++] = static_cast<unsigned char>(st.bits >> 4);
    } else if (st.count == 3) {
        out[k++] = static_cast<unsigned char>(st.bits >> 10);
        out[k++] = static_cast<unsigned char>(st.bits >> 2);
    }
    st.bits = 0;
    st.count = 0;
    return k;
}

size_t MIMEQP(const char *line, unsigned char *out, bool *soft)
{
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
        n--;
    *soft = n > 0 && line[n - 1] == '=';
    if (*soft)
        n--;
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        size_t used = CODEESCAPE(line + i, n - i, &out[k]);
        if (used == 0)
            out[k] = static_cast<unsigned char>(line[i++]);
        else
            i += used;
        k++;
    }
    return k;
}

size_t MIMEQWORD(const char *in, size_t n, unsigned char *out)
{
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        size_t used = CODEESCAPE(in + i, n - i, &out[k]);
        if (used == 0) {
            out[k] = in[i] == '_' ? ' ' : static_cast<unsigned char>(in[i]);
            i++;
        } else {
            i += used;
        }
        k++;
    }
    return k;
}
