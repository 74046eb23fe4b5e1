#pragma once

// An https firmware-update server on 127.0.0.1 with a certificate of its own, a client that
// trusts exactly that certificate, and a firmware cache in a temporary directory: what the
// firmware cache and update checker tests share.

#include "access/network/DefaultNetworkProvider.h"
#include "access/network/HttpClient.h"
#include "service/logging/Logger.h"
#include "support/CapturingLogSink.h"
#include "support/RuntimeTest.h"
#include "support/TempDir.h"
#include "upgrade/FirmwareRepository.h"

#include "access/LoopbackHttpServer.h"
#include "access/TestCertificate.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace orvik::test {

// Sets or removes an environment variable for one scope and puts the old value back.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string Sha256Hex(std::string_view bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    constexpr std::string_view Digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i)
    {
        hex.push_back(Digits[digest[i] >> 4]);
        hex.push_back(Digits[digest[i] & 0x0F]);
    }
    return hex;
}

inline std::optional<std::string> ReadFileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileText(const std::filesystem::path& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One entry of a manifest document.
struct EntrySpec
{
    std::string Key;
    std::string Version;
    std::string Mcu; // "Stellaris", "Tiva" or empty
    std::optional<std::string> Url;
    std::string Sha256;
};

inline std::string ManifestDocument(int schema, const std::vector<EntrySpec>& entries)
{
    std::string text = R"({"schemaVersion":)" + std::to_string(schema) +
                       R"(,"lastUpdated":"2026-11-02T08:00:00Z","devices":{)";
    bool first = true;
    for (const EntrySpec& entry : entries)
    {
        if (!first)
            text += ',';
        first = false;
        text += '"' + entry.Key + R"(":{"latestVersion":")" + entry.Version + '"';
        if (!entry.Mcu.empty())
            text += R"(,"mcuClass":")" + entry.Mcu + '"';
        text += R"(,"firmwareUrl":)" + (entry.Url ? '"' + *entry.Url + '"' : std::string("null"));
        text += R"(,"sha256":")" + entry.Sha256 + R"(","sizeBytes":1024})";
    }
    return text + "}}";
}

// A 200 answer, with an entity tag when one is given.
inline access::HttpResponse Ok(std::string body, std::optional<std::string> entityTag = std::nullopt)
{
    access::HttpResponse reply;
    reply.StatusCode = 200;
    reply.Body = std::move(body);
    if (entityTag)
        reply.Headers.emplace_back("ETag", *entityTag);
    return reply;
}

class FirmwareServerFixture : public RuntimeTest
{
protected:
    FirmwareServerFixture()
    {
        certificate_.WritePem(trustedFile_);
        loggers_.SetSink(sink_);
    }

    ~FirmwareServerFixture() override { network_.reset(); }

    // Answers a request for the target from now on; anything else is a 404.
    void Serve(const std::string& target, access::HttpResponse reply)
    {
        const std::lock_guard lock(mutex_);
        replies_[target] = std::move(reply);
    }
    void Serve(const std::string& target, std::string body) { Serve(target, Ok(std::move(body))); }
    void Stall(const std::string& target)
    {
        const std::lock_guard lock(mutex_);
        stalled_.push_back(target);
    }

    std::string Address(const std::string& target) const { return server_.Url(target); }

    std::vector<std::string> RequestedTargets() const
    {
        std::vector<std::string> targets;
        for (const auto& exchange : server_.Exchanges())
            targets.push_back(exchange.Target);
        return targets;
    }

    std::unique_ptr<upgrade::FirmwareRepository> MakeRepository(upgrade::FirmwareRepositoryOptions options = {})
    {
        options.BaseAddress = server_.Url("");
        return std::make_unique<upgrade::FirmwareRepository>(network_, loggers_, Cache().string(), options);
    }

    std::filesystem::path Cache() const { return dir_.Path() / "cache"; }
    std::filesystem::path Root() const { return dir_.Path(); }

    std::vector<std::string> LoggedEventNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : sink_->Entries())
            names.push_back(entry.EventName.empty() ? entry.Message : entry.EventName);
        return names;
    }

    std::vector<std::string> LoggedMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& entry : sink_->Entries())
            messages.push_back(entry.Message);
        return messages;
    }

    TempDir dir_{"orvik-fwcache"};
    std::filesystem::path trustedFile_ = dir_.Path() / "trusted.pem";
    TestCertificate certificate_;
    ScopedEnvironment noSudo_{"SUDO_USER", nullptr};
    std::mutex mutex_;
    std::map<std::string, access::HttpResponse> replies_;
    std::vector<std::string> stalled_;
    LoopbackHttpServer server_{[this](const HttpExchange& exchange) { return Answer(exchange); },
                               certificate_.ServerContext()};
    std::shared_ptr<access::HttpClient> client_ = std::make_shared<access::HttpClient>(
        [this]
        {
            auto options = access::HttpClientOptions::Shared();
            options.TrustedCertificatesFile = trustedFile_.string();
            return options;
        }());
    std::shared_ptr<access::INetworkProvider> network_ = std::make_shared<access::DefaultNetworkProvider>(client_);
    logging::LoggerFactory loggers_;
    std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();

private:
    ScriptedReply Answer(const HttpExchange& exchange)
    {
        const std::lock_guard lock(mutex_);
        ScriptedReply reply;
        for (const auto& target : stalled_)
        {
            if (target == exchange.Target)
            {
                reply.Body = std::string(4096, ' ');
                reply.Kind = ReplyKind::StallBody;
                return reply;
            }
        }
        const auto found = replies_.find(exchange.Target);
        if (found == replies_.end())
        {
            reply.Status = 404;
            reply.Reason = "Not Found";
            return reply;
        }
        reply.Status = found->second.StatusCode;
        reply.Reason = found->second.StatusCode == 200 ? "OK" : "Error";
        reply.Fields = found->second.Headers;
        reply.Body = found->second.Body;
        return reply;
    }
};

} // namespace orvik::test
