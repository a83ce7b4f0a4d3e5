#pragma once
// The user-interface language the installer recorded: "fa", "en", "ar" or "".

#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tovra::shell {

// Publisher candidates for the registry key: the configured publisher (none in
// this build), then the second dot-separated part of the identifier.
std::vector<std::string> language_key_candidates(std::string_view identifier,
                                                 std::string_view publisher);

// Reads the last whitespace-separated word of reg's output as an unsigned
// 32-bit decimal number (a leading '+' allowed) and maps its primary language.
// nullopt when there is no such number (the next candidate is asked).
std::optional<std::string> language_from_reg_output(std::string_view output);

// Runs "reg query HKCU\Software\<publisher>\<product> /v "Installer Language""
// for each candidate; the first candidate that yields a number decides.
std::string installer_language(platform::Runner& runner, std::string_view identifier,
                               std::string_view publisher, std::string_view product_name);

}  // namespace tovra::shell
