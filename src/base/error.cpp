/*
 * Builds Error values and tells them apart. wrap() keeps no link to its cause: it copies the kind
 * and number to a new Error and puts the context before the text. So is() and isTimeout() need to
 * look only at the outermost Error, however often it was wrapped. Messages have no number, so is()
 * has to find them by their text, which makes the ": " that wrap() inserts part of the matching.
 */
#include "base/error.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kromlet {

Error Error::message(std::string text) {
  return Error(Kind::kMessage, 0, std::move(text), false);
}

Error Error::system(int code, std::string text) {
  return Error(Kind::kSystem, code, std::move(text), false);
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text_;
  return Error(cause.kind_, cause.code_, std::move(text), true);
}

Error errEOF() { return Error(Error::Kind::kEOF, 0, "EOF", false); }

Error errDeadline() {
  return Error(Error::Kind::kDeadline, 0, "i/o timeout", false);
}

bool isTimeout(const Error& err) { return err.kind() == Error::Kind::kDeadline; }

bool is(const Error& err, const Error& target) {
  // A wrapped Error has its cause's kind, so different kinds can't match at any depth.
  if (err.kind() != target.kind()) return false;
  switch (err.kind()) {
    case Error::Kind::kSystem:
      return err.code() == target.code();
    case Error::Kind::kMessage: {
      // A wrapped message ends with the cause's text.
      const std::string& t = target.text();
      const std::string& e = err.text();
      // "DOOR32.SYS: too few lines" matches "too few lines" because ": " stands right before it.
      // The size test comes first and keeps the subtractions below from passing under zero.
      return e == t || (err.wrapped() && e.size() > t.size() + 2 &&
                        e.compare(e.size() - t.size(), t.size(), t) == 0 &&
                        e.compare(e.size() - t.size() - 2, 2, ": ") == 0);
    }
    // The other kinds carry nothing more to compare; two empty Errors match as well.
    default:
      return true;
  }
}

Error errnoError(int code) { return Error::system(code, std::strerror(code)); }

std::string_view winsockErrorName(int code) {
  struct Name {
    int code;
    std::string_view name;
  };
  // By number: the socket calls, the dial, the lookup and Winsock's start.
  static constexpr Name kNames[] = {
      {10004, "WSAEINTR"},           {10009, "WSAEBADF"},          {10013, "WSAEACCES"},
      {10014, "WSAEFAULT"},          {10022, "WSAEINVAL"},         {10024, "WSAEMFILE"},
      {10035, "WSAEWOULDBLOCK"},     {10036, "WSAEINPROGRESS"},    {10037, "WSAEALREADY"},
      {10038, "WSAENOTSOCK"},        {10039, "WSAEDESTADDRREQ"},   {10040, "WSAEMSGSIZE"},
      {10041, "WSAEPROTOTYPE"},      {10042, "WSAENOPROTOOPT"},    {10043, "WSAEPROTONOSUPPORT"},
      {10044, "WSAESOCKTNOSUPPORT"}, {10045, "WSAEOPNOTSUPP"},     {10046, "WSAEPFNOSUPPORT"},
      {10047, "WSAEAFNOSUPPORT"},    {10048, "WSAEADDRINUSE"},     {10049, "WSAEADDRNOTAVAIL"},
      {10050, "WSAENETDOWN"},        {10051, "WSAENETUNREACH"},    {10052, "WSAENETRESET"},
      {10053, "WSAECONNABORTED"},    {10054, "WSAECONNRESET"},     {10055, "WSAENOBUFS"},
      {10056, "WSAEISCONN"},         {10057, "WSAENOTCONN"},       {10058, "WSAESHUTDOWN"},
      {10060, "WSAETIMEDOUT"},       {10061, "WSAECONNREFUSED"},   {10064, "WSAEHOSTDOWN"},
      {10065, "WSAEHOSTUNREACH"},    {10067, "WSAEPROCLIM"},       {10091, "WSASYSNOTREADY"},
      {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"}, {10101, "WSAEDISCON"},
      {10109, "WSATYPE_NOT_FOUND"},  {11001, "WSAHOST_NOT_FOUND"}, {11002, "WSATRY_AGAIN"},
      {11003, "WSANO_RECOVERY"},     {11004, "WSANO_DATA"},
  };
  // The binary search needs kNames in ascending order of code, so a new entry must go in its
  // place.
  const auto* it = std::lower_bound(std::begin(kNames), std::end(kNames), code,
                                    [](const Name& n, int c) { return n.code < c; });
  // The search stops at the first code not below the one asked for: 10059 lands on 10060 and is
  // turned down here, and 11005 lands on the end.
  return it != std::end(kNames) && it->code == code ? it->name : std::string_view();
}

}  // namespace kromlet
