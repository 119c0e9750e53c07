// OpenSSL keeps an error queue and random generators per thread, freed when
// the thread ends. GStreamer's DTLS elements use them on GStreamer's pooled
// threads, which are still alive when the process exits; OpenSSL's own exit
// handler then frees the list it reaches them through, and the leak checker
// that runs after it reports each thread's state as leaked. Skipping that
// exit handler keeps them reachable, as they are for the life of the
// process.
#include <openssl/crypto.h>

namespace {
const bool kNoOpenSSLExitHandler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
