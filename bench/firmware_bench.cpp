// Firmware images and the manifest, each against the floor it cannot beat, in the same run:
// - Parse of a 1 MiB image whose tag sits at its end, against memmem for the tag over the same
//   bytes (the one linear pass); ParseFromFile against reading the file into a vector.
// - ParseManifest of a 500-entry document against boost::json::parse of the same text; writing
//   that manifest through the project's writer against boost::json::serialize of the document;
//   MatchByModelAndMcu over the 500 keys.
#include "upgrade/FirmwareFileParser.h"
#include "upgrade/FirmwareManifestJson.h"
#include "upgrade/FirmwareRepository.h"
#include "upgrade/ManifestLookup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

using orvik::upgrade::FirmwareBytes;
using orvik::upgrade::FirmwareFileParser;

constexpr std::size_t ImageBytes = 1 << 20;

// Header, then arbitrary bytes; the table sits in the last 32 bytes (the search's worst case)
// or right after the header (where published images have it).
std::shared_ptr<const FirmwareBytes> MakeImage(bool tagAtEnd)
{
    FirmwareBytes bytes{'S', 'I', 'N', 'F', 0};
    for (const std::string_view field : {"F", "12", "V", "8.18-3", "KR", "131T"})
    {
        bytes.insert(bytes.end(), field.begin(), field.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    const std::uint8_t table[30] = {'E', 'E', 'I', 'n', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                    0,   0,   0,   0,   0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    if (!tagAtEnd)
        bytes.insert(bytes.end(), table, table + 30);
    // Arbitrary binary data, as images hold: every byte value occurs, "E" included.
    std::uint32_t state = 12345;
    while (bytes.size() < ImageBytes - (tagAtEnd ? 32 : 0))
    {
        state = state * 1664525u + 1013904223u;
        const auto byte = static_cast<std::uint8_t>(state >> 24);
        const std::size_t n = bytes.size();
        if (byte == 'n' && n >= 3 && bytes[n - 3] == 'E' && bytes[n - 2] == 'E' && bytes[n - 1] == 'I')
            continue; // no second tag
        bytes.push_back(byte);
    }
    if (tagAtEnd)
    {
        bytes.insert(bytes.end(), table, table + 30);
        bytes.push_back(0xAA);
        bytes.push_back(0xBB);
    }
    return std::make_shared<const FirmwareBytes>(std::move(bytes));
}

const std::shared_ptr<const FirmwareBytes>& Image()
{
    static const auto image = MakeImage(true);
    return image;
}

void BM_MemmemForTheTag(benchmark::State& state)
{
    const auto& image = *Image();
    for (auto _ : state)
        benchmark::DoNotOptimize(::memmem(image.data() + 5, image.size() - 5, "EEIn", 4));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_MemmemForTheTag);

void BM_ParseImage(benchmark::State& state)
{
    const auto& image = Image();
    for (auto _ : state)
    {
        auto file = FirmwareFileParser::Parse(image);
        if (!file || !file->FwAppSegment)
            state.SkipWithError("the image did not parse");
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image->size()));
}
BENCHMARK(BM_ParseImage);

std::string WriteImageFile(const char* name, const FirmwareBytes& image)
{
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

const std::string& ImagePath()
{
    static const std::string path = WriteImageFile("orvik-firmware-bench.bin", *Image());
    return path;
}

void BM_ReadFileIntoVector(benchmark::State& state)
{
    const std::string& path = ImagePath();
    for (auto _ : state)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status{};
        ::fstat(fd, &status);
        FirmwareBytes bytes(static_cast<std::size_t>(status.st_size));
        std::size_t filled = 0;
        while (filled < bytes.size())
        {
            const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (n <= 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadFileIntoVector);

void BM_ParseFromFile(benchmark::State& state)
{
    const std::string& path = ImagePath();
    for (auto _ : state)
        benchmark::DoNotOptimize(FirmwareFileParser::ParseFromFile(path));
}
BENCHMARK(BM_ParseFromFile);

// The same size of file with the table right after the header: the search stops there.
void BM_ParseFromFileTagAfterHeader(benchmark::State& state)
{
    static const std::string path = WriteImageFile("orvik-firmware-bench-early.bin", *MakeImage(false));
    for (auto _ : state)
        benchmark::DoNotOptimize(FirmwareFileParser::ParseFromFile(path));
}
BENCHMARK(BM_ParseFromFileTagAfterHeader);

// 500 entries with every member, keys in ten model families with variant suffixes.
const std::string& ManifestText()
{
    static const std::string text = [] {
        static constexpr const char* Suffixes[] = {"", "T", "T4", "Rev2", "R3"};
        std::string devices;
        for (int i = 0; i < 500; ++i)
        {
            if (!devices.empty())
                devices += ",";
            const std::string key = "KR-" + std::to_string(100 + i / 5) + Suffixes[i % 5];
            devices += "\"" + key + R"(":{"latestVersion":"8.)" + std::to_string(i % 40) + R"(","mcuClass":")" +
                       (i % 2 ? "Tiva" : "Stellaris") +
                       R"(","hardwareRevision":"B","firmwareType":"12","firmwareUrl":"https://fw.example/firmware/)" +
                       key + R"(.bin","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)" +
                       R"("sizeBytes":)" + std::to_string(400000 + i) +
                       R"(,"releaseNotes":"Fixes the web page timeout.","requiresFactoryReset":false,"minVersion":"6.38"})";
        }
        // Written as the service writes it, so that both writers produce this very text.
        return R"({"schemaVersion":2,"lastUpdated":"2025-01-15T10:30:00\u002B00:00","devices":{)" + devices + "}}";
    }();
    return text;
}

void BM_BoostJsonParse500(benchmark::State& state)
{
    const std::string& text = ManifestText();
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse500);

void BM_ParseManifest500(benchmark::State& state)
{
    const std::string& text = ManifestText();
    for (auto _ : state)
        benchmark::DoNotOptimize(orvik::upgrade::FirmwareRepository::ParseManifest(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManifest500);

void BM_BoostJsonSerialize500(benchmark::State& state)
{
    const boost::json::value document = boost::json::parse(ManifestText());
    for (auto _ : state)
        benchmark::DoNotOptimize(boost::json::serialize(document));
}
BENCHMARK(BM_BoostJsonSerialize500);

void BM_WriteManifestJson500(benchmark::State& state)
{
    const auto manifest = orvik::upgrade::FirmwareRepository::ParseManifest(ManifestText());
    if (orvik::json::ToJson(*manifest) != ManifestText())
        state.SkipWithError("the written manifest differs from the document");
    for (auto _ : state)
        benchmark::DoNotOptimize(orvik::json::ToJson(*manifest));
}
BENCHMARK(BM_WriteManifestJson500);

void BM_MatchByModelAndMcu500(benchmark::State& state)
{
    const auto manifest = orvik::upgrade::FirmwareRepository::ParseManifest(ManifestText());
    std::vector<std::string> models;
    for (int i = 0; i < 100; ++i)
        models.push_back("KR-" + std::to_string(100 + i));
    std::size_t next = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(orvik::upgrade::ManifestLookup::MatchByModelAndMcu(
            manifest.get(), models[next++ % models.size()], orvik::records::McuClass::Tiva));
    }
}
BENCHMARK(BM_MatchByModelAndMcu500);

} // namespace

BENCHMARK_MAIN();
