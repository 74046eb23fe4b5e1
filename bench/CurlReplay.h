#pragma once
// The anchor client of the benchmarks that measure device reads and writes against simulated
// devices: GET lists run through one libcurl multi handle, as a minimal client would.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace orvik::bench
{

namespace detail
{
inline size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}
} // namespace detail

// Runs lists of GET URLs through one libcurl multi handle: at most `concurrency` lists at a
// time, each list's URLs one after the other, lists started in their order. Connections are kept
// alive and reused as curl does by itself. Throws when a request fails.
inline void Replay(const std::vector<std::vector<std::string>>& lists, int concurrency)
{
    struct Lane
    {
        CURL* Easy = nullptr;
        std::size_t List = 0;
        std::size_t Next = 0;
    };
    CURLM* multi = curl_multi_init();
    std::vector<Lane> lanes(static_cast<std::size_t>(concurrency));
    std::size_t nextList = 0;
    std::size_t inFlight = 0;
    std::string failure;
    // Sends the lane's next URL, taking the next list with URLs once its own is done; false when
    // nothing is left.
    const auto advance = [&](Lane& lane)
    {
        while (lane.Next >= lists[lane.List].size())
        {
            if (nextList >= lists.size())
                return false;
            lane.List = nextList++;
            lane.Next = 0;
        }
        curl_easy_setopt(lane.Easy, CURLOPT_URL, lists[lane.List][lane.Next].c_str());
        ++lane.Next;
        curl_multi_add_handle(multi, lane.Easy);
        ++inFlight;
        return true;
    };
    for (Lane& lane : lanes)
    {
        lane.Easy = curl_easy_init();
        curl_easy_setopt(lane.Easy, CURLOPT_WRITEFUNCTION, detail::Discard);
        curl_easy_setopt(lane.Easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(lane.Easy, CURLOPT_TIMEOUT_MS, 10'000L);
        curl_easy_setopt(lane.Easy, CURLOPT_PRIVATE, &lane);
        if (nextList < lists.size())
        {
            lane.List = nextList++;
            advance(lane);
        }
    }
    while (inFlight > 0 && failure.empty())
    {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
        {
            if (message->msg != CURLMSG_DONE)
                continue;
            Lane* lane = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&lane));
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (message->data.result != CURLE_OK || status != 200)
                failure = "the replayed request " + lists[lane->List][lane->Next - 1] + " failed";
            curl_multi_remove_handle(multi, lane->Easy);
            --inFlight;
            advance(*lane);
        }
        if (inFlight > 0)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (Lane& lane : lanes)
    {
        curl_multi_remove_handle(multi, lane.Easy);
        curl_easy_cleanup(lane.Easy);
    }
    curl_multi_cleanup(multi);
    if (!failure.empty())
        throw std::runtime_error(failure);
}

} // namespace orvik::bench
