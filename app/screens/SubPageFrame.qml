// A page on a route of its own: a title bar with the title and, after the page's first frame,
// the page's own actions (its `actions` list of components), above the page.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: frame
    property string title
    property Component page
    property var actions: []
    color: Theme.surface
    Accessible.role: Accessible.Pane
    Accessible.name: title

    Rectangle {
        id: bar
        width: parent.width
        height: 56
        color: Theme.surface
        Item {
            id: back
            width: 48
            height: 48
            anchors.verticalCenter: parent.verticalCenter
            x: 4
            Accessible.role: Accessible.Button
            Accessible.name: "back"
            Accessible.onPressAction: AppRoot.routes.pop()
            Text { anchors.centerIn: parent; text: "\u2190"; font: Theme.titleLarge; color: Theme.onSurface }
            TapHandler { onTapped: AppRoot.routes.pop() }
        }
        Text {
            anchors.left: back.right
            anchors.leftMargin: 4
            anchors.right: actionRow.left
            anchors.verticalCenter: parent.verticalCenter
            text: frame.title
            font: Theme.titleLarge
            color: Theme.onSurface
            elide: Text.ElideRight
        }
        Row {
            id: actionRow
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Repeater {
                model: frame.actions
                delegate: Loader { sourceComponent: modelData }
            }
        }
    }
    Loader {
        id: body
        anchors.top: bar.bottom
        width: parent.width
        height: parent.height - bar.height
        sourceComponent: frame.page
    }
    // After the first frame, the page's actions.
    Connections {
        target: frame.Window.window
        enabled: frame.actions.length === 0 && body.status === Loader.Ready
        function onFrameSwapped() {
            if (body.item && body.item.actions) frame.actions = body.item.actions
        }
    }
}
