#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace orvik::access
{

// The owner that new cache files and directories are given.
struct FileOwner
{
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// Under sudo the service runs as root but keeps its caches in the invoking user's home; what it
// creates there must stay writable by that user's later, normal runs. Gives the invoking user
// when the effective user is root and SUDO_USER names a known user other than root; otherwise
// none, and new files keep the process's own owner.
std::optional<FileOwner> InvokingUserOwner();
// The same rule from given facts.
std::optional<FileOwner> InvokingUserOwner(bool runningAsRoot, const std::optional<std::string>& sudoUser);

// How the cache writes its files. Fixed when a store is made.
struct CacheFileOptions
{
    std::optional<FileOwner> Owner;
    // Called after the temporary file is complete and synced and before it replaces the target:
    // lets a test stop or kill a writer at that moment.
    std::function<void(const std::filesystem::path& temporary)> BeforeReplace;
};

// Creates `directory` and every missing parent; the ones it creates get `owner`. Throws
// std::filesystem::filesystem_error when a part exists and is not a directory, or creating fails.
void CreateCacheDirectories(const std::filesystem::path& directory, const std::optional<FileOwner>& owner);

// Replaces the content of `target` as one step: writes `content` to `target` + ".tmp", syncs it
// and renames it over `target`, so a reader (or a crash) sees the old file or the new one, never
// half of one. A file or link already at the temporary name is removed first and never written
// through. On failure the target is unchanged and the error (std::filesystem::filesystem_error)
// reaches the caller.
void ReplaceFileContent(const std::filesystem::path& target, std::string_view content,
                        const CacheFileOptions& options);

} // namespace orvik::access
