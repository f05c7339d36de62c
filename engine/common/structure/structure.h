// Fills typed option records from the generic configuration tree (nlohmann::ordered_json).
//
// A record states its fields once, after its definition, in the same namespace:
//
//   struct BasicOption {
//     std::string Interface;
//     int RoutingMark = 0;
//   };
//   VEYRA_RECORD(BasicOption,
//       VEYRA_FIELD(Interface, R"(proxy:"interface-name,omitempty")"),
//       VEYRA_FIELD(RoutingMark, R"(proxy:"routing-mark,omitempty")"))
//
//   struct HttpOption : BasicOption {
//     std::string Server;
//     std::uint16_t Port = 0;
//     std::optional<bool> Tls;
//     std::vector<std::string> Alpn;
//     std::map<std::string, std::string> Headers;
//     WsOptions Ws;  // another VEYRA_RECORD
//   };
//   VEYRA_RECORD(HttpOption,
//       VEYRA_EMBED(BasicOption),  // a base record: its fields are read from the same map
//       VEYRA_FIELD(Server, R"(proxy:"server")"),
//       VEYRA_FIELD(Port, R"(proxy:"port")"),
//       VEYRA_FIELD(Tls, R"(proxy:"tls,omitempty")"),
//       VEYRA_FIELD(Alpn, R"(proxy:"alpn,omitempty")"),
//       VEYRA_FIELD(Headers, R"(proxy:"headers,omitempty")"),
//       VEYRA_FIELD(Ws, R"(proxy:"ws-opts,omitempty")"))
//
//   structure::Decoder d({.TagKey = "proxy", .WeakTyping = true,
//                         .KeyRewriter = &structure::UnderscoreToDash});
//   HttpOption opt;                       // preset defaults here; absent keys keep them
//   if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
//
// Tags are space-separated items `name:"key[,omitempty|,squash]"`; the decoder reads the item
// named by its TagKey, so one record can serve several decoders. At the top level a field
// without "omitempty" must be present and not null ("key '%s' missing"); nested records take
// what is there (with KeepAbsent, the top level does too). A VEYRA_EMBED base reads the same
// map at the top level; a member tagged ",squash" does so at any level (inside a nested record a
// base is looked up under its type name, so use ",squash" there). A record type may read some
// shapes itself (VeyraDecodeHook, below), such as a one-line text form of a map.
//
// Keys are found exactly, else the KeyRewriter (if any) is applied to both sides and the keys
// are compared ignoring case. With WeakTyping numbers, texts and booleans convert as the
// configuration has always allowed (texts parse as Go integers: 0x1F, 0o17, 0b1, 010, 1_000;
// reals become texts like "1.5E+00"); without it only exact kinds (and unsigned to real) pass.
// Decoding nests at most 100 levels deep.
//
// Field types: bool, signed and unsigned integers, float, double, std::string, std::vector<T>
// (std::vector<std::uint8_t> and std::vector<std::byte> also from Base64 text),
// std::map / std::unordered_map, std::optional<T> (a pointer field), nlohmann::ordered_json
// (the value as it is), other VEYRA_RECORD types, and types with a TextCodec specialization
// (parsed from text; netip::Addr, netip::Prefix and netip::AddrPort have one, reading and
// writing the zero value as the empty text).
//
// A Decoder has no mutable state; one may serve many decodes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::netip {
class Addr;
class AddrPort;
class Prefix;
}  // namespace veyra::netip

