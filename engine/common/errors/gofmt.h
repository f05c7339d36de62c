// Formatting of the engine's message texts, written with Go-style verbs:
// %v %+v %#v %s %d %q %w %t %x %X %o %b %c %e %f %g %p %%, flags "+-# 0", widths and precision.
// "%w" formats its Error like %v and, in Errorf, makes it a wrapped cause.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra {

// The parsed form of one verb. Value fills this struct by position, so reordering the fields would
// silently change what those initialisers mean. A default instance stands for a plain "%v".
struct FmtSpec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which differs from 0: a precision of 0 cuts text to nothing, while -1
  // leaves it whole.
  int width = -1, prec = -1;
  char verb = 'v';
};

// Go's time.Duration text: "1m30.5s", "250ms", "1.5µs", "0s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's strconv.FormatFloat for fmt 'e', 'E', 'f', 'g', 'G'; prec -1 is the shortest form.
std::string FormatFloat(double v, char fmt, int prec);
// Go's strconv.Quote.
std::string Quote(std::string_view s);

namespace gofmt {

// Building blocks the per-type formatters share (defined in gofmt.cpp).
void Pad(std::string& out, std::string_view body, const FmtSpec& s, bool numeric);
void Int(std::string& out, std::int64_t v, const FmtSpec& s);
void Uint(std::string& out, std::uint64_t v, const FmtSpec& s);
void Float(std::string& out, double v, const FmtSpec& s);
void Str(std::string& out, std::string_view v, const FmtSpec& s);
void Bytes(std::string& out, std::span<const std::byte> v, const FmtSpec& s);
void Bool(std::string& out, bool v, const FmtSpec& s);
void Pointer(std::string& out, const void* p, const FmtSpec& s);
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type, std::string_view value);

// The test runs on a const object, so a String method that is not const does not count.
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoString = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
// Matches std::map alone; other map types fall through Value to its static_assert unless an
// earlier branch accepts them.
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
void Value(std::string& out, const T& v, const FmtSpec& s);

// Picks the formatter at compile time, and the first matching branch wins, so their order matters.
// For example, bool is also an integral type and would print as a number if it came later.
// Containers and optionals call Value again for their contents.
template <class T>
void Value(std::string& out, const T& v, const FmtSpec& s) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    Bool(out, v, s);
  } else if constexpr (std::is_same_v<D, Error>) {
    // A nil Error prints as <nil> for every verb, before the verb is checked.
    if (v.IsNil()) return Pad(out, "<nil>", s, false);
    if (s.verb == 'v' || s.verb == 's' || s.verb == 'w' || s.verb == 'q' || s.verb == 'x' ||
        s.verb == 'X') {
      FmtSpec t = s;
      // Str has no case for 'w' and would report it as a bad verb.
      if (t.verb == 'w') t.verb = 'v';
      return Str(out, v.Message(), t);
    }
    BadVerb(out, s, "*errors.errorString", v.Message());
  } else if constexpr (IsDuration<D>::value) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    // These verbs show the raw nanosecond count, so 250 ms with "%d" prints 250000000.
    if (s.verb == 'd' || s.verb == 'x' || s.verb == 'X')
      return Int(out, ns.count(), s);
    // Other verbs print the duration text. Zero filling and precision are dropped so that neither
    // can distort or cut the text; width and left alignment remain.
    Str(out, FormatDuration(ns), FmtSpec{s.plus, s.minus, false, s.space, false, s.width, -1, 's'});
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    Int(out, static_cast<std::int64_t>(v), s);
  } else if constexpr (std::is_integral_v<D>) {
    Uint(out, static_cast<std::uint64_t>(v), s);
  } else if constexpr (std::is_enum_v<D> && HasString<D>) {
    Str(out, v.String(), s);
  } else if constexpr (std::is_enum_v<D>) {
    Int(out, static_cast<std::int64_t>(v), s);
  } else if constexpr (std::is_floating_point_v<D>) {
    Float(out, static_cast<double>(v), s);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    // Must come before the pointer branch, because a const char* is a pointer too and would print
    // as an address.
    Str(out, std::string_view(v), s);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    Pad(out, "<nil>", s, false);
  } else if constexpr (std::is_same_v<D, std::span<const std::byte>> ||
                       std::is_same_v<D, std::vector<std::byte>>) {
    // Must come before the vector branch, which also matches a vector of bytes but would format
    // its elements one by one.
    Bytes(out, std::span<const std::byte>(v.data(), v.size()), s);
  } else if constexpr (IsOptional<D>::value) {
    if (!v) return Pad(out, "<nil>", s, false);
    Value(out, *v, s);
  } else if constexpr (HasGoString<D>) {
    // GoString serves "%#v" only, and its text is written without width or flags.
    if (s.verb == 'v' && s.sharp) return Str(out, v.GoString(), FmtSpec{});
    if constexpr (HasString<D>) return Str(out, v.String(), s);
  } else if constexpr (HasString<D>) {
    Str(out, v.String(), s);
  } else if constexpr (IsVector<D>::value) {
    std::string body = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) body += s.sharp ? ", " : " ";
      first = false;
      // Elements inherit only the verb and the '#' flag. Width applies once to the finished list:
      // "%9v" of 1, 2, 3 gives two spaces and then [1 2 3].
      Value(body, e, FmtSpec{false, false, s.sharp, false, false, -1, -1, s.verb});
    }
    body += ']';
    Pad(out, body, FmtSpec{s.plus, s.minus, false, false, false, s.width, -1, 's'}, false);
  } else if constexpr (IsMap<D>::value) {
    std::string body = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) body += ' ';
      first = false;
      // Keys and values print in their default form whatever the verb was. The order is that of
      // the std::map, so the text is the same for equal contents, such as map[a:1 b:2].
      Value(body, k, FmtSpec{});
      body += ':';
      Value(body, e, FmtSpec{});
    }
    body += ']';
    Pad(out, body, s, false);
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return Pad(out, "<nil>", s, false);
    Pointer(out, static_cast<const void*>(v), s);
  } else {
    // The condition depends on D, so it fires only when an unsupported type is really used, not
    // whenever the template is parsed.
    static_assert(sizeof(D) == 0, "no Go-style formatting for this type");
  }
}

