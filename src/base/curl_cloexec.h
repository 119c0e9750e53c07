// libcurl sockets that are close-on-exec: libcurl opens its connections with
// socket(2) and no SOCK_CLOEXEC, so a child started during a transfer, or
// while the connection waits in a pool, would hold it. Every easy handle of
// ours is set up with this. Include only where libcurl is used already.
//
//   CURL* easy = curl_easy_init();
//   UseCloexecSockets(easy);
#pragma once

#include <sys/socket.h>

#include <curl/curl.h>

namespace brisol {

inline curl_socket_t OpenCurlSocketCloexec(void* /*clientp*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

inline void UseCloexecSockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocketCloexec);
}

}  // namespace brisol
