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
// A sealed device key whose key the keyring no longer holds is moved aside under this name.
inline constexpr std::string_view kUnreadableDeviceKeyFileName = "device.key.unreadable";

// The secret's text, read afresh; made and written when the file is missing or holds nothing
// usable. Sealed content that does not open with the key at hand is replaced too, the old
// file kept as `device.key.damaged`, and so is content sealed under a key that the keyring no
// longer holds (it answers without it, or with another), moved aside as
// `device.key.unreadable`. A file that cannot be read now, or whose key the keyring withholds
// now (locked, no answer), is never replaced: the call fails with a sentence.
base::Result<std::string> read_or_make_device_secret(const std::filesystem::path& data_dir,
                                                     base::SecretProtector& protector);

}  // namespace lumra::chat
