// wctp/curlapi.cpp - libcurl loaded with dlopen and its functions looked up with dlsym; the
// library stays loaded to the end of the process, as it was started once for it.
#include "wctp/curlapi.h"

#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>


curlapi CURL_API{};

namespace {

constexpr const char *LIBCURL = "libcurl.so.4";    // Debian's libcurl4

// LOAD - the library into the process and its table filled. Result: true, or false with why
bool LOAD(char *why, size_t whylen)
{
    void *lib = dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *e = dlerror();
        snprintf(why, whylen, "cannot load the HTTP client library %s: %s", LIBCURL, e != nullptr ? e : "not found");
        return false;
    }
    curlapi a{};
    const char *missing = nullptr;
    auto find = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (fn == nullptr && missing == nullptr)
            missing = name;
    };
    find(a.global_init, "curl_global_init");
    find(a.free, "curl_free");
    find(a.url, "curl_url");
    find(a.url_set, "curl_url_set");
    find(a.url_get, "curl_url_get");
    find(a.url_cleanup, "curl_url_cleanup");
    find(a.easy_init, "curl_easy_init");
    find(a.easy_setopt, "curl_easy_setopt");
    find(a.easy_getinfo, "curl_easy_getinfo");
    find(a.easy_strerror, "curl_easy_strerror");
    find(a.easy_cleanup, "curl_easy_cleanup");
    find(a.multi_init, "curl_multi_init");
    find(a.multi_setopt, "curl_multi_setopt");
    find(a.multi_add_handle, "curl_multi_add_handle");
    find(a.multi_remove_handle, "curl_multi_remove_handle");
    find(a.multi_socket_action, "curl_multi_socket_action");
    find(a.multi_info_read, "curl_multi_info_read");
    find(a.multi_cleanup, "curl_multi_cleanup");
    find(a.slist_append, "curl_slist_append");
    find(a.slist_free_all, "curl_slist_free_all");
    if (missing != nullptr)
        snprintf(why, whylen, "the HTTP client library %s lacks %s", LIBCURL, missing);
    else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        snprintf(why, whylen, "the HTTP client library %s could not start", LIBCURL);
    else {
        CURL_API = a;
        return true;
    }
    dlclose(lib);
    return false;
}

} // namespace

bool WCTPLOAD(char *why, size_t whylen)
{
    static std::once_flag once;
    static bool loaded = false;
    static char fault[WCTPREASONLEN];
    std::call_once(once, [] { loaded = LOAD(fault, sizeof fault); });
    if (!loaded)
        snprintf(why, whylen, "%s", fault);
    return loaded;
}
