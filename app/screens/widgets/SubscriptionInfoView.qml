// A subscription's usage: a 6-pixel progress bar, 8 below it one line "used / total · expiry"
// and a 4-pixel gap; an empty box when there is no info or its total is 0.
// `info`: {upload, download, total, expire}.
import QtQuick
import Veyra.Widgets
import QtQuick.Templates as T

Item {
    id: root
    property var info: null
    // Texts.revision: the expiry text follows a locale change.
    readonly property var line: info && Texts.revision >= 0 ? Format.subscriptionLine(info.upload || 0, info.download || 0,
                                                               info.total || 0, info.expire || 0)
                                     : ({shown: false, progress: 0, text: ""})
    visible: line.shown
    implicitWidth: line.shown ? usage.implicitWidth : 0
    implicitHeight: line.shown ? 6 + 8 + usage.implicitHeight + 4 : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: line.text

    T.ProgressBar {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 6
        value: root.line.progress
        Accessible.role: Accessible.ProgressBar
        Accessible.name: root.line.text
        background: Rectangle {
            radius: 3
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.15)
        }
        contentItem: Item {
            Rectangle {
                width: bar.visualPosition * parent.width
                height: parent.height
                radius: 3
                color: Theme.primary
            }
        }
    }
    Text {
        id: usage
        objectName: "usageLine"
        y: 6 + 8
        anchors.left: parent.left
        anchors.right: parent.right
        text: root.line.text
        font: Theme.labelMedium
        color: Theme.onSurface
        elide: Text.ElideRight
    }
}
