#include "support/tls_test_peer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace brisol::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void WritePEM(const std::string& path, EVP_PKEY* key, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (cert != nullptr) PEM_write_X509(f, cert);
  std::fclose(f);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

bool IsIPAddress(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

struct TestCA::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA() : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("P-256");
  keys_->cert = NewCert(keys_->key, "brisol test authority", 1);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  AddExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  if (X509_sign(keys_->cert, keys_->key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test CA");
  WritePEM(CertFile(), nullptr, keys_->cert);
}

TestCA::~TestCA() = default;

IssuedCert TestCA::Issue(const std::vector<std::string>& names) {
  const int n = ++issued_;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = NewCert(key, names.empty() ? "server" : names[0], 100 + n);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ",";
    san += (IsIPAddress(name) ? "IP:" : "DNS:") + name;
  }
  if (!san.empty()) AddExtension(cert, keys_->cert, NID_subject_alt_name, san);
  AddExtension(cert, keys_->cert, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, keys_->key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
  IssuedCert out{dir_.Join("server" + std::to_string(n) + ".pem"), dir_.Join("server" + std::to_string(n) + ".key")};
  WritePEM(out.cert_file, nullptr, cert);
  WritePEM(out.key_file, key, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// One proxied connection: TLS from the client, plain TCP to the target.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(TLSProxy::Impl* proxy, tcp::socket client, asio::ssl::context& ctx);
  void Start(const tcp::resolver::results_type& target);
  void Close() {
    boost::system::error_code ec;
    tls_.next_layer().close(ec);
    plain_.close(ec);
  }

 private:
  void FromClient();
  void FromTarget();
  TLSProxy::Impl* proxy_;
  asio::ssl::stream<tcp::socket> tls_;
  tcp::socket plain_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

class TLSProxy::Impl {
 public:
  Impl(const std::string& target, const IssuedCert& cert) : ctx_(asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(cert.cert_file);
    ctx_.use_private_key_file(cert.key_file, asio::ssl::context::pem);
    const size_t colon = target.rfind(':');
    target_ = tcp::resolver(ioc_).resolve(target.substr(0, colon), target.substr(colon + 1));
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    address_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& p : pipes_) p->Close();
    });
    thread_.join();
  }

  void Record(const char* data, size_t n) {
    std::lock_guard lock(mu_);
    client_bytes_.append(data, n);
  }

  std::string address_;
  mutable std::mutex mu_;
  std::string client_bytes_;

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto pipe = std::make_shared<Pipe>(this, std::move(sock), ctx_);
      pipes_.push_back(pipe);
      pipe->Start(target_);
      Accept();
    });
  }

  friend class Pipe;
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_{ioc_};
  tcp::resolver::results_type target_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::thread thread_;
};

Pipe::Pipe(TLSProxy::Impl* proxy, tcp::socket client, asio::ssl::context& ctx)
    : proxy_(proxy), tls_(std::move(client), ctx), plain_(tls_.get_executor()) {}

void Pipe::Start(const tcp::resolver::results_type& target) {
  tls_.async_handshake(
      asio::ssl::stream_base::server, [self = shared_from_this(), target](boost::system::error_code ec) {
        if (ec) return self->Close();
        asio::async_connect(self->plain_, target, [self](boost::system::error_code ec2, const tcp::endpoint&) {
          if (ec2) return self->Close();
          self->FromClient();
          self->FromTarget();
        });
      });
}

void Pipe::FromClient() {
  tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
    if (ec) return self->Close();
    self->proxy_->Record(self->up_.data(), n);
    asio::async_write(self->plain_, asio::buffer(self->up_.data(), n), [self](boost::system::error_code ec2, size_t) {
      if (ec2) return self->Close();
      self->FromClient();
    });
  });
}

void Pipe::FromTarget() {
  plain_.async_read_some(asio::buffer(down_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
    if (ec) return self->Close();
    asio::async_write(self->tls_, asio::buffer(self->down_.data(), n), [self](boost::system::error_code ec2, size_t) {
      if (ec2) return self->Close();
      self->FromTarget();
    });
  });
}

TLSProxy::TLSProxy(std::string target, const IssuedCert& cert) : impl_(std::make_shared<Impl>(target, cert)) {}
TLSProxy::~TLSProxy() = default;
std::string TLSProxy::Address() const { return impl_->address_; }
std::string TLSProxy::ClientBytes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->client_bytes_;
}

}  // namespace brisol::testing
