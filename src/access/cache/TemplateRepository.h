#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/cache/CacheFiles.h"
#include "records/templates/TemplateCacheEntry.h"
#include "service/logging/Logger.h"

namespace orvik::access
{

// The template cache store: one JSON file per device in the template directory, holding the
// device's baseline template with its MAC and capture time (records::TemplateCacheEntry). Files
// are named by the canonical MAC ("00-1A-2B-3C-4D-5E.json"), so one device maps to one file
// however its address is written; the entry's own "mac" keeps the text the saver gave.
//
// Synchronous: each operation runs to completion on the calling thread and touches only the file
// system. It keeps no mutable state and takes no lock, so any thread may call it; the files do the
// coordinating. A save writes a temporary file and renames it over the cache file, so a load sees
// the old file or the new one, never part of one. Two saves of one device must not overlap (they
// share the temporary file); the baseline keeper runs at most one per device at a time.
class TemplateRepository
{
public:
    // The template directory of PathOverrides when set (only under "--no-discovery"), else the
    // system's default template cache directory; the owner of new files from InvokingUserOwner.
    explicit TemplateRepository(const logging::LoggerFactory& loggers);
    TemplateRepository(const logging::LoggerFactory& loggers, std::string cacheDirectory);
    TemplateRepository(const logging::LoggerFactory& loggers, std::string cacheDirectory,
                       CacheFileOptions options);
    // Every constructor creates the directory with its missing parents; failing that, it throws.

    const std::filesystem::path& CacheDirectory() const noexcept { return cacheDirectory_; }

    // The canonical MAC of a text: trimmed, each ':', ';', '.' and '_' turned into '-', upper-cased,
    // and then six two-digit hex groups joined by '-'. Every rejection is a runtime::ArgumentError:
    // none (null), empty or white space, or any other text that does not fit (the message quotes
    // the text as given).
    static std::string SanitizeMac(std::optional<std::string_view> mac);

    // The directory joined with the canonical MAC and ".json". Throws SanitizeMac's errors, and a
    // runtime::OrvikError when the path resolves outside the directory (a relative directory after
    // the working directory changed).
    std::filesystem::path PathFor(std::string_view mac) const;

    // The device's entry; none when there is no file, the file holds JSON null, or it cannot be
    // read as an entry (logged as corrupt, 1200) or read at all (logged as an I/O error, 1201).
    // MAC errors and a denied access reach the caller.
    std::optional<records::TemplateCacheEntry> LoadEntry(std::string_view mac) const;

    // Writes the entry to the file of its MAC, replacing the old one in one step (see
    // ReplaceFileContent). A null MAC and MAC errors fail before anything is written; write and
    // rename errors reach the caller with the old file unchanged.
    void SaveEntry(const records::TemplateCacheEntry& entry) const;

    // True when the device's file was there and is now deleted. A temporary file is left alone.
    bool DeleteEntry(std::string_view mac) const;

    // The names, without ".json", of the cache files directly in the directory, in the order the
    // file system lists them; empty when the directory is gone. Each name is one LoadEntry takes:
    // a stray "*.json" whose name is not a MAC, or that is no file, is skipped and logged, so one
    // such file never stops callers from listing and loading the others. Names are not made
    // canonical. Listing errors reach the caller.
    std::vector<std::string> ListCachedMacs() const;

private:
    std::filesystem::path cacheDirectory_;
    // The full, normal path of the directory as resolved when the store was made, ending in '/'.
    std::string containmentPrefix_;
    CacheFileOptions options_;
    logging::Logger logger_;
};

} // namespace orvik::access