namespace veyra::structure {

// Replaces every `from` with `to` (one substitution; shared, immutable).
struct Replacer {
  std::string_view from, to;
  std::string Replace(std::string_view s) const;
};

// The key rewriter of the "proxy" and "inbound" decoders.
inline constexpr Replacer UnderscoreToDash{"_", "-"};

struct DecoderOptions {
  std::string TagKey;
  bool WeakTyping = false;
  // Applied to wanted keys and to source keys before the case-insensitive scan; may be null.
  const Replacer* KeyRewriter = nullptr;
  // Top-level fields without "omitempty" may be absent too; absent ones keep their values.
  bool KeepAbsent = false;
};

// Specialize for a type that parses itself from text:
//   template <> struct TextCodec<MyType> {
//     static constexpr std::string_view kName = "mypkg.MyType";
//     static Error Parse(std::string_view text, MyType& out);  // nil on success
//     static std::string Format(const MyType& v);  // optional: lets Encode write the type
//     static constexpr bool kPlainError = true;     // optional: Parse's error, unwrapped
//   };
template <class T>
struct TextCodec;

template <>
struct TextCodec<netip::Addr> {
  static constexpr std::string_view kName = "netip.Addr";
  static Error Parse(std::string_view text, netip::Addr& out);
  static std::string Format(const netip::Addr& v);
};
template <>
struct TextCodec<netip::Prefix> {
  static constexpr std::string_view kName = "netip.Prefix";
  static Error Parse(std::string_view text, netip::Prefix& out);
  static std::string Format(const netip::Prefix& v);
};
template <>
struct TextCodec<netip::AddrPort> {
  static constexpr std::string_view kName = "netip.AddrPort";
  static Error Parse(std::string_view text, netip::AddrPort& out);
  static std::string Format(const netip::AddrPort& v);
};

class RecordInfo;

namespace detail {

enum class Kind : std::uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  String,
  Slice,
  Map,
  Optional,
  Record,
  Value,
  Text
};

// What the decoder needs to know about one destination type. Built once per type; the
// function pointers keep the decoder itself out of templates.
struct TypeOps {
  Kind kind;
  std::uint8_t bits = 0;  // Int, Uint, Float
  std::string (*name)() = nullptr;
  const TypeOps& (*elem)() = nullptr;  // Slice, Optional: the element; Map: the value
  const TypeOps& (*key)() = nullptr;   // Map
  void (*storeBool)(void*, bool) = nullptr;
  void (*storeInt)(void*, std::uint64_t) = nullptr;  // Int and Uint: the low bits are kept
  void (*storeFloat)(void*, double) = nullptr;
  void (*storeString)(void*, std::string&&) = nullptr;
  void* (*create)() = nullptr;  // a value-initialised heap object
  void (*destroy)(void*) = nullptr;
  void (*moveAssign)(void* dst, void* src) = nullptr;
  void (*resize)(void*, std::size_t) = nullptr;                 // Slice
  void* (*at)(void*, std::size_t) = nullptr;                    // Slice
  void (*storeBytes)(void*, std::string&&) = nullptr;           // byte slices
  void (*insert)(void* map, void* key, void* value) = nullptr;  // Map; moves both
  void* (*emplace)(void*) = nullptr;        // Optional: the value, made when empty
  const RecordInfo& (*record)() = nullptr;  // Record
  void (*storeValue)(void*, const nlohmann::ordered_json&) = nullptr;  // Value
  Error (*parseText)(std::string_view, void*) = nullptr;               // Text
  bool plainError = false;  // Text: the codec's error is the decode error as it stands
  void (*moveValue)(void*, nlohmann::ordered_json&) = nullptr;  // Value, from a tree given away
  // Record: a reader of its own; sets `handled` when it took the value.
  Error (*hook)(const nlohmann::ordered_json&, void*, std::string_view tagKey,
                bool& handled) = nullptr;

  // The encoder's side.
  std::string (*formatText)(const void*) = nullptr;  // Text, when the codec formats
  bool (*loadBool)(const void*) = nullptr;
  std::uint64_t (*loadInt)(const void*) = nullptr;  // Int: the value sign-extended
  double (*loadFloat)(const void*) = nullptr;
  const std::string& (*loadString)(const void*) = nullptr;
  std::string (*loadBytes)(const void*) = nullptr;             // byte slices
  std::size_t (*size)(const void*) = nullptr;                  // Slice, Map
  const void* (*constAt)(const void*, std::size_t) = nullptr;  // Slice
  // Map: calls fn(ctx, key, value) for each entry.
  void (*forEach)(const void*, void* ctx, void (*fn)(void*, const void*, const void*)) = nullptr;
  const void* (*value)(const void*) = nullptr;  // Optional: the value, or null when empty
  const nlohmann::ordered_json& (*loadValue)(const void*) = nullptr;  // Value
};

template <class T>
const TypeOps& OpsOf();

}  // namespace detail

// One field of a record, in declaration order.
struct FieldInfo {
  std::string_view name;  // the member's name (or the base record's type name)
  std::string_view tag;
  const detail::TypeOps& (*type)();
  void* (*get)(void* record);
  bool embedded = false;
};

class RecordInfo {
 public:
  RecordInfo(std::string_view typeName, std::initializer_list<FieldInfo> fields);

  const std::string& Name() const { return name_; }
  const std::vector<FieldInfo>& Fields() const { return fields_; }
  // The value of the tag item `tagKey` of field `i`, or nullopt when the tag has none.
  std::optional<std::string_view> Tag(std::size_t i, std::string_view tagKey) const;

 private:
  struct TagItem {
    std::string name, value;
  };
  std::string name_;
  std::vector<FieldInfo> fields_;
  std::vector<std::vector<TagItem>> tags_;
};

