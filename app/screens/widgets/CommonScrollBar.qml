// The app's scroll bar: thumb and track always shown, 8 thick, corner radius 8, draggable.
// Attach it to a Flickable: ScrollBar.vertical: CommonScrollBar {}.
import QtQuick
import Veyra.Widgets
import QtQuick.Templates as T

T.ScrollBar {
    id: bar
    policy: T.ScrollBar.AlwaysOn
    interactive: true
    minimumSize: 0.1
    padding: 0
    implicitWidth: orientation === Qt.Vertical ? 8 : 100
    implicitHeight: orientation === Qt.Vertical ? 100 : 8
    visible: size < 1
    Accessible.role: Accessible.ScrollBar
    Accessible.name: "scroll bar"

    contentItem: Rectangle {
        implicitWidth: 8
        implicitHeight: 8
        radius: 8
        color: Theme.onSurfaceVariant
        opacity: bar.pressed ? 0.8 : bar.hovered ? 0.65 : 0.5
    }
    background: Rectangle {
        implicitWidth: 8
        implicitHeight: 8
        radius: 8
        color: Theme.surfaceContainerHighest
    }
}
