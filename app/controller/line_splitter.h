// Cuts the engine's byte stream into lines: a line ends at LF, CR or CRLF (a CRLF split across
// two reads is still one end), and each line is decoded as UTF-8 with malformed sequences
// replaced by U+FFFD. A part line waits for its end.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <string>

namespace veyra::app::controller {

class LineSplitter {
 public:
  // Calls `onLine` for each line that `bytes` completes, without its end, as valid UTF-8.
  void Feed(QByteArrayView bytes, const std::function<void(std::string)>& onLine);
  // The same lines as raw bytes, for a caller that decodes them elsewhere (DecodeUtf8Lossy).
  void FeedRaw(QByteArrayView bytes, const std::function<void(QByteArray)>& onLine);
  // Bytes of the part line held so far.
  qsizetype Pending() const { return partial_.size(); }

 private:
  QByteArray partial_;
  bool afterCr_ = false;  // the last byte seen was a CR, so an LF right after it is not a line
};

// `bytes` as valid UTF-8, each malformed sequence replaced by U+FFFD.
std::string DecodeUtf8Lossy(QByteArrayView bytes);

}  // namespace veyra::app::controller
