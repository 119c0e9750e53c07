// Close-on-exec for descriptors made by code that does not set it itself.
// Ours are opened with it (SOCK_CLOEXEC, O_CLOEXEC, accept4); a library that
// makes a long-lived descriptor without it and offers no way to reach that
// descriptor is followed by a call here.
//
//   CURLM* multi = curl_multi_init();   // its wake-up socket pair lacks it
//   SetCloseOnExecFrom(3);
#pragma once

namespace brisol {

// Sets close-on-exec on every open descriptor from `first` up. Every
// descriptor of the daemon above the standard streams is meant to have it,
// so marking them all is safe.
void SetCloseOnExecFrom(int first);

}  // namespace brisol
