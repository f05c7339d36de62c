// A card's delay: the test button while untested, a spinner while a test runs, else the
// milliseconds (green below 600, amber from 600) or "Timeout" in red; a shown text tests again.
// Only the part shown is made.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Widgets
import Veyra.Screens

Item {
    id: label
    required property var look          // ProxiesModel.delayLook
    property var testAction: null       // function ()
    readonly property real lineHeight: AppRoot.textHeight("labelSmall") || 16
    implicitWidth: look.kind === "text" ? shown.implicitWidth : lineHeight
    implicitHeight: lineHeight

    Loader {
        anchors.centerIn: parent
        active: label.look.kind === "testButton"
        sourceComponent: FrameIconButton {
            objectName: "delayTestButton"
            size: label.lineHeight
            iconSize: label.lineHeight
            glyph: Icons.glyph(0xE0EE)
            accessibleName: "Test delay"
            onClicked: if (label.testAction) label.testAction()
        }
    }
    Loader {
        anchors.fill: parent
        active: label.look.kind === "spinner"
        sourceComponent: BusyIndicator {
            objectName: "delaySpinner"
            Material.accent: Theme.primary
            running: true
            padding: 0
        }
    }
    Text {
        id: shown
        objectName: "delayText"
        visible: label.look.kind === "text"
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        text: visible ? label.look.text : ""
        font: Theme.labelSmall
        color: label.look.color ? Qt.rgba(((label.look.color >> 16) & 255) / 255,
                                          ((label.look.color >> 8) & 255) / 255,
                                          (label.look.color & 255) / 255, 1)
                                : Theme.onSurface
        elide: Text.ElideRight
        Accessible.name: text
        Accessible.role: Accessible.Button
        TapHandler { onTapped: if (label.testAction) label.testAction() }
    }
}
