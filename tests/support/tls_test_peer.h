// TLS for tests: a certificate authority made for one test, the server
// certificates it issues, and a proxy that takes TLS connections on the
// loopback address and forwards their plain bytes to a TCP server, so a
// plain test server can be reached over TLS.
//
//   testing::TestCA ca;
//   auto cert = ca.Issue({"127.0.0.1", "localhost"});
//   testing::TLSProxy proxy(server.Address(), cert);
//   client options: .ca_file = ca.CertFile();  address: proxy.Address()
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace brisol::testing {

struct IssuedCert {
  std::string cert_file;  // PEM: the certificate
  std::string key_file;   // PEM: its private key
};

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // PEM file of the authority's own certificate.
  std::string CertFile() const { return dir_.Join("ca.pem"); }
  // A server certificate for `names` (host names or IP addresses), valid
  // for an hour.
  IssuedCert Issue(const std::vector<std::string>& names);

 private:
  TempDir dir_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  int issued_ = 0;
};

class TLSProxy {
 public:
  // Forwards to `target` ("host:port").
  TLSProxy(std::string target, const IssuedCert& cert);
  ~TLSProxy();
  TLSProxy(const TLSProxy&) = delete;
  TLSProxy& operator=(const TLSProxy&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const;
  // The plain bytes that clients sent, in order of arrival.
  std::string ClientBytes() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brisol::testing
