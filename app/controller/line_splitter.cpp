/*
 * Splits a byte stream that arrives in arbitrary pieces into lines. Feed is FeedRaw plus decoding,
 * which happens per finished line so that a character cut between two reads is joined first.
 */
#include "app/controller/line_splitter.h"

#include <QString>
#include <utility>

namespace veyra::app::controller {

std::string DecodeUtf8Lossy(QByteArrayView bytes) { return QString::fromUtf8(bytes).toStdString(); }

void LineSplitter::Feed(QByteArrayView bytes, const std::function<void(std::string)>& onLine) {
  FeedRaw(bytes, [&](QByteArray line) { onLine(DecodeUtf8Lossy(line)); });
}

void LineSplitter::FeedRaw(QByteArrayView bytes, const std::function<void(QByteArray)>& onLine) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  // An empty read leaves the flag set, since the LF may still come.
  if (afterCr_ && p != end) {
    afterCr_ = false;
    if (*p == '\n') ++p;
  }
  while (p != end) {
    const char* stop = p;
    while (stop != end && *stop != '\n' && *stop != '\r') ++stop;
    if (stop == end) {
      partial_.append(p, end - p);
      return;
    }
    QByteArray line;
    if (partial_.isEmpty()) {
      line = QByteArray(p, stop - p);
    } else {
      partial_.append(p, stop - p);
      line = std::exchange(partial_, QByteArray());
    }
    p = stop + 1;
    // With "a\r" and then "\nb\n", the CR already ends "a" and the LF of the next read is skipped.
    if (*stop == '\r') {
      if (p == end)
        afterCr_ = true;
      else if (*p == '\n')
        ++p;
    }
    // Called last, when position and flags are already past this line.
    onLine(std::move(line));
  }
}

}  // namespace veyra::app::controller
