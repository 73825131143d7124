#pragma once

// How the local API server keys projects: by the origin remote, normalised so that
// the ssh and https spellings of one repository are one project.

#include <optional>
#include <string>
#include <string_view>

namespace kolvex::devserver {

// A remote reduced to "<host>/<path>": scheme, user and password, port, trailing
// slashes and a final ".git" dropped, the host lower-cased.  `git@host:a/b.git`,
// `ssh://git@host:22/a/b` and `https://user:token@HOST/a/b/` all give "host/a/b".
// nullopt for what names no hosted repository (a local path, an empty text, no
// path after the host).
[[nodiscard]] std::optional<std::string> normalize_remote(std::string_view remote);

} // namespace kolvex::devserver
