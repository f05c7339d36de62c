// Profiles and subscriptions: any text is refused or read into the value tree; a read tree
// written back as YAML reads to the same tree, and decoding it into a record of every field
// kind stays safe.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"
#include "engine/common/yaml/yaml.h"

namespace fuzz {

// Inner, Flat, Nested and Everything are the decode target. Together they hold text, integers of
// several widths, floats, optionals, vectors, maps, raw JSON and records inside records, so one
// parsed tree takes the decoder through all these conversions.
struct Inner {
  std::string Path;
  std::map<std::string, std::string> Headers;
};
VEYRA_RECORD(Inner, VEYRA_FIELD(Path, R"(proxy:"path")"),
             VEYRA_FIELD(Headers, R"(proxy:"headers")"))

struct Flat {
  int Mark = 0;
};
VEYRA_RECORD(Flat, VEYRA_FIELD(Mark, R"(proxy:"mark")"))

struct Nested {
  Flat F;
  std::vector<Nested> Children;
};
// Children holds records of the same type, so the input decides how deep the decoder recurses.
VEYRA_RECORD(Nested, VEYRA_FIELD(F, R"(proxy:",squash")"),
             VEYRA_FIELD(Children, R"(proxy:"children")"))

struct Everything {
  std::string Name;
  std::int8_t I8 = 0;
  std::uint16_t Port = 0;
  std::int64_t I64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  std::optional<bool> OptB;
  std::vector<std::string> List;
  std::vector<std::uint8_t> Bytes;
  std::map<int, std::string> ByInt;
  std::map<std::string, nlohmann::ordered_json> Raw;
  Inner In;
  std::vector<Nested> Tree;
  veyra::netip::Prefix Cidr;
};
VEYRA_RECORD(
    Everything, VEYRA_FIELD(Name, R"(proxy:"name")"), VEYRA_FIELD(I8, R"(proxy:"i8,omitempty")"),
    VEYRA_FIELD(Port, R"(proxy:"port,omitempty")"), VEYRA_FIELD(I64, R"(proxy:"i64,omitempty")"),
    VEYRA_FIELD(F32, R"(proxy:"f32,omitempty")"), VEYRA_FIELD(F64, R"(proxy:"f64,omitempty")"),
    VEYRA_FIELD(B, R"(proxy:"b,omitempty")"), VEYRA_FIELD(OptB, R"(proxy:"opt-b,omitempty")"),
    VEYRA_FIELD(List, R"(proxy:"list,omitempty")"),
    VEYRA_FIELD(Bytes, R"(proxy:"bytes,omitempty")"),
    VEYRA_FIELD(ByInt, R"(proxy:"by-int,omitempty")"), VEYRA_FIELD(Raw, R"(proxy:"raw,omitempty")"),
    VEYRA_FIELD(In, R"(proxy:"in,omitempty")"), VEYRA_FIELD(Tree, R"(proxy:"tree,omitempty")"),
    VEYRA_FIELD(Cidr, R"(proxy:"cidr,omitempty")"))

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veyra::yaml::Limits limits;
  // Bounds the tree an input can grow to, and so the work of the write, the second parse and both
  // decodes.
  limits.MaxNodes = 100000;
  auto tree = veyra::yaml::Parse(text, limits);
  if (!tree) return 0;

  auto written = veyra::yaml::Write(*tree);
  if (!written) std::abort();  // the reader's depth limit is within the writer's
  auto back = veyra::yaml::Parse(*written);
  // ordered_json keeps key order, so keys that come back in another order count as a difference.
  // The replace handler is needed because a plain dump throws on text that is not valid UTF-8.
  if (!back || back->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) !=
                   tree->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
    std::abort();

  static const veyra::structure::Decoder weak(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &veyra::structure::UnderscoreToDash});
  static const veyra::structure::Decoder strict({.TagKey = "proxy"});
  // A sequence is decoded from its first element: [{name: x}] reaches the record as {name: x}. An
  // empty one is passed whole, as it has no index 0.
  const nlohmann::ordered_json& src = tree->is_array() && !tree->empty() ? (*tree)[0] : *tree;
  // Fresh records for each input. A decode error is a valid outcome, so both results are dropped.
  fuzz::Everything a, b;
  (void)weak.Decode(src, a);
  (void)strict.Decode(src, b);
  return 0;
}
