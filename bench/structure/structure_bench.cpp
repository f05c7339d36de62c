// Reading a generated 5,000-proxy subscription: YAML to the value tree, the tree to option
// records, and both together. Heap use is counted by replacing the global allocator.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/structure/structure.h"
#include "engine/common/yaml/yaml.h"
#include "bench/support/heap_counter.h"


namespace bench {

using json = nlohmann::ordered_json;

// Builds the subscription text once, parses it into a JSON tree and decodes each entry into the
// record for its type. Each option struct is paired with a VEYRA_RECORD that ties its fields to
// keys through tag strings, and the three proxy records take their common fields from BasicOption.
// The benchmarks time parsing, decoding and both over the same text, so their figures can be
// compared. Each starts its heap measurement after its input is ready, so that input is not
// counted in the peak.
struct BasicOption {
  std::string Interface;
  int RoutingMark = 0;
  std::string DialerProxy;
  bool Tfo = false;
  bool Mptcp = false;
  std::string IPVersion;
};
// The word before the colon in each tag must match the TagKey given to the decoder in DecodeAll.
VEYRA_RECORD(BasicOption, VEYRA_FIELD(Interface, R"(proxy:"interface-name,omitempty")"),
             VEYRA_FIELD(RoutingMark, R"(proxy:"routing-mark,omitempty")"),
             VEYRA_FIELD(DialerProxy, R"(proxy:"dialer-proxy,omitempty")"),
             VEYRA_FIELD(Tfo, R"(proxy:"tfo,omitempty")"),
             VEYRA_FIELD(Mptcp, R"(proxy:"mptcp,omitempty")"),
             VEYRA_FIELD(IPVersion, R"(proxy:"ip-version,omitempty")"))

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
};
VEYRA_RECORD(WSOptions, VEYRA_FIELD(Path, R"(proxy:"path,omitempty")"),
             VEYRA_FIELD(Headers, R"(proxy:"headers,omitempty")"),
             VEYRA_FIELD(MaxEarlyData, R"(proxy:"max-early-data,omitempty")"),
             VEYRA_FIELD(EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")"))

struct ShadowSocksOption : BasicOption {
  std::string Name, Server;
  int Port = 0;
  std::string Password, Cipher;
  bool UDP = false;
  std::string Plugin;
  // Values stay as JSON, so one plugin option may be a string and another a number or a nested
  // map.
  std::map<std::string, json> PluginOpts;
  bool UDPOverTCP = false;
};
VEYRA_RECORD(ShadowSocksOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"), VEYRA_FIELD(Cipher, R"(proxy:"cipher")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Plugin, R"(proxy:"plugin,omitempty")"),
             VEYRA_FIELD(PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
             VEYRA_FIELD(UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"))

struct VmessOption : BasicOption {
  std::string Name, Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false, TLS = false, SkipCertVerify = false;
  std::string Network, ServerName;
  std::vector<std::string> ALPN;
  // Empty by default, so a missing ws-opts can be told from one that is present with default
  // values. In the generated text the VMess entries alone carry it.
  std::optional<WSOptions> WSOpts;
};
VEYRA_RECORD(VmessOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(UUID, R"(proxy:"uuid")"), VEYRA_FIELD(AlterID, R"(proxy:"alterId")"),
             VEYRA_FIELD(Cipher, R"(proxy:"cipher")"), VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(TLS, R"(proxy:"tls,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Network, R"(proxy:"network,omitempty")"),
             VEYRA_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"))

struct TrojanOption : BasicOption {
  std::string Name, Server;
  int Port = 0;
  std::string Password, SNI;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false, UDP = false;
  std::string Network;
  std::optional<WSOptions> WSOpts;
};
VEYRA_RECORD(TrojanOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"),
             VEYRA_FIELD(SNI, R"(proxy:"sni,omitempty")"),
             VEYRA_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Network, R"(proxy:"network,omitempty")"),
             VEYRA_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"))

// Shadowsocks, VMess over WebSocket and Trojan entries in turn, with the usual key styles.
std::string Subscription(int n) {
  // With n = 5000 the remainder of i / 3 gives 1,667 ss, 1,667 vmess and 1,666 trojan entries.
  std::string s = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    std::string host = "node" + std::to_string(i) + ".example.net";
    std::string name = "\"HK " + std::to_string(i) + " | 1.5x\"";
    switch (i % 3) {
      case 0:
        // A one-line flow mapping with a numeric port; at 5,000 entries the ports run from 10000
        // to 14998, within the valid range.
        s += "  - {name: " + name + ", type: ss, server: " + host +
             ", port: " + std::to_string(10000 + i) +
             ", cipher: chacha20-ietf-poly1305, password: \"pw-" + std::to_string(i) +
             "\", udp: true}\n";
        break;
      case 1:
        // Block style, with two deliberate irregularities: the port is a quoted string, which
        // needs weak typing to reach an int field, and skip_cert_verify has underscores, which the
        // key rewriter must turn into dashes. Adding i to 100000000000 keeps the last UUID group
        // at twelve digits.
        s += "  - name: " + name + "\n    type: vmess\n    server: " + host + "\n    port: '" +
             std::to_string(443) + "'\n    uuid: 3f6b9c1e-4d2a-4c8e-9b7f-" +
             std::to_string(100000000000 + i) +
             "\n    alterId: 0\n    cipher: auto\n    tls: true\n    skip_cert_verify: true\n"
             "    network: ws\n    servername: " +
             host + "\n    ws-opts:\n      path: /ray\n      headers:\n        Host: " + host +
             "\n      max-early-data: 2048\n";
        break;
      default:
        s += "  - {name: " + name + ", type: trojan, server: " + host +
             ", port: 443, password: secret, sni: " + host +
             ", alpn: [h2, http/1.1], skip-cert-verify: false, udp: true}\n";
        break;
    }
  }
  return s;
}

// Records are grouped by type, so the order of entries across types is not kept.
struct Decoded {
  std::vector<ShadowSocksOption> ss;
  std::vector<VmessOption> vmess;
  std::vector<TrojanOption> trojan;
};

// Makes two passes, one to count the types and one to decode. It returns false at the first entry
// that fails, leaving earlier records in out. A missing "proxies" or "type" key, or a type that is
// not a string, throws instead.
bool DecodeAll(const json& doc, Decoded& out) {
  const json& list = doc.at("proxies");
  std::size_t counts[3] = {};
  for (const json& p : list) {
    const std::string& type = p.at("type").get_ref<const std::string&>();
    // Whatever is neither ss nor vmess counts as trojan, the same fallback as in the decoding
    // branch below, so the counts match what is appended.
    ++counts[type == "ss" ? 0 : type == "vmess" ? 1 : 2];
  }
  // With exact capacity and an empty out, emplace_back does not reallocate, so no record is moved
  // and no old and new buffers add to the heap peak together.
  out.ss.reserve(counts[0]);
  out.vmess.reserve(counts[1]);
  out.trojan.reserve(counts[2]);
  // Static, so the decoder is built on the first call and reused by later iterations.
  static const veyra::structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &veyra::structure::UnderscoreToDash});
  for (const json& p : list) {
    const std::string& type = p.at("type").get_ref<const std::string&>();
    bool ok = true;
    if (type == "ss") {
      // The record is added first and filled in place, which avoids a copy; after a failure it is
      // still in the vector.
      ok = d.Decode(p, out.ss.emplace_back()).has_value();
    } else if (type == "vmess") {
      ok = d.Decode(p, out.vmess.emplace_back()).has_value();
    } else {
      ok = d.Decode(p, out.trojan.emplace_back()).has_value();
    }
    if (!ok) return false;
  }
  return true;
}

