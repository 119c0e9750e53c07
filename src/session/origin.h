// The origin of the changes made under a context: "background" (the default
// of a context that carries none), "user" (the local API and the command
// line) or "sync" (changes applied from the cloud).
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"

namespace brisol::session {

using Origin = std::string;
inline constexpr std::string_view kOriginBackground = "background";
inline constexpr std::string_view kOriginUser = "user";
inline constexpr std::string_view kOriginSync = "sync";

// The context's origin, "background" when it carries none.
Origin GetOrigin(const Ctx& ctx);
// A derived context carrying `origin`; the records written under "sync"
// keep their revisions (database/store.h), every other origin's writes are
// local changes that move them.
Ctx WithOrigin(const Ctx& ctx, Origin origin);

}  // namespace brisol::session
