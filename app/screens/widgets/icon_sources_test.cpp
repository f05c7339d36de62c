/*
 * Checks how icon text resolves, how inline pictures are drawn, and how linked icons pass through
 * the shared cache. The first three tests need no QML engine, as Request calls the provider
 * directly. The UrlIconNetwork tests load real views from a local nginx: SetUp writes the files
 * and starts it, Load waits for a view to finish, and Requests counts log lines, which tells a
 * fetch from a cache hit. If nginx does not start, peerWhy_ keeps the reason and each of these
 * tests passes it on before doing anything else.
 */
#include "app/screens/widgets/icon_sources.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <memory>

#include "app/controller/testing/recording_controller.h"
#include "tests/support/nginx.h"

namespace veyra::app::screens {
namespace {

using Kind = IconSource::Kind;

// A 16 x 16 PNG and a small SVG document.
const char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAALElEQVR4nGOQ63j6Hxn/P8iOggnJMwwDA0jVgC4/"
    "HAwY+FgYeAMGPhYG3AAAA3uoHyVE2+0AAAAASUVORK5CYII=";
// The rectangle covers the whole view box, so any inner pixel shows the fill colour.
const char kSvg[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 20 20\">"
    "<rect width=\"20\" height=\"20\" fill=\"#E53935\"/></svg>";

QByteArray PngBytes() { return QByteArray::fromBase64(kPng); }

QImage Request(const QUrl& source, QSize requested = {}) {
  InlineImageProvider provider;
  QSize size;
  // The provider expects the link without its scheme and name. The prefix is cut by length and not
  // checked, so `source` must be an inline link.
  return provider.requestImage(source.toString().mid(QStringLiteral("image://veyra-inline/").size()),
                               &size, requested);
}

TEST(UrlIcon, DefaultInlineOrWebLinkOnly) {
  const struct {
    QString url;
    Kind kind;
    bool draws;  // the inline picture can be drawn
  } cases[] = {
      {"", Kind::Default, false},
      {"file:///etc/hostname", Kind::Default, false},       // local files never load
      {"qrc:/qt/qml/Veyra/Widgets/assets/default_icon.svg", Kind::Default, false},
      {"ftp://example.org/a.png", Kind::Default, false},
      {"x base64,%%%", Kind::Default, false},               // not base64: a link, not http(s)
      {QStringLiteral("data:image/png;base64,") + kPng, Kind::Image, true},
      {"data:image/png;base64,aGVsbG8=", Kind::Image, false},  // decodes, not a picture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    const IconSource s = resolveUrlIcon(c.url);
    ASSERT_EQ(s.kind, c.kind);
    // Kind::Image promises only that the data decoded. Bytes that are no picture fail later, as a
    // null image from the provider.
    if (s.kind == Kind::Image) EXPECT_EQ(!Request(s.source).isNull(), c.draws);
  }
  const IconSource web = resolveUrlIcon("https://example.org/icon.png?x=1");
  EXPECT_EQ(web, (IconSource{Kind::Image, QUrl("https://example.org/icon.png?x=1")}));
  // Without a requested size the picture keeps its own 16 x 16.
  EXPECT_EQ(Request(resolveUrlIcon(QStringLiteral("a base64,") + kPng).source).size(), QSize(16, 16));
}

TEST(SiteIcon, SvgLinkInlineSvgOrFallback) {
  const QString svg = QString::fromLatin1(QByteArray(kSvg).toBase64());
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this fails the strict decode although the SVG
  // before them is intact.
  const QString badUtf8 = QString::fromLatin1((QByteArray(kSvg) + "\xff\xfe").toBase64());
  const QString notSvg = QString::fromLatin1(QByteArray("plain words").toBase64());
  const struct {
    QString image;
    Kind kind;
  } cases[] = {
      {"", Kind::Icon},        {"http://a.example/logo.svg", Kind::Image},
      {svg, Kind::Image},      {badUtf8, Kind::Fallback},
      {notSvg, Kind::Fallback}, {"%% not base64", Kind::Fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(buildSiteIcon(c.image).kind, c.kind) << c.image.toStdString();

  // The document has no size of its own beyond a 20 x 20 view box, so 40 x 40 shows that the
  // request decides.
  const QImage drawn = Request(buildSiteIcon(svg).source, QSize(40, 40));
  ASSERT_EQ(drawn.size(), QSize(40, 40));
  EXPECT_EQ(drawn.pixelColor(20, 20).rgb(), QColor(0xE5, 0x39, 0x35).rgb());
}

TEST(DefaultIcon, DrawnInTheGivenColour) {
  const QImage image = Request(defaultIconSource(QColor(0x11, 0x22, 0x33)), QSize(48, 48));
  ASSERT_EQ(image.size(), QSize(48, 48));
  // Guards against a blank picture, which would otherwise pass because no pixel was compared.
  bool painted = false;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      const QColor c = image.pixelColor(x, y);
      // Pixels on smoothed edges are partly transparent and their colour is rounded, so only
      // opaque ones are compared.
      if (c.alpha() == 255) {
        painted = true;
        EXPECT_EQ(c.rgb(), QColor(0x11, 0x22, 0x33).rgb());
      }
    }
  EXPECT_TRUE(painted);
}

// UrlIcon views over nginx on loopback: the first view fetches the PNG, a second view (another
// engine, another size, so not the image memory cache) is served by the shared disk cache.
class UrlIconNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = veyra::testing::FreePort();
    nginx_.Write("www/icon.png", PngBytes().toStdString());
    nginx_.Write("www/logo.svg", kSvg);
    std::string why;
    // "expires 1h" keeps the stored answer fresh, so a second view need not ask the server again.
    // The access log gets one line per request.
    const std::string http = "access_log $DIR/access.log;\n server { listen 127.0.0.1:" +
                             std::to_string(port_) + "; root $DIR/www; expires 1h; }";
    if (!nginx_.Start(http, {{"127.0.0.1", port_}}, why)) peerWhy_ = why;
  }

  // Loads a UrlIcon of `size` in `engine` and waits for its picture.
  std::unique_ptr<QQuickItem> Show(IconNetwork& network, const QString& url, int size,
                                   QQmlEngine& engine) {
    return Load(network, QStringLiteral("UrlIcon { url: \"%1\"; size: %2 }").arg(url).arg(size),
                engine);
  }
  // Makes the view of `qml` (a Veyra.Widgets view) and waits for its picture.
  std::unique_ptr<QQuickItem> Load(IconNetwork& network, const QString& qml, QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Set before the component is made, so that its loads already go through `network`. The engine
    // does not own the factory, so `network` must outlive it.
    engine.setNetworkAccessManagerFactory(&network);
    QQmlComponent component(&engine);
    component.setData(("import Veyra.Widgets\n" + qml).toUtf8(), QUrl());
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    // A component with errors creates nothing; the caller's ASSERT_TRUE then ends the test.
    if (!item) return item;
    // status: Null 0, Ready 1, Loading 2, Error 3
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
      const int status = item->property("status").toInt();
      if (status == 1 || status == 3) break;
      // The load completes through events on this thread, so waiting without handling them would
      // never end. After 20 seconds the item is returned as it is, and the caller has to check its
      // status.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return item;
  }

  std::size_t Requests() const {
    const std::string log = nginx_.Read("access.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  std::uint16_t port_ = 0;
  veyra::testing::Nginx nginx_;
  std::string peerWhy_;
  controller::testing::StateFixture state_;
  QTemporaryDir cacheDir_;
};

TEST_F(UrlIconNetwork, FetchedOnceThenFromTheDiskCache) {
  if (!peerWhy_.empty()) PEER_UNAVAILABLE(peerWhy_);
  const QString url = QStringLiteral("http://127.0.0.1:%1/icon.png").arg(port_);
  // Declared before the engines, so it is destroyed after them.
  IconNetwork network(state_.state, cacheDir_.path());
  {
    QQmlEngine engine;
    // Declared after its engine, so the view goes first when the scope closes.
    auto first = Show(network, url, 24, engine);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->property("status").toInt(), 1);
    EXPECT_FALSE(first->property("showsDefault").toBool());
  }
  // Counted before the missing picture is requested, which would add a line of its own.
  EXPECT_EQ(Requests(), 1u) << nginx_.Read("access.log");
  EXPECT_TRUE(network.cached(QUrl(url)));
  {
    QQmlEngine engine;
    auto second = Show(network, url, 40, engine);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->property("status").toInt(), 1);
  }
  // Still one: even a request that only asked whether the copy is current would have been logged.
  EXPECT_EQ(Requests(), 1u) << nginx_.Read("access.log");

  // a missing picture shows the default icon
  QQmlEngine engine;
  // No file of this name was written to the server's root, so the request fails.
  auto missing = Show(network, url + "-missing", 24, engine);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->property("showsDefault").toBool());
}

// A site's SVG by link is fetched through the same network and drawn.
TEST_F(UrlIconNetwork, SiteSvgByLink) {
  if (!peerWhy_.empty()) PEER_UNAVAILABLE(peerWhy_);
  IconNetwork network(state_.state, cacheDir_.path());
  QQmlEngine engine;
  auto icon = Load(network,
                   QStringLiteral("SiteIcon { image: \"http://127.0.0.1:%1/logo.svg\" }").arg(port_),
                   engine);
  ASSERT_TRUE(icon);
  // Status 1 is Ready, so the SVG was both fetched and drawn; a timeout would leave 2 here.
  EXPECT_EQ(icon->property("status").toInt(), 1);
  EXPECT_FALSE(icon->property("failed").toBool());
}

}  // namespace
}  // namespace veyra::app::screens
