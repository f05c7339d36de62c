#include "app/screens/widgets/icon_sources.h"

#include <QAbstractNetworkCache>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QStringDecoder>
#include <QSvgRenderer>

#include "app/controller/app_paths.h"
#include "app/controller/http_proxy.h"
#include "app/screens/widgets/links.h"

namespace veyra::app::screens {
namespace {

// This alphabet has no "+" or "/" and the padding is left off, so the data passes through a link
// unchanged. Inline writes with these options and requestImage has to read with the same ones;
// DecodeBase64 reads the callers' standard base64 instead.
constexpr auto kEncoding = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

std::optional<QByteArray> DecodeBase64(QStringView text) {
  // One character outside the alphabet fails the whole text, which is how callers tell base64 from
  // other input.
  auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                               QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return *result;
}

QUrl Inline(const char* kind, const QByteArray& bytes) {
  return QUrl(QStringLiteral("image://%1/%2/%3")
                  .arg(QLatin1String(InlineImageProvider::kId), QLatin1String(kind),
                       QString::fromLatin1(bytes.toBase64(kEncoding))));
}

QImage RenderSvg(const QByteArray& svg, const QSize& requested, QSize* size) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  // A size such as 48 x 0 is valid but empty, so it too falls back to the document's own size, and
  // from there to 24 x 24.
  QSize target = requested.isValid() && !requested.isEmpty() ? requested : renderer.defaultSize();
  if (target.isEmpty()) target = QSize(24, 24);
  QImage image(target, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, which would show wherever the drawing does not paint.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  painter.end();
  if (size) *size = target;
  return image;
}

QVariantMap ToMap(const IconSource& s) {
  // Indexed by the value of Kind, so the names must keep the order of the enum.
  static const char* const kNames[] = {"default", "image", "icon", "fallback"};
  return {{QStringLiteral("kind"), QString::fromLatin1(kNames[static_cast<int>(s.kind)])},
          {QStringLiteral("source"), s.source}};
}

// Forwards one manager's cache calls to the shared disk cache under its lock.
class LockedCache final : public QAbstractNetworkCache {
 public:
  explicit LockedCache(std::shared_ptr<IconNetwork::Shared> shared) : shared_(std::move(shared)) {}
  QNetworkCacheMetaData metaData(const QUrl& url) override;
  void updateMetaData(const QNetworkCacheMetaData& metaData) override;
  QIODevice* data(const QUrl& url) override;
  bool remove(const QUrl& url) override;
  qint64 cacheSize() const override;
  QIODevice* prepare(const QNetworkCacheMetaData& metaData) override;
  void insert(QIODevice* device) override;
  void clear() override;

