/*
 * Provides the credential file's primitives: random salts, password hashes and the parse of
 * ".pass". createRandomSalt fills a buffer from getrandom and, when that fails, from the device
 * read by randomBytesFromDevice, then hex-encodes it with toHex. hashpass hex-encodes the salt
 * text followed by a SHA-256 digest. readpass reads the whole file through a retrying read loop
 * and splits it at its colons. No call keeps state for a later one.
 */
#include "auth/credentials.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace auth {
namespace {

constexpr char kSaltError[] = "error generating salt";

// Each byte becomes two digits, high nibble first, so the byte 0x0a gives "0a" and the output is
// twice the input's length.
std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// Fills buf from getrandom; false when the call fails for any reason other than
// an interrupted wait.
bool fillFromGetrandom(std::string& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    // An interrupted wait is retried without counting as progress.
    if (n < 0 && errno == EINTR) continue;
    // A zero return is treated as failure so the loop cannot spin without progress.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace detail {

platform::Result<std::string> randomBytesFromDevice(const char* path, std::size_t n) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // The open failure and a short read give the same text, so callers see one message for any
  // device problem.
  if (fd < 0) return platform::fail(kSaltError);
  std::string buf(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of input stops the loop; the length check below then turns a device that ends early,
    // such as /dev/null, into failure.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (got < n) return platform::fail(kSaltError);
  return buf;
}

}  // namespace detail

platform::Result<std::string> createRandomSalt(std::size_t n) {
  std::string buf(n, '\0');
  // With n == 0 the loop never runs, so getrandom is not called and the result is "".
  if (!fillFromGetrandom(buf)) {
    auto dev = detail::randomBytesFromDevice("/dev/urandom", n);
    if (!dev) return std::unexpected(dev.error());
    buf = std::move(*dev);
  }
  // The salt is this hex text, so 32 bytes give 64 characters, and hashpass later uses those
  // characters, not the raw bytes.
  return toHex(buf);
}

std::string hashpass(std::string_view password, std::string_view salt) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over memory fails only if OpenSSL cannot allocate. Then the result
  // is ":", which no stored hash can equal (fields never hold ":"), so a failed
  // digest refuses the login instead of matching a weak one.
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return ":";
  }
  // Salt text first, then digest: salt "0a" plus 32 digest bytes hex-encodes to 4 + 64 = 68
  // characters.
  std::string bytes(salt);
  bytes.append(reinterpret_cast<const char*>(digest), len);
  return toHex(bytes);
}

PassFile readpass() {
  int fd = ::open(kPassFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PassFileError(platform::sysError("open", kPassFile, errno).text());
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      throw PassFileError(platform::sysError("read", kPassFile, err).text());
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // first and second are the first two colons; a missing second colon or any third one rejects the
  // file, so "a:b" and "a:b:c:d" fail while "::" yields three empty fields.
  std::size_t first = content.find(':');
  std::size_t second = first == std::string::npos ? first : content.find(':', first + 1);
  if (second == std::string::npos || content.find(':', second + 1) != std::string::npos) {
    throw PassFileError("Invalid .pass file");
  }
  PassFile pass;
  pass.salt = content.substr(second + 1);
  // The hash is the bytes between the colons: for "admin:abcd:1234", first = 5 and second = 10, so
  // the length 10 - 5 - 1 = 4 gives "abcd".
  pass.users.emplace(content.substr(0, first), content.substr(first + 1, second - first - 1));
  return pass;
}

}  // namespace auth
