// The check of a certificate and key pair without loading them for service: for
// `tolvane --check`, which names every problem at once instead of the first one at start.
// Thread safe.
#pragma once

#include <string>
#include <vector>

// The problems of the PEM certificate chain `certHostPath` and the PEM private key
// `keyHostPath` (host paths): a file that cannot be read or holds no certificate or key,
// a certificate that has expired or is not valid yet, and a key that does not belong to
// the certificate. Empty when the pair would serve.
std::vector<std::string> TlsFilesProblems(const std::string& certHostPath,
                                          const std::string& keyHostPath);
