// The dashboard page in edit mode, and the start button stopped and running.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    color: Theme.surface
    Dashboard {
        anchors.fill: parent
        editing: true
    }
    Row {
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 16
        spacing: 16
        StartButton {
            model: QtObject {
                property bool shown: true
                property bool isStart: false
                property string text: "连接"
                function press() {}
            }
        }
        StartButton {
            model: QtObject {
                property bool shown: true
                property bool isStart: true
                property string text: "01:02:03"
                function press() {}
            }
        }
    }
}