template <class T>
concept Record = requires(const T* p) {
  { VeyraRecordInfo(p) } -> std::same_as<const RecordInfo&>;
};

class Decoder {
 public:
  explicit Decoder(DecoderOptions options) : options_(std::move(options)) {}

  const DecoderOptions& Options() const { return options_; }

  // Fills `destination` from the map `source` (null reads as an empty map). Stops at the first
  // failing top-level field; fields before it keep their new values.
  template <Record R>
  Result<> Decode(const nlohmann::ordered_json& source, R& destination) const {
    return DecodeRecord(source, VeyraRecordInfo(static_cast<const R*>(nullptr)), &destination,
                        false);
  }
  // The same, but texts and ordered_json fields are moved out of `source` instead of copied
  // (large profiles). `source` is left valid but unspecified.
  template <Record R>
  Result<> Decode(nlohmann::ordered_json&& source, R& destination) const {
    return DecodeRecord(source, VeyraRecordInfo(static_cast<const R*>(nullptr)), &destination,
                        true);
  }

 private:
  Result<> DecodeRecord(const nlohmann::ordered_json& source, const RecordInfo& info,
                        void* destination, bool move) const;
  DecoderOptions options_;
};

inline Decoder NewDecoder(DecoderOptions options) { return Decoder(std::move(options)); }

// Writes a record as a JSON tree by the same field tables, as the configuration's JSON writer
// has always done: the key is the tag item `tagKey`'s name, else the field's name; "-" skips
// the field; ",omitempty" leaves out false, zero, empty texts, lists, maps and empty optionals
// (a record is never empty, so it is always written); base records and ",squash" members are
// written inline; fields in record order; map entries in ascending key order; byte lists as
// Base64 text; TextCodec types through their Format. Fails on a NaN or infinite real, a
// text-coded type without Format, or nesting deeper than 100 levels.
// Callers include <nlohmann/json.hpp>.
Error EncodeRecord(const void* record, const RecordInfo& info, std::string_view tagKey,
                   nlohmann::ordered_json& out);
// (J only defers naming the complete JSON type to the caller.)
template <Record R, class J = nlohmann::ordered_json>
Result<J> Encode(const R& record, std::string_view tagKey) {
  J out;
  Error e = EncodeRecord(&record, VeyraRecordInfo(static_cast<const R*>(nullptr)), tagKey, out);
  if (!e.IsNil()) return Unexpected(std::move(e));
  return out;
}

// ---- implementation details of the field tables ----

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
concept HasTextCodec = requires(std::string_view s, T& out) {
  { TextCodec<T>::Parse(s, out) } -> std::same_as<Error>;
  TextCodec<T>::kName;
};
template <class T>
concept HasTextFormat = requires(const T& v) {
  { TextCodec<T>::Format(v) } -> std::convertible_to<std::string>;
};
template <class T>
constexpr bool PlainTextError() {
  if constexpr (requires { TextCodec<T>::kPlainError; })
    return TextCodec<T>::kPlainError;
  else
    return false;
}
// A record that reads some shapes itself declares
//   static Error VeyraDecodeHook(const nlohmann::ordered_json& v, T& out,
//                                std::string_view tagKey, bool& handled);
template <class T>
concept HasDecodeHook = requires(const nlohmann::ordered_json& v, T& out, std::string_view k,
                                 bool& h) {
  { T::VeyraDecodeHook(v, out, k, h) } -> std::same_as<Error>;
};
template <class T>
constexpr auto TextFormatter() -> std::string (*)(const void*) {
  if constexpr (HasTextFormat<T>)
    return [](const void* p) -> std::string {
      return TextCodec<T>::Format(*static_cast<const T*>(p));
    };
  else
    return nullptr;
}
template <class T>
constexpr auto DecodeHookOf()
    -> Error (*)(const nlohmann::ordered_json&, void*, std::string_view, bool&) {
  if constexpr (HasDecodeHook<T>)
    return [](const nlohmann::ordered_json& v, void* p, std::string_view k, bool& h) {
      return T::VeyraDecodeHook(v, *static_cast<T*>(p), k, h);
    };
  else
    return nullptr;
}

template <class T>
concept IsJson = requires {
  typename T::object_comparator_t;
  typename T::json_pointer;
};

template <class T>
constexpr bool kUnsupported = false;

std::string IntName(bool isSigned, unsigned bits, bool plainInt);
std::string StripScope(std::string_view typeName);

