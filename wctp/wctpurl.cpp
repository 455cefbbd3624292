// wctp/wctpurl.cpp - the check of a carrier's URL, apart from the link itself so that the
// settings reader can name a URL it cannot use without the HTTP transfer code
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "wctp/curlapi.h"
#include "wctp/wctplink.h"

bool WCTPURLCHECK(const char *url, char *why, size_t whylen)
{
    if (url == nullptr || url[0] == '\0' || strlen(url) >= size_t(WCTPURLLEN)) {
        snprintf(why, whylen, "a URL of 1 to %d characters", WCTPURLLEN - 1);
        return false;
    }
    for (const char *c = url; *c != '\0'; c++)
        if (!SHOWABLE(static_cast<unsigned char>(*c)) || *c == ' ') {
            snprintf(why, whylen, "a URL without blanks or control characters");
            return false;
        }
    // libcurl's own reader, so that the link takes every URL this lets through
    char fault[WCTPREASONLEN];
    if (!WCTPLOAD(fault, sizeof fault)) {
        snprintf(why, whylen, "%s", fault);
        return false;
    }
    CURLU *u = CURL_API.url();
    if (u == nullptr) {
        snprintf(why, whylen, "no memory to read the URL");
        return false;
    }
    bool ok = false;
    char *scheme = nullptr, *host = nullptr, *user = nullptr, *password = nullptr;
    if (CURL_API.url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK)
        snprintf(why, whylen, "a URL (http://HOST[:PORT]/PATH or https://...)");
    else if (CURL_API.url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0))
        snprintf(why, whylen, "a URL of http or https");
    else if (CURL_API.url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host[0] == '\0')
        snprintf(why, whylen, "a URL with a host");
    else if (CURL_API.url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
             CURL_API.url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK)
        snprintf(why, whylen, "a URL without a user name or password (WCTP_SENDER_ID and "
                              "WCTP_SECURITY_CODE carry them)");
    else
        ok = true;
    CURL_API.free(scheme);
    CURL_API.free(host);
    CURL_API.free(user);
    CURL_API.free(password);
    CURL_API.url_cleanup(u);
    return ok;
}
