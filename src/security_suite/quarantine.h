#pragma once
// Setting files aside: a record in memory under the file's name and a
// best-effort copy in the quarantine folder. The caller holds the record's
// lock.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "security_suite/state.h"

namespace tovra::security_suite {

// Where the copies go in production.
inline constexpr std::string_view QUARANTINE_FOLDER =
    "/media/user/space/tovra_data/moved-aside/security-quarantine";

// The name a path is kept under: its last component ("." components and
// repeated or trailing '/' do not count), or "file" when there is none or it
// is "..". Never holds a '/', so a copy always lands inside the folder.
std::string quarantine_key(std::string_view path);

// Reads the file (as far as it reached when it was opened), stores it under
// its key with the place and folder it was read from (replacing a record of
// that name) and copies the bytes read into folder/key, ignoring a failure of
// the copy. The file itself stays. {"original", "quarantined", "size"}, or
// "cannot read file" with nothing stored.
Result<Json> quarantine_file(SecuritySuiteState& s, const std::string& path,
                             const std::string& folder);

// {"items": [{"name", "original", "size"}...]}
Json quarantine_list(const SecuritySuiteState& s);

// Writes the record's bytes back to the place they were read from and forgets
// the record: {"restored", "to"}. "not quarantined" when there is no such
// name; "cannot restore" when that folder can no longer be reached without a
// link, is another folder now, or the write fails, the record then staying so
// that the content is not lost.
Result<Json> quarantine_restore(SecuritySuiteState& s, const std::string& name);

// Forgets the record; no file is touched. {"deleted"} or "not quarantined".
Result<Json> quarantine_delete(SecuritySuiteState& s, const std::string& name);

}  // namespace tovra::security_suite
