// Where UrlIcon and SiteIcon take their pictures from (the IconSources singleton), the image
// provider of inline pictures, and the network the QML engine loads linked icons through.
//
// UrlIcon's url: empty -> the default icon; "base64," followed by data that decodes -> those
// bytes as an image; otherwise a link, loaded only when it is http or https (a subscription
// cannot point an icon at file: or qrc: content); anything else -> the default icon.
// A site's image text: "http://" or "https://" -> an SVG by that link; otherwise base64 of SVG
// source (strict UTF-8, a valid document) drawn inline; a failure -> the fallback icon.
#pragma once

#include <QMutex>
#include <QNetworkDiskCache>
#include <QObject>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::controller {
class GlobalState;
}

namespace veyra::app::screens {

struct IconSource {
  enum class Kind { Default, Image, Icon, Fallback };
  Kind kind = Kind::Default;
  QUrl source;  // Image only
  friend bool operator==(const IconSource&, const IconSource&) = default;
};

IconSource resolveUrlIcon(const QString& url);
// Icon: no image text (the site's own icon is drawn).
IconSource buildSiteIcon(const QString& image);
// The default icon drawn in `color` (an image-provider link).
QUrl defaultIconSource(const QColor& color);

// "image://veyra-inline/...": inline raster bytes, inline SVG source and the tinted default icon.
class InlineImageProvider final : public QQuickImageProvider {
 public:
  static constexpr const char* kId = "veyra-inline";
  InlineImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

class IconSources : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Not default-constructible, so Qt calls create(). Its methods are not static, so compiled
  // bindings make the singleton (and add its provider) before they call them.
  explicit IconSources(QObject* parent) : QObject(parent) {}
  // Adds the inline provider to the engine.
  static IconSources* create(QQmlEngine* engine, QJSEngine*);

  // {kind: "default" | "image", source}
  Q_INVOKABLE QVariantMap urlIcon(const QString& url);
  // {kind: "icon" | "image" | "fallback", source}
  Q_INVOKABLE QVariantMap siteIcon(const QString& image);
  Q_INVOKABLE QUrl defaultIcon(const QColor& color) { return defaultIconSource(color); }
};

// The QML engines' network: every manager comes from newNetworkAccessManager (the app's proxy
// decision) and shares one QNetworkDiskCache in `cacheDirectory`. Managers are made on the
// image loader's thread too, so the cache is shared behind a lock. Outlives the engines it is
// set on.
class IconNetwork final : public QQmlNetworkAccessManagerFactory {
 public:
  IconNetwork(const controller::GlobalState& state, const QString& cacheDirectory);
  ~IconNetwork() override;
  QNetworkAccessManager* create(QObject* parent) override;

  // AppPaths' home + "/iconCache".
  static QString defaultCacheDirectory();
  // Whether the shared cache holds `url` (tests).
  bool cached(const QUrl& url) const;

  struct Shared;

 private:
  const controller::GlobalState& state_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace veyra::app::screens
