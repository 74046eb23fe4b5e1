#include "access/network/CurlLibrary.h"

#include "access/network/HttpResponse.h"
#include "service/runtime/SharedLibrary.h"

#include <string>

namespace orvik::access
{

namespace
{

template <class Function> void Resolve(const runtime::SharedLibrary& library, const char* name, Function& target)
{
    if (!library.Resolve(name, target))
        throw HttpRequestError(std::string("The HTTP library has no ") + name + ".");
}

CurlLibrary Load()
{
    // The name every libcurl with this interface has carried since 2006.
    const runtime::SharedLibrary library("libcurl.so.4");
    if (!library.Loaded())
        throw HttpRequestError("The HTTP library could not be loaded: " + library.Error());
    CurlLibrary curl{};
    Resolve(library, "curl_global_init", curl.GlobalInit);
    Resolve(library, "curl_easy_init", curl.EasyInit);
    Resolve(library, "curl_easy_setopt", curl.EasySetopt);
    Resolve(library, "curl_easy_getinfo", curl.EasyGetinfo);
    Resolve(library, "curl_easy_cleanup", curl.EasyCleanup);
    Resolve(library, "curl_easy_strerror", curl.EasyStrerror);
    Resolve(library, "curl_multi_init", curl.MultiInit);
    Resolve(library, "curl_multi_add_handle", curl.MultiAddHandle);
    Resolve(library, "curl_multi_remove_handle", curl.MultiRemoveHandle);
    Resolve(library, "curl_multi_perform", curl.MultiPerform);
    Resolve(library, "curl_multi_info_read", curl.MultiInfoRead);
    Resolve(library, "curl_multi_poll", curl.MultiPoll);
    Resolve(library, "curl_multi_wakeup", curl.MultiWakeup);
    Resolve(library, "curl_multi_cleanup", curl.MultiCleanup);
    Resolve(library, "curl_share_init", curl.ShareInit);
    Resolve(library, "curl_share_setopt", curl.ShareSetopt);
    Resolve(library, "curl_share_cleanup", curl.ShareCleanup);
    Resolve(library, "curl_slist_append", curl.SlistAppend);
    Resolve(library, "curl_slist_free_all", curl.SlistFreeAll);
    if (curl.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw HttpRequestError("The HTTP library could not be initialised.");
    return curl;
}

} // namespace

const CurlLibrary& CurlLibrary::Get()
{
    // A failed load throws out of the initialisation, so the next caller tries again.
    static const CurlLibrary curl = Load();
    return curl;
}

} // namespace orvik::access
