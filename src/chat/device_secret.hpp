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

// The secret's text, read afresh; made and written when the file is missing or holds nothing
// usable. A file that cannot be read now, that is sealed under a key the keyring will not
// give, or whose sealed content does not open, is never replaced: the call fails with a
// sentence.
base::Result<std::string> read_or_make_device_secret(const std::filesystem::path& data_dir,
                                                     base::SecretProtector& protector);

}  // namespace lumra::chat
