// wctp/curlapi.h - libcurl's functions for the WCTP room, from the library loaded at run
// time. libcurl is not linked: with the TLS, name lookup and compression libraries it
// brings, its pages would be most of the resident memory of a gateway with no carrier. It
// is loaded once a carrier is configured (the check of its URL, the link's start); its
// header gives the types and constants. Only wctp/ includes this header.
#pragma once
#include <cstddef>
#include <curl/curl.h>

#include "wctp/wctplink.h"

// curlapi - the functions of libcurl the room uses
struct curlapi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_free) free;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_setopt) multi_setopt;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_socket_action) multi_socket_action;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// CURL_API - the table; its entries are set by a WCTPLOAD (wctp/wctplink.h) that
// succeeded, and null before
extern curlapi CURL_API;