constexpr int kProxies = 5000;

// Generated on first use and then kept. Callers fetch it before timing starts.
const std::string& Text() {
  static const std::string t = Subscription(kProxies);
  return t;
}

// Call after the timing loop, with the value StartHeapPeak returned before it.
void ReportMemory(benchmark::State& state, std::int64_t before) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_heap_MiB"] = veyra::bench::HeapPeakMiB(before);
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is the high-water mark of the
  // whole process, so a later case also shows what earlier ones reached.
  state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
  // The count is multiplied by the iterations and divided by the time: 10 iterations in 0.5 s give
  // 5000 * 10 / 0.5 = 100,000 proxies/s.
  state.counters["proxies/s"] = benchmark::Counter(static_cast<double>(kProxies),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseYaml(benchmark::State& state) {
  const std::string& text = Text();
  std::int64_t before = veyra::bench::StartHeapPeak();
  for (auto _ : state) {
    // The tree dies at the end of each iteration, so freeing it is timed too and the peak reflects
    // one tree, not a sum.
    auto doc = veyra::yaml::Parse(text);
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  ReportMemory(state, before);
}
BENCHMARK(BM_ParseYaml)->Unit(benchmark::kMillisecond);

void BM_DecodeRecords(benchmark::State& state) {
  // Parsed outside the loop, so the tree's cost is not timed and its memory belongs to the
  // baseline.
  auto doc = veyra::yaml::Parse(Text());
  if (!doc) return state.SkipWithError(doc.error().Message().c_str());
  std::int64_t before = veyra::bench::StartHeapPeak();
  for (auto _ : state) {
    // A fresh target each time, so every iteration pays for allocating and freeing the records.
    Decoded out;
    if (!DecodeAll(*doc, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  ReportMemory(state, before);
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

void BM_ParseAndDecode(benchmark::State& state) {
  const std::string& text = Text();
  std::int64_t before = veyra::bench::StartHeapPeak();
  for (auto _ : state) {
    auto doc = veyra::yaml::Parse(text);
    Decoded out;
    // The tree is still alive while the records are filled, so this peak covers both. The test of
    // doc must come first, as DecodeAll dereferences it.
    if (!doc || !DecodeAll(*doc, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  ReportMemory(state, before);
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace bench
