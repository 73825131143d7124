#pragma once

// Which hosted repository a working copy is: its origin remote, as the cloud
// service keys projects.  The client and the local API server share the one
// normaliser, so both agree on which spellings name the same repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolvex::services::repo_identity {

// A remote reduced to "<host>/<path>": scheme, user and password, port, trailing
// slashes and a final ".git" dropped, the host lower-cased.  `git@host:a/b.git`,
// `ssh://git@host:22/a/b` and `https://user:token@HOST/a/b/` all give "host/a/b".
// nullopt for what names no hosted repository (a local path, an empty text, no
// path after the host).
[[nodiscard]] std::optional<std::string> normalize_remote(std::string_view remote);

// `remote` without the user information of a URL ("https://user:token@host/a" gives
// "https://host/a"), its query and fragment: what may leave the machine.  scp-like
// remotes ("git@host:a/b") carry a login name and no secret and are kept.
[[nodiscard]] std::string without_credentials(std::string_view remote);

// The origin remote of the repository at `repo_root` with its credentials removed
// (without_credentials), or "" when it has none or git cannot answer.
[[nodiscard]] std::string origin_remote(const std::filesystem::path& repo_root);

} // namespace kolvex::services::repo_identity
