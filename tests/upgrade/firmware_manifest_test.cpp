#include "upgrade/FirmwareRepository.h"
#include "upgrade/ManifestLookup.h"

#include "records/models/QuorvexDevice.h"
#include "service/json/JsonError.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvik::DateTimeOffset;
using orvik::json::JsonError;
using orvik::records::DeviceFamily;
using orvik::records::McuClass;
using orvik::records::QuorvexDevice;
using orvik::records::QuorvexDeviceSnapshot;
using orvik::upgrade::FirmwareManifest;
using orvik::upgrade::FirmwareManifestEntry;
using orvik::upgrade::FirmwareRepository;
using orvik::upgrade::ManifestLookup;
using orvik::upgrade::ManifestVersion;

using Text = std::optional<std::string>;
constexpr std::nullopt_t NullMember = std::nullopt;

// Pins the process time zone with a POSIX rule and restores it.
class PinnedTimeZone
{
public:
    explicit PinnedTimeZone(const char* rule)
    {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~PinnedTimeZone()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    PinnedTimeZone(const PinnedTimeZone&) = delete;
    PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

// A manifest document around one "devices" object.
std::string Document(const std::string& devices)
{
    return R"({"schemaVersion":2,"lastUpdated":"2025-01-15T10:30:00Z","devices":)" + devices + "}";
}

// A document with one entry "KR-131" holding these members besides the two required ones.
std::string OneEntry(const std::string& members)
{
    return Document(R"({"KR-131":{"latestVersion":"8.20","firmwareUrl":"https://fw.example/kr131.bin")" +
                    (members.empty() ? "" : "," + members) + "}}");
}

const FirmwareManifestEntry& Only(const FirmwareManifest& manifest)
{
    EXPECT_EQ(manifest.Devices.Size(), 1u);
    return *manifest.Devices.begin()->second;
}

std::vector<std::string> Keys(const FirmwareManifest& manifest)
{
    std::vector<std::string> keys;
    for (const auto& [key, entry] : manifest.Devices)
        keys.push_back(key);
    return keys;
}

enum class Outcome
{
    Manifest,
    NotAManifest,
    Error,
};

struct ManifestCase
{
    std::string name;
    std::string json;
    Outcome outcome;
    std::function<void(const FirmwareManifest&)> check = [](const FirmwareManifest&) {};
};

std::vector<ManifestCase> ManifestCases()
{
    return {
        {"empty devices without a schema version", R"({"lastUpdated":"2025-01-15T10:30:00Z","devices":{}})",
         Outcome::Manifest,
         [](const FirmwareManifest& m) {
             EXPECT_EQ(m.SchemaVersion, 1);
             EXPECT_TRUE(m.Devices.Empty());
             EXPECT_EQ(orvik::FormatIso8601(m.LastUpdated), "2025-01-15T10:30:00+00:00");
         }},
        {"no lastUpdated is not a manifest", R"({"schemaVersion":2,"devices":{}})", Outcome::NotAManifest},
        {"devices as an array is not a manifest", R"({"lastUpdated":"2025-01-15T10:30:00Z","devices":[]})",
         Outcome::NotAManifest},
        {"devices null is not a manifest", R"({"lastUpdated":"2025-01-15T10:30:00Z","devices":null})",
         Outcome::NotAManifest},
        {"no devices is not a manifest", R"({"lastUpdated":"2025-01-15T10:30:00Z"})", Outcome::NotAManifest},
        {"lastUpdated null is an error", R"({"lastUpdated":null,"devices":{}})", Outcome::Error},
        {"lastUpdated that is no date is an error", R"({"lastUpdated":"yesterday","devices":{}})", Outcome::Error},
        {"lastUpdated keeps its offset", R"({"lastUpdated":"2025-01-15T10:30:00.5+01:00","devices":{}})",
         Outcome::Manifest,
         [](const FirmwareManifest& m) {
             EXPECT_EQ(orvik::FormatIso8601(m.LastUpdated), "2025-01-15T10:30:00.5+01:00");
         }},
        {"schema version as a string gives 1", R"({"schemaVersion":"2","lastUpdated":"2025-01-15","devices":{}})",
         Outcome::Manifest, [](const FirmwareManifest& m) { EXPECT_EQ(m.SchemaVersion, 1); }},
        {"schema version null gives 1", R"({"schemaVersion":null,"lastUpdated":"2025-01-15","devices":{}})",
         Outcome::Manifest, [](const FirmwareManifest& m) { EXPECT_EQ(m.SchemaVersion, 1); }},
        {"schema version 3", R"({"schemaVersion":3,"lastUpdated":"2025-01-15","devices":{}})", Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(m.SchemaVersion, 3); }},
        {"schema version 2.5 is an error", R"({"schemaVersion":2.5,"lastUpdated":"2025-01-15","devices":{}})",
         Outcome::Error},
        {"schema version 2.0 is an error", R"({"schemaVersion":2.0,"lastUpdated":"2025-01-15","devices":{}})",
         Outcome::Error},
        {"schema version 1e2 is an error", R"({"schemaVersion":1e2,"lastUpdated":"2025-01-15","devices":{}})",
         Outcome::Error},
        {"schema version beyond 32 bits is an error",
         R"({"schemaVersion":2147483648,"lastUpdated":"2025-01-15","devices":{}})", Outcome::Error},
        {"an entry with the required members only", OneEntry(""), Outcome::Manifest,
         [](const FirmwareManifest& m) {
             const auto& e = Only(m);
             EXPECT_EQ(e.LatestVersion, "8.20");
             EXPECT_EQ(e.FirmwareUrl, "https://fw.example/kr131.bin");
             EXPECT_EQ(e.Sha256, ""); // never null
             EXPECT_EQ(e.McuClass, McuClass::Unknown);
             EXPECT_EQ(e.SizeBytes, 0);
             EXPECT_FALSE(e.RequiresFactoryReset);
             EXPECT_EQ(e.HardwareRevision, NullMember);
             EXPECT_EQ(e.FirmwareType, NullMember);
             EXPECT_EQ(e.ReleaseNotes, NullMember);
             EXPECT_EQ(e.MinVersion, NullMember);
         }},
        {"an entry with every member",
         OneEntry(R"("mcuClass":"Tiva","hardwareRevision":"B","firmwareType":"12","sha256":"ab12",)"
                  R"("sizeBytes":9223372036854775807,"releaseNotes":"Fixes","requiresFactoryReset":true,)"
                  R"("minVersion":"6.38","unknown":[1,{"x":2}])"),
         Outcome::Manifest,
         [](const FirmwareManifest& m) {
             const auto& e = Only(m);
             EXPECT_EQ(e.McuClass, McuClass::Tiva);
             EXPECT_EQ(e.HardwareRevision, "B");
             EXPECT_EQ(e.FirmwareType, "12");
             EXPECT_EQ(e.Sha256, "ab12");
             EXPECT_EQ(e.SizeBytes, 9223372036854775807);
             EXPECT_EQ(e.ReleaseNotes, "Fixes");
             EXPECT_TRUE(e.RequiresFactoryReset);
             EXPECT_EQ(e.MinVersion, "6.38");
         }},
        {"null text members read as null and sha256 as empty",
         OneEntry(R"("firmwareType":null,"mcuClass":null,"hardwareRevision":null,"sha256":null,)"
                  R"("releaseNotes":null,"minVersion":null)"),
         Outcome::Manifest,
         [](const FirmwareManifest& m) {
             const auto& e = Only(m);
             EXPECT_EQ(e.McuClass, McuClass::Unknown);
             EXPECT_EQ(e.Sha256, "");
             EXPECT_EQ(e.FirmwareType, NullMember);
         }},
        {"latestVersion null is kept as null",
         Document(R"({"KR-131":{"latestVersion":null,"firmwareUrl":null}})"), Outcome::Manifest,
         [](const FirmwareManifest& m) {
             EXPECT_EQ(Only(m).LatestVersion, NullMember);
             EXPECT_EQ(Only(m).FirmwareUrl, NullMember);
         }},
        {"an entry without latestVersion fails the whole document",
         Document(R"({"KR-131":{"latestVersion":"8.20","firmwareUrl":"u"},"TL-131":{"firmwareUrl":"u"}})"),
         Outcome::Error},
        {"an entry without firmwareUrl fails", Document(R"({"KR-131":{"latestVersion":"8.20"}})"), Outcome::Error},
        {"member names are exact",
         Document(R"({"KR-131":{"LatestVersion":"8.20","firmwareUrl":"u"}})"), Outcome::Error},
        {"mcuClass in capitals", OneEntry(R"("mcuClass":"TIVA")"), Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(Only(m).McuClass, McuClass::Tiva); }},
        {"mcuClass stellaris in lower case", OneEntry(R"("mcuClass":"stellaris")"), Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(Only(m).McuClass, McuClass::Stellaris); }},
        {"mcuClass as a chip name is Unknown", OneEntry(R"("mcuClass":"TM4C1294NCPDT")"), Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(Only(m).McuClass, McuClass::Unknown); }},
        {"mcuClass with a blank is Unknown", OneEntry(R"("mcuClass":" Tiva")"), Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(Only(m).McuClass, McuClass::Unknown); }},
        {"mcuClass 5 is an error", OneEntry(R"("mcuClass":5)"), Outcome::Error},
        {"latestVersion as a number is an error",
         Document(R"({"KR-131":{"latestVersion":8.2,"firmwareUrl":"u"}})"), Outcome::Error},
        {"firmwareType as a number is an error", OneEntry(R"("firmwareType":12)"), Outcome::Error},
        {"sha256 as a number is an error", OneEntry(R"("sha256":0)"), Outcome::Error},
        {"sizeBytes 1.5 is an error", OneEntry(R"("sizeBytes":1.5)"), Outcome::Error},
        {"sizeBytes 1e3 is an error", OneEntry(R"("sizeBytes":1e3)"), Outcome::Error},
        {"sizeBytes beyond 64 bits is an error", OneEntry(R"("sizeBytes":9223372036854775808)"), Outcome::Error},
        {"sizeBytes null is an error", OneEntry(R"("sizeBytes":null)"), Outcome::Error},
        {"sizeBytes as a string is an error", OneEntry(R"("sizeBytes":"12")"), Outcome::Error},
        {"requiresFactoryReset as a string is an error", OneEntry(R"("requiresFactoryReset":"true")"),
         Outcome::Error},
        {"requiresFactoryReset null is an error", OneEntry(R"("requiresFactoryReset":null)"), Outcome::Error},
        {"an entry that is no object is an error", Document(R"({"KR-131":"8.20"})"), Outcome::Error},
        {"KR-131 and kr-131 are two keys",
         Document(R"({"KR-131":{"latestVersion":"8.20","firmwareUrl":"a"},)"
                  R"("kr-131":{"latestVersion":"8.18","firmwareUrl":"b"}})"),
         Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(Keys(m), (std::vector<std::string>{"KR-131", "kr-131"})); }},
        {"a repeated key keeps its first position and its last value",
         Document(R"({"KR-131":{"latestVersion":"1.0","firmwareUrl":"a"},)"
                  R"("TL-131":{"latestVersion":"4.0","firmwareUrl":"t"},)"
                  R"("KR-131":{"latestVersion":"2.0","firmwareUrl":"b"}})"),
         Outcome::Manifest,
         [](const FirmwareManifest& m) {
             EXPECT_EQ(Keys(m), (std::vector<std::string>{"KR-131", "TL-131"}));
             EXPECT_EQ((*m.Devices.Find("KR-131"))->LatestVersion, "2.0");
         }},
        {"keys are unescaped", Document(R"({"KR-\u0031\u00e9":{"latestVersion":"1","firmwareUrl":"u"}})"),
         Outcome::Manifest,
         [](const FirmwareManifest& m) { EXPECT_EQ(Keys(m), (std::vector<std::string>{"KR-1\xC3\xA9"})); }},
        {"a top level that is no object is an error", R"(["lastUpdated"])", Outcome::Error},
        {"a comment is an error", R"({"lastUpdated":"2025-01-15",/* c */"devices":{}})", Outcome::Error},
        {"a trailing comma is an error", R"({"lastUpdated":"2025-01-15","devices":{},})", Outcome::Error},
        {"text that is no JSON is an error", "lastUpdated", Outcome::Error},
    };
}