template <class T>
std::string NameOf() {
  if constexpr (HasTextCodec<T>) {
    return std::string(TextCodec<T>::kName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::byte>) {
    return "uint8";
  } else if constexpr (std::is_integral_v<T>) {
    return IntName(std::is_signed_v<T>, sizeof(T) * 8,
                   std::is_same_v<T, int> || std::is_same_v<T, unsigned>);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + NameOf<typename IsVector<T>::Elem>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + NameOf<typename IsMap<T>::Key>() + "]" + NameOf<typename IsMap<T>::Value>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + NameOf<typename IsOptional<T>::Elem>();
  } else if constexpr (Record<T>) {
    return VeyraRecordInfo(static_cast<const T*>(nullptr)).Name();
  } else if constexpr (IsJson<T>) {
    return "interface {}";
  } else {
    return "unknown";
  }
}

template <class T>
void* Create() {
  return new T();
}
template <class T>
void Destroy(void* p) {
  delete static_cast<T*>(p);
}
template <class T>
void MoveAssign(void* dst, void* src) {
  *static_cast<T*>(dst) = std::move(*static_cast<T*>(src));
}

// Byte lists also read Base64 text.
template <class T>
constexpr void (*BytesStore())(void*, std::string&&) {
  using E = typename IsVector<T>::Elem;
  if constexpr (std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::byte>) {
    return [](void* p, std::string&& b) {
      auto& v = *static_cast<T*>(p);
      v.resize(b.size());
      for (std::size_t i = 0; i < b.size(); ++i) v[i] = static_cast<E>(b[i]);
    };
  } else {
    return nullptr;
  }
}

template <class T>
constexpr std::string (*BytesLoad())(const void*) {
  using E = typename IsVector<T>::Elem;
  if constexpr (std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::byte>) {
    return [](const void* p) {
      const auto& v = *static_cast<const T*>(p);
      std::string b(v.size(), '\0');
      for (std::size_t i = 0; i < v.size(); ++i) b[i] = static_cast<char>(v[i]);
      return b;
    };
  } else {
    return nullptr;
  }
}

template <class T>
const TypeOps& OpsOf() {
  if constexpr (HasTextCodec<T>) {
    static constexpr TypeOps ops{
        .kind = Kind::Text,
        .name = &NameOf<T>,
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .parseText = [](std::string_view s,
                        void* p) { return TextCodec<T>::Parse(s, *static_cast<T*>(p)); },
        .plainError = PlainTextError<T>(),
        .formatText = TextFormatter<T>()};
    return ops;
  } else if constexpr (std::is_same_v<T, bool>) {
    static constexpr TypeOps ops{
        .kind = Kind::Bool,
        .name = &NameOf<T>,
        .storeBool = [](void* p, bool v) { *static_cast<bool*>(p) = v; },
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .loadBool = [](const void* p) { return *static_cast<const bool*>(p); }};
    return ops;
  } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, std::byte>) {
    static_assert(!std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                      !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                      !std::is_same_v<T, char32_t>,
                  "character types are not decodable; use std::string or a sized integer");
    static constexpr TypeOps ops{
        .kind = std::is_same_v<T, std::byte> || std::is_unsigned_v<T> ? Kind::Uint : Kind::Int,
        .bits = static_cast<std::uint8_t>(sizeof(T) * 8),
        .name = &NameOf<T>,
        .storeInt = [](void* p, std::uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); },
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .loadInt = [](const void* p) -> std::uint64_t {
          const T v = *static_cast<const T*>(p);
          if constexpr (std::is_same_v<T, std::byte>)
            return static_cast<std::uint64_t>(v);
          else if constexpr (std::is_signed_v<T>)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
          else
            return static_cast<std::uint64_t>(v);
        }};
    return ops;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    static constexpr TypeOps ops{
        .kind = Kind::Float,
        .bits = static_cast<std::uint8_t>(sizeof(T) * 8),
        .name = &NameOf<T>,
        .storeFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); },
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .loadFloat = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); }};
    return ops;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static constexpr TypeOps ops{
        .kind = Kind::String,
        .name = &NameOf<T>,
        .storeString = [](void* p,
                          std::string&& v) { *static_cast<std::string*>(p) = std::move(v); },
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .loadString = [](const void* p) -> const std::string& {
          return *static_cast<const std::string*>(p);
        }};
    return ops;
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    static constexpr TypeOps ops{
        .kind = Kind::Slice,
        .name = &NameOf<T>,
        .elem = &OpsOf<E>,
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .resize =
            [](void* p, std::size_t n) {
              auto& v = *static_cast<T*>(p);
              v.clear();
              v.resize(n);
            },
        .at = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; },
        .storeBytes = BytesStore<T>(),
        .loadBytes = BytesLoad<T>(),
        .size = [](const void* p) { return static_cast<const T*>(p)->size(); },
        .constAt = [](const void* p, std::size_t i) -> const void* {
          return &(*static_cast<const T*>(p))[i];
        }};
    return ops;
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    using V = typename IsMap<T>::Value;
    static constexpr TypeOps ops{
        .kind = Kind::Map,
        .name = &NameOf<T>,
        .elem = &OpsOf<V>,
        .key = &OpsOf<K>,
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .insert =
            [](void* m, void* k, void* v) {
              (*static_cast<T*>(m))[std::move(*static_cast<K*>(k))] =
                  std::move(*static_cast<V*>(v));
            },
        .size = [](const void* p) { return static_cast<const T*>(p)->size(); },
        .forEach =
            [](const void* m, void* ctx, void (*fn)(void*, const void*, const void*)) {
              for (const auto& [k, v] : *static_cast<const T*>(m)) fn(ctx, &k, &v);
            }};
    return ops;
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Elem;
    static constexpr TypeOps ops{.kind = Kind::Optional,
                                 .name = &NameOf<T>,
                                 .elem = &OpsOf<E>,
                                 .create = &Create<T>,
                                 .destroy = &Destroy<T>,
                                 .moveAssign = &MoveAssign<T>,
                                 .emplace = [](void* p) -> void* {
                                   auto& o = *static_cast<T*>(p);
                                   if (!o) o.emplace();
                                   return &*o;
                                 },
                                 .value = [](const void* p) -> const void* {
                                   const auto& o = *static_cast<const T*>(p);
                                   return o ? &*o : nullptr;
                                 }};
    return ops;
  } else if constexpr (Record<T>) {
    static constexpr TypeOps ops{.kind = Kind::Record,
                                 .name = &NameOf<T>,
                                 .create = &Create<T>,
                                 .destroy = &Destroy<T>,
                                 .moveAssign = &MoveAssign<T>,
                                 .record = []() -> const RecordInfo& {
                                   return VeyraRecordInfo(static_cast<const T*>(nullptr));
                                 },
                                 .hook = DecodeHookOf<T>()};
    return ops;
  } else if constexpr (IsJson<T>) {
    static constexpr TypeOps ops{
        .kind = Kind::Value,
        .name = &NameOf<T>,
        .create = &Create<T>,
        .destroy = &Destroy<T>,
        .moveAssign = &MoveAssign<T>,
        .storeValue =
            [](void* p, const nlohmann::ordered_json& v) {
              *static_cast<T*>(p) = static_cast<const T&>(v);
            },
        .moveValue =
            [](void* p, nlohmann::ordered_json& v) {
              *static_cast<T*>(p) = std::move(static_cast<T&>(v));
            },
        .loadValue = [](const void* p) -> const nlohmann::ordered_json& {
          return static_cast<const nlohmann::ordered_json&>(*static_cast<const T*>(p));
        }};
    return ops;
  } else {
    static_assert(kUnsupported<T>, "this field type is not decodable (see structure.h)");
  }
}

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
FieldInfo MakeField(std::string_view name, std::string_view tag) {
  using Traits = MemberTraits<decltype(M)>;
  using C = typename Traits::Class;
  return FieldInfo{name, tag, &OpsOf<typename Traits::Type>,
                   [](void* r) -> void* { return &(static_cast<C*>(r)->*M); }, false};
}

