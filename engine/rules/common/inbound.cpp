/*
 * Compares the connection's InName, InUser or Type with lists parsed from slash-separated text,
 * and turns a network name into a NetworkType rule. The New functions refuse empty text before
 * splitting it. Names and users are matched exactly, case included, while network and type names
 * are upper-cased first.
 */
#include "engine/rules/common/inbound.h"

#include <algorithm>

namespace veyra::rules::common {

namespace {
// Keeps empty items: "a//b" gives "a", "" and "b", and an empty string gives one empty item.
std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find('/', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network,
                                                    std::string_view adapter) {
  std::string up = UpperASCII(network);
  if (up == "TCP")
    return std::make_shared<NetworkType>(constant::NetWork::TCP, std::string(adapter));
  if (up == "UDP")
    return std::make_shared<NetworkType>(constant::NetWork::UDP, std::string(adapter));
  return Unexpected("unsupported network type, only TCP/UDP");
}

std::pair<bool, std::string> InName::Match(constant::Metadata& m) const {
  return Hit(Contains(names_, m.InName));
}

Result<std::shared_ptr<InName>> NewInName(std::string_view names, std::string_view adapter) {
  // Splitting empty text would give one empty name, which would match every connection whose
  // InName is empty.
  if (names.empty()) return Unexpected("in name couldn't be empty");
  return std::make_shared<InName>(SplitSlash(names), std::string(names), std::string(adapter));
}

std::pair<bool, std::string> InUser::Match(constant::Metadata& m) const {
  return Hit(Contains(users_, m.InUser));
}

Result<std::shared_ptr<InUser>> NewInUser(std::string_view users, std::string_view adapter) {
  // As with names, an empty item would match connections that carry no user.
  if (users.empty()) return Unexpected("in user couldn't be empty");
  return std::make_shared<InUser>(SplitSlash(users), std::string(users), std::string(adapter));
}

std::pair<bool, std::string> InType::Match(constant::Metadata& m) const {
  return Hit(std::find(types_.begin(), types_.end(), m.Type) != types_.end());
}

Result<std::shared_ptr<InType>> NewInType(std::string_view types, std::string_view adapter) {
  if (types.empty()) return Unexpected("in type couldn't be empty");
  std::vector<constant::Type> list;
  for (const auto& item : SplitSlash(types)) {
    std::string up = UpperASCII(item);
    // "SOCKS" stands for two types, so it is expanded here and never reaches ParseType.
    if (up == "SOCKS") {
      list.push_back(constant::Type::SOCKS4);
      list.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(up);
    // One item that does not parse rejects the whole rule; the types collected before it are
    // dropped.
    if (!t) return Unexpected(t.error());
    list.push_back(*t);
  }
  // The text kept is the upper-cased input, not the expanded list: "socks" is stored as "SOCKS"
  // although the list holds SOCKS4 and SOCKS5.
  return std::make_shared<InType>(std::move(list), UpperASCII(types), std::string(adapter));
}

}  // namespace veyra::rules::common
