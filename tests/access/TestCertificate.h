#pragma once

// A self-signed certificate, for 127.0.0.1 unless another subject name is given, made when the
// test runs: the https tests need a peer whose certificate the client can be told to trust, and
// one that the system store rejects.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvik::test
{

class TestCertificate
{
public:
    // `subjectAltName` in OpenSSL's configuration form: "IP:127.0.0.1", "DNS:host.example".
    explicit TestCertificate(const std::string& subjectAltName = "IP:127.0.0.1")
        : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free), certificate_(X509_new(), &X509_free)
    {
        if (!key_ || !certificate_)
            throw std::runtime_error("could not make a test key");
        X509* cert = certificate_.get();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key_.get());
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("orvik test peer"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName.c_str()},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}})
        {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            if (extension == nullptr)
                throw std::runtime_error("could not add a certificate extension");
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        if (X509_sign(cert, key_.get(), EVP_sha256()) == 0)
            throw std::runtime_error("could not sign the test certificate");
    }

    // Writes the certificate as a PEM file of trusted certificates for the client.
    void WritePem(const std::filesystem::path& path) const
    {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
        if (!file || PEM_write_X509(file.get(), certificate_.get()) == 0)
            throw std::runtime_error("could not write the test certificate");
    }

    std::shared_ptr<boost::asio::ssl::context> ServerContext() const
    {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        if (SSL_CTX_use_certificate(context->native_handle(), certificate_.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context->native_handle(), key_.get()) != 1)
            throw std::runtime_error("could not load the test certificate");
        return context;
    }

private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
    std::unique_ptr<X509, void (*)(X509*)> certificate_;
};

} // namespace orvik::test