// A type-erased view of one argument. It does not own the value, so the argument must outlive the
// call to Format, and fn must be the one made for the type behind ptr.
struct Arg {
  const void* ptr;
  void (*fn)(std::string&, const void*, const FmtSpec&);
  const Error* err;  // set when the argument is an Error (for %w)
};

// Restores the type that MakeArg erased. The cast is valid because MakeArg takes the address and
// the function from the same T.
template <class T>
void Thunk(std::string& out, const void* p, const FmtSpec& s) {
  Value(out, *static_cast<const T*>(p), s);
}

// Stores the address of v, not a copy. In Sprintf and Errorf this holds even for temporaries,
// which live until the end of the caller's full expression.
template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  const Error* e = nullptr;
  if constexpr (std::is_same_v<D, Error>) e = &v;
  return Arg{&v, &Thunk<D>, e};
}

// Formats into `out`; wrapped errors (%w) are appended to `wrapped` when it is given.
void Format(std::string& out, std::string_view format, std::span<const Arg> args,
            std::vector<Error>* wrapped);

}  // namespace gofmt

// Passes no list for wrapped errors, so "%w" here only prints its argument.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  // The extra empty element keeps the array legal when there are no arguments, as C++ has no
  // zero-length arrays. The span leaves it out of the count, so Format never calls its null
  // function.
  const gofmt::Arg list[sizeof...(A) + 1] = {gofmt::MakeArg(args)..., gofmt::Arg{}};
  gofmt::Format(out, format, std::span<const gofmt::Arg>(list, sizeof...(A)), nullptr);
  return out;
}

// An Error with the formatted text; every %w argument becomes a wrapped cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string out;
  std::vector<Error> wrapped;
  const gofmt::Arg list[sizeof...(A) + 1] = {gofmt::MakeArg(args)..., gofmt::Arg{}};
  gofmt::Format(out, format, std::span<const gofmt::Arg>(list, sizeof...(A)), &wrapped);
  return Error::Wrap(std::move(out), std::move(wrapped));
}

}  // namespace veyra