TEST(FirmwareManifestReader, ReadsDocumentsByTheKindOfEachMember)
{
    for (const ManifestCase& c : ManifestCases())
    {
        SCOPED_TRACE(c.name + "\n  " + c.json);
        switch (c.outcome)
        {
        case Outcome::Manifest:
        {
            const auto manifest = FirmwareRepository::ParseManifest(c.json);
            ASSERT_NE(manifest, nullptr);
            c.check(*manifest);
            break;
        }
        case Outcome::NotAManifest:
            EXPECT_EQ(FirmwareRepository::ParseManifest(c.json), nullptr);
            break;
        case Outcome::Error:
            EXPECT_THROW(FirmwareRepository::ParseManifest(c.json), JsonError);
            break;
        }
    }
}

TEST(FirmwareManifestReader, ATimeWithoutOffsetTakesTheLocalOffsetOfThatInstant)
{
    const PinnedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const struct
    {
        const char* lastUpdated;
        const char* written;
    } cases[] = {
        {"2025-01-15T10:30:00", "2025-01-15T10:30:00+01:00"},
        {"2025-07-15T10:30:00.25", "2025-07-15T10:30:00.25+02:00"},
    };
    for (const auto& c : cases)
    {
        const auto manifest = FirmwareRepository::ParseManifest(std::string(R"({"lastUpdated":")") + c.lastUpdated +
                                                                R"(","devices":{}})");
        ASSERT_NE(manifest, nullptr);
        EXPECT_EQ(orvik::FormatIso8601(manifest->LastUpdated), c.written);
    }
}

