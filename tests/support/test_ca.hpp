#pragma once
// A throw-away certificate authority for TLS stand-ins: a CA certificate and
// one server certificate it signed for the given names (P-256, a day long).
#include <filesystem>
#include <string>
#include <vector>

namespace tq::test {

struct TestCertificates {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

// `names` go into the subject-alternative-name list: DNS names, or IP
// addresses when they read as one.
TestCertificates make_test_certificates(const std::vector<std::string>& names);

// Writes the CA certificate to `dir`/ca.pem and answers its path.
std::filesystem::path write_ca_file(const TestCertificates& certs, const std::filesystem::path& dir);

}  // namespace tq::test
