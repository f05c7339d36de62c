// A square icon of `size` from a text: empty -> the default icon; "base64," and decodable data
// -> those bytes; an http(s) link -> loaded through the engine's cached network, with no fade;
// anything else, or a picture that cannot be drawn -> the default icon.
import QtQuick
import Veyra.Widgets

Item {
    id: root
    property string url
    property real size: 24
    readonly property var resolved: IconSources.urlIcon(url)
    readonly property bool showsDefault: resolved.kind === "default" || image.status === Image.Error
    readonly property alias status: image.status

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    Accessible.role: Accessible.Graphic
    Accessible.name: url === "" ? "icon" : url

    Image {
        id: image
        anchors.fill: parent
        visible: !root.showsDefault
        source: root.resolved.kind === "image" ? root.resolved.source : ""
        sourceSize.width: root.size * 2
        sourceSize.height: root.size * 2
        fillMode: Image.PreserveAspectFit
        smooth: false
        asynchronous: true
    }
    Image {
        objectName: "defaultIcon"
        anchors.fill: parent
        visible: root.showsDefault
        source: visible ? IconSources.defaultIcon(Theme.onSurfaceVariant) : ""
        sourceSize.width: root.size * 2
        sourceSize.height: root.size * 2
    }
}
