// Redact: scrubs logged bodies and signed addresses.
//
// Sensitive members of JSON text ("password", "token", "email" and the rest,
// any case, at any depth) get the value "REDACTED"; records separated by the
// byte 0x1E are scrubbed one by one; signature parameters of signed
// addresses ("X-Amz-Signature=...", "Signature=...") lose their value, and
// so do the XML elements in which object stores echo a request's signature
// ("<SignatureProvided>", "<StringToSign>", "<AWSAccessKeyId>"...) or that
// are named like a sensitive key. JSON without a sensitive member comes back
// byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace brisol::logger {

std::string Redact(std::string_view text);

}  // namespace brisol::logger
