// The credential file ".pass": the service's one account as "user:hash:salt".
//
// The file holds three fields separated by ":": the user name (any bytes but
// ":"), the password hash made by hashpass() and the salt made by
// createRandomSalt(32). Nothing follows the salt. First-run set-up writes it once;
// the access gate reads it anew for every request, so an edited or deleted file
// takes effect with the next request.
//
// Every function here keeps no state and may be called from any thread at once.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace auth {

// The credential file, relative to the working directory.
inline constexpr char kPassFile[] = ".pass";

// n bytes from the system's secure random source (getrandom, or "/dev/urandom"
// when that call fails), as 2n lower-case hexadecimal characters. Fails with
// "error generating salt" when neither source yields all n bytes.
[[nodiscard]] platform::Result<std::string> createRandomSalt(std::size_t n);

// The stored form of a password: lower-case hexadecimal of the salt's own bytes
// (the text as it is, not decoded) followed by the 32-byte SHA-256 digest of the
// password alone. A 64-character salt gives a 192-character hash. Files already
// written hold hashes made exactly this way, so the construction must not change.
std::string hashpass(std::string_view password, std::string_view salt);

// What readpass() yields: the salt and a map with the one user name mapped to its
// stored hash. Every field is taken byte for byte, nothing trimmed.
struct PassFile {
  std::string salt;
  std::map<std::string, std::string> users;
};

// The error readpass() raises; what() is the whole text.
class PassFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads ".pass" anew and splits it at every ":". Throws PassFileError with
// "open .pass: <reason>" or "read .pass: <reason>" when the file cannot be read
// (a directory gives "read .pass: is a directory"), and "Invalid .pass file"
// unless the content has exactly three fields. This is the service's one
// operation that throws; only the HTTP server's containment of a failed request
// catches it.
PassFile readpass();

namespace detail {
// Fills n random bytes from the device at path, as createRandomSalt() does when
// getrandom fails. Exposed for tests.
[[nodiscard]] platform::Result<std::string> randomBytesFromDevice(const char* path, std::size_t n);
}  // namespace detail

}  // namespace auth
