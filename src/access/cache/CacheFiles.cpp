#include "access/cache/CacheFiles.h"
#include "service/runtime/FileDescriptor.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/text/WhiteSpace.h"

namespace orvik::access
{

namespace fs = std::filesystem;

namespace
{

[[noreturn]] void ThrowErrno(const char* what, const fs::path& path, int error = errno)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

using runtime::FileDescriptor;

std::optional<FileOwner> LookUpUser(const std::string& name)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;)
    {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return std::nullopt;
        return FileOwner{found->pw_uid, found->pw_gid};
    }
}

void GiveTo(int fd, const fs::path& path, const std::optional<FileOwner>& owner)
{
    if (owner && ::fchown(fd, owner->Uid, owner->Gid) != 0)
        ThrowErrno("Could not give the cache file to the invoking user", path);
}

void WriteAll(int fd, std::string_view content, const fs::path& path)
{
    while (!content.empty())
    {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            ThrowErrno("Could not write the temporary cache file", path);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

std::optional<FileOwner> InvokingUserOwner()
{
    const char* sudoUser = std::getenv("SUDO_USER");
    return InvokingUserOwner(::geteuid() == 0,
                             sudoUser ? std::optional<std::string>(sudoUser) : std::nullopt);
}

std::optional<FileOwner> InvokingUserOwner(bool runningAsRoot, const std::optional<std::string>& sudoUser)
{
    if (!runningAsRoot || !sudoUser || text::IsEmptyOrWhiteSpace(*sudoUser))
        return std::nullopt;
    std::optional<FileOwner> owner = LookUpUser(*sudoUser);
    if (owner && owner->Uid == 0)
        return std::nullopt;
    return owner;
}

void CreateCacheDirectories(const fs::path& directory, const std::optional<FileOwner>& owner)
{
    // The missing parts, deepest first.
    std::vector<fs::path> missing;
    for (fs::path part = directory.lexically_normal(); !part.empty(); part = part.parent_path())
    {
        if (!part.has_filename() && part.has_relative_path())
            continue; // "dir/" names the same directory as "dir"
        struct stat status
        {
        };
        if (::stat(part.c_str(), &status) == 0)
        {
            if (!S_ISDIR(status.st_mode))
                ThrowErrno("Could not create the template cache directory", part, ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            ThrowErrno("Could not create the template cache directory", part);
        missing.push_back(part);
        if (part == part.parent_path())
            break;
    }

    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    {
        const fs::path& part = *it;
        if (::mkdir(part.c_str(), 0777) != 0)
        {
            // Someone else made it meanwhile: fine if it is a directory, and it is not ours to give.
            struct stat status
            {
            };
            if (errno == EEXIST && ::stat(part.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                continue;
            ThrowErrno("Could not create the template cache directory", part);
        }
        if (owner)
        {
            // Through a descriptor opened without following links, so that a link swapped in for
            // the new directory cannot make us give away something else.
            FileDescriptor made(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.Get() < 0)
                ThrowErrno("Could not open the new template cache directory", part);
            GiveTo(made.Get(), part, owner);
        }
    }
}

void ReplaceFileContent(const fs::path& target, std::string_view content, const CacheFileOptions& options)
{
    fs::path temporary = target;
    temporary += ".tmp";

    // A leftover of an interrupted save, or anything planted at the name. unlink removes a
    // symbolic link itself, never what it points to.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        ThrowErrno("Could not remove the old temporary cache file", temporary);

    // O_EXCL with O_CREAT never follows a link: one planted again after the unlink makes the
    // open fail instead of writing through it (as root, to wherever it points).
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.Get() < 0)
        ThrowErrno("Could not create the temporary cache file", temporary);

    try
    {
        GiveTo(file.Get(), temporary, options.Owner);
        WriteAll(file.Get(), content, temporary);
        // The data must be on disk before the rename makes it the cache file, or a power loss
        // could leave an empty file where the old one was.
        if (::fsync(file.Get()) != 0)
            ThrowErrno("Could not write the temporary cache file", temporary);
        if (file.Close() != 0)
            ThrowErrno("Could not write the temporary cache file", temporary);
        if (options.BeforeReplace)
            options.BeforeReplace(temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            ThrowErrno("Could not replace the cache file", target);
    }
    catch (...)
    {
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace orvik::access