TEST(FirmwareManifestReader, ParseMcuClassTakesTheTwoNamesInAnyCase)
{
    const std::pair<std::optional<std::string_view>, McuClass> cases[] = {
        {NullMember, McuClass::Unknown},           {"", McuClass::Unknown},          {"Stellaris", McuClass::Stellaris},
        {"STELLARIS", McuClass::Stellaris}, {"tiva", McuClass::Tiva},          {"Tiva ", McuClass::Unknown},
        {"Unknown", McuClass::Unknown},     {"2", McuClass::Unknown},          {"TivaC", McuClass::Unknown},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(FirmwareRepository::ParseMcuClass(text), expected) << text.value_or("(null)");
}

// ---- lookup ----------------------------------------------------------------------------------

struct Listed
{
    const char* key;
    const char* mcuClass;
    const char* latestVersion; // nullptr: JSON null
};

std::string DocumentOf(std::initializer_list<Listed> entries)
{
    std::string devices = "{";
    for (const Listed& e : entries)
    {
        if (devices.size() > 1)
            devices += ",";
        devices += std::string("\"") + e.key + R"(":{"mcuClass":")" + e.mcuClass + R"(","latestVersion":)" +
                   (e.latestVersion ? std::string("\"") + e.latestVersion + "\"" : std::string("null")) +
                   R"(,"firmwareUrl":"https://fw.example/)" + e.key + R"(.bin"})";
    }
    return Document(devices + "}");
}

std::shared_ptr<QuorvexDevice> Device(DeviceFamily family, McuClass mcuClass)
{
    QuorvexDeviceSnapshot values;
    values.Family = family;
    values.McuClass = mcuClass;
    return std::make_shared<QuorvexDevice>(std::move(values));
}

struct LookupCase
{
    std::string name;
    std::string manifest;
    Text model;
    std::shared_ptr<QuorvexDevice> device;
    Text expectedKey;
};

std::vector<LookupCase> LookupCases()
{
    const auto tiva = Device(DeviceFamily::KR, McuClass::Tiva);
    return {
        {"a KR device of unknown class is taken as Stellaris",
         DocumentOf({{"KR-131", "Tiva", "8.20"}, {"KR-131R2", "Stellaris", "5.49"}}), "KR-131",
         Device(DeviceFamily::KR, McuClass::Unknown), "KR-131R2"},
        {"a TL device of unknown class is taken as Stellaris",
         DocumentOf({{"TL-131", "Stellaris", "4.77"}}), "TL-131", Device(DeviceFamily::TL, McuClass::Unknown),
         "TL-131"},
        {"a QX device of unknown class fits nothing",
         DocumentOf({{"QX-360", "Stellaris", "1.0"}, {"QX-360T", "Tiva", "1.0"}, {"QX-360R2", "Unknown", "1.0"}}),
         "QX-360", Device(DeviceFamily::QX, McuClass::Unknown), NullMember},
        {"entries of unknown class never fit", DocumentOf({{"KR-131", "Unknown", "9.0"}}), "KR-131",
         Device(DeviceFamily::KR, McuClass::Stellaris), NullMember},
        {"a Tiva KR-131 picks KR-131T4 over the Stellaris KR-131",
         DocumentOf({{"KR-131", "Stellaris", "8.20"}, {"KR-131T4", "Tiva", "8.18"}}), "KR-131", tiva, "KR-131T4"},
        {"the newer of two Tiva candidates wins",
         DocumentOf({{"KR-131T", "Tiva", "8.18"}, {"KR-131T4", "Tiva", "8.20"}}), "KR-131", tiva, "KR-131T4"},
        {"at equal versions KR-131T sorts first",
         DocumentOf({{"KR-131T4", "Tiva", "8.20"}, {"KR-131T", "Tiva", "8.20"}}), "KR-131", tiva, "KR-131T"},
        {"keys compare ignoring case at equal versions",
         DocumentOf({{"KR-131t4", "Tiva", "8.20"}, {"kr-131T", "Tiva", "8.20"}}), "KR-131", tiva, "kr-131T"},
        {"8.10 is newer than 8.9", DocumentOf({{"KR-131", "Tiva", "8.9"}, {"KR-131Rev2", "Tiva", "8.10"}}),
         "KR-131", tiva, "KR-131Rev2"},
        {"unparsable versions rank last",
         DocumentOf({{"KR-131", "Tiva", nullptr}, {"KR-131T", "Tiva", "beta"}, {"KR-131R3", "Tiva", "0.1"}}),
         "KR-131", tiva, "KR-131R3"},
        {"unparsable versions still match when alone", DocumentOf({{"KR-131T", "Tiva", "beta"}}), "kr-131", tiva,
         "KR-131T"},
        {"keys with another rest do not fit",
         DocumentOf({{"KR-1310", "Tiva", "9.0"}, {"KR-131-T4", "Tiva", "9.0"}, {"KR-131T5", "Tiva", "9.0"}}),
         "KR-131", tiva, NullMember},
        {"an empty model fits nothing", DocumentOf({{"KR-131", "Tiva", "9.0"}}), "", tiva, NullMember},
        {"a null model fits nothing", DocumentOf({{"KR-131", "Tiva", "9.0"}}), NullMember, tiva, NullMember},
    };
}

TEST(ManifestLookup, PicksTheNewestEntryOfTheDevicesModelAndClass)
{
    for (const LookupCase& c : LookupCases())
    {
        SCOPED_TRACE(c.name);
        const auto manifest = FirmwareRepository::ParseManifest(c.manifest);
        ASSERT_NE(manifest, nullptr);
        const McuClass mcuClass = ManifestLookup::ResolveDeviceMcuClass(*c.device);
        const auto match = ManifestLookup::MatchByModelAndMcu(manifest.get(), c.model, mcuClass);
        EXPECT_EQ(match.Key, c.expectedKey);
        EXPECT_EQ(match.Entry != nullptr, c.expectedKey.has_value());
        if (match.Entry)
        {
            EXPECT_EQ(match.Entry.get(), manifest->Devices.Find(*match.Key)->get());
        }
    }
    EXPECT_EQ(ManifestLookup::MatchByModelAndMcu(nullptr, "KR-131", McuClass::Tiva).Key, NullMember);
}

TEST(ManifestLookup, AKeyIsTheModelAloneOrWithAKnownSuffix)
{
    const std::pair<const char*, bool> cases[] = {
        {"KR-131", true},     {"kr-131", true},     {"KR-131Rev2", true}, {"KR-131rev4", true},
        {"KR-131t4", true},   {"KR-131T", true},    {"KR-131R2", true},   {"KR-131R3", true},
        {"KR-1310", false},   {"KR-131-T4", false}, {"KR-131T5", false},  {"KR-13", false},
        {"KR-131Rev5", false}, {"XKR-131", false},  {"KR-131 ", false},
    };
    for (const auto& [key, fits] : cases)
        EXPECT_EQ(ManifestLookup::IsKeyForModel(key, "KR-131"), fits) << key;
}

TEST(ManifestLookup, VersionsAreMajorAndMinorIntegers)
{
    const std::pair<Text, ManifestVersion> parsed[] = {
        {"5.49", {5, 49}},    {"V6.38", {6, 38}},      {"6", {6, 0}},          {"1.2.3", {1, -1}},
        {"beta", {-1, -1}},   {"", {-1, -1}},          {NullMember, {-1, -1}},       {"8.10", {8, 10}},
        {"v 8 . 10 ", {8, 10}}, {"8.+3", {8, 3}},      {"8.-3", {8, -3}},      {"8.", {8, -1}},
        {"2147483647.0", {2147483647, 0}},             {"2147483648.1", {-1, 1}}, {"8.1a", {8, -1}},
    };
    for (const auto& [text, version] : parsed)
    {
        const ManifestVersion actual = ManifestLookup::ParseVersion(text);
        EXPECT_EQ(actual, version) << text.value_or("(null)") << " gave (" << actual.Major << ", " << actual.Minor
                                   << ")";
    }

    const struct
    {
        Text a;
        Text b;
        int sign;
    } compared[] = {
        {"8.10", "8.9", -1}, {"8.9", "8.10", 1}, {"9.0", "8.99", -1}, {"8.2", "8.18", 1},
        {"V8.2", "8.2", 0},  {"8", "8.0", 0},    {NullMember, "0.0", 1},    {"beta", NullMember, 0},
    };
    for (const auto& c : compared)
    {
        const int result = ManifestLookup::CompareVersionsDescending(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a.value_or("(null)") << " vs " << c.b.value_or("(null)");
    }
}

} // namespace
