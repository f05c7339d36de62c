#include "app/controller/line_splitter.h"

#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

namespace veyra::app::controller {
namespace {

std::vector<std::string> Split(const std::vector<std::string>& reads,
                               qsizetype* pending = nullptr) {
  LineSplitter s;
  std::vector<std::string> lines;
  for (const auto& r : reads)
    s.Feed(QByteArrayView(r.data(), r.size()),
           [&](std::string l) { lines.push_back(std::move(l)); });
  if (pending) *pending = s.Pending();
  return lines;
}

TEST(LineSplitter, EndsLinesAtLfCrAndCrlfAlsoAcrossReads) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V reads;
    V lines;
  } cases[] = {
      {"lf", {"a\nb\n"}, {"a", "b"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone cr", {"a\rb\r"}, {"a", "b"}},
      {"crlf split across reads", {"a\r", "\nb\n"}, {"a", "b"}},
      {"cr then cr is a blank line", {"a\r", "\rb\n"}, {"a", "", "b"}},
      {"blank lines kept", {"\n\n"}, {"", ""}},
      {"line across three reads", {"ab", "cd", "e\n"}, {"abcde"}},
      {"lf cr is two ends", {"a\n\rb\n"}, {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.reads), c.lines) << c.name;

  qsizetype pending = 0;
  EXPECT_EQ(Split({"done\npart"}, &pending), V{"done"});
  EXPECT_EQ(pending, 4);  // waits for its end
}

TEST(LineSplitter, ReplacesMalformedUtf8) {
  // A bad byte, a truncated sequence split across reads and valid multi-byte text.
  auto lines =
      Split({"a\xff"
             "b\n",
             "\xe2\x82", "\n", "\xe2\x82", "\xac\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "a\xef\xbf\xbd"
            "b");
  // A truncated sequence becomes replacement characters and nothing else.
  const QString decoded = QString::fromStdString(lines[1]);
  EXPECT_FALSE(decoded.isEmpty());
  for (QChar ch : decoded) EXPECT_EQ(ch.unicode(), 0xFFFD);
  EXPECT_EQ(lines[2], "\xe2\x82\xac");  // a sequence split between reads is joined first
}

}  // namespace
}  // namespace veyra::app::controller
