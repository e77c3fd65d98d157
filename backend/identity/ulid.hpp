// Identifiers: ULIDs in their canonical 26-character Crockford Base32 form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/util/errors.hpp"

namespace qv {

QV_DEFINE_ERROR(IdentityError, Error);
QV_DEFINE_ERROR(InvalidUlid, IdentityError);

// A fresh ULID: 48 bits of milliseconds since the Unix epoch, then 80 random bits, written as 26
// upper-case Crockford Base32 characters. Ids made by one process sort in the order they were made:
// within one millisecond (or if the clock steps back) the random part of the previous id is
// incremented instead of drawn anew. Throws CryptoError if the secure random source fails.
std::string new_id();

// True only for a 26-character text of Crockford Base32 characters (either case) whose first
// character is 0-7, i.e. one that decodes to 128 bits.
bool is_valid_ulid(std::string_view text);

// The millisecond count embedded in a ULID. Throws InvalidUlid when the text is not one.
std::int64_t ulid_timestamp_ms(std::string_view ulid);

// The moment embedded in a ULID (UTC, millisecond precision). Throws InvalidUlid.
std::chrono::system_clock::time_point ulid_time(std::string_view ulid);

}  // namespace qv
