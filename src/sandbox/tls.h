// The sandbox's own certificate authority for `serve --tls`: made once in the data folder, it
// signs the server certificate that both listeners present (127.0.0.1, ::1 and localhost).
#pragma once

#include <string>

namespace sandbox {

struct TLSFiles {
  std::string ca;        // ca.pem: what a client trusts (ORBELIN_CA_FILE)
  std::string cert;      // server.pem: the server certificate, then the authority's
  std::string key;       // server-key.pem (0600)
  std::string cert_pem;  // the contents of cert and key, as gRPC takes them
  std::string key_pem;
};

// The files in dir, made when missing (the authority's key, ca-key.pem, also 0600). Throws
// orbelin::Error when they cannot be made or read.
TLSFiles EnsureTLS(const std::string& dir);

}  // namespace sandbox