 private:
  std::shared_ptr<IconNetwork::Shared> shared_;
};

}  // namespace

// LockedCache's method bodies follow this definition because they use its members. Each
// LockedCache holds a shared_ptr to it, so the disk cache lives as long as the last manager's
// cache.
struct IconNetwork::Shared {
  mutable QMutex mutex;
  QNetworkDiskCache cache;
};

namespace {

// Expands to two statements, so it must be the whole body of a method. The lock is released only
// after the forwarded call has returned.
#define VEYRA_LOCKED(expr)                 \
  QMutexLocker lock(&shared_->mutex);      \
  return shared_->cache.expr

QNetworkCacheMetaData LockedCache::metaData(const QUrl& url) { VEYRA_LOCKED(metaData(url)); }
void LockedCache::updateMetaData(const QNetworkCacheMetaData& m) { VEYRA_LOCKED(updateMetaData(m)); }
QIODevice* LockedCache::data(const QUrl& url) { VEYRA_LOCKED(data(url)); }
bool LockedCache::remove(const QUrl& url) { VEYRA_LOCKED(remove(url)); }
qint64 LockedCache::cacheSize() const { VEYRA_LOCKED(cacheSize()); }
QIODevice* LockedCache::prepare(const QNetworkCacheMetaData& m) { VEYRA_LOCKED(prepare(m)); }
void LockedCache::insert(QIODevice* device) { VEYRA_LOCKED(insert(device)); }
void LockedCache::clear() { VEYRA_LOCKED(clear()); }

#undef VEYRA_LOCKED

}  // namespace

IconSource resolveUrlIcon(const QString& url) {
  if (url.isEmpty()) return {};
  if (const qsizetype at = url.indexOf(QLatin1String("base64,")); at >= 0) {
    // Whatever stands before the marker is ignored; 7 is the length of "base64,". Text that fails
    // to decode goes on to the link check, so "x base64,%%%" ends as the default icon.
    if (auto bytes = DecodeBase64(QStringView(url).mid(at + 7)))
      return {IconSource::Kind::Image, Inline("raster", *bytes)};
  }
  const QUrl link(url, QUrl::StrictMode);
  if (isWebLink(link)) return {IconSource::Kind::Image, link};
  return {};
}

IconSource buildSiteIcon(const QString& image) {
  if (image.isEmpty()) return {IconSource::Kind::Icon, {}};
  if (image.startsWith(QLatin1String("http://")) || image.startsWith(QLatin1String("https://")))
    return {IconSource::Kind::Image, QUrl(image)};
  const auto bytes = DecodeBase64(image);
  if (!bytes) return {IconSource::Kind::Fallback, {}};
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString source = utf8.decode(*bytes);
  // hasError is meaningful only after the decode above. With the Stateless flag, a sequence cut
  // off at the end counts as an error as well. Parsing the SVG here gives the fallback icon at
  // once, not a failed image load later.
  if (utf8.hasError() || !QSvgRenderer(*bytes).isValid()) return {IconSource::Kind::Fallback, {}};
  return {IconSource::Kind::Image, Inline("svg", *bytes)};
}

QUrl defaultIconSource(const QColor& color) {
  // The "#" is cut off because it would start the link's fragment; requestImage puts it back.
  // Opaque 0x112233 becomes "default/ff112233".
  return QUrl(QStringLiteral("image://%1/default/%2")
                  .arg(QLatin1String(InlineImageProvider::kId),
                       color.name(QColor::HexArgb).mid(1)));
}

// `id` is the kind, a slash and the data. Failures return a null image, which the caller sees as a
// picture that did not load.
QImage InlineImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  const qsizetype slash = id.indexOf(u'/');
  const QStringView kind = QStringView(id).left(slash);
  const QStringView rest = QStringView(id).mid(slash + 1);
  if (kind == u"default") {
    QFile file(QStringLiteral(":/qt/qml/Veyra/Widgets/assets/default_icon.svg"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QColor color = QColor::fromString(u'#' + rest.toString());
    QByteArray svg = file.readAll();
    // The alpha travels apart from the colour, as fill-opacity on the paths: "80ff0000" gives
    // "#ff0000" at about 0.502.
    svg.replace("#000000", color.name(QColor::HexRgb).toLatin1());
    svg.replace("<path ", "<path fill-opacity=\"" + QByteArray::number(color.alphaF()) + "\" ");
    return RenderSvg(svg, requestedSize, size);
  }
  const auto bytes = QByteArray::fromBase64Encoding(rest.toLatin1(),
                                                    kEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return {};
  if (kind == u"svg") return RenderSvg(*bytes, requestedSize, size);
  QImage image = QImage::fromData(*bytes);
  if (image.isNull()) return {};
  // Reports the size before scaling, as Qt expects of a provider. The scaled picture keeps its
  // proportions: 16 x 16 requested at 48 x 24 comes out as 24 x 24.
  if (size) *size = image.size();
  if (requestedSize.isValid() && !requestedSize.isEmpty())
    image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

IconSources* IconSources::create(QQmlEngine* engine, QJSEngine*) {
  // Adds the provider once per engine; the engine then owns it.
  if (engine && !engine->imageProvider(QLatin1String(InlineImageProvider::kId)))
    engine->addImageProvider(QLatin1String(InlineImageProvider::kId), new InlineImageProvider);
  return new IconSources(nullptr);
}

QVariantMap IconSources::urlIcon(const QString& url) { return ToMap(resolveUrlIcon(url)); }

QVariantMap IconSources::siteIcon(const QString& image) { return ToMap(buildSiteIcon(image)); }

IconNetwork::IconNetwork(const controller::GlobalState& state, const QString& cacheDirectory)
    : state_(state), shared_(std::make_shared<Shared>()) {
  QDir().mkpath(cacheDirectory);
  shared_->cache.setCacheDirectory(cacheDirectory);
}

IconNetwork::~IconNetwork() = default;

QNetworkAccessManager* IconNetwork::create(QObject* parent) {
  auto manager = controller::newNetworkAccessManager(state_, parent);
  // A manager takes ownership of its cache and deletes it, so it gets a thin forwarder and never
  // the shared cache itself.
  manager->setCache(new LockedCache(shared_));
  return manager.release();
}

QString IconNetwork::defaultCacheDirectory() {
  return QString::fromStdString(controller::AppPaths::instance().homeDirectory()) +
         QStringLiteral("/iconCache");
}

bool IconNetwork::cached(const QUrl& url) const {
  QMutexLocker lock(&shared_->mutex);
  // Asks for the metadata only; a link that is not stored gives invalid metadata.
  return shared_->cache.metaData(url).isValid();
}

}  // namespace veyra::app::screens
