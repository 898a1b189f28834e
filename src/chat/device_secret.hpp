// The device secret: 32 random bytes as 44 characters of padded base64 in `device.key` in the
// data folder, sealed at rest, made once and answered on every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secrets.hpp"

namespace lumra::chat {

inline constexpr std::string_view kDeviceKeyFileName = "device.key";
// A sealed device key that no longer opens is kept under this name when it is replaced.
inline constexpr std::string_view kDamagedDeviceKeyFileName = "device.key.damaged";

// The secret's text, read afresh; made and written when the file is missing or holds nothing
// usable. Sealed content that does not open with the key at hand is replaced too, the old
// file kept as `device.key.damaged`. A file that cannot be read now, or that is sealed under
// a key the keyring will not give, is never replaced: the call fails with a sentence.
base::Result<std::string> read_or_make_device_secret(const std::filesystem::path& data_dir,
                                                     base::SecretProtector& protector);

}  // namespace lumra::chat
