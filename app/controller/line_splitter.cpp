#include "app/controller/line_splitter.h"

#include <QString>

namespace veyra::app::controller {

std::string DecodeUtf8Lossy(QByteArrayView bytes) {
  return QString::fromUtf8(bytes).toStdString();
}

void LineSplitter::Feed(QByteArrayView bytes, const std::function<void(std::string)>& onLine) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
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
    std::string line;
    if (partial_.isEmpty()) {
      line = DecodeUtf8Lossy(QByteArrayView(p, stop - p));
    } else {
      partial_.append(p, stop - p);
      line = DecodeUtf8Lossy(partial_);
      partial_.clear();
    }
    p = stop + 1;
    if (*stop == '\r') {
      if (p == end)
        afterCr_ = true;
      else if (*p == '\n')
        ++p;
    }
    onLine(std::move(line));
  }
}

}  // namespace veyra::app::controller
