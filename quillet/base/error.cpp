/*
 * Builds errors as a list of links, cause first, and turns them into text with the outermost
 * context first. A factory makes the cause, with an OS number or HRESULT beside its message, and
 * `context` appends a wrapping link. Both text functions walk `chain()`, which reverses the list;
 * for a link that carries a code, `chain_text` prints the stored message and `error_chain_text` a
 * text derived from the code.
 */
#include "quillet/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillet::base {

Error::Error(std::string message) { links_.push_back(Link{std::move(message), {}, {}, {}}); }

Error Error::os(int errno_value, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  Error e{fmt::format("{} (os error {})", text, errno_value)};
  e.links_.back().os_code = errno_value;
  // The number stays on the cause, and `what` becomes a link without one: os(ENOENT, "open") reads
  // "open: entity not found (os error 2)" in `error_chain_text`.
  if (!what.empty()) return std::move(e).context(std::string(what));
  return e;
}

// Reads errno on entry, so call it straight after the failure, before another call can overwrite
// it.
Error Error::last_os(std::string_view what) { return os(errno, what); }

Error Error::hresult(std::uint32_t code, std::string message) {
  Error e{std::move(message)};
  e.links_.back().hresult = code;
  return e;
}

// Extends an expiring error in place; the const overload copies first and leaves its source
// unchanged.
Error Error::context(std::string message) && {
  links_.push_back(Link{std::move(message), {}, {}, {}});
  return std::move(*this);
}

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

// The pointers lead into `links_`, so they hold only while this error lives and gains no further
// context.
std::vector<const Error::Link*> Error::chain() const {
  std::vector<const Link*> out;
  out.reserve(links_.size());
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) out.push_back(&*it);
  return out;
}

std::string Error::chain_text() const {
  std::string out;
  for (const Link* l : chain()) {
    if (!out.empty()) out += ": ";
    out += l->message;
  }
  return out;
}

std::string error_chain_text(const Error& e) {
  std::string out;
  for (const Error::Link* l : e.chain()) {
    if (!out.empty()) out += ": ";
    if (l->hresult) {
      // Zero-padded to eight digits: code 5 prints as HRESULT(0x00000005).
      out += fmt::format("HRESULT(0x{:08X})", *l->hresult);
    } else if (l->os_code) {
      out += fmt::format("{} (os error {})", os_error_kind_text(*l->os_code), *l->os_code);
    } else {
      out += l->message;
    }
  }
  return out;
}

std::string_view os_error_kind_text(int errno_value) {
  // Codes that share a text, or fall to `default`, are still told apart by the number
  // `error_chain_text` appends. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP,
  // so a case for either would be a duplicate and not compile.
  switch (errno_value) {
    case ENOENT: return "entity not found";
    case EPERM:
    case EACCES: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ENETDOWN: return "network down";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
    case EDQUOT: return "filesystem quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "filename too long";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case ENOMEM: return "out of memory";
    case EINPROGRESS: return "in progress";
    default: return "uncategorized error";
  }
}

}  // namespace quillet::base
