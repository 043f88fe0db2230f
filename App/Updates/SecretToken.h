// The access token of a private release repository, read from the desktop's secret store
// (freedesktop Secret Service through libsecret): an item with the attributes
// service = "audio.opentavik.updates.github" and account = the repository.
#pragma once

#include <optional>
#include <string>

namespace quorvane::updates {

inline constexpr const char* kTokenService = "audio.opentavik.updates.github";

// One lookup that never shows any interface: a locked collection is not unlocked (its items yield
// nothing), a missing service or item yields nothing, and so does a secret that is not UTF-8.
// The text is returned as stored. Blocking: call it off the main thread.
std::optional<std::string> readSecretStoreToken(const std::string& repository);

}  // namespace quorvane::updates
