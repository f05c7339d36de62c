// The scheme's surface roles as swatches, with a line of each type style.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets

Rectangle {
    color: Theme.surface
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        Repeater {
            model: ["primary", "secondaryContainer", "surfaceContainer", "surfaceContainerHigh", "inverseSurface"]
            Rectangle {
                Layout.fillWidth: true
                height: 40
                radius: 12
                color: Theme[modelData]
                Text {
                    anchors.centerIn: parent
                    text: modelData + " 中文 Русский 日本語"
                    font: Theme.bodyMedium
                    color: Theme.onSurface
                }
            }
        }
    }
}
