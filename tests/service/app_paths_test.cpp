#include "service/host/AppPaths.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/FakePathEnvironment.h"

namespace {

using orvik::service::AppPaths;
using orvik::service::OsPlatform;
using orvik::service::PathEnvironment;
using orvik::testing::FakeMachine;

struct DefaultsCase
{
    const char* name;
    FakeMachine machine;
    const char* home;
    const char* config;
    const char* firmware;
    const char* templates;
};

void PrintTo(const DefaultsCase& c, std::ostream* os)
{
    *os << c.name;
}

class DefaultsCases : public testing::TestWithParam<DefaultsCase>
{
};

TEST_P(DefaultsCases, FollowTheSystemsRules)
{
    const DefaultsCase& c = GetParam();
    const PathEnvironment env = c.machine.Environment();
    EXPECT_EQ(AppPaths::GetUserHome(env), c.home);
    EXPECT_EQ(AppPaths::GetDefaultConfigDir(env), c.config);
    EXPECT_EQ(AppPaths::GetDefaultFirmwareCacheDir(env), c.firmware);
    EXPECT_EQ(AppPaths::GetDefaultTemplateCacheDir(env), c.templates);
}

const FakeMachine kLinux(OsPlatform::Linux, "/root");
const FakeMachine kMac(OsPlatform::MacOs, "/Users/ann");
const FakeMachine kWindows =
    FakeMachine(OsPlatform::Windows, "C:\\Users\\ann").AppDataFolders("R:\\Roaming", "L:\\Local");

INSTANTIATE_TEST_SUITE_P(
    Linux, DefaultsCases,
    testing::Values(
        DefaultsCase{"Profile", kLinux, "/root", "/root/.config/qx-orvik", "/root/.cache/qx-orvik/firmware",
                     "/root/.cache/qx-orvik/templates"},
        DefaultsCase{"XdgVariables",
                     kLinux.Variable("XDG_CONFIG_HOME", "/etc/xdg").Variable("XDG_CACHE_HOME", "/var/cache"),
                     "/root", "/etc/xdg/qx-orvik", "/var/cache/qx-orvik/firmware",
                     "/var/cache/qx-orvik/templates"},
        DefaultsCase{"XdgWithTrailingSlash", kLinux.Variable("XDG_CACHE_HOME", "/var/cache/"), "/root",
                     "/root/.config/qx-orvik", "/var/cache/qx-orvik/firmware",
                     "/var/cache/qx-orvik/templates"},
        DefaultsCase{"EmptyXdgIsUsedUnchanged",
                     kLinux.Variable("XDG_CONFIG_HOME", "").Variable("XDG_CACHE_HOME", ""), "/root",
                     "qx-orvik", "qx-orvik/firmware", "qx-orvik/templates"},
        DefaultsCase{"SudoUserFromUserDatabase",
                     kLinux.Variable("SUDO_USER", "bob")
                         .User("bob", "/srv/bob")
                         .Directory("/srv/bob")
                         .Directory("/home/bob"),
                     "/srv/bob", "/srv/bob/.config/qx-orvik", "/srv/bob/.cache/qx-orvik/firmware",
                     "/srv/bob/.cache/qx-orvik/templates"},
        DefaultsCase{"SudoUserUnderHomeWhenUnknown",
                     kLinux.Variable("SUDO_USER", "bob").Directory("/home/bob"), "/home/bob",
                     "/home/bob/.config/qx-orvik", "/home/bob/.cache/qx-orvik/firmware",
                     "/home/bob/.cache/qx-orvik/templates"},
        DefaultsCase{"SudoUserWithoutHomeDirectory",
                     kLinux.Variable("SUDO_USER", "bob").User("bob", "/home/bob"), "/root",
                     "/root/.config/qx-orvik", "/root/.cache/qx-orvik/firmware",
                     "/root/.cache/qx-orvik/templates"},
        DefaultsCase{"SudoUserAndXdgCache",
                     kLinux.Variable("SUDO_USER", "bob")
                         .Variable("XDG_CACHE_HOME", "/var/cache")
                         .User("bob", "/home/bob")
                         .Directory("/home/bob"),
                     "/home/bob", "/home/bob/.config/qx-orvik", "/var/cache/qx-orvik/firmware",
                     "/var/cache/qx-orvik/templates"},
        DefaultsCase{"EmptySudoUser", kLinux.Variable("SUDO_USER", "").Directory("/home/").Directory("/home"),
                     "/root", "/root/.config/qx-orvik", "/root/.cache/qx-orvik/firmware",
                     "/root/.cache/qx-orvik/templates"},
        DefaultsCase{"BlankSudoUser", kLinux.Variable("SUDO_USER", " \t").Directory("/home/ \t"), "/root",
                     "/root/.config/qx-orvik", "/root/.cache/qx-orvik/firmware",
                     "/root/.cache/qx-orvik/templates"},
        DefaultsCase{"SudoUserThatClimbsOut",
                     kLinux.Variable("SUDO_USER", "../etc").Directory("/home/../etc").Directory("/etc"),
                     "/root", "/root/.config/qx-orvik", "/root/.cache/qx-orvik/firmware",
                     "/root/.cache/qx-orvik/templates"},
        DefaultsCase{"SudoUserDotDot",
                     kLinux.Variable("SUDO_USER", "..").Directory("/home/..").Directory("/"), "/root",
                     "/root/.config/qx-orvik", "/root/.cache/qx-orvik/firmware",
                     "/root/.cache/qx-orvik/templates"}),
    [](const testing::TestParamInfo<DefaultsCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    MacOs, DefaultsCases,
    testing::Values(DefaultsCase{"Profile", kMac, "/Users/ann",
                                 "/Users/ann/Library/Application Support/qx-orvik",
                                 "/Users/ann/Library/Caches/qx-orvik/firmware",
                                 "/Users/ann/Library/Caches/qx-orvik/templates"},
                    DefaultsCase{"XdgIgnored",
                                 kMac.Variable("XDG_CONFIG_HOME", "/x").Variable("XDG_CACHE_HOME", "/y"),
                                 "/Users/ann", "/Users/ann/Library/Application Support/qx-orvik",
                                 "/Users/ann/Library/Caches/qx-orvik/firmware",
                                 "/Users/ann/Library/Caches/qx-orvik/templates"},
                    DefaultsCase{"SudoUserUnderUsers",
                                 kMac.Variable("SUDO_USER", "bob")
                                     .User("bob", "/var/bob")
                                     .Directory("/Users/bob")
                                     .Directory("/var/bob"),
                                 "/Users/bob", "/Users/bob/Library/Application Support/qx-orvik",
                                 "/Users/bob/Library/Caches/qx-orvik/firmware",
                                 "/Users/bob/Library/Caches/qx-orvik/templates"},
                    DefaultsCase{"SudoUserWithoutHomeDirectory", kMac.Variable("SUDO_USER", "bob"),
                                 "/Users/ann", "/Users/ann/Library/Application Support/qx-orvik",
                                 "/Users/ann/Library/Caches/qx-orvik/firmware",
                                 "/Users/ann/Library/Caches/qx-orvik/templates"}),
    [](const testing::TestParamInfo<DefaultsCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Windows, DefaultsCases,
    testing::Values(DefaultsCase{"Variables",
                                 kWindows.Variable("APPDATA", "C:\\Users\\ann\\AppData\\Roaming")
                                     .Variable("LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"),
                                 "C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Roaming\\qx-orvik",
                                 "C:\\Users\\ann\\AppData\\Local\\qx-orvik\\firmware",
                                 "C:\\Users\\ann\\AppData\\Local\\qx-orvik\\templates"},
                    DefaultsCase{"SpecialFoldersWhenUnset", kWindows, "C:\\Users\\ann",
                                 "R:\\Roaming\\qx-orvik", "L:\\Local\\qx-orvik\\firmware",
                                 "L:\\Local\\qx-orvik\\templates"},
                    DefaultsCase{"TrailingSeparator",
                                 kWindows.Variable("APPDATA", "D:\\").Variable("LOCALAPPDATA", "E:/"),
                                 "C:\\Users\\ann", "D:\\qx-orvik", "E:/qx-orvik\\firmware",
                                 "E:/qx-orvik\\templates"},
                    DefaultsCase{"EmptyVariablesUsedUnchanged",
                                 kWindows.Variable("APPDATA", "").Variable("LOCALAPPDATA", ""),
                                 "C:\\Users\\ann", "qx-orvik", "qx-orvik\\firmware", "qx-orvik\\templates"},
                    DefaultsCase{"SudoAndXdgIgnored",
                                 kWindows.Variable("SUDO_USER", "bob")
                                     .Variable("XDG_CONFIG_HOME", "/x")
                                     .Variable("XDG_CACHE_HOME", "/y")
                                     .Directory("/home/bob"),
                                 "C:\\Users\\ann", "R:\\Roaming\\qx-orvik", "L:\\Local\\qx-orvik\\firmware",
                                 "L:\\Local\\qx-orvik\\templates"}),
    [](const testing::TestParamInfo<DefaultsCase>& info) { return std::string(info.param.name); });

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CurrentEnvironment, ReadsTheProcessEnvironment)
{
    const PathEnvironment& env = PathEnvironment::Current();
    EXPECT_EQ(env.Platform, OsPlatform::Linux);
    {
        ScopedVariable set("ORVIK_APP_PATHS_TEST", "");
        EXPECT_EQ(env.GetVariable("ORVIK_APP_PATHS_TEST"), std::optional<std::string>(""));
    }
    EXPECT_EQ(env.GetVariable("ORVIK_APP_PATHS_TEST"), std::nullopt);

    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    EXPECT_TRUE(env.DirectoryExists(tmp.string()));
    EXPECT_FALSE(env.DirectoryExists((tmp / "orvik-no-such-dir-7f3a").string()));
    EXPECT_FALSE(env.DirectoryExists("/proc/self/status"));
}

TEST(CurrentEnvironment, LooksUpUsersInTheUserDatabase)
{
    const PathEnvironment& env = PathEnvironment::Current();
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(env.LookUpUserHome(me->pw_name), std::optional<std::string>(me->pw_dir));
    EXPECT_EQ(env.LookUpUserHome("orvik-no-such-user"), std::nullopt);
    EXPECT_EQ(env.LookUpUserHome("../etc"), std::nullopt);
}

TEST(CurrentEnvironment, ProfileFolderIsHomeOrTheUserDatabaseEntry)
{
    const PathEnvironment& env = PathEnvironment::Current();
    {
        ScopedVariable home("HOME", "/srv/orvik-home");
        EXPECT_EQ(env.GetProfileFolder(), "/srv/orvik-home");
    }
    {
        ScopedVariable home("HOME", nullptr);
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        EXPECT_EQ(env.GetProfileFolder(), me->pw_dir);
    }
}

TEST(CurrentEnvironment, DefaultsFollowXdgCacheHome)
{
    ScopedVariable cache("XDG_CACHE_HOME", "/var/cache");
    ScopedVariable config("XDG_CONFIG_HOME", "/etc/xdg");
    EXPECT_EQ(AppPaths::GetDefaultFirmwareCacheDir(), "/var/cache/qx-orvik/firmware");
    EXPECT_EQ(AppPaths::GetDefaultTemplateCacheDir(), "/var/cache/qx-orvik/templates");
    EXPECT_EQ(AppPaths::GetDefaultConfigDir(), "/etc/xdg/qx-orvik");
}

TEST(CurrentEnvironment, SudoUserPicksThatUsersHome)
{
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string myHome = me->pw_dir;
    ASSERT_TRUE(std::filesystem::is_directory(myHome));
    ScopedVariable home("HOME", "/srv/orvik-elsewhere");
    {
        ScopedVariable sudo("SUDO_USER", me->pw_name);
        EXPECT_EQ(AppPaths::GetUserHome(), myHome);
    }
    {
        ScopedVariable sudo("SUDO_USER", "orvik-no-such-user");
        EXPECT_EQ(AppPaths::GetUserHome(), "/srv/orvik-elsewhere");
    }
}

} // namespace
