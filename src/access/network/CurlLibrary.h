#pragma once

#include <curl/curl.h>

namespace orvik::access
{

// libcurl's entry points, looked up when the first HTTP client is made rather than linked: libcurl
// and the TLS, Kerberos, LDAP and SSH libraries it brings along are most of what the dynamic
// loader does when the program starts, and the service answers requests long before it fetches
// anything (most runs never do).
struct CurlLibrary
{
    decltype(&::curl_global_init) GlobalInit;
    decltype(&::curl_easy_init) EasyInit;
    decltype(&::curl_easy_setopt) EasySetopt;
    decltype(&::curl_easy_getinfo) EasyGetinfo;
    decltype(&::curl_easy_cleanup) EasyCleanup;
    decltype(&::curl_easy_strerror) EasyStrerror;
    decltype(&::curl_multi_init) MultiInit;
    decltype(&::curl_multi_add_handle) MultiAddHandle;
    decltype(&::curl_multi_remove_handle) MultiRemoveHandle;
    decltype(&::curl_multi_perform) MultiPerform;
    decltype(&::curl_multi_info_read) MultiInfoRead;
    decltype(&::curl_multi_poll) MultiPoll;
    decltype(&::curl_multi_wakeup) MultiWakeup;
    decltype(&::curl_multi_cleanup) MultiCleanup;
    decltype(&::curl_share_init) ShareInit;
    decltype(&::curl_share_setopt) ShareSetopt;
    decltype(&::curl_share_cleanup) ShareCleanup;
    decltype(&::curl_slist_append) SlistAppend;
    decltype(&::curl_slist_free_all) SlistFreeAll;

    // Loads the library and runs its global initialisation on the first call; every call after
    // that gives the same entry points. Throws HttpRequestError when the library or one of its
    // entry points is missing.
    static const CurlLibrary& Get();
};

} // namespace orvik::access
