// wctp/wctpurl.cpp - the check of a carrier's URL, apart from the link itself so that the
// settings reader can name a URL it cannot use without the HTTP transfer code
#include <cstdio>
#include <cstring>
#include <curl/curl.h>

#include "core/text.h"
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
    CURLU *u = curl_url();
    if (u == nullptr) {
        snprintf(why, whylen, "no memory to read the URL");
        return false;
    }
    bool ok = false;
    char *scheme = nullptr, *host = nullptr, *user = nullptr, *password = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK)
        snprintf(why, whylen, "a URL (http://HOST[:PORT]/PATH or https://...)");
    else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
             (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0))
        snprintf(why, whylen, "a URL of http or https");
    else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host[0] == '\0')
        snprintf(why, whylen, "a URL with a host");
    else if (curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
             curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK)
        snprintf(why, whylen, "a URL without a user name or password (WCTP_SENDER_ID and "
                              "WCTP_SECURITY_CODE carry them)");
    else
        ok = true;
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_free(password);
    curl_url_cleanup(u);
    return ok;
}
