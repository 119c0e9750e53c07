// The one function of Debian's libfmt that clang builds cannot link: the
// library is built by g++, which names the type of its format-arguments
// parameter differently from clang, so a clang object asks for a symbol the
// library does not export. Instantiating it here gives clang builds their
// own copy under clang's name (g++ builds link the library's).
#if defined(__clang__)
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>& buf, fmt::string_view fmt,
                                            fmt::basic_format_args<fmt::buffer_context<char>> args,
                                            fmt::detail::locale_ref loc);
#endif