template <class Self, class Base>
FieldInfo MakeEmbed(std::string_view name) {
  static_assert(std::is_base_of_v<Base, Self>, "VEYRA_EMBED names a base record");
  static_assert(Record<Base>, "the embedded base needs its own VEYRA_RECORD");
  return FieldInfo{name,
                   {},
                   &OpsOf<Base>,
                   [](void* r) -> void* { return static_cast<Base*>(static_cast<Self*>(r)); },
                   true};
}

}  // namespace detail
}  // namespace veyra::structure

// Declares the field table of `Type` (at namespace scope, in Type's namespace).
#define VEYRA_RECORD(Type, ...)                                                                \
  [[maybe_unused]] inline const ::veyra::structure::RecordInfo& VeyraRecordInfo(const Type*) { \
    using VeyraSelf = Type;                                                                    \
    static const ::veyra::structure::RecordInfo info(#Type, {__VA_ARGS__});                    \
    return info;                                                                               \
  }

// One field: the member's name and its tag text.
#define VEYRA_FIELD(Member, Tag) \
  ::veyra::structure::detail::MakeField<&VeyraSelf::Member>(#Member, Tag)

// A base record whose fields are read from the same map (an embedded record).
#define VEYRA_EMBED(Base) ::veyra::structure::detail::MakeEmbed<VeyraSelf, Base>(#Base)
