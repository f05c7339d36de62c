// The icon of one common-sites entry (buildSiteIcon): its image (an SVG by http(s) link, or
// base64 of SVG source) or, without one, its own icon; 20 pixels in the on-surface-variant
// colour. An image that fails gives the web icon.
import QtQuick
import Veyra.Widgets
import QtQuick.Controls

Item {
    id: root
    property string image
    property string icon                   // glyph text of the site's own icon
    property color color: Theme.onSurfaceVariant
    readonly property var resolved: IconSources.siteIcon(image)
    readonly property bool failed: resolved.kind === "fallback" || picture.status === Image.Error
    readonly property alias status: picture.status

    implicitWidth: 20
    implicitHeight: 20
    Accessible.role: Accessible.Graphic
    Accessible.name: "site icon"

    Image {
        id: picture
        anchors.fill: parent
        visible: root.resolved.kind === "image" && status === Image.Ready
        source: root.resolved.kind === "image" ? root.resolved.source : ""
        sourceSize.width: 40
        sourceSize.height: 40
        fillMode: Image.PreserveAspectFit
        asynchronous: true
    }
    BusyIndicator {
        anchors.fill: parent
        visible: running
        running: picture.status === Image.Loading
        padding: 0
    }
    Text {
        objectName: "glyph"
        anchors.centerIn: parent
        visible: root.failed || root.resolved.kind === "icon"
        text: root.failed ? Icons.glyph(0xE4F0) : root.icon
        font.family: Icons.family
        font.pixelSize: 20
        color: root.color
    }
}
